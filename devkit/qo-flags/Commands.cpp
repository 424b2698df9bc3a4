#include "Commands.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <QoLDCSDKWrapper10/LDCSDKWrapper.h>
#include <ldclientapi/Standin.h>

#include "AttributeLint.h"
#include "Console.h"
#include "FlagData.h"
#include "Host.h"
#include "Output.h"
#include "Stop.h"

namespace qoflags {

namespace {

// ---- watch: listeners queue the keys, the main thread reads and prints them ---------------------

std::mutex watchMutex;
std::condition_variable watchChanged;
std::deque<std::pair<std::string, int>> changedFlags;
bool stopRequested = false;

void onFlagChanged(const char* flagKey, int status) {
    // Notified under the lock: the main thread may end the process as soon as it sees the state.
    std::lock_guard<std::mutex> lock(watchMutex);
    changedFlags.emplace_back(flagKey ? flagKey : "", status);
    watchChanged.notify_all();
}

int watch(Qo::LDCSDKWrapper& client, const Options& options, const std::vector<Flag>& flags) {
    std::map<std::string, Flag> byKey;
    for (const Flag& flag : flags) {
        byKey[flag.key] = flag;
        if (!client.registerFlagListener(flag.key, onFlagChanged))
            say("no listener for " + flag.key);
    }
    printTable(client, options, "", flags);
    const std::size_t width = keyWidth(flags);
    // Ctrl-C is the way to end a watch: it ends through the normal path, close and exit 0.
    stop().watching([] {
        std::lock_guard<std::mutex> lock(watchMutex);
        stopRequested = true;
        watchChanged.notify_all();
    });
    say("watching " + std::to_string(flags.size()) + (flags.size() == 1 ? " flag" : " flags") +
        "; Ctrl-C ends");
    std::unique_lock<std::mutex> lock(watchMutex);
    while (true) {
        watchChanged.wait(lock, [] { return stopRequested || !changedFlags.empty(); });
        if (stopRequested)
            break;
        auto [key, status] = changedFlags.front();
        changedFlags.pop_front();
        lock.unlock();
        auto found = byKey.find(key);
        if (found != byKey.end())
            printLine(options, "", found->second, read(client, found->second), width,
                      status == 0 ? "changed" : "deleted");
        lock.lock();
    }
    lock.unlock();
    errorLine("qo-flags: stopping");
    stop().close(client);
    reportRepeatedPauses();
    return kExitOk;
}

// ---- switch-user: the first user's table, the switch, the second user's
// ---------------------------

// The names the library takes for applicationType, letter case included.
bool isKnownEnvironment(const std::string& name) {
    for (const char* known : {"production", "staging", "dev", "fdev"})
        if (name == known)
            return true;
    return false;
}

std::string userName(const std::string& key) {
    return key.empty() ? "(anonymous)" : key;
}

int switchUser(Qo::LDCSDKWrapper& client, const Options& options, const std::vector<Flag>& flags,
               bool initialized, std::uint32_t wait) {
    printTable(client, options, userName(options.userKey), flags);
    if (!client.resetNewUserContext(options.switchTo, options.switchAttributes))
        return kExitFailed;
    // In-process the new user's values are there at once; over the network they come with a fetch
    // of their own.
    if (initialized && !ldstandin::waitForCurrentUserValues(ldstandin::lastClient(),
                                                            std::chrono::milliseconds(wait)))
        say("the new user's values did not arrive: the table may show the first user's");
    if (!options.jsonLines)
        stop().output([] { std::cout << "\n"; });
    printTable(client, options, userName(options.switchTo), flags);
    return kExitOk;
}

}  // namespace

int run(const Options& options) {
    stop().start();
    FlagData data = loadFlagData(options.dataFile);
    if (!data.error.empty()) {
        errorLine("qo-flags: " + data.error);
        return kExitFailed;
    }
    for (const std::string& refused : data.refused)
        errorLine("qo-flags: warning: " + refused + "; the other flags are served");
    warnAboutAttributes("--attributes", options.attributes);
    if (options.command == "switch-user")
        warnAboutAttributes("--switch-attributes", options.switchAttributes);
    std::vector<Flag> flags = selectFlags(options.requested, data.flags);

    setUpHost(options);
    announcePauses(options.quick);
    if (options.outageSeconds > 0 || options.outageAttempts > 0)
        scheduleOutage(options);

    Qo::LDCSDKWrapper client(options.userKey, options.attributes, options.offline);
    stop().constructed(client);
    // Destroyed before the wrapper, on every way out of here.
    struct Release {
        ~Release() { stop().released(); }
    } release;
    // Why it did not start is in the host log and the bug alerts, both echoed to stderr.
    if (!client.isLDClientReady()) {
        say("the flag client did not start");
        if (!isKnownEnvironment(options.environment))
            say("unknown environment \"" + options.environment +
                "\": use production, staging, dev or fdev");
        return kExitFailed;
    }
    std::uint32_t wait = options.waitMillis;
    if (options.outageSeconds > 0 || options.outageAttempts > 0)
        wait = std::max<std::uint32_t>(wait, (options.outageSeconds + 60) * 1000u);
    bool initialized = true;
    if (options.offline) {
        say("offline: flags read their defaults");
    } else if (!client.waitForInitialization(wait)) {
        initialized = false;
        say("the client started but did not initialize: flags read their defaults");
    }

    if (options.command == "watch" && initialized)
        return watch(client, options, flags);
    if (options.command == "switch-user") {
        if (switchUser(client, options, flags, initialized, wait) != kExitOk)
            return kExitFailed;
    } else {
        printTable(client, options, "", flags);
    }
    stop().close(client);
    reportRepeatedPauses();
    return initialized ? kExitOk : kExitNotInitialized;
}

}  // namespace qoflags
