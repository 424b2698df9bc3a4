// The stand-in's JSON documents, on nlohmann/json. Nothing may throw out of here, and no document
// deeper than kMaxDepth is ever built, so copying, printing and destroying one never recurse
// deeply.

#include <limits>
#include <new>

#include <nlohmann/json.hpp>

#include "QoBaseCore10/JSONNode.h"

namespace Qo {

namespace {

using Json = nlohmann::json;

constexpr std::size_t kMaxDepth = 512;

// The header holds the value as a void pointer to keep nlohmann/json out of the interface. The
// cast back is sound because only JSONNode can make a JSONRef, and it passes either null or the
// address of a Json.
const Json* target(const void* value) {
    return static_cast<const Json*>(value);
}

// Counts the nesting of arrays and objects outside strings, before the parser sees the text.
bool withinDepth(const std::string& text) {
    // Only nesting is judged here; mismatched brackets are left to the parser. The text ["[["]
    // reaches depth 1, since the inner brackets are inside a string.
    std::size_t depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                // In "a\"[" the escaped quote is skipped, so the bracket after it still counts as
                // string text. A backslash at the very end just moves the index past the end, and
                // the loop stops.
                ++i;  // the escaped character cannot end the string
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // The 512th open level is accepted and the 513th is refused.
            if (++depth > kMaxDepth) {
                return false;
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            // Without the check on zero, a stray closing bracket would wrap the unsigned depth to
            // a huge value.
            --depth;
        }
    }
    return true;
}

}  // namespace

struct JSONNode::Value {
    Json json;
};

// ---- JSONRef ------------------------------------------------------------------------------------

std::string JSONRef::asHString(const std::string& defaultValue) const {
    // Copying the text or the default can run out of memory; the result is then empty text, not
    // the default.
    try {
        const Json* value = target(m_value);
        if (value != nullptr && value->is_string()) {
            return value->get_ref<const std::string&>();
        }
        return defaultValue;
    } catch (...) {
        return std::string();
    }
}

bool JSONRef::get(bool& value) const {
    const Json* json = target(m_value);
    if (json == nullptr || !json->is_boolean()) {
        return false;
    }
    // Reached only for a real boolean: a JSON 1 or "true" returned false above and left `value`
    // alone.
    value = json->get_ref<const Json::boolean_t&>();
    return true;
}

// ---- JSONNode -----------------------------------------------------------------------------------

JSONNode::JSONNode() = default;

JSONNode::JSONNode(const std::string& text) {
    // An embedded NUL would end the text early for a C reader, so the document is refused whole.
    if (text.find('\0') != std::string::npos || !withinDepth(text)) {
        return;
    }
    try {
        // With exceptions off, a syntax error gives a discarded value. The catch is still needed
        // for failures such as running out of memory.
        Json parsed = Json::parse(text, nullptr, /*allow_exceptions=*/false);
        if (!parsed.is_discarded()) {
            // Set only on success, so a non-null pointer is what valid means. The text null
            // parses, and so gives a valid node.
            m_value.reset(new Value{std::move(parsed)});
        }
    } catch (...) {
        m_value.reset();
    }
}

// The copy is deep, so the new node outlives the one the reference points into.
JSONNode::JSONNode(const JSONRef& ref) {
    const Json* value = target(ref.m_value);
    if (value == nullptr) {
        return;
    }
    try {
        m_value.reset(new Value{*value});
    } catch (...) {
        m_value.reset();
    }
}

// A copy that fails leaves this node not valid instead of throwing.
JSONNode::JSONNode(const JSONNode& other) {
    if (other.m_value) {
        try {
            m_value.reset(new Value{other.m_value->json});
        } catch (...) {
            m_value.reset();
        }
    }
}

JSONNode::JSONNode(JSONNode&& other) noexcept = default;

JSONNode& JSONNode::operator=(const JSONNode& other) {
    if (this != &other) {
        // The copy is made before the old value is dropped. If copying fails, this node ends up
        // not valid and does not keep its old value.
        JSONNode copy(other);
        m_value = std::move(copy.m_value);
    }
    return *this;
}

JSONNode& JSONNode::operator=(JSONNode&& other) noexcept = default;

// Defaulted here because destroying the unique_ptr needs the full Value type, which the header
// only declares.
JSONNode::~JSONNode() = default;

bool JSONNode::isValid() const {
    return m_value != nullptr;
}

bool JSONNode::isArray() const {
    return m_value && m_value->json.is_array();
}

bool JSONNode::isObject() const {
    return m_value && m_value->json.is_object();
}

// A member whose value is null still exists.
bool JSONNode::exists(const char* key) const {
    if (key == nullptr || !isObject()) {
        return false;
    }
    try {
        return m_value->json.contains(key);
    } catch (...) {
        return false;
    }
}

std::uint32_t JSONNode::size() const {
    // nlohmann/json reports size 1 for a number or string, so anything but an array or object is
    // turned away first.
    if (!isArray() && !isObject()) {
        return 0;
    }
    const std::size_t n = m_value->json.size();
    constexpr std::size_t kMax = std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(n < kMax ? n : kMax);
}

JSONRef JSONNode::operator[](const std::string& key) const {
    if (!isObject()) {
        return JSONRef(nullptr);
    }
    try {
        const Json& object = m_value->json;
        // find() is used because the library's const operator[] has undefined behaviour for a
        // missing key.
        const auto found = object.find(key);
        return JSONRef(found != object.end() ? &*found : nullptr);
    } catch (...) {
        return JSONRef(nullptr);
    }
}

JSONRef JSONNode::operator[](const char* key) const {
    if (key == nullptr) {
        return JSONRef(nullptr);
    }
    try {
        return (*this)[std::string(key)];
    } catch (...) {
        return JSONRef(nullptr);
    }
}

JSONRef JSONNode::operator[](std::uint32_t index) const {
    // The library's const index operator does not check bounds, so the range is checked here.
    if (!isArray() || index >= m_value->json.size()) {
        return JSONRef(nullptr);
    }
    return JSONRef(&m_value->json[index]);
}

// Pretty output indents by 4 spaces; otherwise -1 puts everything on one line, as in {"a":[1,2]}.
std::string JSONNode::stringify(bool pretty) const {
    try {
        if (!m_value) {
            return "null";
        }
        // Parsing refused invalid UTF-8, so replacing is only a guard against throwing.
        return m_value->json.dump(pretty ? 4 : -1, ' ', false, Json::error_handler_t::replace);
    } catch (...) {
        return "null";
    }
}

}  // namespace Qo
