#pragma once

// What the control header set for the flag services behind the stand-in SDK: where the data or the
// service is, whether the in-process service can be reached, and the SDK thread's timings. Every
// function here locks for itself and is safe from any thread.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "ldclientapi/Standin.h"

namespace ldstandin::detail {

using Millis = std::chrono::milliseconds;

// How long a polling client waits between polls when its configuration sets no interval.
constexpr Millis kDefaultPollingInterval = std::chrono::minutes(5);

// How long a polling client waits between polls: its configuration's interval, when positive.
inline Millis pollingInterval(const ConfigView& config) {
    return config.pollingIntervalMillis > 0 ? Millis(config.pollingIntervalMillis)
                                            : kDefaultPollingInterval;
}

// The in-process service's data file; empty when none is set here or in the environment.
std::string currentDataFile();
// The network service's base URL; empty when none is set here or in the environment.
std::string currentServiceUrl();

// What a request to the in-process service meets right now: nothing (it is up) or an outage.
std::optional<Outage> currentOutage();

// Counts a streaming or polling attempt of any client.
void countAttempt();

// The SDK thread's wait after `failures` failed attempts in a row (1 for the first).
Millis retryDelay(unsigned failures);
// `delay` shortened by a random part of up to half of it, so that clients that lost their
// service together do not all come back at the same moment.
Millis withJitter(Millis delay);
// The longest LDClientInit waits, given what its caller asked for.
Millis initWait(unsigned requested);
// How often a streaming in-process client looks at the data file.
Millis dataCheckInterval();
// How long a network request may stay below the lowest transfer speed.
std::chrono::seconds lowSpeedWindow();
// How long a network client's event stream may stay silent before it reconnects.
std::chrono::seconds streamSilenceLimit();

// Counts the SDK threads of clients that are running (see runningClientThreads).
void clientThreadStarted();
void clientThreadEnded();

// True once the process has begun to exit: SDK threads still running then call nothing of the
// host's any more, whose objects are being destroyed.
bool exiting();
// Arranges for exiting() to turn true at exit; the first client start calls it.
void watchForExit();

}  // namespace ldstandin::detail
