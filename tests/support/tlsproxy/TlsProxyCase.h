#pragma once

// What the TLS and proxy suites share, on top of the network client's fixture: fresh test
// certificates, qo-flag-service over HTTP or HTTPS with a small flag set and the stand-in SDK
// pointed at it, a client start that does not wait for the first fetch, and the service's admin
// API.

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "support/FlagService.h"
#include "support/TlsCertificates.h"
#include "support/netclient/NetworkTest.h"

namespace qotest {

// The user every case starts for, and what the service answers for that user. A client that has
// loaded nothing answers the defaults that answersFromService() passes.
inline constexpr char kUser[] = "alice";
inline constexpr bool kUsersBeta = true;
inline constexpr int kUsersTabs = 12;

class TlsProxyCase : public NetworkTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts qo-flag-service, over HTTPS with `pair` or over plain HTTP without one, and points
    // the stand-in SDK at it. Fails the test when it does not start.
    void serve(const std::optional<CertificatePair>& pair);
    FlagService& service() { return *service_; }

    // The PEM file the stand-in SDK trusts beside the system store, as a machine's trust store.
    // Set before the client starts: the SDK reads it at every connection.
    void trustFile(const std::string& path);

    // Constructs the wrapper for kUser. The start does not wait for the first fetch (the client
    // initializes in the background), so that a failing connection costs no start-up wait.
    Qo::LDCSDKWrapper& start(bool offline = false);
    Qo::LDCSDKWrapper& wrapper() { return *wrapper_; }

    // Whether the client answers with the service's values for kUser.
    bool answersFromService();

    // The service's admin API: a flag's new definition, and a staged outage. The test's own
    // control channel never verifies the service's certificate, which is often bad on purpose.
    void putFlag(const std::string& key, const nlohmann::json& definition);
    void stageOutage(const nlohmann::json& outage);
    // Waits for the client's change stream, closes it (the client reconnects), then ends the
    // outage. Once per test: it tells the drop by the service's log line.
    void dropStreams();

    TlsCertificates certs_;
    TempDir dir_;
    std::unique_ptr<FlagService> service_;
    bool trustFileSet_ = false;
};

}  // namespace qotest
