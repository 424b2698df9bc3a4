// TLS against real certificates on loopback: the host's peer-verification policy and the trusted
// CAs decide whether the client gets its flags; a failed handshake reaches the host log in curl's
// words and is throttled like any failed connection; a policy change applies from the next
// connection on.

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/filesystem/operations.hpp>

#include "support/TestAccess.h"
#include "support/tlsproxy/TlsProxyCase.h"

namespace {

using qotest::CertificatePair;
using qotest::kPatience;
using qotest::kPatienceMillis;
using qotest::logCountContaining;
using ::testing::ElementsAre;

const char kOptionId[] = "SSLVerifyPeerOptionId";

enum class Leaf { Good, Expired, OtherHost, OtherCa };

// How the CA that signed the good leaves reaches the client.
enum class Trust {
    None,
    // The machine's trust store holds it.
    TrustFile,
    // certs.pem beside the executable, through the wrapper's configLDCertFile.
    CaFileBesideExecutable,
    // The machine's store holds it, but certs.pem beside the executable is another CA's: the CA
    // file replaces the store, it does not add to it.
    TrustFileButOtherCaFile,
};

struct TlsRow {
    const char* name;
    Leaf leaf;
    Trust trust;
    bool verify;         // the host's policy
    const char* detail;  // null: the flags load; otherwise part of curl's detail of the failure
};

void PrintTo(const TlsRow& row, std::ostream* out) {
    *out << row.name;
}

class TlsTrustTest : public qotest::TlsProxyCase, public ::testing::WithParamInterface<TlsRow> {
protected:
    CertificatePair pairFor(Leaf leaf) const {
        switch (leaf) {
            case Leaf::Good:
                return certs_.leaf();
            case Leaf::Expired:
                return certs_.expired();
            case Leaf::OtherHost:
                return certs_.otherHost();
            case Leaf::OtherCa:
                return certs_.otherCa();
        }
        return {};
    }

    // Puts `caFile` beside the executable as certs.pem and has the wrapper point the SDK at it.
    void caFileBesideExecutable(const std::string& caFile) {
        const std::string folder = dir_.path() + "/bin";
        boost::filesystem::create_directories(folder);
        boost::filesystem::copy_file(caFile, folder + "/certs.pem");
        Qo::standin::setExecutablePath(boost::filesystem::path(folder));
        ASSERT_TRUE(Qo::LDCSDKWrapperTestAccess::configLDCertFile(wrapper()));
    }
};

TEST_P(TlsTrustTest, VerificationAndTrustDecideTheConnection) {
    const TlsRow& row = GetParam();
    serve(pairFor(row.leaf));
    if (row.trust == Trust::TrustFile || row.trust == Trust::TrustFileButOtherCaFile) {
        trustFile(certs_.caFile());
    }
    Qo::standin::setPeerVerification(row.verify);
    // The CA file is set on the running client's configuration; starting offline makes it apply
    // from the first connection on.
    const bool caFile =
        row.trust == Trust::CaFileBesideExecutable || row.trust == Trust::TrustFileButOtherCaFile;
    Qo::LDCSDKWrapper& client = start(caFile);
    if (caFile) {
        caFileBesideExecutable(row.trust == Trust::CaFileBesideExecutable
                                   ? certs_.caFile()
                                   : certs_.otherCaRootFile());
        client.setOnline();
    }

    if (row.detail == nullptr) {
        ASSERT_TRUE(client.waitForInitialization(kPatienceMillis));
        EXPECT_TRUE(answersFromService());
        EXPECT_EQ(logCountContaining("curl error"), 0u);
        return;
    }
    // Three pauses: the client failed at least four times.
    ASSERT_TRUE(sleep_.waitForPauses(3, kPatience));
    EXPECT_FALSE(client.isInitialized());
    EXPECT_FALSE(answersFromService());
    // curl's own words reach the host log once, however often the handshake fails.
    EXPECT_EQ(logCountContaining("LaunchDarkly: curl error 60: "), 1u);
    EXPECT_EQ(logCountContaining(row.detail), 1u) << "curl's detail is missing";
    // Every repeat after the first was throttled, each pause twice the last.
    std::vector<std::int64_t> pauses = sleep_.pauses();
    pauses.resize(3);
    EXPECT_THAT(pauses, ElementsAre(1, 2, 4));
}

constexpr char kUnknownIssuer[] = "unable to get local issuer certificate";

INSTANTIATE_TEST_SUITE_P(
    Cases, TlsTrustTest,
    ::testing::Values(
        TlsRow{"Trusted", Leaf::Good, Trust::TrustFile, true, nullptr},
        TlsRow{"TrustedByCaFileBesideExecutable", Leaf::Good, Trust::CaFileBesideExecutable, true,
               nullptr},
        TlsRow{"Untrusted", Leaf::Good, Trust::None, true, kUnknownIssuer},
        TlsRow{"Expired", Leaf::Expired, Trust::TrustFile, true, "certificate has expired"},
        TlsRow{"WrongHostName", Leaf::OtherHost, Trust::TrustFile, true,
               "no alternative certificate subject name matches target host name '127.0.0.1'"},
        TlsRow{"OtherCa", Leaf::OtherCa, Trust::TrustFile, true, kUnknownIssuer},
        TlsRow{"CaFileReplacesTheTrustStore", Leaf::Good, Trust::TrustFileButOtherCaFile, true,
               kUnknownIssuer},
        TlsRow{"UntrustedNotVerified", Leaf::Good, Trust::None, false, nullptr},
        TlsRow{"ExpiredNotVerified", Leaf::Expired, Trust::TrustFile, false, nullptr},
        TlsRow{"WrongHostNameNotVerified", Leaf::OtherHost, Trust::TrustFile, false, nullptr},
        TlsRow{"OtherCaNotVerified", Leaf::OtherCa, Trust::TrustFile, false, nullptr}),
    [](const auto& row) { return std::string(row.param.name); });

// ---- the policy changing while the client runs --------------------------------------------------

class TlsPolicyChangeTest : public qotest::TlsProxyCase {
protected:
    void SetUp() override {
        TlsProxyCase::SetUp();
        // Good but for its dates: whether it is accepted is the policy's alone.
        serve(certs_.expired());
        trustFile(certs_.caFile());
    }

    void changePolicy(bool verify) {
        Qo::standin::setPeerVerification(verify);
        Qo::standin::deliverOptionChanged(kOptionId);
        auto config = ldstandin::configView(ldstandin::lastConfig());
        ASSERT_TRUE(config);
        ASSERT_EQ(config->verifyPeer, verify);
    }
};

TEST_F(TlsPolicyChangeTest, VerificationTurnedOnRefusesTheReconnect) {
    Qo::standin::setPeerVerification(false);
    Qo::LDCSDKWrapper& client = start();
    ASSERT_TRUE(client.waitForInitialization(kPatienceMillis));

    changePolicy(true);
    dropStreams();

    ASSERT_TRUE(sleep_.waitForPauses(2, kPatience));
    EXPECT_EQ(logCountContaining("certificate has expired"), 1u);
    // The values it had stay.
    EXPECT_TRUE(client.isInitialized());
    EXPECT_TRUE(answersFromService());
}

TEST_F(TlsPolicyChangeTest, VerificationTurnedOffLetsTheNextAttemptThrough) {
    Qo::standin::setPeerVerification(true);
    Qo::LDCSDKWrapper& client = start();
    ASSERT_TRUE(sleep_.waitForPauses(1, kPatience));
    ASSERT_FALSE(client.isInitialized());

    changePolicy(false);

    ASSERT_TRUE(client.waitForInitialization(kPatienceMillis));
    EXPECT_TRUE(answersFromService());
}

// Without a change of policy the same drop is only a reconnect: what refused it above was the
// policy, not the drop.
TEST_F(TlsPolicyChangeTest, UnchangedPolicyReconnectsAsBefore) {
    Qo::standin::setPeerVerification(false);
    Qo::LDCSDKWrapper& client = start();
    ASSERT_TRUE(client.waitForInitialization(kPatienceMillis));
    ASSERT_TRUE(client.registerFlagListener("tabs", qotest::recordingListener));

    changePolicy(false);
    dropStreams();
    putFlag("tabs", {{"value", 8}, {"targets", {{qotest::kUser, 20}}}});

    ASSERT_EQ(qotest::waitForHeard(1).size(), 1u);
    EXPECT_EQ(qotest::intFlag(client, "tabs"), 20);
    EXPECT_EQ(logCountContaining("curl error 60"), 0u);
}

}  // namespace
