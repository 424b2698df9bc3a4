// TLS trust: peer verification follows the host's policy, and the CA file beside the executable.

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/filesystem/path.hpp>

#include "support/Host.h"
#include "support/TestAccess.h"

namespace {

using Qo::LDCSDKWrapperTestAccess;
using qotest::call;
using qotest::HostTest;
using qotest::quoted;
using qotest::resultOf;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The match on this id is exact: another case, a stray blank or a trailing NUL makes it a
// different option, as OtherOptionsAreIgnored checks.
const char kOptionId[] = "SSLVerifyPeerOptionId";

class TrustTest : public HostTest {};

// The parameter is the answer the host's policy gives when the wrapper asks it.
class StartUpPolicyTest : public HostTest, public ::testing::WithParamInterface<bool> {};

TEST_P(StartUpPolicyTest, VerificationFollowsThePolicyRightAfterTheConfigurationIsMade) {
    // Has to precede the start, because the policy is asked once while the wrapper starts and that
    // answer goes into the configuration.
    Qo::standin::setPeerVerification(GetParam());
    auto wrapper = qotest::startedWrapper();

    // The handle that LDConfigNew returned, as the journal records it. Comparing it with the first
    // argument of a later call proves that the call hit this very configuration.
    const std::string config = resultOf("LDConfigNew");
    const auto journal = ldstandin::journal();
    const int made = qotest::indexOf("LDConfigNew");
    // Both bounds must hold before journal[made + 1] is read, so these are ASSERTs: an EXPECT
    // would carry on and index out of range.
    ASSERT_GE(made, 0);
    ASSERT_LT(made + 1, static_cast<int>(journal.size()));
    // Directly after creation, not just some time later: any SDK call journalled in between fails
    // this.
    EXPECT_EQ(journal[made + 1],
              call("LDConfigSetVerifyPeer", {config, GetParam() ? "true" : "false"}));
    EXPECT_EQ(qotest::callsNamed("LDConfigSetVerifyPeer").size(), 1u);
    EXPECT_EQ(ldstandin::configView(ldstandin::lastConfig())->verifyPeer, GetParam());
    EXPECT_EQ(Qo::standin::peerVerificationQueries(), 1);
}

INSTANTIATE_TEST_SUITE_P(Policies, StartUpPolicyTest, ::testing::Bool(),
                         [](const auto& row) { return row.param ? "Verify" : "DoNotVerify"; });

TEST_F(TrustTest, EachChangeOfTheOptionAppliesThePolicysCurrentAnswer) {
    auto wrapper = qotest::startedWrapper();
    const std::string config = resultOf("LDConfigNew");
    // Drops the start-up calls, so that the list below holds only what the events caused.
    ldstandin::clearJournal();

    Qo::standin::setPeerVerification(false);
    Qo::standin::deliverOptionChanged(kOptionId);
    EXPECT_FALSE(ldstandin::configView(ldstandin::lastConfig())->verifyPeer);
    Qo::standin::setPeerVerification(true);
    Qo::standin::deliverOptionChanged(kOptionId);
    // The policy has not changed since the last event, yet the SDK is told again: every event for
    // this option leads to one call, without a comparison with the previous value.
    Qo::standin::deliverOptionChanged(kOptionId);

    EXPECT_THAT(ldstandin::journal(), ElementsAre(call("LDConfigSetVerifyPeer", {config, "false"}),
                                                  call("LDConfigSetVerifyPeer", {config, "true"}),
                                                  call("LDConfigSetVerifyPeer", {config, "true"})));
    EXPECT_TRUE(ldstandin::configView(ldstandin::lastConfig())->verifyPeer);
    EXPECT_THAT(Qo::standin::logEntries(), IsEmpty());
}

TEST_F(TrustTest, OtherOptionsAreIgnored) {
    auto wrapper = qotest::startedWrapper();
    ldstandin::clearJournal();
    // Starting has already asked the policy, so the check is against this count and not against
    // zero.
    const int asked = Qo::standin::peerVerificationQueries();
    // Differs from the value set at start, so an id accepted by mistake would turn verifyPeer
    // false below.
    Qo::standin::setPeerVerification(false);

    // The last entry is the real id, 21 characters, plus a NUL. The explicit length of 22 keeps
    // that NUL; without it the string would end there and equal the real id.
    const std::vector<std::string> ids = {
        "sslverifypeeroptionid",  "SSLVerifyPeerOptionID",
        "SSLVerifyPeerOptionId ", " SSLVerifyPeerOptionId",
        "SSLVerifyPeerOption",    "",
        "applicationType",        std::string("SSLVerifyPeerOptionId\0", 22)};
    for (const std::string& id : ids) {
        Qo::standin::deliverOptionChanged(id);
    }

    EXPECT_THAT(ldstandin::journal(), IsEmpty());
    EXPECT_EQ(Qo::standin::peerVerificationQueries(), asked);
    EXPECT_TRUE(ldstandin::configView(ldstandin::lastConfig())->verifyPeer);
}

TEST_F(TrustTest, EventsWithoutAnOptionAreIgnored) {
    auto wrapper = qotest::startedWrapper();
    ldstandin::clearJournal();
    const int asked = Qo::standin::peerVerificationQueries();

    // Two cases: no event at all, and an event whose option is null.
    Qo::standin::deliverOptionEvent(nullptr);
    Qo::OptionEvent empty(nullptr);
    Qo::standin::deliverOptionEvent(&empty);
    // The same two cases handed straight to the handler, so its own null checks are exercised
    // whatever the delivery does.
    LDCSDKWrapperTestAccess::optionValueChanged(*wrapper, nullptr);
    LDCSDKWrapperTestAccess::optionValueChanged(*wrapper, &empty);

    EXPECT_THAT(ldstandin::journal(), IsEmpty());
    EXPECT_EQ(Qo::standin::peerVerificationQueries(), asked);
}

TEST_F(TrustTest, AnEventNamingTheOptionActsLikeAChange) {
    auto wrapper = qotest::startedWrapper();
    const std::string config = resultOf("LDConfigNew");
    ldstandin::clearJournal();
    Qo::standin::setPeerVerification(false);

    // Declared before the event, which is given its address, so that it outlives it.
    Qo::OptionBase option(kOptionId);
    Qo::OptionEvent event(&option);
    LDCSDKWrapperTestAccess::optionValueChanged(*wrapper, &event);

    EXPECT_THAT(ldstandin::journal(),
                ElementsAre(call("LDConfigSetVerifyPeer", {config, "false"})));
}

TEST_F(TrustTest, WithoutAConfigurationTheEventIsIgnored) {
    auto failed = qotest::idleWrapper();
    Qo::standin::deliverOptionChanged(kOptionId);
    // Zero and not a baseline: this wrapper never made a configuration, so nothing has asked the
    // policy yet.
    EXPECT_EQ(Qo::standin::peerVerificationQueries(), 0);

    auto started = qotest::startedWrapper();
    // The wrapper object outlives its configuration here, so an event can still arrive after
    // close.
    started->close();
    ldstandin::clearJournal();
    const int asked = Qo::standin::peerVerificationQueries();

    Qo::standin::deliverOptionChanged(kOptionId);

    EXPECT_THAT(ldstandin::journal(), IsEmpty());
    EXPECT_EQ(Qo::standin::peerVerificationQueries(), asked);
    EXPECT_THAT(ldstandin::faults(), IsEmpty());
}

// ---- the certificate-authority file -------------------------------------------------------------

struct CertRow {
    // Becomes the suffix of the test name, where googletest accepts only letters, digits and
    // underscores.
    const char* name;
    // The executable's folder, not the path of the executable itself.
    std::string folder;
    std::string passed;
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of CertRow.
// It makes failures show the row's name.
void PrintTo(const CertRow& row, std::ostream* out) {
    *out << row.name;
}

class CertFileTest : public HostTest, public ::testing::WithParamInterface<CertRow> {};

TEST_P(CertFileTest, PointsTheSdkAtTheFileBesideTheExecutable) {
    auto wrapper = qotest::startedWrapper();
    const std::string config = resultOf("LDConfigNew");
    ldstandin::clearJournal();
    // Set after the start, which works because the folder is looked up when the certificate file
    // is configured.
    Qo::standin::setExecutablePath(boost::filesystem::path(GetParam().folder));

    EXPECT_TRUE(LDCSDKWrapperTestAccess::configLDCertFile(*wrapper));

    EXPECT_THAT(ldstandin::journal(), ElementsAre(call("LDConfigSetSSLCertificateAuthority",
                                                       {config, quoted(GetParam().passed)})));
    EXPECT_THAT(Qo::standin::logEntries(), IsEmpty());
}

// The folder and the file name are joined by exactly one separator: "/opt/host/bin" and
// "/opt/host/bin/" give the same path, and "/" gives "/certs.pem", not "//certs.pem". A relative
// folder stays relative.
INSTANTIATE_TEST_SUITE_P(
    Folders, CertFileTest,
    ::testing::Values(CertRow{"WithoutTrailingSeparator", "/opt/host/bin",
                              "/opt/host/bin/certs.pem"},
                      CertRow{"WithTrailingSeparator", "/opt/host/bin/", "/opt/host/bin/certs.pem"},
                      CertRow{"Root", "/", "/certs.pem"},
                      CertRow{"Relative", "host/bin", "host/bin/certs.pem"},
                      CertRow{"WithBlanks", "/opt/My Host", "/opt/My Host/certs.pem"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(TrustTest, ARefusedCertificateFileLogsOneError) {
    auto wrapper = qotest::startedWrapper();
    Qo::standin::clearLog();
    // Installed only after the start, so the refusal meets the call below.
    ldstandin::Script script;
    script.certificateAuthorityRefused = true;
    ldstandin::setScript(script);

    EXPECT_FALSE(LDCSDKWrapperTestAccess::configLDCertFile(*wrapper));

    const auto entries = Qo::standin::logEntries();
    // Guards the entries[0] reads that follow.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].type, Qo::AppLogError);
    EXPECT_TRUE(entries[0].wide);
    EXPECT_FALSE(entries[0].extended);
    EXPECT_EQ(entries[0].text, "Config certificate file to LaunchDarkly failed.");
}

TEST_F(TrustTest, WithoutAConfigurationTheCertificateFileIsNotSet) {
    auto wrapper = qotest::idleWrapper();

    // Unlike a refusal by the SDK, this returns false without a call and without a log line.
    EXPECT_FALSE(LDCSDKWrapperTestAccess::configLDCertFile(*wrapper));

    EXPECT_THAT(ldstandin::journal(), IsEmpty());
    EXPECT_THAT(Qo::standin::logEntries(), IsEmpty());
}

TEST_F(TrustTest, StartingDoesNotSetTheCertificateFile) {
    auto wrapper = qotest::startedWrapper();
    // The journal is deliberately not cleared in this test, since the start-up calls are what it
    // examines.
    EXPECT_THAT(qotest::callsNamed("LDConfigSetSSLCertificateAuthority"), IsEmpty());
}

}  // namespace
