#pragma once

// Canonical JSON for everything the system signs or hashes: RFC 8785 (JCS)
// restricted to integers of magnitude at most 2^53 - 1, so that every computer
// turns one value into the same bytes. The parser works under fixed limits on
// size and depth because its input comes from other people.

#include <concepts>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "TarnuCrypto/Bytes.h"

namespace tarnu {

struct JSONMember;

// An immutable JSON value without fractions. Strings are UTF-8; keys compare by
// their UTF-16 code units, without normalisation. Parsed objects keep input
// order and never hold a key twice; objects built in code may.
class JSONValue {
  public:
    using Array = std::vector<JSONValue>;
    using Object = std::vector<JSONMember>;
    enum class Kind { boolean, integer, string, array, object, null };

    // Defined below JSONMember: clang instantiates the variant's constructors
    // where they are used, and needs every alternative's type complete there.
    JSONValue();
    JSONValue(std::nullptr_t);
    JSONValue(bool value);
    template <std::integral T>
    requires(!std::same_as<T, bool>) JSONValue(T value);
    JSONValue(const char* value);
    JSONValue(std::string value);
    JSONValue(std::string_view value);
    JSONValue(Array value);
    JSONValue(Object value);

    Kind kind() const { return static_cast<Kind>(kindIndex[value_.index()]); }
    bool isNull() const { return std::holds_alternative<std::nullptr_t>(value_); }
    // The payload of the matching case, or null for any other case.
    const bool* asBool() const { return std::get_if<bool>(&value_); }
    const std::int64_t* asInt() const { return std::get_if<std::int64_t>(&value_); }
    const std::string* asString() const { return std::get_if<std::string>(&value_); }
    const Array* asArray() const { return std::get_if<Array>(&value_); }
    const Object* asObject() const { return std::get_if<Object>(&value_); }

    // The value of the first member with that key; nothing when there is none
    // or this is not an object.
    std::optional<JSONValue> operator[](std::string_view key) const;
    // A copy whose first member with that key has the new value in place (later
    // ones untouched), or with the member appended; non-objects unchanged.
    JSONValue setting(std::string_view key, JSONValue value) const;
    // A copy without any member with that key; non-objects unchanged.
    JSONValue removing(std::string_view key) const;

    // Objects compare regardless of member order; arrays in order.
    bool operator==(const JSONValue& other) const;

  private:
    // Order of the variant's alternatives mapped to Kind.
    static constexpr int kindIndex[] = {5, 0, 1, 2, 3, 4};
    std::variant<std::nullptr_t, bool, std::int64_t, std::string, Array, Object> value_;
};

struct JSONMember {
    std::string key;
    JSONValue value;
    bool operator==(const JSONMember&) const = default;
};

inline JSONValue::JSONValue() = default;
inline JSONValue::JSONValue(std::nullptr_t) {}
inline JSONValue::JSONValue(bool value) : value_(value) {}
template <std::integral T>
requires(!std::same_as<T, bool>) JSONValue::JSONValue(T value) : value_(static_cast<std::int64_t>(value)) {}
inline JSONValue::JSONValue(const char* value) : value_(std::string(value)) {}
inline JSONValue::JSONValue(std::string value) : value_(std::move(value)) {}
inline JSONValue::JSONValue(std::string_view value) : value_(std::string(value)) {}
inline JSONValue::JSONValue(Array value) : value_(std::move(value)) {}
inline JSONValue::JSONValue(Object value) : value_(std::move(value)) {}

// Why bytes were refused: `invalid` with one of a fixed set of texts ("too
// deep", "duplicate key", ...), or `notCanonical`.
class JCSError : public std::exception {
  public:
    enum class Code { invalid, notCanonical };

    static JCSError invalid(std::string text) { return JCSError(Code::invalid, std::move(text)); }
    static JCSError notCanonical() { return JCSError(Code::notCanonical, "not canonical"); }

    Code code() const { return code_; }
    const std::string& text() const { return text_; }
    const char* what() const noexcept override { return text_.c_str(); }
    bool operator==(const JCSError& other) const { return code_ == other.code_ && text_ == other.text_; }

  private:
    JCSError(Code code, std::string text) : code_(code), text_(std::move(text)) {}
    Code code_;
    std::string text_;
};

namespace JCS {

inline constexpr std::int64_t maxBytes = 65536;
inline constexpr int maxDepth = 32;
inline constexpr std::int64_t maxInteger = 9007199254740991;  // 2^53 - 1

// Never fails; integers beyond maxInteger are written too (and refused when
// parsed back).
Bytes encode(const JSONValue& value);
// Fails with JCSError::invalid; input longer than maxBytes is "too big".
JSONValue parse(ByteView bytes, std::int64_t maxBytes = JCS::maxBytes);
// Accepts only bytes that are already the canonical encoding of their value.
JSONValue parseCanonical(ByteView bytes);

// Whether `a` sorts before `b` in the order `encode` writes object keys: by
// UTF-16 code units, a proper prefix first. Every sorted list inside signed
// records uses this order too (it is not byte order: text above U+FFFF sorts
// before U+E000-U+FFFF), so a writer and all readers agree on one form.
bool keyLess(std::string_view a, std::string_view b);

}  // namespace JCS

}  // namespace tarnu
