// Fuzzes getJSONVariation with arbitrary default text and arbitrary answers of the SDK: a flag
// value or none, and each SDK call on the path answering with nothing at all.
//
// Whatever comes, the read must release everything the SDK handed out, must not write the output
// when it returns false, and when it returns true must hand over the flag's value, or the default
// when there is no flag.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <QoBaseCore10/JSONNode.h>
#include <QoBaseCore10/Standin.h>
#include <QoLDCSDKWrapper10/LDCSDKWrapper.h>
#include <QoMonotonicSleep10/MonotonicSleep.h>
#include <QoPlatform10/Standin.h>
#include <ldclientapi/Standin.h>

#include "FuzzSupport.h"

namespace {

using nlohmann::json;

const char* const kFlagKey = "fuzz-json-flag";
const char* const kSentinel = "[\"untouched\"]";

Qo::LDCSDKWrapper* g_wrapper = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Qo::standin::setOption(u"applicationType", u"dev");
    Qo::standin::unsetEnvironmentVariable(u"QUILLET_POLL_FOR_FLAGS");
    Qo::MonotonicSleep::setHook([](std::int64_t) {});
    g_wrapper = new Qo::LDCSDKWrapper("fuzz-json", "[]", false);
    // Nothing here reads the journal. Kept on, it grows with every input, and libFuzzer then
    // takes each input for a leak and scans the heap after it.
    ldstandin::setJournaling(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    QOFUZZ_CHECK(g_wrapper->isLDClientReady(), "the start-up made no client");
    qofuzz::Reader in(data, size);
    const std::uint8_t choices = in.byte();
    const bool noValue = (choices & 1) != 0;
    const bool noText = (choices & 2) != 0;
    const bool noFallback = (choices & 4) != 0;
    const bool haveFlag = (choices & 8) != 0;
    // The default text, then the flag's value as JSON text.
    const std::size_t defaultLength = static_cast<std::size_t>(in.byte()) << 4 | (in.byte() & 15);
    const std::string defaultText = in.take(defaultLength);
    const std::string flagText = in.rest();

    ldstandin::Script script;
    if (noValue) {
        script.nullResults.push_back(ldstandin::NullResult::JSONVariation);
    }
    if (noText) {
        script.nullResults.push_back(ldstandin::NullResult::JSONSerialize);
    }
    if (noFallback) {
        script.nullResults.push_back(ldstandin::NullResult::JSONDeserialize);
    }
    ldstandin::setScript(script);
    ldstandin::clearFlags();
    Qo::standin::clearLog();
    Qo::standin::clearBugAlerts();
    json flag = json::parse(flagText, nullptr, false);
    const bool flagSet = haveFlag && !flag.is_discarded();
    if (flagSet) {
        ldstandin::setFlag(kFlagKey, flag);
        if (qofuzz::depth(flag) <= qofuzz::kShallow) {
            flag = json::parse(flag.dump());  // as it travels: infinity becomes null
        }
    }

    Qo::JSONNode output(kSentinel);
    const bool read = g_wrapper->getJSONVariation(kFlagKey, output, defaultText);
    QOFUZZ_CHECK_OWNERSHIP();
    QOFUZZ_CHECK(Qo::standin::bugAlerts().empty(), "a read raised a bug alert");
    QOFUZZ_CHECK(Qo::standin::logEntries().empty(), "a read wrote to the host log");

    if (noValue || noText) {
        QOFUZZ_CHECK(!read, "a read with no answer from the SDK reported success");
    }
    if (!read) {
        QOFUZZ_CHECK(output.isValid() && output.stringify(false) == json::parse(kSentinel).dump(),
                     "a failed read changed its output to " + output.stringify(false));
        return 0;
    }
    QOFUZZ_CHECK(!noValue && !noText, "the read made up an answer");

    const json got = output.isValid() ? json::parse(output.stringify(false), nullptr, false)
                                      : json(json::value_t::discarded);
    if (flagSet) {
        if (qofuzz::depth(flag) <= qofuzz::kShallow) {
            QOFUZZ_CHECK(!got.is_discarded() && got == flag,
                         "flag " + flag.dump() + " read as " + output.stringify(false));
        }
        return 0;
    }
    // No flag: the SDK answers with the fallback it was given.
    // The SDK reads the default up to its first NUL.
    const json fallback = json::parse(std::string(defaultText.c_str()), nullptr, false);
    if (!noFallback && !fallback.is_discarded() && qofuzz::depth(fallback) <= qofuzz::kShallow) {
        const json want = json::parse(fallback.dump());
        QOFUZZ_CHECK(!got.is_discarded() && got == want,
                     "default " + want.dump() + " read as " + output.stringify(false));
    }
    return 0;
}
