// Environment profiles and the anonymous user of the configured environment.

#include "Profiles.h"

#include <iterator>
#include <string>

#include <QoBaseCore10/Analytics.h>
#include <QoBaseCore10/ApplicationOptions.h>
#include <QoBaseCore10/BugAlert.h>
#include <ldclientapi/ldapi.h>

#include "LDCSDKWrapperSettings.h"
#include "LDCSDKWrapperState.h"

namespace Qo {

namespace {

// Searched in this order; the first exact match decides. "dev" and "fdev" are two names of the
// development environment.
const EnvironmentProfile kProfiles[] = {
    {u"production", settings::kProductionClientKeyEnciphered, settings::kProductionAnonymousUserKey,
     "Failed to get LD client side key for production!"},
    {u"staging", settings::kStagingClientKeyEnciphered, settings::kStagingAnonymousUserKey,
     "Failed to get LD client side key for staging!"},
    {u"dev", settings::kDevelopmentClientKeyEnciphered, settings::kDevelopmentAnonymousUserKey,
     "Failed to get LD client side key for development!"},
    {u"fdev", settings::kDevelopmentClientKeyEnciphered, settings::kDevelopmentAnonymousUserKey,
     "Failed to get LD client side key for development!"},
};

}  // namespace

std::u16string readApplicationType() {
    std::u16string value;
    // An absent option leaves the value empty, which names no environment: nothing to test.
    ApplicationOptions::get().tryGet(u"applicationType", value);
    return value;
}

const EnvironmentProfile* findEnvironmentProfile(const std::u16string& applicationType) {
    for (const EnvironmentProfile& profile : kProfiles) {
        if (applicationType == profile.applicationType) {
            return &profile;
        }
    }
    return nullptr;
}

namespace {

// Nothing here can fail but the report, which is only statistics: whatever happens to it, the
// user the SDK made is returned, and nothing unwinds.
LDUser* makeAnonymousUser(const char* anonymousKey) noexcept {
    LDUser* user = LDUserNew(anonymousKey);
    LDUserSetAnonymous(user, 1);
    try {
        Analytics::Report report;
        report.component = u"LD";
        report.eventName = u"Anon";
        Analytics::trackEvent(report, true);
    } catch (...) {
    }
    return user;
}

}  // namespace

LDUser* createAnonymousUser() {
    const EnvironmentProfile* profile = findEnvironmentProfile(readApplicationType());
    if (profile == nullptr) {
        // A user is still needed: the development environment's is the least harmful one to use.
        bugAlertInternal(kUnknownApplicationTypeAlert, "createAnonymousUser", __FILE__, __LINE__);
        return makeAnonymousUser(settings::kDevelopmentAnonymousUserKey);
    }
    return makeAnonymousUser(profile->anonymousUserKey);
}

LDUser* createAnonymousUser(const EnvironmentProfile& profile) noexcept {
    return makeAnonymousUser(profile.anonymousUserKey);
}

}  // namespace Qo
