#pragma once

// How one folder of the owner's drive and an agent's scope catalogue are kept
// in step, as three pure operations over catalogue values:
//
//   project   the drive folder as the agent sees it (drive to agent): the
//             folder's live items under their own ids, each file carrying the
//             file key of its current content;
//   changes   what the agent did between the catalogue it was shown and the
//             one it wrote;
//   apply     those changes on the drive's items (agent to drive), never
//             reaching anything outside the folder: an id the agent names
//             outside it (or the folder's own) becomes a derived id of the
//             agent's own, a parent outside it becomes the folder, and a
//             deletion reaches only items inside it that the agent was shown.
//
// Nothing here reads, writes or keeps state. `apply` removes entries from the
// map it is given; it is meant to run inside the drive client's catalogue
// rewrite, whose merge keeps replaced content as versions and turns removed
// entries into deleted items.

#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "TarnuCore/Catalog/CatalogTime.h"
#include "TarnuCore/Catalog/SyncManifest.h"
#include "TarnuCrypto/Primitives.h"
#include "TarnuCrypto/UUID.h"

namespace tarnu {

// One difference between two scope catalogues: an item that is new or whose
// compared fields changed (put, with the item as the newer catalogue holds
// it), or an item that is gone or marked deleted there (remove, by id).
struct ScopeChange {
    enum class Kind { put, remove };

    Kind kind = Kind::put;
    SyncItem item;  // put only
    UUID id;        // the item's id, for both kinds

    static ScopeChange put(SyncItem item) {
        UUID id = item.id;
        return {Kind::put, std::move(item), id};
    }
    static ScopeChange remove(const UUID& id) { return {Kind::remove, {}, id}; }

    bool operator==(const ScopeChange&) const = default;
};

namespace ScopeProjection {

// Stamped on every item the agent is shown.
inline constexpr std::string_view bridgeDevice = "tarnu-bridge";
inline constexpr std::string_view bridgeDeviceName = "Tarnu";
// Put before the extension of an agent's item whose name is taken.
inline constexpr std::string_view agentMark = "agent";

// Agent content stored again under a key of the drive.
struct Reencrypted {
    UUID contentId;
    ContentKey key;
    bool operator==(const Reencrypted&) const = default;
};

// The file key of an item's current content, or none.
using FileKeyOf = std::function<std::optional<SymmetricKey>(const SyncItem&)>;

// The scope catalogue of `folder`: none when it is not a live folder of the
// drive. Files without content or without a key are left out.
std::optional<SyncManifest> project(const SyncManifest& drive, const UUID& folder, const FileKeyOf& fileKey);

// Puts in ascending id order, then removals in ascending id order. Only live
// items count; names compare as canonically equivalent text.
std::vector<ScopeChange> changes(const SyncManifest& older, const SyncManifest& newer);

// Applies the agent's changes to the drive's items. `reencrypted` maps the
// content id an agent's item names to the content brought into the drive;
// `shown` is the catalogue the agent was last shown. Throws ScopeError
// folderGone, leaving `items` untouched, when the folder is missing, a file
// or deleted; every other problem of a change is settled by skipping or
// mending it. A put whose name cannot stand as one entry of a folder ("",
// ".", "..", "/" or NUL in it) is skipped. A file that names drive content
// the agent was shown takes that content's size and chunk size from the
// drive, whatever the agent wrote, so a wrong number cannot break the
// owner's file.
void apply(const std::vector<ScopeChange>& changes, SyncItems& items, const UUID& root,
           const std::map<UUID, Reencrypted>& reencrypted, const SyncManifest& shown, CatalogTime now);

// The id an agent's item gets in the drive where it may not keep its own;
// the same folder and id always give the same one.
UUID derivedId(const UUID& folder, const UUID& id);

// True when both catalogues hold the same live items with equal place,
// name, kind, content, geometry, key and file key (times, devices, history
// and authors are not compared).
bool sameView(const SyncManifest& a, const SyncManifest& b);

}  // namespace ScopeProjection

}  // namespace tarnu
