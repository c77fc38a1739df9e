#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "SearchIndex/SearchIndex.h"
#include "Tarnu/Store/DriveSearch.h"
#include "TarnuCore/Workspace/DriveList.h"

// The launcher's drive index: every file and folder of the main drive and of
// each connected drive, the launcher's commands, the drive commands of the
// personal drives and the settings panes. Deciding whether to rebuild reads
// one modification time per catalogue and one for labels.json, on the main
// thread; the rebuild reads and decodes on a worker.
namespace tarnu::LauncherIndex {

// One drive whose catalogue is indexed.
struct Source {
    DriveScope drive;
    std::string name;
    bool operator==(const Source&) const = default;
};

using Lookup = std::map<std::string, DriveSearch::Found>;

// What a rebuild was made from; equal stamps mean nothing changed.
struct Stamps {
    // "<DRIVE ID>|<catalog.json's modification seconds>" per source, joined by line feeds.
    std::string catalog;
    // labels.json's modification time; none when it cannot be read.
    std::optional<double> labels;
    // "<DRIVE ID>|<name>" per personal drive, joined by line feeds.
    std::string drives;
    bool operator==(const Stamps&) const = default;
};

// The main drive first (named by the personal list, else "Tarnu"), then the
// connected drives by the upper-case text of their ids, each named by the
// list or else by its mount point's last component.
std::vector<Source> sources(const std::vector<DriveInfo>& personal,
                            const std::map<UUID, std::filesystem::path>& mounts);

// A file's content modification time in seconds since 1970; none when unreadable.
std::optional<double> modificationSeconds(const std::optional<std::filesystem::path>& file);
std::string catalogStamp(const std::vector<Source>& sources);
std::string drivesStamp(const std::vector<DriveInfo>& personal);

// The fixed documents: the eight commands, open, eject and fork for every
// personal drive, one per settings pane; boost 50 each.
std::vector<SearchDocument> fixedDocuments(const std::vector<DriveInfo>& personal);
inline constexpr int fixedBoost = 50;

struct Built {
    std::shared_ptr<const SearchIndex> index;
    std::shared_ptr<const Lookup> lookup;
    // Some indexed entry has reached the object store.
    bool movedFile = false;
};

// Reads and decodes every source's catalogue (a missing or corrupt one
// counts as empty) and labels.json, and builds the index: file documents
// first, then the fixed ones. Nothing when `stop` was requested midway.
std::optional<Built> build(const std::vector<Source>& sources, const std::vector<DriveInfo>& personal, StoreDate now,
                           std::stop_token stop = {});

// How many catalogues have been decoded, and how many modification times
// read, in this process (tests and the benchmark count the work a refresh did).
std::atomic<long>& decodedCatalogues();
std::atomic<long>& modificationReads();

}  // namespace tarnu::LauncherIndex
