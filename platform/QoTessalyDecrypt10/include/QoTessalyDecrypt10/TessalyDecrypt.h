#pragma once

#include <string>

#if defined(QOTESSALYDECRYPT10_BUILDING)
#define QOTESSALYDECRYPT10_API __attribute__((visibility("default")))
#else
#define QOTESSALYDECRYPT10_API
#endif

namespace Qo {

class QOTESSALYDECRYPT10_API TessalyDecrypt {
public:
    // True when `enciphered` is the host's cipher text of a key; `plain` then holds that key.
    // On false `plain` is left as it was.
    static bool decrypt(const std::string& enciphered, std::string& plain);

    TessalyDecrypt() = delete;
};

}  // namespace Qo
