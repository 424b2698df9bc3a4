// How the flag service's TLS peer is trusted: the host's verification policy and our CA file.

#include <string>
#include <string_view>

#include <boost/filesystem/path.hpp>

#include <QoBase10/Network.h>
#include <QoBaseCore10/AppLog.h>
#include <QoBaseCore10/OptionEvents.h>
#include <QoLDCSDKWrapper10/LDCSDKWrapper.h>
#include <QoPlatform10/Platform.h>
#include <ldclientapi/ldapi.h>

#include "LDCSDKWrapperState.h"

namespace Qo {

namespace {

// A constant with nothing to build or destroy: the host's event source may deliver from any thread
// until a static wrapper's destructor ends the subscription, after the exit handlers destroyed
// whatever was built on first use.
constexpr std::string_view kSSLVerifyPeerOptionId = "SSLVerifyPeerOptionId";

}  // namespace

void LDCSDKWrapper::optionValueChanged(OptionEvent* event) {
    if (event == nullptr) {
        return;
    }
    LDConfig* config = currentConfig();
    if (config == nullptr) {
        return;
    }
    // The host does not promise that every event names an option.
    const OptionBase* option = event->option();
    if (option == nullptr) {
        return;
    }
    // Same length, same bytes: no other option, and no other spelling of this one, is acted on.
    if (std::string_view(option->id()) != kSSLVerifyPeerOptionId) {
        return;
    }
    // The policy, not the option's new value, has the last word on verification.
    LDConfigSetVerifyPeer(config, PeerVerify::shouldPerformPeerVerification() ? 1 : 0);
}

bool LDCSDKWrapper::configLDCertFile() {
    LDConfig* config = currentConfig();
    if (config == nullptr) {
        return false;
    }
    // Appended as an element of its own: a folder with or without a trailing separator gives one
    // separator. The SDK wants forward slashes on every platform.
    const boost::filesystem::path file = PathInfo::executablePath() / "certs.pem";
    const std::string text = file.generic_string();
    if (LDConfigSetSSLCertificateAuthority(config, text.c_str()) == 0) {
        AppLogMgr::get().appLog(AppLogError,
                                std::u16string(u"Config certificate file to LaunchDarkly failed."));
        return false;
    }
    return true;
}

}  // namespace Qo
