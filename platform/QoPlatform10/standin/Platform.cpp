// The stand-in's environment, UI-thread test and executable folder. Tests override each; what is
// not overridden comes from the real process.

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>

#include <boost/filesystem/operations.hpp>

#include "QoPlatform10/Platform.h"
#include "QoPlatform10/Standin.h"

namespace Qo {

namespace {

struct PlatformState {
    std::mutex mutex;
    // nullopt: the variable reads as unset whatever the real environment holds.
    std::map<std::u16string, std::optional<std::u16string>> environment;
    std::optional<boost::filesystem::path> executableFolder;
    std::atomic<std::thread::id> uiThread{std::this_thread::get_id()};
};

PlatformState& state() {
    static PlatformState* const s = new PlatformState;
    return *s;
}

// Loading the library is the host's start-up, which runs on its UI thread.
[[maybe_unused]] const bool g_uiThreadCaptured = [] {
    state();
    return true;
}();

constexpr char32_t kReplacement = 0xFFFD;

void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string toUtf8(const std::u16string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char32_t unit = text[i];
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (text[++i] - 0xDC00));
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            appendUtf8(out, kReplacement);
        } else {
            appendUtf8(out, unit);
        }
    }
    return out;
}

void appendUtf16(std::u16string& out, char32_t cp) {
    if (cp < 0x10000) {
        out.push_back(static_cast<char16_t>(cp));
    } else {
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
}

// Malformed bytes (the environment holds whatever a parent put there) each become U+FFFD.
std::u16string toUtf16(const std::string& text) {
    std::u16string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        char32_t cp = 0;
        char32_t minimum = 0;
        if (lead < 0x80) {
            length = 1;
            cp = lead;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            cp = lead & 0x1F;
            minimum = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            cp = lead & 0x0F;
            minimum = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            cp = lead & 0x07;
            minimum = 0x10000;
        }
        bool ok = length > 0 && i + length <= text.size();
        for (std::size_t k = 1; ok && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            ok = (next & 0xC0) == 0x80;
            cp = (cp << 6) | (next & 0x3F);
        }
        ok = ok && cp >= minimum && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        if (ok) {
            appendUtf16(out, cp);
            i += length;
        } else {
            appendUtf16(out, kReplacement);
            ++i;
        }
    }
    return out;
}

}  // namespace

namespace OS {

std::u16string platformGetEnvironmentVariable(const std::u16string& name) {
    PlatformState& s = state();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        const auto found = s.environment.find(name);
        if (found != s.environment.end()) {
            return found->second.value_or(std::u16string());
        }
    }
    const std::string narrow = toUtf8(name);
    // A name holding '=' or NUL cannot name a variable; getenv would read another one.
    if (narrow.empty() || narrow.find_first_of(std::string("=\0", 2)) != std::string::npos) {
        return std::u16string();
    }
    const char* value = std::getenv(narrow.c_str());
    return value != nullptr ? toUtf16(value) : std::u16string();
}

bool platformIsUIThread() {
    return state().uiThread.load() == std::this_thread::get_id();
}

}  // namespace OS

boost::filesystem::path PathInfo::executablePath() {
    PlatformState& s = state();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.executableFolder) {
            return *s.executableFolder;
        }
    }
    boost::system::error_code error;
    const boost::filesystem::path exe = boost::filesystem::read_symlink("/proc/self/exe", error);
    return error ? boost::filesystem::path() : exe.parent_path();
}

namespace standin {

void setEnvironmentVariable(const std::u16string& name, const std::u16string& value) {
    PlatformState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.environment[name] = value;
}

void unsetEnvironmentVariable(const std::u16string& name) {
    PlatformState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.environment[name] = std::nullopt;
}

void clearEnvironmentOverrides() {
    PlatformState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.environment.clear();
}

void setUIThread(std::thread::id id) {
    state().uiThread.store(id);
}

void setExecutablePath(const boost::filesystem::path& folder) {
    PlatformState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.executableFolder = folder;
}

}  // namespace standin

}  // namespace Qo
