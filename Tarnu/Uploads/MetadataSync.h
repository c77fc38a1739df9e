#pragma once

// The content labels (labels.json) and saved searches (collections.json)
// describe the person's files and searches rather than any one drive, so
// they follow the person across computers through two sealed objects at the
// top of the personal store, "labels.enc" and "collections.enc". One sync
// reads each object, merges it with this computer's document, writes the
// merged document back under the store's write condition (a lost race reads
// and merges again) and, where it changed, to the local file.

#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>

#include "Tarnu/Store/Collections.h"
#include "Tarnu/Store/DriveLabels.h"
#include "TarnuCore/ObjectStore/ObjectStore.h"
#include "TarnuCrypto/UUID.h"
#include "TarnuCrypto/Vault.h"

namespace tarnu {

// A stored copy that does not open with the account vault or does not decode.
// `what()` is the sentence the upload engine shows.
class MetadataError : public std::runtime_error {
  public:
    enum class Case { otherVault };

    static MetadataError otherVault(std::string name) { return MetadataError(std::move(name)); }

    Case kind() const { return Case::otherVault; }
    // The object's key.
    const std::string& name() const { return name_; }

  private:
    explicit MetadataError(std::string name)
        : std::runtime_error(name + " was made with a different vault; not updating it."), name_(std::move(name)) {}

    std::string name_;
};

namespace MetadataSync {

inline constexpr std::string_view labelsKey = "labels.enc";
inline constexpr std::string_view collectionsKey = "collections.enc";
// Conditional writes tried per object before the sync gives up.
inline constexpr int attempts = 5;

// This computer's entries win; the other computers' entries fill in the
// content ids it lacks. With a live set, only entries of live content stay.
DriveLabels mergeLabels(const DriveLabels& mine, const DriveLabels& others, const std::optional<std::set<UUID>>& live);

// Carries changes made to a local document while a sync waited on the store
// into the sync's result: entries that differ between `before` (what the
// sync read) and `now` (what the file holds now) are taken from `now`,
// removals included; everything else comes from `merged`.
DriveLabels keepLocalChanges(const DriveLabels& merged, const DriveLabels& before, const DriveLabels& now);

// The modification times of labels.json and collections.json in seconds
// since 1970 ("-" for a file that is missing or unreadable), joined by "|".
// A sync is due when this differs from the one recorded at the last sync.
std::string signatureNow();

// One sync, blocking the calling thread: labels first, then collections
// (skipped when labels failed). Log lines ("labels.enc updated: <n> files",
// "collections.enc updated: <n> collections") go to `log`. Throws
// MetadataError for an object that another vault sealed or that does not
// decode (the object is left unchanged), WriteConflict when every attempt
// lost its race, CancellationError when stopped, and the store's failures.
// Local files that cannot be read count as empty; failing to write them is
// not reported. `sleep` replaces the back-off between attempts (tests).
void run(ObjectStore& store, const Vault& vault, const std::optional<std::set<UUID>>& live,
         const std::function<void(const std::string&)>& log, std::stop_token stop = {},
         const ObjectStore::Sleeper& sleep = {});

}  // namespace MetadataSync

}  // namespace tarnu
