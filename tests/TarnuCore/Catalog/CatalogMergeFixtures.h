#pragma once

#include <optional>
#include <ostream>
#include <set>

#include "TarnuCore/Catalog/CatalogJSON.h"
#include "TarnuCore/Catalog/CatalogMerge.h"
#include "tests/TarnuCore/Catalog/CatalogFixtures.h"

namespace tarnu {

// Failures show items as their JSON rather than as bytes.
inline void PrintTo(const SyncItem& item, std::ostream* out) { *out << nlohmann::json(item).dump(); }
inline void PrintTo(const UUID& id, std::ostream* out) { *out << id.uppercased(); }

}  // namespace tarnu

namespace tarnu::testing {

// This computer, as the merges under test stamp the items they change.
inline const SyncDevice laptop{"D2", "Laptop", "person-1"};

// Items of the fixtures were last changed a while before the merges run.
constexpr double day = 86'400;
constexpr double earlierTime = 1'000'000;
inline const CatalogTime mergeTime = catalogTime(earlierTime + 10 * day);

// Content ids live in their own range so that they never meet item ids.
inline UUID content(unsigned n) { return id(0x100000 + n); }

inline SyncItems itemsOf(std::initializer_list<SyncItem> items) {
    SyncItems out;
    for (auto& item : items) out[item.id] = item;
    return out;
}

inline DriveSync::Outcome mergeOf(std::optional<SyncItems> base, const SyncItems& local, const SyncItems& remote,
                                  const std::set<UUID>& editing = {}, const SyncRequests& requests = {},
                                  CatalogTime now = mergeTime) {
    std::optional<SyncManifest> baseCatalogue;
    if (base) baseCatalogue = SyncManifest{*base, std::nullopt};
    return DriveSync::merge(baseCatalogue, local, editing, SyncManifest{remote, std::nullopt}, laptop, requests, now);
}

// True when the item carries this computer's stamp at the given time.
inline bool stampedAt(const SyncItem& item, CatalogTime at) {
    return item.modified == at && item.device == laptop.id && item.deviceName == laptop.name && item.by == laptop.user;
}

}  // namespace tarnu::testing
