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
    if (currentClient() == nullptr) {
        bugAlertInternal("g_pLDClient", "Qo::LDCSDKWrapper::resetNewUserContext", __FILE__,
                         __LINE__);
        // The alert may have let the host start a client meanwhile: look once more.
        if (currentClient() == nullptr) {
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
        // The handle is read here, not kept from the start: making the user runs host code (the
        // option, analytics, the attribute document) during which a start-up may have replaced
        // the client, and the new user belongs to the client that is current now.
        LDClientIdentify(currentClient(), user);
    }

    m_needResetUser.store(false, std::memory_order_relaxed);
    return true;
}

}  // namespace Qo
