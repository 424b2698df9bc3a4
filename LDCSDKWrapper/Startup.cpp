// Construction and the start-up sequence of the process's flag client.

#include <cstdint>
#include <locale>
#include <string>

#include <QoBase10/Network.h>
#include <QoBaseCore10/AppLog.h>
#include <QoBaseCore10/BugAlert.h>
#include <QoBaseCore10/OptionEvents.h>
#include <QoLDCSDKWrapper10/LDCSDKWrapper.h>
#include <QoPlatform10/Platform.h>
#include <QoTessalyDecrypt10/TessalyDecrypt.h>
#include <ldclientapi/ldapi.h>

#include "LDCSDKWrapperState.h"
#include "Profiles.h"
#include "Proxy.h"

namespace Qo {

namespace {

// Lower case by the global locale's wide mapping, one 16-bit unit at a time.
void toLowerInPlace(std::u16string& text) {
    const std::ctype<wchar_t>& ctype = std::use_facet<std::ctype<wchar_t>>(std::locale());
    for (char16_t& unit : text) {
        const wchar_t lowered = ctype.tolower(static_cast<wchar_t>(unit));
        // A mapping that leaves the 16-bit range cannot be written back into one unit.
        if (static_cast<std::uint32_t>(lowered) <= 0xFFFFu) {
            unit = static_cast<char16_t>(lowered);
        }
    }
}

// Streaming is the default; the variable lets a user whose network breaks it poll instead.
bool pollingRequested() {
    std::u16string value = OS::platformGetEnvironmentVariable(u"QUILLET_POLL_FOR_FLAGS");
    toLowerInPlace(value);
    return !value.empty() && value != u"0" && value != u"false" && value != u"off";
}

// The host's policy; verification stays on when the policy cannot be asked.
bool peerVerificationWanted() noexcept {
    try {
        return PeerVerify::shouldPerformPeerVerification();
    } catch (...) {
        return true;
    }
}

// A report of the start-up that cannot be written (out of memory in the host's log or alerts)
// does not stop it.
template <typename Report>
void reportQuietly(Report report) noexcept {
    try {
        report();
    } catch (...) {
    }
}

}  // namespace

LDCSDKWrapper::LDCSDKWrapper(const std::string& userKey, const std::string& userAttributes,
                             bool offline)
    : OptionEventSite(), m_needResetUser(false) {
    // The result shows through isLDClientReady and the log. The subscription is made either way,
    // so that a later change of the verification option still reaches a configuration made later.
    init(userKey, userAttributes, offline);
    OptionEventSource::get().subscribe(this);
}

LDCSDKWrapper::~LDCSDKWrapper() {
    // Other objects may still use the client: only close stops it.
    OptionEventSource::get().unsubscribe(this);
}

bool LDCSDKWrapper::init(const std::string& userKey, const std::string& userAttributes,
                         bool offline) {
    // Everything of ours that can fail comes before the first SDK call. The SDK offers no way to
    // give back a configuration or a user: once the configuration exists, the sequence must reach
    // LDClientInit, which takes over both, and leave both handles matching what it returned. So
    // nothing from there on may throw, and each host call there that could is contained.
    const EnvironmentProfile* profile = nullptr;
    std::string clientKey;
    bool polling = false;
    try {
        profile = findEnvironmentProfile(readApplicationType());
        if (profile == nullptr) {
            bugAlertInternal(kUnknownApplicationTypeAlert, "Qo::LDCSDKWrapper::init", __FILE__,
                             __LINE__);
            return false;
        }
        if (!TessalyDecrypt::decrypt(profile->encipheredClientKey, clientKey)) {
            AppLogMgr::get().appLogEx(AppLogError, profile->keyFailureText,
                                      "Qo::LDCSDKWrapper::init", __LINE__);
            return false;
        }
        polling = pollingRequested();
    } catch (...) {
        // Out of memory before the SDK was touched: both handles and the SDK are as they were.
        return false;
    }

    installLogRelay();

    // The plain key goes to the SDK and nowhere else.
    g_pLDConfig.store(LDConfigNew(clientKey.c_str()));
    forgetLastProxy();

    LDConfigSetVerifyPeer(currentConfig(), peerVerificationWanted() ? 1 : 0);
    if (offline) {
        LDConfigSetOffline(currentConfig(), 1);
    }

    // The hub id identifies a customer: the service may target by it but must not keep it.
    LDJSON* privateAttributes = LDNewArray();
    LDJSON* hubId = LDNewText("hubId");
    LDArrayPush(privateAttributes, hubId);
    LDConfigSetPrivateAttributes(currentConfig(), privateAttributes);

    // The profile that gave the client key gives the anonymous user too.
    LDUser* user =
        userKey.length() > 0 ? LDUserNew(userKey.c_str()) : createAnonymousUser(*profile);
    if (!setLDUserAttributes(user, userAttributes)) {
        reportQuietly([] {
            AppLogMgr::get().appLogEx(AppLogError,
                                      "LaunchDarkly client failed to set user attributes!",
                                      "Qo::LDCSDKWrapper::init", __LINE__);
        });
    }

    updateLDConfigProxyURI();

    if (polling) {
        LDConfigSetStreaming(currentConfig(), 0);
        reportQuietly([] {
            AppLogMgr::get().appLog(AppLogNotice,
                                    std::u16string(u"LaunchDarkly: Initialized to polling mode"));
        });
        LDConfigSetPollingIntervalMillis(currentConfig(), kPollingIntervalMillis);
    }

    LDSetClientStatusCallback(&LDCSDKWrapper::initLDCallback);

    g_pLDClient.store(LDClientInit(currentConfig(), user, MAX_WAIT_MS));
    if (currentClient() == nullptr) {
        reportQuietly(
            [] { bugAlertInternal("g_pLDClient", "Qo::LDCSDKWrapper::init", __FILE__, __LINE__); });
    }
    return true;
}

}  // namespace Qo
