// The process's client handles and the small controls around them.

#include <atomic>
#include <cstdint>

#include <QoBaseCore10/AppLog.h>
#include <QoLDCSDKWrapper10/LDCSDKWrapper.h>
#include <ldclientapi/ldapi.h>

#include "LDCSDKWrapperState.h"

namespace Qo {

std::atomic<LDClient*> g_pLDClient{nullptr};
std::atomic<LDConfig*> g_pLDConfig{nullptr};

// Out-of-line definitions, so that hosts taking their address find exported symbols.
const std::uint32_t LDCSDKWrapper::MIN_WAIT_MS;
const std::uint32_t LDCSDKWrapper::MAX_WAIT_MS;

bool LDCSDKWrapper::isLDClientReady() const {
    return currentClient() != nullptr;
}

bool LDCSDKWrapper::isInitialized() {
    LDClient* client = currentClient();
    if (client == nullptr) {
        return false;
    }
    return LDClientIsInitialized(client) != 0;
}

bool LDCSDKWrapper::isOffline() const {
    LDClient* client = currentClient();
    if (client == nullptr) {
        return false;
    }
    return LDClientIsOffline(client) != 0;
}

void LDCSDKWrapper::setOffline() {
    LDClient* client = currentClient();
    if (client == nullptr) {
        return;
    }
    LDClientSetOffline(client);
}

void LDCSDKWrapper::setOnline() {
    LDClient* client = currentClient();
    if (client == nullptr) {
        return;
    }
    LDClientSetOnline(client);
}

bool LDCSDKWrapper::waitForInitialization(std::uint32_t milliseconds) {
    LDClient* client = currentClient();
    if (client == nullptr) {
        return false;
    }
    // A floor only: a caller that asks for longer than the start-up wait gets what it asked for.
    const std::uint32_t wait = milliseconds >= MIN_WAIT_MS ? milliseconds : MIN_WAIT_MS;
    return LDClientAwaitInitialized(client, wait) != 0;
}

void LDCSDKWrapper::close() {
    LDClient* client = currentClient();
    if (client == nullptr) {
        return;
    }
    LDClientClose(client);
    // The configuration went with the client: neither old value may be used again.
    g_pLDClient.store(nullptr);
    g_pLDConfig.store(nullptr);
}

// The flag replaced a plain bool in the exported class: it must keep that bool's size and
// alignment, and must not hide a lock.
static_assert(sizeof(std::atomic<bool>) == sizeof(bool) &&
                  alignof(std::atomic<bool>) == alignof(bool) &&
                  std::atomic<bool>::is_always_lock_free,
              "the need-reset flag changes the exported class's layout");

// Relaxed: the flag is a note on its own, and orders nothing else.
void LDCSDKWrapper::isNeedResetUser(bool value) {
    m_needResetUser.store(value, std::memory_order_relaxed);
}

bool LDCSDKWrapper::isNeedResetUser() const {
    return m_needResetUser.load(std::memory_order_relaxed);
}

void LDCSDKWrapper::initLDCallback(int status) {
    // Called from the SDK's C code: nothing may unwind through it.
    try {
        // Both outcomes are notices: a client that is still connecting is not an error of ours.
        if (status == 0) {
            AppLogMgr::get().appLogEx(
                AppLogNotice,
                "LaunchDarkly client initialization process is not finished successfully!",
                "Qo::LDCSDKWrapper::initLDCallback", __LINE__);
        } else {
            AppLogMgr::get().appLogEx(
                AppLogNotice,
                "LaunchDarkly client initialization process is finished successfully!",
                "Qo::LDCSDKWrapper::initLDCallback", __LINE__);
        }
    } catch (...) {
    }
}

}  // namespace Qo
