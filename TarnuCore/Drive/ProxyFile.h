#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "TarnuCrypto/UUID.h"

namespace tarnu {

// One file of a drive as the proxy rules see it. Built per catalogue entry
// by the proxy maker; never stored.
struct ProxyFile {
    enum class State { uploaded, other };

    UUID fileId;
    // Components joined by "/", no leading "/".
    std::string path;
    std::uint64_t size = 0;
    // The current stored copy.
    UUID contentId;
    State state = State::other;
    bool folder = false;
    bool localOnly = false;
    std::chrono::system_clock::time_point modified{};

    bool operator==(const ProxyFile&) const = default;
};

// "uploaded" or "other", and back (exact match).
std::string_view rawValue(ProxyFile::State state);
std::optional<ProxyFile::State> parseProxyFileState(std::string_view text);

}  // namespace tarnu
