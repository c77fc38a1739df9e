#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "Tarnu/Store/DriveCatalog.h"

namespace tarnu::test {

// catalog.json of the drive once the volume serving it has saved every
// change it took: a mounted volume saves changes in batches, keeping those
// not yet saved in catalog.journal beside it. Waits at most `patience`.
inline std::optional<DriveCatalog> savedCatalog(const DriveScope& scope,
                                                std::chrono::milliseconds patience = std::chrono::seconds(10)) {
    auto journal = scope.url("catalog.journal");
    auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        std::error_code error;
        auto size = journal ? std::filesystem::file_size(*journal, error) : 0;
        if (error || size == 0 || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return DriveCatalog::load(scope);
}

}  // namespace tarnu::test
