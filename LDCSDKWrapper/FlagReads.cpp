// Typed flag reads and flag listeners: thin passes to the SDK through the client handle.
//
// Hosts call these thousands of times, so they add nothing to the SDK's own cost: one load of the
// handle, the SDK call, and for the string and JSON reads only the copy the caller receives. The
// flag key goes to the SDK as key.c_str(), never through a temporary string.

#include <atomic>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include <QoBaseCore10/JSONNode.h>
#include <QoLDCSDKWrapper10/LDCSDKWrapper.h>
#include <ldclientapi/ldapi.h>

#include "LDCSDKWrapperState.h"

namespace Qo {

namespace {

// Whether there is no client to read from, hinted as the rare case: the bool, int and double reads
// then reach the SDK call without a taken branch, a share worth having of a read of some 40 ns.
inline bool noClient(LDClient* client) noexcept {
    return __builtin_expect(client == nullptr, 0) != 0;
}

// Releases, on every way out of a read, what the SDK handed us. Null means the SDK gave nothing,
// and nothing is freed: the SDK reports an LDFree of a pointer it never handed out.
class SDKOwned {
public:
    explicit SDKOwned(void* pointer = nullptr) noexcept : m_pointer(pointer) {}
    ~SDKOwned() {
        if (m_pointer != nullptr) {
            LDFree(m_pointer);
        }
    }
    SDKOwned(const SDKOwned&) = delete;
    SDKOwned& operator=(const SDKOwned&) = delete;

private:
    void* m_pointer;
};

}  // namespace

bool LDCSDKWrapper::getBoolVariation(const std::string& flagKey, bool& value, bool defaultValue) {
    LDClient* client = currentClient();
    if (noClient(client)) {
        return false;
    }
    value = LDBoolVariation(client, flagKey.c_str(), defaultValue ? 1 : 0) != 0;
    return true;
}

bool LDCSDKWrapper::getIntVariation(const std::string& flagKey, int& value, int defaultValue) {
    LDClient* client = currentClient();
    if (noClient(client)) {
        return false;
    }
    value = LDIntVariation(client, flagKey.c_str(), defaultValue);
    return true;
}

bool LDCSDKWrapper::getDoubleVariation(const std::string& flagKey, double& value,
                                       double defaultValue) {
    LDClient* client = currentClient();
    if (noClient(client)) {
        return false;
    }
    value = LDDoubleVariation(client, flagKey.c_str(), defaultValue);
    return true;
}

bool LDCSDKWrapper::getStringVariation(const std::string& flagKey, std::string& value,
                                       const std::string& defaultValue) {
    LDClient* client = currentClient();
    if (client == nullptr) {
        return false;
    }
    char* text = LDStringVariationAlloc(client, flagKey.c_str(), defaultValue.c_str());
    SDKOwned textOwner(text);
    if (text == nullptr) {
        // The SDK had no text to give (it could not allocate one): there is no answer to write,
        // and the caller's output must not pass for one.
        return false;
    }
    try {
        // The output is replaced only once the copy is whole, and the move cannot fail.
        std::string copy(text, std::strlen(text));
        value = std::move(copy);
    } catch (...) {
        // Out of memory for the copy: the output keeps what it held.
        return false;
    }
    return true;
}

bool LDCSDKWrapper::getJSONVariation(const std::string& flagKey, JSONNode& value,
                                     const std::string& defaultJSON) {
    LDClient* client = currentClient();
    if (client == nullptr) {
        return false;
    }
    // Declared in this order so that they are released as text, value, fallback once the output
    // has been replaced, or on any earlier way out.
    LDJSON* fallback = LDJSONDeserialize(defaultJSON.c_str());
    SDKOwned fallbackOwner(fallback);
    // A default that is not JSON gives no fallback; the SDK is asked all the same and answers
    // with the flag's value when it has one.
    LDJSON* flag = LDJSONVariation(client, flagKey.c_str(), fallback);
    SDKOwned flagOwner(flag);
    if (flag == nullptr) {
        return false;
    }
    char* text = LDJSONSerialize(flag);
    SDKOwned textOwner(text);
    if (text == nullptr) {
        return false;
    }
    try {
        // A text the host cannot parse still replaces the output, as a node that is not valid:
        // the flag's value was read, it just is not usable JSON.
        JSONNode node(std::string(text, std::strlen(text)));
        value = std::move(node);
    } catch (...) {
        // Out of memory for the copy or the node: the output keeps what it held.
        return false;
    }
    return true;
}

bool LDCSDKWrapper::isFlagEnabled(const std::string& flagKey, bool defaultValue) {
    LDClient* client = currentClient();
    if (noClient(client)) {
        return false;
    }
    return LDBoolVariation(client, flagKey.c_str(), defaultValue ? 1 : 0) != 0;
}

bool LDCSDKWrapper::registerFlagListener(const std::string& flagKey,
                                         void (*listener)(const char* flagKey, int status)) {
    LDClient* client = currentClient();
    if (client == nullptr) {
        return false;
    }
    return LDClientRegisterFeatureFlagListener(client, flagKey.c_str(), listener) != 0;
}

}  // namespace Qo
