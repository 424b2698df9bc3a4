// The stand-in key decryption: it must give back exactly what was enciphered, refuse everything
// else, and leave the caller's text alone when it refuses.

#include <sys/wait.h>
#include <cstdio>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "QoTessalyDecrypt10/Standin.h"
#include "QoTessalyDecrypt10/TessalyDecrypt.h"
#include "support/Host.h"

namespace {

using Qo::TessalyDecrypt;

const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const std::string kKey = "qo-demo-test-5e1c7a9b3d2f4086";
// The production demo key as the stand-in enciphered it before its texts took 171 characters.
const std::string kEarlierFormat =
    "UW9LAlj0N+zLw7j6gnnThaj/j2h0am+EWnijWHmcvsHQoOebtyCm31zJv9E6Ju1MyTkvFyRht/OmMbD/J/oSt5Y/Wt1sI/"
    "Yq1K4+zVxQybsO/8egT0YkKiWFMox9TTlMONySBJ3LPoIN383DyLi+dUpJ5of8d0zQGZ0o8S4vkrEmWPJP3x4744ouoVQ";

bool isBase64(const std::string& text) {
    return text.find_first_not_of(kAlphabet) == std::string::npos;
}

// The failure switch outlives a test, so it is cleared on both sides. TearDown runs even when an
// ASSERT ends the body early, so a forced failure can't spread to the next test.
class DecryptTest : public ::testing::Test {
protected:
    void SetUp() override { Qo::standin::setDecryptionFails(false); }
    void TearDown() override { Qo::standin::setDecryptionFails(false); }
};

TEST_F(DecryptTest, GivesBackExactlyWhatWasEnciphered) {
    std::string allBytes;
    for (int i = 0; i < 87; ++i) {
        allBytes.push_back(static_cast<char>(i * 3 - 40));  // NUL, high bytes and ASCII
    }
    // The explicit lengths matter: a string built from the bare literal would end at the NUL and
    // be just "a". The empty key is legal too and gets a full-size text.
    const std::string plains[] = {
        kKey, "x", std::string(87, 'k'), allBytes, std::string("a\0b", 3), std::string(1, '\0'), "",
    };
    for (const std::string& plain : plains) {
        SCOPED_TRACE(testing::PrintToString(plain));
        const std::string text = Qo::standin::encipher(plain);
        // Base64 carries 6 bits a character, so 171 unpadded characters hold 1026 bits: 128 whole
        // bytes and 2 bits to spare.
        EXPECT_EQ(text.size(), 171u) << "every key gives a text of the same size";
        EXPECT_TRUE(isBase64(text)) << text;
        EXPECT_EQ(Qo::standin::encipher(plain), text) << "enciphering is reproducible";
        std::string out = "previous contents";
        ASSERT_TRUE(TessalyDecrypt::decrypt(text, out));
        EXPECT_EQ(out, plain);
    }
    EXPECT_NE(Qo::standin::encipher("key-a"), Qo::standin::encipher("key-b"));
    // An empty result is the refusal here. It can't be mistaken for the enciphered empty key,
    // which is 171 characters long.
    EXPECT_EQ(Qo::standin::encipher(std::string(88, 'k')), "") << "longer than the frame holds";
}

TEST_F(DecryptTest, RefusesAnythingThatIsNotItsOwnCipherText) {
    const std::string good = Qo::standin::encipher(kKey);
    // The url-safe alphabet puts '-' for '+' and '_' for '/'. Each copy uses one of the two for
    // both, so each is tried without the other.
    std::string withDash = good;
    std::string withUnderscore = good;
    for (char& c : withDash) {
        if (c == '+' || c == '/') {
            c = '-';
        }
    }
    for (char& c : withUnderscore) {
        if (c == '+' || c == '/') {
            c = '_';
        }
    }
    struct Row {
        const char* name;
        std::string text;
    };
    // Several rows keep the length of 171 so that a length check alone can't refuse them: the
    // leading blank, the NUL, the '*' and the '=' in last place each replace one character. All A
    // is also well-formed Base64 and has to fail on its content. In the last two rows the cut
    // after 32 characters falls on a byte boundary, 32 * 6 / 8 = 24 bytes, whereas the cut at 85
    // lands inside a byte.
    const Row rows[] = {
        {"empty", ""},
        {"the plain key", kKey},
        {"one character short", good.substr(0, 170)},
        {"one character long", good + "A"},
        {"padded", good + "="},
        {"padded in place of the last character", good.substr(0, 170) + "="},
        {"with a line break", good + "\n"},
        {"with a leading blank", " " + good.substr(1)},
        {"with a character outside the alphabet", good.substr(0, 50) + "*" + good.substr(51)},
        {"with a NUL", good.substr(0, 50) + std::string(1, '\0') + good.substr(51)},
        {"url-safe alphabet (dash)", withDash},
        {"url-safe alphabet (underscore)", withUnderscore},
        {"all A", std::string(171, 'A')},
        {"a text of the earlier 187-character format", kEarlierFormat},
        {"another secret", Qo::standin::encipherWithSecret(kKey, "some-other-secret")},
        {"the empty secret", Qo::standin::encipherWithSecret(kKey, "")},
        {"two cipher texts spliced",
         good.substr(0, 85) + Qo::standin::encipher("other").substr(85)},
        {"its nonce with another text's message",
         good.substr(0, 32) + Qo::standin::encipher("other").substr(32)},
        {"another text's nonce with its message",
         Qo::standin::encipher("other").substr(0, 32) + good.substr(32)},
    };
    // Without such a character both altered copies would equal the good text and decrypt. One
    // check covers both, as they change the same positions.
    ASSERT_NE(withDash, good) << "the fixture needs a '+' or '/' in the cipher text";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string out = "untouched";
        EXPECT_FALSE(TessalyDecrypt::decrypt(row.text, out));
        EXPECT_EQ(out, "untouched");
    }
}

// Any change of any character is caught, by the tag or, for the last character's unused low bits,
// by the one canonical spelling.
TEST_F(DecryptTest, RefusesEveryTamperedCharacter) {
    const std::string good = Qo::standin::encipher(kKey);
    for (std::size_t at = 0; at < good.size(); ++at) {
        // Steps follow the alphabet and wrap at 64: '/' at index 63 becomes 'A' with 1 and 'f'
        // with 32. Adding 32 flips just the top one of the six bits. Adding 1 to the last
        // character can change its spare low bits alone and leave the decoded bytes as they were,
        // so there only the spelling gives the change away.
        for (std::size_t step : {1u, 32u}) {
            std::string tampered = good;
            tampered[at] = kAlphabet[(kAlphabet.find(good[at]) + step) % 64];
            std::string out = "untouched";
            EXPECT_FALSE(TessalyDecrypt::decrypt(tampered, out)) << "at " << at << " +" << step;
            EXPECT_EQ(out, "untouched");
        }
    }
}

TEST_F(DecryptTest, ForcedFailureRefusesGoodTextAndEveryCallIsCounted) {
    const std::string good = Qo::standin::encipher(kKey);
    const int before = Qo::standin::decryptCalls();
    std::string out = "untouched";
    Qo::standin::setDecryptionFails(true);
    EXPECT_FALSE(TessalyDecrypt::decrypt(good, out));
    EXPECT_EQ(out, "untouched");
    Qo::standin::setDecryptionFails(false);
    EXPECT_FALSE(TessalyDecrypt::decrypt("junk", out));
    EXPECT_TRUE(TessalyDecrypt::decrypt(good, out));
    EXPECT_EQ(out, kKey);
    // Three calls: the forced failure, the junk and the good text. Refused calls count too.
    EXPECT_EQ(Qo::standin::decryptCalls(), before + 3);
}

// The wrapper's start-up tests rely on the built-in keys decrypting under this stand-in.
TEST_F(DecryptTest, TheBuiltInKeysDecryptToThreeDistinctKeys) {
    const std::vector<std::string> plains = qotest::plainClientKeys();
    ASSERT_EQ(plains.size(), 3u);
    for (const std::string& plain : plains) {
        EXPECT_FALSE(plain.empty()) << "a built-in key does not decrypt";
    }
    EXPECT_NE(plains[0], plains[1]);
    EXPECT_NE(plains[1], plains[2]);
    EXPECT_NE(plains[0], plains[2]);
}

// ---- the qo-encipher tool -----------------------------------------------------------------------

struct ToolRun {
    std::string output;  // standard output and standard error together
    // Exit code, or -1 if the pipe could not be opened or the shell did not exit normally.
    int status;
};

// `input` is a printf format for the tool's standard input, or null to give it none.
ToolRun runTool(const char* input, const std::string& arguments) {
    std::string command;
    if (input != nullptr) {
        command = std::string("printf '") + input + "' | ";
    }
    // The arguments go in unquoted, so the shell splits them at blanks: "qo-secret-a qo-secret-b"
    // arrives as two, an empty string as none. In a pipeline the redirection applies to the tool
    // alone, and the exit status is the tool's, not printf's.
    command += std::string(QO_ENCIPHER_TOOL) + " " + arguments + " 2>&1";
    if (input == nullptr) {
        // Gives an immediate end of input, so the tool can't sit waiting on the test's own
        // standard input.
        command += " </dev/null";
    }
    ToolRun run{"", -1};
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return run;
    }
    char buffer[256];
    std::size_t n = 0;
    // Reads to the end before pclose, so the tool is not cut off while still writing.
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        run.output.append(buffer, n);
    }
    const int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

TEST(EncipherToolTest, PrintsTheCipherTextOfAKeyFromArgumentsOrInput) {
    // The doubled backslash leaves a backslash and an n for printf to turn into a line break.
    // These strings have to outlive the rows, which keep only their c_str pointers.
    const std::string lf = kKey + "\\n";
    const std::string crlf = kKey + "\\r\\n";
    const std::string fullFrame(87, 'f');  // as long as a key can be
    struct Row {
        const char* name;
        const char* input;
        std::string arguments;
        std::string plain;
    };
    const Row rows[] = {
        {"argument", nullptr, kKey, kKey},
        {"input with a line break", lf.c_str(), "", kKey},
        {"input with CRLF", crlf.c_str(), "", kKey},
        {"input without a line break", kKey.c_str(), "", kKey},
        {"the longest key as argument", nullptr, fullFrame, fullFrame},
        {"the longest key on input", fullFrame.c_str(), "", fullFrame},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ToolRun run = runTool(row.input, row.arguments);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.output, Qo::standin::encipher(row.plain) + "\n");
        EXPECT_EQ(run.output.size(), 171u + 1);
    }
}

// A refused key is a secret all the same: the tool never echoes it.
TEST(EncipherToolTest, RefusesWithoutPrintingTheKey) {
    const std::string tooLong = "qo-secret-" + std::string(78, 'z');  // one byte over
    struct Row {
        const char* name;
        const char* input;
        std::string arguments;
        int status;
    };
    const Row rows[] = {
        {"too long", nullptr, tooLong, 1},
        {"too long on input", tooLong.c_str(), "", 1},
        {"nothing given", nullptr, "", 2},
        {"two arguments", nullptr, "qo-secret-a qo-secret-b", 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ToolRun run = runTool(row.input, row.arguments);
        EXPECT_EQ(run.status, row.status);
        EXPECT_THAT(run.output, ::testing::Not(::testing::HasSubstr("qo-secret")));
        EXPECT_THAT(run.output, ::testing::AnyOf(::testing::StartsWith("qo-encipher: "),
                                                 ::testing::StartsWith("usage: ")));
    }
}

}  // namespace
