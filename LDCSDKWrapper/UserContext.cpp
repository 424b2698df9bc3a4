// Switching the running client to another user.

#include <atomic>
#include <string>

#include <QoBaseCore10/AppLog.h>
#include <QoBaseCore10/BugAlert.h>
#include <QoLDCSDKWrapper10/LDCSDKWrapper.h>
#include <ldclientapi/ldapi.h>

#include "LDCSDKWrapperState.h"

namespace Qo {

bool LDCSDKWrapper::resetNewUserContext(const std::string& userKey,
                                        const std::string& userAttributes) {
    LDClient* client = currentClient();
    if (client == nullptr) {
        bugAlertInternal("g_pLDClient", "Qo::LDCSDKWrapper::resetNewUserContext", __FILE__,
                         __LINE__);
        // The alert may have let the host start a client meanwhile: look once more.
        client = currentClient();
        if (client == nullptr) {
            return false;
        }
    }

    LDUser* user = nullptr;
    try {
        user = userKey.empty() ? createAnonymousUser() : LDUserNew(userKey.c_str());
    } catch (...) {
        // Out of memory before any user was made: nothing was switched, and nothing may unwind
        // into the host.
        return false;
    }

    if (!setLDUserAttributes(user, userAttributes)) {
        try {
            AppLogMgr::get().appLogEx(AppLogError,
                                      "LaunchDarkly client failed to set user attributes!",
                                      "Qo::LDCSDKWrapper::resetNewUserContext", __LINE__);
        } catch (...) {
            // A log line that cannot be written does not stop the switch.
        }
    }

    // Without a user there is nothing to hand over: identifying "no user" would leave the client
    // without one, while skipping it keeps the client serving the user it had.
    if (user != nullptr) {
        LDClientIdentify(client, user);
    }

    m_needResetUser = false;
    return true;
}

}  // namespace Qo
