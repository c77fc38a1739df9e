/*
 * Finds a device label that no other device claimed earlier, by first gathering stamps and then
 * testing names. Every item and history entry is folded into one ordered map, which keeps the
 * earliest time per name and device, and numbered candidates are tested against it until one
 * passes.
 */
#include "TarnuCore/Catalog/DeviceNames.h"

#include <map>
#include <optional>
#include <utility>

namespace tarnu::DriveSync {

namespace {

// The earliest stamp of each (name, device).
using Claims = std::map<std::pair<std::string, std::string>, CatalogTime>;

void claim(Claims& claims, const std::string& name, const std::string& device, CatalogTime at) {
    if (device.empty() || name.empty()) return;
    auto [found, added] = claims.try_emplace({name, device}, at);
    if (!added && at < found->second) found->second = at;
}

// Whether another device holds `name` before `deviceID`.
bool heldByAnother(const Claims& claims, const std::string& name, std::string_view deviceID) {
    std::optional<CatalogTime> ours;
    if (auto found = claims.find({name, std::string(deviceID)}); found != claims.end()) ours = found->second;
    // An empty device sorts before any other, so this starts at the name's first claim, and the
    // walk ends where the name changes.
    for (auto at = claims.lower_bound({name, std::string()}); at != claims.end() && at->first.first == name; ++at) {
        const std::string& device = at->first.second;
        const CatalogTime since = at->second;
        if (device == deviceID) continue;
        // With no claim of our own, any other device's claim blocks the name, however late it is.
        if (!ours || since < *ours || (since == *ours && device < deviceID)) return true;
    }
    return false;
}

}  // namespace

std::string uniqueDeviceName(std::string_view wanted, std::string_view deviceID, const SyncManifest& catalogue) {
    Claims claims;
    for (const auto& [id, item] : catalogue.items) {
        claim(claims, item.deviceName, item.device, item.modified);
        for (const auto& version : item.history) claim(claims, version.deviceName, version.device, version.saved);
    }
    std::string name(wanted);
    // Each name tried is held by a claim, so at most claims.size() + 1 tries.
    for (std::size_t n = 2; heldByAnother(claims, name, deviceID); ++n)
        name = std::string(wanted) + " " + std::to_string(n);
    return name;
}

}  // namespace tarnu::DriveSync
