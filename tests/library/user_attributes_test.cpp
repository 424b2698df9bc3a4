// The exported attribute names and the attribute document applied to a new user.

#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/Host.h"
#include "support/TestAccess.h"

namespace {

using Qo::LDCSDKWrapper;
using Qo::LDCSDKWrapperTestAccess;
using qotest::HostTest;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// The members are writable strings, which the renaming rows further down rely on, so this test
// also depends on those rows putting the original text back when they end.
TEST(AttributeKeysTest, EveryKeyHoldsItsExactText) {
    // Each row holds the member's address, not a copy, so the text is read when the loop runs. The
    // expected side is a literal written out here: changing a key's definition breaks this test
    // instead of silently changing what a host's document must say.
    const std::vector<std::pair<const std::string*, const char*>> keys = {
        {&LDCSDKWrapper::USER_EMAIL, "USER_EMAIL"},
        {&LDCSDKWrapper::COUNTRY, "COUNTRY"},
        {&LDCSDKWrapper::CUSTOM_ATTRIBUTE, "custom"},
        {&LDCSDKWrapper::IS_PRIVATE_ATTRIBUTE, "isPrivate"},
        {&LDCSDKWrapper::ANALYTICS_ID, "analytics_id"},
        {&LDCSDKWrapper::CUSTOM_COUNTRY, "customCountry"},
        {&LDCSDKWrapper::CUSTOM_REGION, "customRegion"},
        {&LDCSDKWrapper::EMAIL_DOMAIN, "emailDomain"},
        {&LDCSDKWrapper::ENTITLEMENT, "entitlement"},
        {&LDCSDKWrapper::QUILLET_ENTITLEMENT, "quillet_entitlement"},
        {&LDCSDKWrapper::QUILLET_BUILD_NUMBER, "quilletBuildNumber"},
        {&LDCSDKWrapper::QUILLET_OS_TYPE, "quilletOSType"},
        {&LDCSDKWrapper::QUILLET_OS_VERSION, "quilletOSVersion"},
        {&LDCSDKWrapper::QUILLET_VARNEL, "isVarnelUser"},
        {&LDCSDKWrapper::QUILLET_INSIDER, "isQuilletInsider"},
        {&LDCSDKWrapper::HUB_CREATION_TIME, "hubCreationTime"},
        {&LDCSDKWrapper::HUB_DATA_VERSION, "hubDataVersion"},
        {&LDCSDKWrapper::HUB_EDITION, "hubEdition"},
        {&LDCSDKWrapper::HUB_ID, "hubId"},
        {&LDCSDKWrapper::HUB_SUBSCRIPTION_STATUS, "hubSubscriptionStatus"},
        {&LDCSDKWrapper::HUB_SUBSCRIPTION_TYPE, "hubSubscriptionType"},
        {&LDCSDKWrapper::INSTALL_STREAM, "InstallStream"},
        {&LDCSDKWrapper::LANGUAGE, "language"},
        {&LDCSDKWrapper::PRODUCT, "product"},
        {&LDCSDKWrapper::QS_OPT_IN_STATUS, "qsOptInStatus"},
        {&LDCSDKWrapper::USER_CREATION_TIME, "userCreationTime"},
        {&LDCSDKWrapper::USER_HUB_ROLE, "userHubRole"},
    };
    // Counts the rows of this table, so adding or removing a key here means changing the number as
    // well.
    ASSERT_EQ(keys.size(), 27u);
    for (const auto& [member, text] : keys) {
        // Compares a std::string with a C string, which compares characters and not addresses.
        EXPECT_EQ(*member, text);
    }
}

TEST(AttributeKeysTest, TheWaitBoundsAreExported) {
    // Taking the address needs the out-of-line definitions.
    const std::uint32_t* floor = &LDCSDKWrapper::MIN_WAIT_MS;
    const std::uint32_t* ceiling = &LDCSDKWrapper::MAX_WAIT_MS;
    // Both bounds are pinned to exact numbers, so a changed definition fails here even if the
    // floor stays below the ceiling.
    EXPECT_EQ(*floor, 1000u);
    EXPECT_EQ(*ceiling, 10000u);
}

// ---- the attribute document ---------------------------------------------------------------------

struct DocumentRow {
    // Becomes the last part of the test's name, so it must be unique among the rows and made of
    // characters GoogleTest accepts there, such as letters and digits.
    const char* name;
    std::string document;
    // Compared in order and in full: an empty list means the document must cause no SDK call at
    // all.
    std::vector<std::string> calls;  // SDK calls after the user was made, by name
    // Empty both when the setter is not called and when it is called for a value that is no text,
    // as in EmailThatIsNoText; the call list tells the two apart.
    std::string email;
    std::string country;
    // Holds the SDK's own attribute name, "email", not the document key "USER_EMAIL".
    std::vector<std::string> privateAttributes;
    // Null and an empty object are different expectations: EmptyCustomObject wants {} because the
    // setter ran, while a row without a custom value wants null.
    nlohmann::json custom;  // null: never set
    // A key member the host set to another text before the document is applied, and that text.
    std::string* renamedKey = nullptr;
    // Read only when renamedKey is set. The defaults on these last two fields let most rows stop
    // after the custom value.
    std::string renamedTo{};
};

// Gives a key member another text for the length of a row, as a host may, and its own back after.
class RenamedKey {
public:
    // The original is saved before the overwrite, since the destructor has nothing else to restore
    // from. A null member turns the whole object into a no-op and the text is ignored, so the test
    // body can create one for every row without a branch.
    RenamedKey(std::string* member, const std::string& text) : m_member(member) {
        if (m_member != nullptr) {
            m_original = *m_member;
            *m_member = text;
        }
    }
    // Restoring in the destructor also covers a test body that a failed ASSERT leaves early.
    // Without it the new text would stay in a static member and change the tests that run later in
    // the same process.
    ~RenamedKey() {
        if (m_member != nullptr) {
            *m_member = m_original;
        }
    }
    // A copy would write the original text back a second time, at the end of its own life, perhaps
    // over a rename that is still in force.
    RenamedKey(const RenamedKey&) = delete;
    RenamedKey& operator=(const RenamedKey&) = delete;

private:
    // Not owned: it points at a static member of the wrapper class, which outlives this object.
    std::string* m_member;
    std::string m_original;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// DocumentRow. Failure messages then show the row's name instead of a dump of the struct's bytes.
void PrintTo(const DocumentRow& row, std::ostream* out) {
    *out << row.name;
}

class AttributeDocumentTest : public HostTest, public ::testing::WithParamInterface<DocumentRow> {
protected:
    // The base set-up runs first, then the wrapper and the user are made, and only then is the
    // journal cleared. With the clear any earlier, LDUserNew would show up in front of the calls a
    // row lists.
    void SetUp() override {
        HostTest::SetUp();
        wrapper_ = qotest::idleWrapper();
        user_ = LDUserNew("document-user");
        ldstandin::clearJournal();
    }

    std::unique_ptr<LDCSDKWrapper> wrapper_;
    LDUser* user_ = nullptr;
};

// Runs one row: rename a key if the row asks for it, apply the document, then compare the SDK
// calls and the resulting user. Checking both matters, because two setter calls can leave the same
// user as one.
TEST_P(AttributeDocumentTest, AppliesTheDocumentToTheUser) {
    const DocumentRow& row = GetParam();
    // Must exist before the document is applied, as the key texts are looked up during that call.
    // It is a named variable so that it lasts to the end of the body; a temporary would restore
    // the key at once.
    const RenamedKey renamed(row.renamedKey, row.renamedTo);

    // True is expected even for rows whose document cannot be parsed or holds nothing usable. The
    // result tells that there was a user to work on, not that an attribute was set; the null-user
    // test below covers false.
    EXPECT_TRUE(LDCSDKWrapperTestAccess::setLDUserAttributes(*wrapper_, user_, row.document));

    EXPECT_THAT(ldstandin::journalNames(), ElementsAreArray(row.calls));
    // The view is optional, so the ASSERT that follows has to stop the test before the first
    // dereference.
    const auto view = ldstandin::userView(user_);
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->key, "document-user");
    EXPECT_EQ(view->email, row.email);
    EXPECT_EQ(view->country, row.country);
    EXPECT_EQ(view->privateAttributes, row.privateAttributes);
    // This is a JSON comparison by value, so member order is irrelevant while types count: the
    // number 3 and the text "3" would differ.
    EXPECT_EQ(view->custom, row.custom);
    // Everything made for the user went to it: nothing was left to free.
    EXPECT_EQ(ldstandin::outstandingAllocations(), 0u);
    EXPECT_THAT(ldstandin::faults(), IsEmpty());
    // Holds for the unparsable rows too: a bad document is passed over without a log entry.
    EXPECT_THAT(Qo::standin::logEntries(), IsEmpty());
}

// The email is set first; then a list is made, a text is made and pushed into it, and the finished
// list goes to the user. One private email therefore costs five calls.
const std::vector<std::string> kPrivateEmail = {"LDUserSetEmail", "LDNewArray", "LDNewText",
                                                "LDArrayPush", "LDUserSetPrivateAttributes"};
// The custom object travels as text: the SDK parses it into its own value, and that value goes to
// the setter.
const std::vector<std::string> kCustom = {"LDJSONDeserialize", "LDUserSetCustomAttributesJSON"};

// Takes the first list by value, so appending leaves the shared constants untouched.
// join(kPrivateEmail, kPrivateEmail) gives 5 + 5 = 10 names, the second five for the second
// email's own list.
std::vector<std::string> join(std::vector<std::string> first,
                              const std::vector<std::string>& more) {
    first.insert(first.end(), more.begin(), more.end());
    return first;
}

// Each object element sets at most one attribute: email before country before custom, whatever the
// order of its members. An element with all three yields a single LDUserSetEmail. Privacy needs a
// JSON true beside the email in the same element; "true", 1, or a flag on a country has no effect.
// Elements are applied in array order, so the later of two emails stays. Elements that are no
// objects are skipped, and nested arrays are not searched. Row fields are positional, so a new
// field belongs at the end of the struct with a default.
INSTANTIATE_TEST_SUITE_P(
    Documents, AttributeDocumentTest,
    ::testing::Values(
        DocumentRow{"Unparsable", R"([{"USER_EMAIL": "a@b.test")", {}, "", "", {}, nullptr},
        DocumentRow{
            "ObjectInsteadOfArray", R"({"USER_EMAIL": "a@b.test"})", {}, "", "", {}, nullptr},
        DocumentRow{"EmptyArray", "[]", {}, "", "", {}, nullptr},
        DocumentRow{"EmptyText", "", {}, "", "", {}, nullptr},
        DocumentRow{"EmailWinsOverCountryAndCustom",
                    R"([{"custom": {"a": 1}, "COUNTRY": "NZ", "USER_EMAIL": "a@b.test"}])",
                    {"LDUserSetEmail"},
                    "a@b.test",
                    "",
                    {},
                    nullptr},
        DocumentRow{"CountryWinsOverCustom",
                    R"([{"custom": {"a": 1}, "COUNTRY": "NZ"}])",
                    {"LDUserSetCountry"},
                    "",
                    "NZ",
                    {},
                    nullptr},
        DocumentRow{"PrivateEmail",
                    R"([{"USER_EMAIL": "a@b.test", "isPrivate": true}])",
                    kPrivateEmail,
                    "a@b.test",
                    "",
                    {"email"},
                    nullptr},
        DocumentRow{"CountryWithIsPrivate",
                    R"([{"COUNTRY": "NZ", "isPrivate": true}])",
                    {"LDUserSetCountry"},
                    "",
                    "NZ",
                    {},
                    nullptr},
        DocumentRow{"IsPrivateFalse",
                    R"([{"USER_EMAIL": "a@b.test", "isPrivate": false}])",
                    {"LDUserSetEmail"},
                    "a@b.test",
                    "",
                    {},
                    nullptr},
        DocumentRow{"IsPrivateAsText",
                    R"([{"USER_EMAIL": "a@b.test", "isPrivate": "true"}])",
                    {"LDUserSetEmail"},
                    "a@b.test",
                    "",
                    {},
                    nullptr},
        DocumentRow{"IsPrivateAsNumber",
                    R"([{"USER_EMAIL": "a@b.test", "isPrivate": 1}])",
                    {"LDUserSetEmail"},
                    "a@b.test",
                    "",
                    {},
                    nullptr},
        DocumentRow{"IsPrivateInAnotherElement",
                    R"([{"USER_EMAIL": "a@b.test"}, {"isPrivate": true}])",
                    {"LDUserSetEmail"},
                    "a@b.test",
                    "",
                    {},
                    nullptr},
        DocumentRow{"EmptyCustomObject",
                    R"([{"custom": {}}])",
                    kCustom,
                    "",
                    "",
                    {},
                    nlohmann::json::object()},
        DocumentRow{"CustomMembers",
                    R"([{"custom": {"hubEdition": "pro", "isVarnelUser": true, "seats": 3,
                                    "nested": {"list": [1, "two", null]}}}])",
                    kCustom,
                    "",
                    "",
                    {},
                    nlohmann::json{{"hubEdition", "pro"},
                                   {"isVarnelUser", true},
                                   {"seats", 3},
                                   {"nested", {{"list", {1, "two", nullptr}}}}}},
        // Passed on all the same; this SDK keeps custom objects only.
        DocumentRow{
            "CustomThatIsNoObject", R"([{"custom": [1, 2]}])", kCustom, "", "", {}, nullptr},
        DocumentRow{"TwoEmailsInArrayOrder",
                    R"([{"USER_EMAIL": "first@b.test"}, {"USER_EMAIL": "second@b.test"}])",
                    {"LDUserSetEmail", "LDUserSetEmail"},
                    "second@b.test",
                    "",
                    {},
                    nullptr},
        DocumentRow{"TwoPrivateEmailsEachWithAFreshList",
                    R"([{"USER_EMAIL": "a@b.test", "isPrivate": true},
                        {"USER_EMAIL": "c@d.test", "isPrivate": true}])",
                    join(kPrivateEmail, kPrivateEmail),
                    "c@d.test",
                    "",
                    {"email"},
                    nullptr},
        DocumentRow{"EachElementInArrayOrder",
                    R"([{"COUNTRY": "DE"}, {"USER_EMAIL": "a@b.test"}, {"custom": {"k": "v"}}])",
                    join({"LDUserSetCountry", "LDUserSetEmail"}, kCustom),
                    "a@b.test",
                    "DE",
                    {},
                    nlohmann::json{{"k", "v"}}},
        DocumentRow{"KeysDifferingInCaseOnly",
                    R"([{"user_email": "a@b.test"}, {"Country": "NZ"}, {"CUSTOM": {"a": 1}},
                        {"IsPrivate": true, "User_Email": "x"}])",
                    {},
                    "",
                    "",
                    {},
                    nullptr},
        DocumentRow{"ElementsThatAreNoObjects",
                    R"([1, "USER_EMAIL", null, true, [{"USER_EMAIL": "a@b.test"}]])",
                    {},
                    "",
                    "",
                    {},
                    nullptr},
        DocumentRow{"NoObjectsBesideAnObject",
                    R"([null, {"COUNTRY": "NZ"}, 7])",
                    {"LDUserSetCountry"},
                    "",
                    "NZ",
                    {},
                    nullptr},
        DocumentRow{"UnrelatedMembersOnly",
                    R"([{"hubId": "h1", "language": "en"}])",
                    {},
                    "",
                    "",
                    {},
                    nullptr},
        DocumentRow{"EmailThatIsNoText",
                    R"([{"USER_EMAIL": 42}])",
                    {"LDUserSetEmail"},
                    "",
                    "",
                    {},
                    nullptr},
        DocumentRow{"CountryThatIsNoText",
                    R"([{"COUNTRY": {"code": "NZ"}}])",
                    {"LDUserSetCountry"},
                    "",
                    "",
                    {},
                    nullptr},
        // The keys are the members' texts at the time the document is read: a host that gave a
        // member another text is heard under the new one, and no longer under the old.
        DocumentRow{"EmailKeyAsItsMemberHoldsIt",
                    R"([{"USER_EMAIL": "old@b.test"}, {"mail": "new@b.test"}])",
                    {"LDUserSetEmail"},
                    "new@b.test",
                    "",
                    {},
                    nullptr,
                    &LDCSDKWrapper::USER_EMAIL,
                    "mail"},
        DocumentRow{"CountryKeyAsItsMemberHoldsIt",
                    R"([{"COUNTRY": "NZ"}, {"land": "DE"}])",
                    {"LDUserSetCountry"},
                    "",
                    "DE",
                    {},
                    nullptr,
                    &LDCSDKWrapper::COUNTRY,
                    "land"},
        DocumentRow{"CustomKeyAsItsMemberHoldsIt",
                    R"([{"custom": {"a": 1}}, {"extra": {"b": 2}}])",
                    kCustom,
                    "",
                    "",
                    {},
                    nlohmann::json{{"b", 2}},
                    &LDCSDKWrapper::CUSTOM_ATTRIBUTE,
                    "extra"},
        DocumentRow{"PrivateKeyAsItsMemberHoldsIt",
                    R"([{"USER_EMAIL": "a@b.test", "isPrivate": true},
                        {"USER_EMAIL": "c@d.test", "hidden": true}])",
                    join({"LDUserSetEmail"}, kPrivateEmail),
                    "c@d.test",
                    "",
                    {"email"},
                    nullptr,
                    &LDCSDKWrapper::IS_PRIVATE_ATTRIBUTE,
                    "hidden"},
        DocumentRow{"TextPassedAsItIs",
                    "[{\"USER_EMAIL\": \" J\xc3\xb6rg@B.test \"}]",
                    {"LDUserSetEmail"},
                    " J\xc3\xb6rg@B.test ",
                    "",
                    {},
                    nullptr}),
    [](const auto& row) { return std::string(row.param.name); });

// Holds the cases that need more than a row can express: a null user, linked call arguments, a
// scripted SDK failure and the client start. Each test makes its own wrapper.
class AttributeUserTest : public HostTest {};

// The null user is tried with a good document and with a broken one, and the outcome must be the
// same.
TEST_F(AttributeUserTest, WithoutAUserNothingIsReadOrCalled) {
    auto wrapper = qotest::idleWrapper();

    // With a user, a private email like this one causes five SDK calls, so an empty journal shows
    // that none of that work was begun.
    EXPECT_FALSE(LDCSDKWrapperTestAccess::setLDUserAttributes(
        *wrapper, nullptr, R"([{"USER_EMAIL": "a@b.test", "isPrivate": true}])"));
    EXPECT_FALSE(LDCSDKWrapperTestAccess::setLDUserAttributes(*wrapper, nullptr, "not json"));

    EXPECT_THAT(ldstandin::journal(), IsEmpty());
    EXPECT_THAT(Qo::standin::logEntries(), IsEmpty());
}

// The row table compares call names only; here the arguments and results are compared too, to show
// that the text, the list and the user are linked. The flag stands before the email in the
// document, so its position is covered as well.
TEST_F(AttributeUserTest, ThePrivateListNamesTheSdksEmailAttribute) {
    auto wrapper = qotest::idleWrapper();
    LDUser* user = LDUserNew("u");
    // Has to be read before the journal is cleared, because the clear drops the LDUserNew entry
    // that holds it.
    const std::string printedUser = qotest::resultOf("LDUserNew");
    ldstandin::clearJournal();

    EXPECT_TRUE(LDCSDKWrapperTestAccess::setLDUserAttributes(
        *wrapper, user, R"([{"isPrivate": true, "USER_EMAIL": "a@b.test"}])"));

    const auto journal = ldstandin::journal();
    // Stops the test before the journal is indexed below, where a shorter one would be read past
    // its end.
    ASSERT_EQ(journal.size(), 5u);
    // Entry 1 is LDNewArray and entry 2 is LDNewText. Their results must come back as arguments of
    // the push and of the final setter.
    const std::string list = journal[1].result;
    const std::string text = journal[2].result;
    EXPECT_THAT(journal,
                ElementsAre(qotest::call("LDUserSetEmail", {printedUser, "\"a@b.test\""}),
                            qotest::call("LDNewArray"), qotest::call("LDNewText", {"\"email\""}),
                            qotest::call("LDArrayPush", {list, text}),
                            qotest::call("LDUserSetPrivateAttributes", {printedUser, list})));
}

TEST_F(AttributeUserTest, TheCustomObjectReachesTheSdkAsCompactJson) {
    auto wrapper = qotest::idleWrapper();
    LDUser* user = LDUserNew("u");
    const std::string printedUser = qotest::resultOf("LDUserNew");
    ldstandin::clearJournal();

    // The spaces around the brackets and colons are deliberate: they would show up in the SDK call
    // if the host's text were cut out and passed on unchanged.
    EXPECT_TRUE(LDCSDKWrapperTestAccess::setLDUserAttributes(
        *wrapper, user, "[ { \"custom\" : { \"hubEdition\" : \"pro\" } } ]"));

    const auto parsed = qotest::callsNamed("LDJSONDeserialize");
    ASSERT_EQ(parsed.size(), 1u);
    ASSERT_EQ(parsed[0].args.size(), 1u);
    // Whatever the host's spacing, the text is the one object and nothing else.
    EXPECT_EQ(nlohmann::json::parse(nlohmann::json::parse(parsed[0].args[0]).get<std::string>()),
              (nlohmann::json{{"hubEdition", "pro"}}));
    EXPECT_EQ(parsed[0].args[0].find('\n'), std::string::npos);
    // The setter must receive the very value the SDK's parse returned, and for this user.
    EXPECT_THAT(qotest::callsNamed("LDUserSetCustomAttributesJSON"),
                ElementsAre(qotest::call("LDUserSetCustomAttributesJSON",
                                         {printedUser, parsed[0].result})));
}

// An SDK that cannot read the text gives no value: the setter, which would take it over, is not
// handed a null.
TEST_F(AttributeUserTest, ACustomValueTheSdkCouldNotReadIsNotSet) {
    auto wrapper = qotest::idleWrapper();
    LDUser* user = LDUserNew("u");
    ldstandin::Script script;
    // Makes LDJSONDeserialize report failure by giving null, while the other SDK calls work as
    // usual.
    script.nullResults = {ldstandin::NullResult::JSONDeserialize};
    ldstandin::setScript(script);
    ldstandin::clearJournal();

    // The unreadable custom value does not turn the result false, and it does not end the loop:
    // the country in the second element must still be applied.
    EXPECT_TRUE(LDCSDKWrapperTestAccess::setLDUserAttributes(
        *wrapper, user, R"([{"custom": {"a": 1}}, {"COUNTRY": "NZ"}])"));

    // An exact list, so a LDUserSetCustomAttributesJSON between the two calls would fail the test.
    EXPECT_THAT(ldstandin::journalNames(), ElementsAre("LDJSONDeserialize", "LDUserSetCountry"));
    EXPECT_THAT(ldstandin::faults(), IsEmpty());
}

// The start declares the hub id private by a text of its own: a host that gave HUB_ID another text
// for its custom objects does not change what the service must not keep.
TEST_F(AttributeUserTest, TheStartMakesTheHubIdPrivateWhateverItsMemberHolds) {
    // In place before the wrapper starts, because the private list is built during the start;
    // renaming afterwards would prove nothing.
    const RenamedKey renamed(&LDCSDKWrapper::HUB_ID, "customerId");

    auto wrapper = qotest::startedWrapper();

    // Exactly one text is made during the start. If the start read the member instead,
    // "customerId" would appear here.
    EXPECT_THAT(qotest::callsNamed("LDNewText"),
                ElementsAre(qotest::call("LDNewText", {"\"hubId\""})));
    const auto view = ldstandin::configView(ldstandin::lastConfig());
    ASSERT_TRUE(view.has_value());
    // Checks the configuration the client was started with, not just the call: the list must have
    // reached it, with this single name in it.
    EXPECT_THAT(view->privateAttributes, ElementsAre("hubId"));
}

}  // namespace
