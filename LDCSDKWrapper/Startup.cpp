// Construction and the start-up sequence of the process's flag client.

#include <cstdint>
#include <locale>
#include <string>

#include <QoBase10/Network.h>
#include <QoBaseCore10/AppLog.h>
#include <QoBaseCore10/BugAlert.h>
#include <QoBaseCore10/OptionEvents.h>
#include <QoPlatform10/Platform.h>
#include <QoTessalyDecrypt10/TessalyDecrypt.h>
#include <ldclientapi/ldapi.h>

#include "LDCSDKWrapper.h"
#include "LDCSDKWrapperState.h"
#include "Profiles.h"
#include "Proxy.h"

namespace Qo {

namespace {

// One poll a day: polling is the fallback for networks that break streaming, not a live feed.
constexpr int kPollingIntervalMillis = 86400000;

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
    try {
        const EnvironmentProfile* profile = findEnvironmentProfile(readApplicationType());
        if (profile == nullptr) {
            bugAlertInternal("false && _DNGI(\"Unkonwn application type\")",
                             "Qo::LDCSDKWrapper::init", __FILE__, __LINE__);
            return false;
        }
        std::string clientKey;
        if (!TessalyDecrypt::decrypt(profile->encipheredClientKey, clientKey)) {
            AppLogMgr::get().appLogEx(AppLogError, profile->keyFailureText,
                                      "Qo::LDCSDKWrapper::init", __LINE__);
            return false;
        }

        installLogRelay();

        // The plain key goes to the SDK and nowhere else.
        g_pLDConfig.store(LDConfigNew(clientKey.c_str()));
        forgetLastProxy();

        LDConfigSetVerifyPeer(g_pLDConfig.load(),
                              PeerVerify::shouldPerformPeerVerification() ? 1 : 0);
        if (offline) {
            LDConfigSetOffline(g_pLDConfig.load(), 1);
        }

        // The hub id identifies a customer: the service may target by it but must not keep it.
        LDJSON* privateAttributes = LDNewArray();
        LDJSON* hubId = LDNewText("hubId");
        LDArrayPush(privateAttributes, hubId);
        LDConfigSetPrivateAttributes(g_pLDConfig.load(), privateAttributes);

        LDUser* user = userKey.length() > 0 ? LDUserNew(userKey.c_str()) : createAnonymousUser();
        if (!setLDUserAttributes(user, userAttributes)) {
            AppLogMgr::get().appLogEx(AppLogError,
                                      "LaunchDarkly client failed to set user attributes!",
                                      "Qo::LDCSDKWrapper::init", __LINE__);
        }

        updateLDConfigProxyURI();

        if (pollingRequested()) {
            LDConfigSetStreaming(g_pLDConfig.load(), 0);
            AppLogMgr::get().appLog(AppLogNotice,
                                    std::u16string(u"LaunchDarkly: Initialized to polling mode"));
            LDConfigSetPollingIntervalMillis(g_pLDConfig.load(), kPollingIntervalMillis);
        }

        LDSetClientStatusCallback(&LDCSDKWrapper::initLDCallback);

        g_pLDClient.store(LDClientInit(g_pLDConfig.load(), user, MAX_WAIT_MS));
        if (g_pLDClient.load() == nullptr) {
            bugAlertInternal("g_pLDClient", "Qo::LDCSDKWrapper::init", __FILE__, __LINE__);
        }
        return true;
    } catch (...) {
        // Only allocation can fail here, and always before the client was asked to start: report
        // the start as failed instead of unwinding into the host.
        return false;
    }
}

}  // namespace Qo
