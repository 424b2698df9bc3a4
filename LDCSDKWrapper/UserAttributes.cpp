// The exported names of user attributes and the attribute document that uses four of them.

#include <cstdint>
#include <string>

#include <QoBaseCore10/JSONNode.h>
#include <QoLDCSDKWrapper10/LDCSDKWrapper.h>
#include <ldclientapi/ldapi.h>

namespace Qo {

std::string LDCSDKWrapper::USER_EMAIL = "USER_EMAIL";
std::string LDCSDKWrapper::COUNTRY = "COUNTRY";
std::string LDCSDKWrapper::CUSTOM_ATTRIBUTE = "custom";
std::string LDCSDKWrapper::IS_PRIVATE_ATTRIBUTE = "isPrivate";

std::string LDCSDKWrapper::ANALYTICS_ID = "analytics_id";
std::string LDCSDKWrapper::CUSTOM_COUNTRY = "customCountry";
std::string LDCSDKWrapper::CUSTOM_REGION = "customRegion";
std::string LDCSDKWrapper::EMAIL_DOMAIN = "emailDomain";
std::string LDCSDKWrapper::ENTITLEMENT = "entitlement";
std::string LDCSDKWrapper::QUILLET_ENTITLEMENT = "quillet_entitlement";
std::string LDCSDKWrapper::QUILLET_BUILD_NUMBER = "quilletBuildNumber";
std::string LDCSDKWrapper::QUILLET_OS_TYPE = "quilletOSType";
std::string LDCSDKWrapper::QUILLET_OS_VERSION = "quilletOSVersion";
std::string LDCSDKWrapper::QUILLET_VARNEL = "isVarnelUser";
std::string LDCSDKWrapper::QUILLET_INSIDER = "isQuilletInsider";
std::string LDCSDKWrapper::HUB_CREATION_TIME = "hubCreationTime";
std::string LDCSDKWrapper::HUB_DATA_VERSION = "hubDataVersion";
std::string LDCSDKWrapper::HUB_EDITION = "hubEdition";
std::string LDCSDKWrapper::HUB_ID = "hubId";
std::string LDCSDKWrapper::HUB_SUBSCRIPTION_STATUS = "hubSubscriptionStatus";
std::string LDCSDKWrapper::HUB_SUBSCRIPTION_TYPE = "hubSubscriptionType";
std::string LDCSDKWrapper::INSTALL_STREAM = "InstallStream";
std::string LDCSDKWrapper::LANGUAGE = "language";
std::string LDCSDKWrapper::PRODUCT = "product";
std::string LDCSDKWrapper::QS_OPT_IN_STATUS = "qsOptInStatus";
std::string LDCSDKWrapper::USER_CREATION_TIME = "userCreationTime";
std::string LDCSDKWrapper::USER_HUB_ROLE = "userHubRole";

bool LDCSDKWrapper::setLDUserAttributes(LDUser* user, const std::string& userAttributes) {
    if (user == nullptr) {
        return false;
    }
    // A document we cannot use leaves the user as it is: the flags then target the bare user,
    // which is no reason to stop the client.
    try {
        const JSONNode document(userAttributes);
        if (!document.isValid() || !document.isArray() || document.size() == 0) {
            return true;
        }
        for (std::uint32_t index = 0; index < document.size(); ++index) {
            const JSONNode element(document[index]);
            if (element.exists(USER_EMAIL.c_str())) {
                const std::string email = element[USER_EMAIL].asHString(std::string());
                LDUserSetEmail(user, email.c_str());
                bool isPrivate = false;
                if (element[IS_PRIVATE_ATTRIBUTE].get(isPrivate) && isPrivate) {
                    // The SDK knows the e-mail by its own attribute name, not by our key.
                    LDJSON* privateAttributes = LDNewArray();
                    LDJSON* emailName = LDNewText("email");
                    LDArrayPush(privateAttributes, emailName);
                    LDUserSetPrivateAttributes(user, privateAttributes);
                }
            } else if (element.exists(COUNTRY.c_str())) {
                const std::string country = element[COUNTRY].asHString(std::string());
                LDUserSetCountry(user, country.c_str());
            } else if (element.exists(CUSTOM_ATTRIBUTE.c_str())) {
                const JSONNode custom(element[CUSTOM_ATTRIBUTE]);
                const std::string text = custom.stringify(false);
                LDJSON* value = LDJSONDeserialize(text.c_str());
                // The setter takes the value over; an SDK that could not read our own JSON text
                // has nothing to give it.
                if (value != nullptr) {
                    LDUserSetCustomAttributesJSON(user, value);
                }
            }
        }
    } catch (...) {
        // Out of memory part way: what was set stays set, and the user is still usable.
    }
    return true;
}

}  // namespace Qo
