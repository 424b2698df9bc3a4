// The stand-in's environment, UI-thread test and executable folder. Tests override each; what is
// not overridden comes from the real process.

#include <atomic>
#include <cstdlib>
#include <map>
#include <optional>

#include <qo/ThreadSafety.h>
#include <boost/filesystem/operations.hpp>

#include "QoPlatform10/Platform.h"
#include "QoPlatform10/Standin.h"
#include "StandinUtf.h"
#include "qo/NoDestructor.h"

namespace Qo {

namespace {

struct PlatformState {
    qo::Mutex mutex;
    // nullopt: the variable reads as unset whatever the real environment holds.
    std::map<std::u16string, std::optional<std::u16string>> environment QO_GUARDED_BY(mutex);
    std::optional<boost::filesystem::path> executableFolder QO_GUARDED_BY(mutex);
    std::atomic<std::thread::id> uiThread{std::this_thread::get_id()};
};

PlatformState& state() {
    static qo::NoDestructor<PlatformState> s;
    return *s;
}

// Loading the library is the host's start-up, which runs on its UI thread.
[[maybe_unused]] const bool g_uiThreadCaptured = [] {
    state();
    return true;
}();

using standin::utf::toUtf16;
using standin::utf::toUtf8;

}  // namespace

namespace OS {

std::u16string platformGetEnvironmentVariable(const std::u16string& name) {
    PlatformState& s = state();
    {
        const qo::MutexLock lock(s.mutex);
        const auto found = s.environment.find(name);
        if (found != s.environment.end()) {
            return found->second.value_or(std::u16string());
        }
    }
    const std::string narrow = toUtf8(name);
    // A name holding '=' or NUL cannot name a variable; getenv would read another one.
    if (narrow.empty() || narrow.find_first_of(std::string("=\0", 2)) != std::string::npos) {
        return std::u16string();
    }
    const char* value = std::getenv(narrow.c_str());
    return value != nullptr ? toUtf16(value) : std::u16string();
}

bool platformIsUIThread() {
    return state().uiThread.load() == std::this_thread::get_id();
}

}  // namespace OS

boost::filesystem::path PathInfo::executablePath() {
    PlatformState& s = state();
    {
        const qo::MutexLock lock(s.mutex);
        if (s.executableFolder) {
            return *s.executableFolder;
        }
    }
    boost::system::error_code error;
    const boost::filesystem::path exe = boost::filesystem::read_symlink("/proc/self/exe", error);
    return error ? boost::filesystem::path() : exe.parent_path();
}

namespace standin {

void setEnvironmentVariable(const std::u16string& name, const std::u16string& value) {
    PlatformState& s = state();
    const qo::MutexLock lock(s.mutex);
    s.environment[name] = value;
}

void unsetEnvironmentVariable(const std::u16string& name) {
    PlatformState& s = state();
    const qo::MutexLock lock(s.mutex);
    s.environment[name] = std::nullopt;
}

void clearEnvironmentOverrides() {
    PlatformState& s = state();
    const qo::MutexLock lock(s.mutex);
    s.environment.clear();
}

void setUIThread(std::thread::id id) {
    state().uiThread.store(id);
}

void setExecutablePath(const boost::filesystem::path& folder) {
    PlatformState& s = state();
    const qo::MutexLock lock(s.mutex);
    s.executableFolder = folder;
}

}  // namespace standin

}  // namespace Qo
