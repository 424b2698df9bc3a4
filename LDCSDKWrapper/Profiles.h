#pragma once

// The deployment environments the host can run against. Internal to the wrapper; not installed.

#include <string>

#include <ldclientapi/ldapi.h>

namespace Qo {

struct EnvironmentProfile {
    const char16_t* applicationType;  // the value of the host option that names it
    const char* encipheredClientKey;
    const char* anonymousUserKey;
    // Logged when the host cannot decrypt the client key.
    const char* keyFailureText;
};

// The host option applicationType as it is now; empty when the option is absent.
std::u16string readApplicationType();

// The profile that this applicationType value names exactly (no trimming, no case folding), or
// null when it names none.
const EnvironmentProfile* findEnvironmentProfile(const std::u16string& applicationType);

// The anonymous user of a profile already chosen, reported to usage analytics like the one of the
// configured environment. It cannot fail part way: the report, the one thing that allocates, is
// only statistics and is given up quietly.
LDUser* createAnonymousUser(const EnvironmentProfile& profile) noexcept;

}  // namespace Qo
