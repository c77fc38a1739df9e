#pragma once

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Tarnu/Store/StoreJSON.h"
#include "TarnuCrypto/UUID.h"

namespace tarnu {

// Saved launcher searches: "collections.json" in the Drive folder, merged by
// the uploader with the sealed copy all of the user's computers share. The
// model belongs to the launcher and is used from one thread; the static
// load, write and merge are also used by the uploader.
class Collections {
  public:
    struct Item {
        UUID id;
        std::string title;
        std::string note;
        std::string query;
        StoreDate created{};
        // Absent until the first change.
        std::optional<StoreDate> modified;

        // What a merge compares: `modified`, else `created`.
        StoreDate date() const { return modified ? *modified : created; }
        bool operator==(const Item&) const = default;
    };

    // The file, and its sealed copy.
    struct Saved {
        // Newest first, as the launcher keeps them.
        std::vector<Item> items;
        // Collections deleted on any computer; never brought back by a merge.
        std::set<UUID> deleted;
        bool operator==(const Saved&) const = default;
    };

    using Clock = std::function<StoreDate()>;

    // An empty model that then reloads from the file.
    explicit Collections(Clock now = [] { return std::chrono::system_clock::now(); });

    const std::vector<Item>& items() const { return items_; }
    const std::set<UUID>& deleted() const { return deleted_; }
    const std::optional<std::filesystem::file_time_type>& loadedStamp() const { return loadedStamp_; }
    // Called after items or deleted changed to a different value.
    void onChange(std::function<void()> observer) { observer_ = std::move(observer); }

    // The launcher inserts new collections at the front and then saves.
    std::vector<Item>& mutableItems() { return items_; }

    static std::optional<std::filesystem::path> url();
    // Nothing when the file is missing or unreadable; a bare list of items
    // (the older form) gives those items and no deleted ids.
    static Saved load();
    // Writes the whole file atomically; failures are ignored.
    static void write(const std::vector<Item>& items, const std::set<UUID>& deleted);
    static std::optional<std::filesystem::file_time_type> modificationDate(const std::filesystem::path& file);

    // Reloads when the file's date differs from the last load or save.
    void reloadIfChanged();
    const Item* item(const UUID& id) const;
    // Writes the model and takes the file's new date as the loaded one, so
    // the model's own write is not seen as a change.
    void save();
    // Replaces the held item with the same id (if any) by `item` with
    // `modified` set to now, and saves; nothing when none is held.
    void update(Item item);
    // Removes every item with the id, remembers the id and saves.
    void remove(const UUID& id);

    // Merges the other computers' document with this one's: deletions
    // accumulate; for each id the later date wins, this computer's copy on a
    // tie; the result newest `created` first.
    static Saved merge(const Saved& others, const Saved& mine);
    // The query trimmed of spaces and tabs, its first character upper-cased.
    static std::string suggestedTitle(std::string_view query);

  private:
    void set(std::vector<Item> items, std::set<UUID> deleted);

    Clock now_;
    std::vector<Item> items_;
    std::set<UUID> deleted_;
    std::optional<std::filesystem::file_time_type> loadedStamp_;
    std::function<void()> observer_;
};

// Item: "id", "title", "note", "query", "created" required, "modified"
// optional; upper-case UUIDs and whole-second dates. Reading throws StoreError.
void to_json(nlohmann::json& out, const Collections::Item& item);
void from_json(const nlohmann::json& in, Collections::Item& item);
void to_json(nlohmann::json& out, const Collections::Saved& saved);
void from_json(const nlohmann::json& in, Collections::Saved& saved);

}  // namespace tarnu
