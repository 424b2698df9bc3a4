// The SDK's C interface for configurations.

#include "Call.h"
#include "Setters.h"

using namespace ldstandin;
using namespace ldstandin::detail;

extern "C" {

// A null key gives a null handle and registers nothing. The Secret wrapper makes the journal print
// "<secret>" or "null", so a missing key still shows while its text does not.
LDConfig* LDConfigNew(const char* clientKey) {
    // The key is a secret: it is kept in the configuration and printed nowhere.
    return call("LDConfigNew", {Secret{clientKey}}, asHandle,
                [&](Inside& in) QO_REQUIRES(State::mutex) -> LDConfig* {
                    if (!clientKey)
                        return nullptr;
                    auto made = std::make_unique<LDConfig>();
                    made->clientKey = clientKey;
                    return in.handOut(std::move(made));
                });
}

LDBoolean LDConfigSetVerifyPeer(LDConfig* config, LDBoolean verifyPeer) {
    // LDBoolean is an int, so the Bool wrapper tells the journal to print a truth value: Arg
    // deletes its constructor for plain numbers. Comparing with 0 makes any nonzero argument, 2 as
    // much as 1, store as true.
    return store("LDConfigSetVerifyPeer", config, Bool{verifyPeer}, &ConfigView::verifyPeer,
                 verifyPeer != 0);
}

LDBoolean LDConfigSetOffline(LDConfig* config, LDBoolean offline) {
    return store("LDConfigSetOffline", config, Bool{offline}, &ConfigView::offline, offline != 0);
}

LDBoolean LDConfigSetPrivateAttributes(LDConfig* config, LDJSON* attributes) {
    return setPrivateAttributes("LDConfigSetPrivateAttributes", config, attributes);
}

LDBoolean LDConfigSetStreaming(LDConfig* config, LDBoolean streaming) {
    return store("LDConfigSetStreaming", config, Bool{streaming}, &ConfigView::streaming,
                 streaming != 0);
}

LDBoolean LDConfigSetPollingIntervalMillis(LDConfig* config, int milliseconds) {
    return store("LDConfigSetPollingIntervalMillis", config, Int{milliseconds},
                 &ConfigView::pollingIntervalMillis, milliseconds);
}

LDBoolean LDConfigSetProxyURI(LDConfig* config, const char* proxy) {
    // A null proxy is stored as an empty string, since building a std::string from a null pointer
    // is undefined. The raw pointer is passed along separately as the argument to print.
    return store("LDConfigSetProxyURI", config, proxy, &ConfigView::proxy,
                 std::string(proxy ? proxy : ""));
}

LDBoolean LDConfigSetSSLCertificateAuthority(LDConfig* config, const char* path) {
    return setter("LDConfigSetSSLCertificateAuthority", config, path,
                  [&](LDConfig& c) QO_REQUIRES(State::mutex) {
                      // Unlike the proxy, a null path is refused rather than stored as empty. A
                      // refusal, scripted or not, returns before the assignment, so a path set
                      // earlier stays in force.
                      if (!path || state().script.certificateAuthorityRefused)
                          return 0;
                      c.view.certificateAuthority = path;
                      return 1;
                  });
}

}  // extern "C"
