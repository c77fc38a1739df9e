#pragma once

// Reading the fields of a sealed collaboration body (an activity batch, a
// comment, a reaction set): each refusal says what was wrong and is thrown as
// the body's own error.

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "TarnuCore/Teams/Anchor.h"
#include "TarnuCrypto/UUID.h"

namespace tarnu {

class BodyFields {
  public:
    using json = nlohmann::json;
    using Date = std::chrono::system_clock::time_point;
    // Throws the body's error with the reason given; never returns.
    using Fail = void (*)(const std::string& why);

    // `noun` names the body in "the <noun> has no <key>".
    constexpr BodyFields(const char* noun, Fail fail) : noun_(noun), fail_(fail) {}

    // A field that must be there and not null.
    const json& required(const json& object, const char* key) const;
    // An optional field: absent and null both count as none.
    static const json* optional(const json& object, const char* key);
    const std::string& text(const json& value, const char* key) const;
    bool boolean(const json& value, const char* key) const;
    std::int64_t integer(const json& value, const char* key) const;
    UUID uuid(const json& value, const char* key) const;
    // An ISO 8601 date with or without its millisecond fraction.
    Date date(const json& value, const char* key) const;
    // A log head: its seq and its base64 hash.
    AnchorHead head(const json& value, const char* key) const;
    static json encodeHead(const AnchorHead& head);

  private:
    [[noreturn]] void fail(const std::string& why) const;

    const char* noun_;
    Fail fail_;
};

}  // namespace tarnu
