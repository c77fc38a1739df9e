#pragma once

// A log head that another member's device reported: through the service's
// head reports, or inside a signed activity batch or comment. The trust rules
// compare these with the verified logs to learn whether other members saw the
// same history and who confirmed a new key.

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "TarnuCore/Teams/LogHead.h"
#include "TarnuCrypto/Bytes.h"

namespace tarnu {

struct HeardHead {
    // How the head reached this computer.
    enum class Source { heads, activity, comment };

    std::string userId;                 // the member whose device reported it
    std::string device;                 // that device's id; may be empty
    std::optional<std::string> access;  // nothing for the team log, else the drive's access id
    std::int64_t seq = 0;
    Bytes hash;
    std::int64_t at = 0;  // the time that came with the report, seconds since 1970
    Source source = Source::heads;

    HeardHead() = default;
    HeardHead(std::string userId, std::string device, std::optional<std::string> access, const LogHead& head,
              std::int64_t at, Source source)
        : userId(std::move(userId)),
          device(std::move(device)),
          access(std::move(access)),
          seq(head.seq),
          hash(head.hash),
          at(at),
          source(source) {}

    LogHead head() const { return {seq, hash}; }

    bool operator==(const HeardHead&) const = default;
};

// "heads", "activity", "comment"; any other text is no source.
std::string_view rawValue(HeardHead::Source source);
std::optional<HeardHead::Source> heardHeadSourceFromRawValue(std::string_view text);

// One object of "userId", "device", "access" (left out when there is none),
// "seq", "hash" (standard base64), "at" and "source". Reading requires every
// key but "access" and throws nlohmann::json's errors, also for a source that
// is not one of the three words.
void to_json(nlohmann::json& json, const HeardHead& head);
void from_json(const nlohmann::json& json, HeardHead& head);

}  // namespace tarnu

template <>
struct std::hash<tarnu::HeardHead> {
    std::size_t operator()(const tarnu::HeardHead& head) const noexcept {
        std::size_t h = std::hash<tarnu::LogHead>()(head.head());
        auto mix = [&h](std::size_t value) { h = h * 31 + value; };
        mix(std::hash<std::string>()(head.userId));
        mix(std::hash<std::string>()(head.device));
        mix(head.access ? std::hash<std::string>()(*head.access) : 0x9e37);
        mix(std::hash<std::int64_t>()(head.at));
        mix(static_cast<std::size_t>(head.source));
        return h;
    }
};
