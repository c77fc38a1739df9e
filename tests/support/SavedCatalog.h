#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "Tarnu/Store/DriveCatalog.h"

namespace tarnu::test {

// catalog.json of the drive once the volume serving it has saved every
// change it took: a mounted volume saves changes in batches, keeping those
// not yet saved in catalog.journal beside it, and those of a save under way
// in catalog.journal.saving. Waits at most `patience`.
inline bool catalogUnsaved(const DriveScope& scope) {
    for (const char* name : {"catalog.journal", "catalog.journal.saving"}) {
        std::error_code error;
        auto location = scope.url(name);
        if (location && std::filesystem::file_size(*location, error) > 0 && !error) return true;
    }
    return false;
}

inline std::optional<DriveCatalog> savedCatalog(const DriveScope& scope,
                                                std::chrono::milliseconds patience = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + patience;
    while (catalogUnsaved(scope) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return DriveCatalog::load(scope);
}

}  // namespace tarnu::test
