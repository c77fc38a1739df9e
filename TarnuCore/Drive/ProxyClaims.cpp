/*
 * Decides from claim markers whether a computer may make a proxy, and sorts out which files in
 * Proxy folders belong to the system. takenElsewhere looks only at the claims of others, while
 * shouldYield also weighs them against the caller's own claim time. Both get the current time as
 * an argument, and nothing here reads files or keeps state between calls.
 */
#include "TarnuCore/Drive/ProxyClaims.h"

#include <algorithm>
#include <map>

#include "TarnuCore/Catalog/CatalogText.h"
#include "TarnuCore/Drive/ProxyRules.h"

namespace tarnu {

namespace {

// The result is a view into the argument, as in folderOf, so the path must outlive it.
std::string_view lastComponent(std::string_view path) {
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view folderOf(std::string_view path) {
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
}

std::string markerName(std::string_view proxyName) {
    std::string name = ".";
    name.append(proxyName);
    name.push_back('.');
    name.append(ProxyClaims::markerExtension);
    return name;
}

// The limit is exclusive: a marker exactly 7200 seconds old is stale. One dated after now gives a
// negative age and counts as fresh.
bool fresh(const ProxyMarker& marker, ProxyClaims::Date now) { return now - marker.at < ProxyClaims::staleAfter; }

}  // namespace

std::string_view rawValue(ProxyMarker::State state) { return state == ProxyMarker::State::made ? "made" : "making"; }

std::optional<ProxyMarker::State> parseProxyMarkerState(std::string_view text) {
    if (text == "making") return ProxyMarker::State::making;
    if (text == "made") return ProxyMarker::State::made;
    return std::nullopt;
}

namespace ProxyClaims {

std::string markerPath(std::string_view proxyPath) {
    auto folder = folderOf(proxyPath);
    auto name = markerName(lastComponent(proxyPath));
    if (folder.empty()) return name;
    return std::string(folder) + "/" + name;
}

bool isMarker(std::string_view name, std::string_view proxyName) { return sameName(name, markerName(proxyName)); }

bool isMarker(std::string_view name) {
    if (!name.starts_with('.')) return false;
    // The leading dot guarantees a match, so npos needs no check.
    auto dot = name.rfind('.');
    return name.substr(dot + 1) == markerExtension;
}

bool takenElsewhere(std::string_view me, const std::vector<ProxyMarker>& markers, Date now) {
    return std::any_of(markers.begin(), markers.end(), [&](const ProxyMarker& marker) {
        // A computer's own marker never blocks it, so it can take up its earlier claim again.
        if (sameName(marker.mac, me)) return false;
        return marker.state == ProxyMarker::State::made || fresh(marker, now);
    });
}

bool shouldYield(std::string_view me, Date since, const std::vector<ProxyMarker>& markers, Date now) {
    for (const auto& marker : markers) {
        if (sameName(marker.mac, me)) continue;
        // Tested before freshness because a finished proxy does not expire; only "making" claims
        // go stale.
        if (marker.state == ProxyMarker::State::made) return true;
        if (!fresh(marker, now)) continue;
        // If A claims at 10:00:00 and B at 10:00:05, B sees the earlier claim and yields, while A
        // passes over B's later one. At equal times the identifier that sorts later yields, so the
        // two do not both give way.
        if (marker.at < since) return true;
        if (marker.at == since && textBefore(marker.mac, me)) return true;
    }
    return false;
}

SystemFiles tarnuProxies(const std::set<std::string>& paths, const std::set<std::string>& made) {
    SystemFiles result;
    std::map<std::string, std::vector<std::string>> markersByFolder;  // composed folder -> marker names
    // Markers are collected in a pass of their own, since the second pass needs a folder's full
    // list before it can judge any file there.
    for (const auto& path : paths) {
        if (!ProxyRules::inProxyFolder(path) || !isMarker(lastComponent(path))) continue;
        markersByFolder[composedForm(folderOf(path))].emplace_back(lastComponent(path));
        result.markers.push_back(path);
    }
    NameSet madeSet;
    for (const auto& path : made) madeSet.insert(path);
    for (const auto& path : paths) {
        if (!ProxyRules::inProxyFolder(path)) continue;
        auto name = lastComponent(path);
        if (isMarker(name)) continue;
        bool claimed = false;
        if (auto folder = markersByFolder.find(composedForm(folderOf(path))); folder != markersByFolder.end())
            claimed = std::any_of(folder->second.begin(), folder->second.end(),
                                  [&](const std::string& marker) { return isMarker(marker, name); });
        // Only entries of paths are tested, so a recorded proxy that is no longer on the drive is
        // not listed.
        if (claimed || madeSet.contains(path)) result.proxies.push_back(path);
    }
    auto byText = [](const std::string& a, const std::string& b) { return textBefore(a, b); };
    std::sort(result.proxies.begin(), result.proxies.end(), byText);
    std::sort(result.markers.begin(), result.markers.end(), byText);
    return result;
}

}  // namespace ProxyClaims

}  // namespace tarnu
