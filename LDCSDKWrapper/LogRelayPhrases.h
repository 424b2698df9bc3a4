#pragma once

// The phrases the relay's rules react to, and how a line is searched for them. Included by
// RelayRules.h.

#include <array>
#include <cstddef>
#include <cstring>
#include <string_view>

namespace Qo::relay {

// The phrases the rules react to, matched byte for byte anywhere in a line.
enum class Phrase : unsigned char {
    CurlResponseCode,      // a failed HTTP exchange, reported at debug level
    ReturnedErrorCode,     // a failed request of a poll
    PollFailed,            // the end of a failed poll
    ConnectingToStream,    // another attempt at the stream
    StreamingRecoverable,  // the stream failed and will be tried again
};

inline constexpr std::string_view kPhraseTexts[] = {
    "curl response code ",
    "returned error code",
    "poll failed will retry again",
    "connecting to stream",
    "streaming failed with recoverable error, backing off",
};

// Every new line is searched for some phrase. Horspool's rule lets a search step over most of a
// line: at each place it looks at the byte under the phrase's last letter and moves on as far as
// that byte allows. The skip tables are made at compile time, one byte a skip: a search needs no
// setup, sees the phrase's length as a constant, and the five tables take 1.25 KB of cache.
class PhraseFinder {
public:
    constexpr explicit PhraseFinder(std::string_view phrase) : m_phrase(phrase), m_skip() {
        for (unsigned char& skip : m_skip) {
            skip = static_cast<unsigned char>(phrase.size());
        }
        for (std::size_t i = 0; i + 1 < phrase.size(); ++i) {
            m_skip[static_cast<unsigned char>(phrase[i])] =
                static_cast<unsigned char>(phrase.size() - 1 - i);
        }
    }

    bool foundIn(std::string_view text) const {
        const std::size_t length = m_phrase.size();
        if (text.size() < length) {
            return false;
        }
        const std::size_t lastStart = text.size() - length;
        const unsigned char lastLetter = static_cast<unsigned char>(m_phrase[length - 1]);
        for (std::size_t at = 0; at <= lastStart;) {
            const unsigned char under = static_cast<unsigned char>(text[at + length - 1]);
            if (under == lastLetter &&
                std::memcmp(text.data() + at, m_phrase.data(), length - 1) == 0) {
                return true;
            }
            at += m_skip[under];
        }
        return false;
    }

private:
    std::string_view m_phrase;
    std::array<unsigned char, 256> m_skip;
};

constexpr bool phrasesFitTheirTables() {
    for (std::string_view phrase : kPhraseTexts) {
        // A skip must fit in a byte, and an empty phrase would be found everywhere.
        if (phrase.empty() || phrase.size() > 255) {
            return false;
        }
    }
    return true;
}
static_assert(phrasesFitTheirTables());

inline constexpr PhraseFinder kPhraseFinders[] = {
    PhraseFinder(kPhraseTexts[0]), PhraseFinder(kPhraseTexts[1]), PhraseFinder(kPhraseTexts[2]),
    PhraseFinder(kPhraseTexts[3]), PhraseFinder(kPhraseTexts[4]),
};

inline bool contains(std::string_view text, Phrase phrase) {
    return kPhraseFinders[static_cast<unsigned>(phrase)].foundIn(text);
}

}  // namespace Qo::relay
