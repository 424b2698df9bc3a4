#pragma once

#include <string>

#include <boost/filesystem/path.hpp>

#if defined(QOPLATFORM10_BUILDING)
#define QOPLATFORM10_API __attribute__((visibility("default")))
#else
#define QOPLATFORM10_API
#endif

namespace Qo {

namespace OS {
// The variable's value; empty when it is not set.
QOPLATFORM10_API std::u16string platformGetEnvironmentVariable(const std::u16string& name);
// True on the host's UI thread.
QOPLATFORM10_API bool platformIsUIThread();
}  // namespace OS

class QOPLATFORM10_API PathInfo {
public:
    // The folder the executable lives in.
    static boost::filesystem::path executablePath();

    PathInfo() = delete;
};

}  // namespace Qo
