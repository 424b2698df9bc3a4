#pragma once

// What the network client's suites share beside a started client: the data they serve, their own
// OFREP server, the key the service is to expect, and a port nothing listens on.

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include <QoLDCSDKWrapper10/LDCSDKWrapper.h>
#include "support/WrapperTest.h"
#include "support/netclient/OfrepTestServer.h"

namespace qotest {

// The data most network tests serve: values that differ between the users alice and erin.
nlohmann::json sampleData();

// A wrapper started against the service URL the test gave ldstandin::setServiceUrl.
class NetworkTest : public WrapperTest {
protected:
    void TearDown() override;

    // Starts server_ with `data` and points the SDK at it; it stops only after the client closed,
    // so that the client never sees its service go away at the end of a test.
    void serve(const nlohmann::json& data, const OfrepTestServer::Tls& tls = {});

    // The plain client key of the staging environment, which the wrapper starts with.
    static std::string clientKey();

    std::unique_ptr<OfrepTestServer> server_;  // when the test serves one
};

// Integer value of a flag, -1 when the client answers the default.
int intFlag(Qo::LDCSDKWrapper& client, const std::string& key);

// A loopback port that nothing listens on: bound, read back and closed again.
int closedPort();

}  // namespace qotest
