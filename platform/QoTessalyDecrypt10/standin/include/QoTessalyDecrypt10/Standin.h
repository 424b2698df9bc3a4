#pragma once

// Control surface of the QoTessalyDecrypt10 stand-in. Thread-safe.

#include <string>

#include "QoTessalyDecrypt10/TessalyDecrypt.h"

namespace Qo::standin {

// The stand-in's cipher text of `plain`: 171 characters of unpadded base64. `plain` must be at
// most 87 bytes; a longer one gives the empty text.
QOTESSALYDECRYPT10_API std::string encipher(const std::string& plain);
// The same under another secret: text that a host built with a different secret would hold.
QOTESSALYDECRYPT10_API std::string encipherWithSecret(const std::string& plain,
                                                      const std::string& secret);

// Makes every decryption fail, to reach the wrapper's failure paths with the built-in keys.
QOTESSALYDECRYPT10_API void setDecryptionFails(bool fails);
QOTESSALYDECRYPT10_API int decryptCalls();

}  // namespace Qo::standin
