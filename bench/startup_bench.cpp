// Start-up: constructing the wrapper until the client handle is set, beside the stand-in SDK's own
// start (configuration, user, client) with nothing of the wrapper's around it. Each start's client
// is closed again outside the timed part, so that every round starts from the same state.

#include <benchmark/benchmark.h>

#include <QoBaseCore10/Standin.h>
#include <QoLDCSDKWrapper10/LDCSDKWrapper.h>
#include <QoMonotonicSleep10/MonotonicSleep.h>
#include <ldclientapi/Standin.h>

#include <cstdio>
#include <memory>

#include "support/AllocCount.h"
#include "support/Run.h"

namespace {

void prepare() {
    ldstandin::setJournaling(false);
    Qo::standin::setLogCapture(false);
    Qo::standin::setLogEcho(false);
    Qo::MonotonicSleep::setHook([](std::int64_t) {});
    Qo::standin::setOption(u"applicationType", u"staging");
}

void startWrapper(benchmark::State& state) {
    prepare();
    for (auto _ : state) {
        auto wrapper = std::make_unique<Qo::LDCSDKWrapper>("bench-user", "[]", false);
        state.PauseTiming();
        const bool ready = wrapper->isLDClientReady();
        wrapper->close();
        wrapper.reset();
        state.ResumeTiming();
        if (!ready) {
            state.SkipWithError("the wrapper started no client (is the profile key valid?)");
            break;
        }
    }
}

void startSDK(benchmark::State& state) {
    prepare();
    for (auto _ : state) {
        LDConfig* config = LDConfigNew("bench-client-key");
        LDUser* user = LDUserNew("bench-user");
        LDClient* client = LDClientInit(config, user, Qo::LDCSDKWrapper::MAX_WAIT_MS);
        state.PauseTiming();
        if (client != nullptr) {
            LDClientClose(client);
        }
        state.ResumeTiming();
        if (client == nullptr) {
            state.SkipWithError("the stand-in SDK started no client");
            break;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::RegisterBenchmark("startup/sdk", startSDK);
    benchmark::RegisterBenchmark("startup/wrapper", startWrapper);

    return qobench::runBenchmarks(argc, argv);
}
