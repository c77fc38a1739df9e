#include "Tarnu/Uploads/MetadataSync.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include "TarnuCrypto/PurposeLabels.h"

namespace tarnu::MetadataSync {

namespace {

// The file's identity with its time: a save replaces the file, and two saves
// within one tick of the file system's clock leave the same time, so the time
// alone can miss a change made just after a sync wrote the file.
std::string stamp(const std::optional<std::filesystem::path>& file) {
    struct stat status {};
    if (!file || ::stat(file->c_str(), &status) != 0) return "-";
    return fmt::format("{}.{}.{}.{}", status.st_ino, status.st_size, status.st_mtim.tv_sec, status.st_mtim.tv_nsec);
}

std::string text(const nlohmann::json& document) { return makeJSONEncoder().encode(document); }

Bytes sealed(const Vault& vault, const nlohmann::json& document, std::string_view purpose) {
    auto plain = text(document);
    return vault.sealMetadata(ByteView(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()), purpose);
}

// The stored document, or the empty one when there is no object. Anything
// that does not open or decode is another vault's.
template <class Document>
Document opened(const std::optional<Bytes>& current, const Vault& vault, std::string_view purpose,
                std::string_view key) {
    if (!current) return {};
    try {
        auto plain = vault.openMetadata(*current, purpose);
        return nlohmann::json::parse(plain.begin(), plain.end()).get<Document>();
    } catch (const std::exception&) {
        throw MetadataError::otherVault(std::string(key));
    }
}

void syncLabels(ObjectStore& store, const Vault& vault, const std::optional<std::set<UUID>>& live,
                const std::function<void(const std::string&)>& log, std::stop_token stop,
                const ObjectStore::Sleeper& sleep) {
    const auto snapshot = DriveLabels::load();
    DriveLabels merged;
    bool written = false;
    store.update(
        std::string(labelsKey), attempts,
        [&](const std::optional<Bytes>& current) -> std::optional<Bytes> {
            const auto remote = opened<DriveLabels>(current, vault, labels::contentLabels, labelsKey);
            merged = mergeLabels(snapshot, remote, live);
            written = !current || merged.entries != remote.entries;
            if (!written) return std::nullopt;
            return sealed(vault, nlohmann::json(merged), labels::contentLabels);
        },
        stop, sleep);

    // The backfill or a sweep may have changed the file while the store was
    // asked; their changes stay.
    DriveLabels::update([&](DriveLabels& now) { now = keepLocalChanges(merged, snapshot, now); });
    if (written) log(fmt::format("labels.enc updated: {} files", merged.entries.size()));
}

void syncCollections(ObjectStore& store, const Vault& vault, const std::function<void(const std::string&)>& log,
                     std::stop_token stop, const ObjectStore::Sleeper& sleep) {
    const auto snapshot = Collections::load();
    Collections::Saved merged;
    bool written = false;
    store.update(
        std::string(collectionsKey), attempts,
        [&](const std::optional<Bytes>& current) -> std::optional<Bytes> {
            const auto remote = opened<Collections::Saved>(current, vault, labels::collections, collectionsKey);
            merged = Collections::merge(remote, snapshot);
            written = !current || merged != remote;
            if (!written) return std::nullopt;
            return sealed(vault, nlohmann::json(merged), labels::collections);
        },
        stop, sleep);

    // Searches the launcher saved or deleted meanwhile merge in like any
    // other computer's: deletions accumulate, the later change wins.
    const auto now = Collections::load();
    const auto result = now == snapshot ? merged : Collections::merge(merged, now);
    if (result != now) Collections::write(result.items, result.deleted);
    if (written) log(fmt::format("collections.enc updated: {} collections", merged.items.size()));
}

}  // namespace

DriveLabels mergeLabels(const DriveLabels& mine, const DriveLabels& others, const std::optional<std::set<UUID>>& live) {
    DriveLabels merged = mine;
    for (const auto& [key, entry] : others.entries) merged.entries.emplace(key, entry);
    if (live) {
        std::set<std::string> keys;
        for (const auto& id : *live) keys.insert(DriveLabels::key(id));
        merged.keep(keys);
    }
    return merged;
}

DriveLabels keepLocalChanges(const DriveLabels& merged, const DriveLabels& before, const DriveLabels& now) {
    if (before == now) return merged;
    DriveLabels result = merged;
    for (const auto& [key, entry] : before.entries)
        if (!now.entries.contains(key)) result.entries.erase(key);
    for (const auto& [key, entry] : now.entries) {
        auto old = before.entries.find(key);
        if (old == before.entries.end() || old->second != entry) result.entries[key] = entry;
    }
    return result;
}

std::string signatureNow() { return stamp(DriveLabels::url()) + "|" + stamp(Collections::url()); }

void run(ObjectStore& store, const Vault& vault, const std::optional<std::set<UUID>>& live,
         const std::function<void(const std::string&)>& log, std::stop_token stop, const ObjectStore::Sleeper& sleep) {
    syncLabels(store, vault, live, log, stop, sleep);
    syncCollections(store, vault, log, stop, sleep);
}

}  // namespace tarnu::MetadataSync
