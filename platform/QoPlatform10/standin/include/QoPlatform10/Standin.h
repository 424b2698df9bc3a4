#pragma once

// Control surface of the QoPlatform10 stand-in. Thread-safe.

#include <string>
#include <thread>

#include "QoPlatform10/Platform.h"

namespace Qo::standin {

// Overrides the process environment for one variable; the stand-in reads the real environment
// (UTF-8, converted to UTF-16) for every variable not overridden.
QOPLATFORM10_API void setEnvironmentVariable(const std::u16string& name,
                                             const std::u16string& value);
// Makes the variable read as unset, whatever the real environment holds.
QOPLATFORM10_API void unsetEnvironmentVariable(const std::u16string& name);
// Forgets every override.
QOPLATFORM10_API void clearEnvironmentOverrides();

// The UI thread; by default the thread that loaded the library. A default-constructed id means the
// process has no UI thread.
QOPLATFORM10_API void setUIThread(std::thread::id id);

// The executable's folder; by default the folder of /proc/self/exe.
QOPLATFORM10_API void setExecutablePath(const boost::filesystem::path& folder);

}  // namespace Qo::standin
