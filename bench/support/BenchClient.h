#pragma once

// The flag client every benchmark measures: started once per process through the wrapper, the way
// a host starts it, with the stand-ins' journal and log capture off so that neither grows or costs
// anything over millions of calls.

#include <QoLDCSDKWrapper10/LDCSDKWrapper.h>

#include <cstdint>
#include <string>

namespace qobench {

// The process's wrapper, with a running client; started on first use.
Qo::LDCSDKWrapper& wrapper();

// The client and configuration handles that wrapper's start produced, for calling the SDK directly
// beside it. Null when the start produced no client (the benchmarks then report an error).
LDClient* client();
LDConfig* config();

// Empty when the client is up; otherwise why it is not, for SkipWithError.
const std::string& startError();

// Relay pauses requested so far. The sleep service's hook returns at once and counts them, so a
// benchmark that strays onto the throttling path shows it instead of stalling the run.
std::uint64_t pausesRequested();

}  // namespace qobench
