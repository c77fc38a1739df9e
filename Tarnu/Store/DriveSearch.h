#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "SearchIndex/SearchIndex.h"
#include "Tarnu/Store/DriveCatalog.h"
#include "Tarnu/Store/DriveLabels.h"
#include "Tarnu/Store/DriveScope.h"

// Every file and folder of the connected drives as search documents, found by
// name, content label and kind, with a way back from a match to the entry.
namespace tarnu::DriveSearch {

// One drive given to the search.
struct Source {
    DriveScope drive;
    // The drive's display name.
    std::string name;
    DriveCatalog catalog;
};

// What a document stands for.
struct Found {
    DriveEntry entry;
    // Slash-joined, inside the drive.
    std::string path;
    DriveScope drive;
    std::string driveName;

    bool operator==(const Found&) const = default;
};

struct Documents {
    std::vector<SearchDocument> documents;
    // Document id to what it stands for.
    std::map<std::string, Found> found;
};

// Files modified within this long before now get a boost.
inline constexpr std::chrono::seconds recentAge{604'800};
inline constexpr int recentBoost = 10;

// One document per live entry of every source, leaving out local-only
// entries and proxies. A main-drive entry's id is its file id in upper-case
// text, any other "<DRIVE>/<FILE>", so ids never collide between drives; the
// first path met for an id wins. Order within a drive is not meaningful.
Documents documents(const std::vector<Source>& sources, const std::map<std::string, DriveLabels::Entry>& labels,
                    StoreDate now);

// The labels in order, then each distinct word of three or more letters or
// digits of the recognised text that is not already a label (ignoring case).
std::vector<std::string> terms(const std::optional<DriveLabels::Entry>& labels);

}  // namespace tarnu::DriveSearch
