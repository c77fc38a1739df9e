#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnu {

// The content of a claim marker: a small hidden file beside a future proxy
// on the drive that tells the other computers of the drive's users that one
// of them is making (or has made) that proxy.
struct ProxyMarker {
    enum class State { making, made };

    // The identifier of the computer that wrote the marker.
    std::string mac;
    std::chrono::system_clock::time_point at{};
    State state = State::making;

    bool operator==(const ProxyMarker&) const = default;
};

// "making" or "made", and back (exact match).
std::string_view rawValue(ProxyMarker::State state);
std::optional<ProxyMarker::State> parseProxyMarkerState(std::string_view text);

// Claims between computers: the naming of markers, who gives way when two
// claim one proxy, and which files in Proxy folders are the system's. Pure
// functions; markers are the only coordination, there is no lock across
// computers.
namespace ProxyClaims {

using Date = std::chrono::system_clock::time_point;

inline constexpr std::string_view markerExtension = "tarnu";
// A making marker older than this no longer holds a claim.
inline constexpr std::chrono::seconds staleAfter{7200};
// How long a computer waits after its own claim before it looks again.
inline constexpr std::chrono::seconds settle{30};

// <folder>/.<proxy name>.tarnu, or .<proxy name>.tarnu at the top.
std::string markerPath(std::string_view proxyPath);
// `name` is exactly the marker name of the proxy named `proxyName`. An exact
// match: a marker must never claim another file whose name it merely starts
// with, or removing the system's proxies would remove that file too.
bool isMarker(std::string_view name, std::string_view proxyName);
// `name` starts with "." and its extension is exactly "tarnu".
bool isMarker(std::string_view name);
// Another computer holds the proxy: its marker says made, or is fresh.
bool takenElsewhere(std::string_view me, const std::vector<ProxyMarker>& markers, Date now);
// This computer, which claimed the proxy at `since`, must give it up: another
// says made, or claimed earlier with a fresh marker, or at the same instant
// with an identifier that sorts first.
bool shouldYield(std::string_view me, Date since, const std::vector<ProxyMarker>& markers, Date now);

struct SystemFiles {
    std::vector<std::string> proxies;
    std::vector<std::string> markers;
    bool operator==(const SystemFiles&) const = default;
};

// Of all paths of a drive, the proxies the system made (recorded in `made`
// or claimed by a marker beside them) and the markers, each sorted. Files
// the user put in a Proxy folder are in neither list.
SystemFiles tarnuProxies(const std::set<std::string>& paths, const std::set<std::string>& made);

}  // namespace ProxyClaims

}  // namespace tarnu
