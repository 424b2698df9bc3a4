#pragma once

// What the network client's suites share beside a started client: the data they serve, the key
// the service is to expect, and a port nothing listens on.

#include <string>

#include <nlohmann/json.hpp>

#include <QoLDCSDKWrapper10/LDCSDKWrapper.h>
#include "support/WrapperTest.h"

namespace qotest {

// The data most network tests serve: values that differ between the users alice and erin.
nlohmann::json sampleData();

// A wrapper started against the service URL the test gave ldstandin::setServiceUrl.
class NetworkTest : public WrapperTest {
protected:
    // The plain client key of the staging environment, which the wrapper starts with.
    static std::string clientKey();
};

// Integer value of a flag, -1 when the client answers the default.
int intFlag(Qo::LDCSDKWrapper& client, const std::string& key);

// A loopback port that nothing listens on: bound, read back and closed again.
int closedPort();

}  // namespace qotest
