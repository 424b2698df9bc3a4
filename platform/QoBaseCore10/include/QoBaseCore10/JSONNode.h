#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "QoBaseCore10/Export.h"

namespace Qo {

class JSONNode;

// A view of one value inside a JSONNode. It is only valid while that node lives and is unchanged.
// A view of a member or element that does not exist refers to nothing.
class QOBASECORE10_API JSONRef {
public:
    // The value as narrow text when it is a JSON string, else `defaultValue`.
    std::string asHString(const std::string& defaultValue) const;
    // True, with `value` set, when the value is a JSON boolean; else false and `value` untouched.
    bool get(bool& value) const;

private:
    friend class JSONNode;
    explicit JSONRef(const void* value) : m_value(value) {}

    const void* m_value;  // the host's JSON value, or null
};

// A JSON document owned by the host's JSON library. Text that does not parse, or that nests deeper
// than the library accepts, gives a node that is not valid.
class QOBASECORE10_API JSONNode {
public:
    JSONNode();  // not valid
    explicit JSONNode(const std::string& text);
    explicit JSONNode(const JSONRef& ref);  // a copy of the value it refers to
    JSONNode(const JSONNode& other);
    JSONNode(JSONNode&& other) noexcept;
    JSONNode& operator=(const JSONNode& other);
    JSONNode& operator=(JSONNode&& other) noexcept;
    ~JSONNode();

    bool isValid() const;
    bool isArray() const;
    bool isObject() const;
    // True when the node is an object holding `key`.
    bool exists(const char* key) const;
    // Elements of an array, members of an object, else 0.
    std::uint32_t size() const;

    JSONRef operator[](const std::string& key) const;
    JSONRef operator[](const char* key) const;
    JSONRef operator[](std::uint32_t index) const;

    // JSON text of the node; "null" for a node that is not valid.
    std::string stringify(bool pretty) const;

private:
    struct Value;
    std::unique_ptr<Value> m_value;  // null when not valid
};

}  // namespace Qo
