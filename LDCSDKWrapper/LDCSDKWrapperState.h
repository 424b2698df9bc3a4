#pragma once

// State and helpers that several of the wrapper's translation units share. Not installed.

#include <atomic>

#include <ldclientapi/ldapi.h>

namespace Qo {

// The process's one client and the configuration it was started from. Only init and close write
// them; everything else loads them anew at each use. The relay reads them on SDK threads while
// init writes them, hence atomics.
extern std::atomic<LDClient*> g_pLDClient;
extern std::atomic<LDConfig*> g_pLDConfig;

// How every unit reads the handles. Acquire pairs with init's store, so that a client or
// configuration it published is seen whole on whichever thread reads it.
inline LDClient* currentClient() noexcept {
    return g_pLDClient.load(std::memory_order_acquire);
}
inline LDConfig* currentConfig() noexcept {
    return g_pLDConfig.load(std::memory_order_acquire);
}

// A new anonymous SDK user for the configured environment, reported to usage analytics.
LDUser* createAnonymousUser();

// Installs the SDK log relay as the SDK's global logger.
void installLogRelay();

// One poll a day: polling is the fallback for networks that break streaming, not a live feed. The
// same interval whether polling was asked for at start-up or the relay falls back to it.
inline constexpr int kPollingIntervalMillis = 86400000;

// The expression text of the bug alert raised for an applicationType that names no environment.
// Hosts have always received exactly these bytes, misspelling included: do not correct it.
inline constexpr const char* kUnknownApplicationTypeAlert =
    "false && _DNGI(\"Unkonwn application type\")";

}  // namespace Qo
