#pragma once

// A clean host for every test: stand-ins back to their defaults, the poll variable unset, and
// helpers to start wrappers and read the SDK journal.

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QoBase10/Standin.h>
#include <QoBaseCore10/Standin.h>
#include <QoLDCSDKWrapper10/LDCSDKWrapper.h>
#include <QoPlatform10/Standin.h>
#include <QoTessalyDecrypt10/Standin.h>
#include <ldclientapi/Standin.h>

namespace qotest {

// Every stand-in back to its defaults: captures and journal empty, no applicationType, no proxy,
// verification on, decryption working, QUILLET_POLL_FOR_FLAGS unset whatever the real environment
// holds. Subscriptions and live SDK objects stay.
void resetHost();

void setApplicationType(const std::u16string& value);
void eraseApplicationType();

// The build settings the library was compiled with.
struct ProfileKeys {
    std::string encipheredClientKey;
    std::string anonymousUserKey;
};
ProfileKeys productionKeys();
ProfileKeys stagingKeys();
ProfileKeys developmentKeys();
std::string streamingEndpointURL();
// The plain client keys the three enciphered keys decrypt to (empty for one that does not).
std::vector<std::string> plainClientKeys();

// A wrapper whose start failed before any SDK call (no applicationType), with every capture
// cleared afterwards: for reaching members with no client, or calling init by hand.
std::unique_ptr<Qo::LDCSDKWrapper> idleWrapper();
// A wrapper started for `applicationType` with an empty user key and "[]"; fails the test when no
// client came of it. Captures are left as the start made them.
std::unique_ptr<Qo::LDCSDKWrapper> startedWrapper(
    const std::u16string& applicationType = u"staging", bool offline = false);

// The ways a wrapper can be left without a client: no start was tried, the SDK's client-init call
// gave none (for staging, configuration kept), or the client was closed.
enum class NoClientState { NeverStarted, ClientInitFailed, Closed };
inline constexpr NoClientState kNoClientStates[] = {
    NoClientState::NeverStarted, NoClientState::ClientInitFailed, NoClientState::Closed};
const char* nameOf(NoClientState state);
// Parameters print by name in test listings and failures.
void PrintTo(NoClientState state, std::ostream* out);
// A wrapper in that state; a start it makes uses `userKey` and "[]".
std::unique_ptr<Qo::LDCSDKWrapper> wrapperWithoutClient(NoClientState state,
                                                        const std::string& userKey = "");

// ---- the SDK journal ----------------------------------------------------------------------------

// A text as the journal prints it.
std::string quoted(const std::string& text);
ldstandin::Call call(std::string name, std::vector<std::string> args = {});
std::vector<ldstandin::Call> callsNamed(const std::string& name);
// The printed result of the first journaled call of that name; fails the test when there is none.
std::string resultOf(const std::string& name);
// The position of the first call of that name in the journal, or -1.
int indexOf(const std::string& name);

// ---- secrets ------------------------------------------------------------------------------------

// Every place a secret must never reach: log entries, bug alerts, usage reports and the journal's
// printed calls. Empty when `secret` appears in none of them; otherwise where it was found.
std::vector<std::string> placesHolding(const std::string& secret);

// Starts each test from a clean host, and checks at its end that no plain client key leaked into
// anything the host or the journal captured.
class HostTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
};

}  // namespace qotest
