/*
 * Chooses at most one drive for which to offer proxies. The open clips are sorted by path, those
 * that don't qualify are dropped, and the rest are grouped by drive with repeated paths left out;
 * the biggest group wins. Nothing is remembered between calls, so the caller passes in the drives
 * already enabled or offered each time.
 */
#include "TarnuCore/Drive/ProxyOfferRules.h"

#include <algorithm>
#include <map>

#include "TarnuCore/Catalog/CatalogText.h"
#include "TarnuCore/Drive/ProxyRules.h"

namespace tarnu::ProxyOfferRules {

bool isEditor(std::string_view app) {
    auto name = composedForm(app);
    return name == "DaVinci Resolve" || name == "Final Cut Pro" || name.starts_with("Adobe Premiere Pro");
}

std::optional<Offer> pick(const std::vector<ProxyOfferClip>& clips, const std::set<UUID>& enabled,
                          const std::set<UUID>& offered) {
    std::vector<const ProxyOfferClip*> sorted;
    for (const auto& clip : clips) sorted.push_back(&clip);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const ProxyOfferClip* a, const ProxyOfferClip* b) { return textBefore(a->path, b->path); });

    struct Group {
        Offer offer;
        NameSet seen;
    };
    std::map<UUID, Group> groups;
    for (const auto* clip : sorted) {
        if (!clip->needsProxy || !isEditor(clip->app)) continue;
        if (enabled.contains(clip->drive) || offered.contains(clip->drive)) continue;
        if (ProxyRules::inProxyFolder(clip->path)) continue;
        auto [group, added] = groups.try_emplace(clip->drive);
        // Clips arrive in path order, so the offer names the editor of the drive's first
        // qualifying clip, even when another editor holds later ones.
        if (added) group->second.offer = Offer{clip->drive, clip->app, {}};
        if (group->second.seen.contains(clip->path)) continue;
        group->second.seen.insert(clip->path);
        group->second.offer.paths.push_back(clip->path);
    }

    const Offer* best = nullptr;
    for (const auto& [drive, group] : groups) {
        const auto& offer = group.offer;
        // With 3, 5 and 5 paths, the second 5 replaces the first only if its upper-case id sorts
        // lower.
        if (!best || offer.paths.size() > best->paths.size() ||
            (offer.paths.size() == best->paths.size() && offer.drive.uppercased() < best->drive.uppercased()))
            best = &offer;
    }
    if (!best) return std::nullopt;
    return *best;
}

}  // namespace tarnu::ProxyOfferRules
