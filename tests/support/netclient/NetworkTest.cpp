#include "support/netclient/NetworkTest.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ldclientapi/Standin.h>

namespace qotest {

nlohmann::json sampleData() {
    return nlohmann::json::parse(R"({
      "flags": {
        "beta": {"value": false, "targets": {"alice": true},
                 "rules": [{"attribute": "insider", "in": [true], "value": true}]},
        "tabs": {"value": 8, "targets": {"alice": 12}},
        "banner": {"value": "hello", "targets": {"alice": "hi alice"},
                   "rules": [{"attribute": "email", "in": ["bob@example.com"], "value": "hi bob"}]}
      }
    })");
}

void NetworkTest::TearDown() {
    WrapperTest::TearDown();
    server_.reset();
}

void NetworkTest::serve(const nlohmann::json& data, const OfrepTestServer::Tls& tls) {
    server_ = std::make_unique<OfrepTestServer>(data, tls);
    ASSERT_TRUE(server_->running());
    ldstandin::setServiceUrl(server_->url());
}

std::string NetworkTest::clientKey() {
    return plainClientKeys().at(1);
}

int intFlag(Qo::LDCSDKWrapper& client, const std::string& key) {
    int value = -1;
    client.getIntVariation(key, value, -1);
    return value;
}

int closedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

}  // namespace qotest
