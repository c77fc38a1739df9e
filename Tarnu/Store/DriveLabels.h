#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Tarnu/Store/DriveCatalog.h"
#include "TarnuCrypto/UUID.h"

namespace tarnu {

// What the image classifier saw in the files the application looked at, and
// the text it read on document-like pictures: "labels.json" in the Drive
// folder, keyed by content id so labels follow a file through renames and go
// with its content object. Only the application reads or writes the file;
// every change is a load, a change of the map and a save of the whole file,
// made through update() so that writers on different threads keep each
// other's entries.
struct DriveLabels {
    struct Entry {
        // Classifier identifiers with "_" turned into " ", best first, at most 10.
        std::vector<std::string> labels;
        // Recognised text, lines joined by spaces, at most 2000 characters.
        std::optional<std::string> text;

        bool isEmpty() const { return labels.empty() && (!text || text->empty()); }
        bool operator==(const Entry&) const = default;
    };

    enum class Kind { photo, video, screenshot };

    // Lower-case content id text to entry. A key in any other case is never found.
    std::map<std::string, Entry> entries;

    // The key of a content id; of a catalogue entry, its contentId or fileId.
    static std::string key(const UUID& contentId) { return contentId.lowercased(); }
    static std::string key(const DriveEntry& entry) { return key(entry.contentIdentifier()); }

    // <Drive folder>/labels.json, absent without a container.
    static std::optional<std::filesystem::path> url();
    // The stored labels; empty when anything stands in the way.
    static DriveLabels load();
    // Writes the whole file atomically, making the Drive folder first.
    // Failures are ignored.
    void save() const;
    // Loads the stored labels, lets `change` change them and saves them when
    // they differ, while no other update() of this process runs: uploads and
    // the backfill label files on worker threads of their own, and two
    // overlapping loads and saves would lose the first writer's entry.
    // `change` must not call update() itself. Failures are ignored as by save().
    static void update(const std::function<void(DriveLabels&)>& change);
    // Sets the entry of one key (through update()).
    static void setEntry(const std::string& key, const Entry& entry);
    // Drops the entries of the given content ids; writes only when one went.
    static void remove(const std::vector<UUID>& contentIds);
    // Keeps only the entries whose key is in `keys`.
    void keep(const std::set<std::string>& keys);

    // The media kind of a file name by its extension; an image whose name
    // starts with "screenshot", "screen shot" or "scan" (any case) is a
    // screenshot.
    static std::optional<Kind> kind(std::string_view name);

    std::string encode() const;
    bool operator==(const DriveLabels&) const = default;
};

// {"labels": [...], "text": "..."}, "text" only when present. Reading
// requires "labels" and throws StoreError.
void to_json(nlohmann::json& out, const DriveLabels::Entry& entry);
void from_json(const nlohmann::json& in, DriveLabels::Entry& entry);
// {"entries": {key: entry}}.
void to_json(nlohmann::json& out, const DriveLabels& labels);
void from_json(const nlohmann::json& in, DriveLabels& labels);

}  // namespace tarnu
