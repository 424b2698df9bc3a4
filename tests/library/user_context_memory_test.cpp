// The context switch when memory runs out: whatever allocation fails, nothing unwinds into the
// host, and the call either switched the user or reports that it did not.

#include <memory>
#include <ostream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QoBaseCore10/Standin.h>
#include <QoLDCSDKWrapper10/LDCSDKWrapper.h>
#include <ldclientapi/Standin.h>

#include "support/Host.h"
#include "support/alloc/FailingAllocations.h"

namespace {

using ::testing::IsEmpty;

struct SwitchRow {
    const char* name;
    std::string userKey;  // empty: the environment's anonymous user
    std::string document;
};

void PrintTo(const SwitchRow& row, std::ostream* out) {
    *out << row.name;
}

class UserContextMemoryTest : public qotest::HostTest,
                              public ::testing::WithParamInterface<SwitchRow> {
protected:
    void TearDown() override {
        qotest::allocations::disarm();
        qotest::HostTest::TearDown();
    }
};

// Fails the n-th allocation of the switch, for every n the switch makes, one n per round.
TEST_P(UserContextMemoryTest, NoAllocationFailureEscapes) {
    auto wrapper = qotest::startedWrapper();
    const int rounds = [&] {
        qotest::allocations::count(0);
        wrapper->resetNewUserContext(GetParam().userKey, GetParam().document);
        qotest::allocations::disarm();
        return qotest::allocations::counted();
    }();
    ASSERT_GT(rounds, 0);

    for (int failing = 1; failing <= rounds; ++failing) {
        wrapper->isNeedResetUser(true);
        ldstandin::clearJournal();
        bool switched = false;
        {
            qotest::allocations::Armed armed(0, failing, failing);
            EXPECT_NO_THROW(
                switched = wrapper->resetNewUserContext(GetParam().userKey, GetParam().document))
                << "allocation " << failing << " of " << rounds;
        }
        if (switched) {
            EXPECT_FALSE(wrapper->isNeedResetUser()) << "allocation " << failing;
        } else {
            // A switch that reports failure changed nothing.
            EXPECT_TRUE(wrapper->isNeedResetUser()) << "allocation " << failing;
            EXPECT_THAT(qotest::callsNamed("LDClientIdentify"), IsEmpty())
                << "allocation " << failing;
        }
    }
    EXPECT_THAT(ldstandin::faults(), IsEmpty());
}

// Documents without JSON containers only: the JSON library allocates while it destroys a
// non-empty array or object, and a failure there ends the process wherever it happens.
const SwitchRow kSwitchRows[] = {
    {"AnonymousUser", "", "[]"},
    {"KeyedUser", "user-2", "[]"},
    {"KeyedUserWithAnUnparsableDocument", "user-2", "{"},
};

INSTANTIATE_TEST_SUITE_P(Switches, UserContextMemoryTest, ::testing::ValuesIn(kSwitchRows),
                         [](const ::testing::TestParamInfo<SwitchRow>& row) {
                             return std::string(row.param.name);
                         });

}  // namespace
