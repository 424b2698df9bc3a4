// qo-encipher: prints the stand-in cipher text of a plain client key, for the build settings.
//   qo-encipher <plain key>
//   echo -n <plain key> | qo-encipher
// The output is reproducible: the same key and secret give the same text.

#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include <QoTessalyDecrypt10/Standin.h>

int main(int argc, char** argv) {
    std::string plain;
    if (argc > 2) {
        std::fputs("usage: qo-encipher [plain key]   (or the key on standard input)\n", stderr);
        return 2;
    }
    if (argc == 2) {
        plain = argv[1];
    } else {
        plain.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
        // A key typed or echoed ends with a line break that is not part of it.
        while (!plain.empty() && (plain.back() == '\n' || plain.back() == '\r')) {
            plain.pop_back();
        }
    }
    if (plain.empty()) {
        std::fputs("qo-encipher: no key given\n", stderr);
        return 2;
    }
    const std::string text = Qo::standin::encipher(plain);
    if (text.empty()) {
        // The key itself is never printed: it is a secret.
        std::fputs("qo-encipher: the key is longer than 87 bytes\n", stderr);
        return 1;
    }
    std::cout << text << '\n';
    return 0;
}
