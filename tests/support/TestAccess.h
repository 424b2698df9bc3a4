#pragma once

// Reaches the wrapper's private members from tests, through the friend the class declares for
// exactly this. The library never defines this struct, so the shipped interface is unchanged.

#include <string>

#include <QoBaseCore10/OptionEvents.h>
#include <QoLDCSDKWrapper10/LDCSDKWrapper.h>
#include <ldclientapi/ldapi.h>

namespace Qo {

struct LDCSDKWrapperTestAccess {
    static bool setLDUserAttributes(LDCSDKWrapper& wrapper, LDUser* user,
                                    const std::string& userAttributes) {
        return wrapper.setLDUserAttributes(user, userAttributes);
    }
    static bool configLDCertFile(LDCSDKWrapper& wrapper) { return wrapper.configLDCertFile(); }
    static void optionValueChanged(LDCSDKWrapper& wrapper, OptionEvent* event) {
        wrapper.optionValueChanged(event);
    }
    static void initLDCallback(int status) { LDCSDKWrapper::initLDCallback(status); }
};

}  // namespace Qo
