#pragma once

#include <string>

#include "QoBaseCore10/Export.h"

namespace Qo {

// Severity of a host log entry.
enum AppLogInforTypes {
    AppLogError = 1,
    AppLogWarning = 2,
    AppLogNotice = 3,
    AppLogDetail = 4,
};

// The host's application log. Reached through get() at each use; never kept.
class QOBASECORE10_API AppLogMgr {
public:
    static AppLogMgr& get();

    void appLog(AppLogInforTypes type, const std::string& text);
    void appLog(AppLogInforTypes type, const std::u16string& text);
    // An entry that also names the function and source line it comes from.
    void appLogEx(AppLogInforTypes type, const std::string& message, const std::string& function,
                  unsigned line);

private:
    AppLogMgr() = default;
};

}  // namespace Qo
