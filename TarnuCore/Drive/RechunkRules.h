#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TarnuCore/Drive/RechunkFile.h"
#include "TarnuCore/Drive/RechunkLedger.h"

namespace tarnu {

// Which stored files are rewritten into smaller chunks, whether a new copy
// fits into the staging area, and whether any background work (re-chunking,
// editing proxies) may run now. Pure functions of the caller's values.
namespace RechunkRules {

using Date = std::chrono::system_clock::time_point;

// Why a file is not a candidate. skip() gives only the first seven; next()
// refuses through the space test (tooBig) and the ledger (failedRecently, done).
enum class Skip {
    folder,
    localOnly,
    notUploaded,
    alreadySmall,
    empty,
    pinned,
    sharedContent,
    tooBig,
    failedRecently,
    done
};

// What the gate looks at.
struct Activity {
    // When the drive was last used here; nothing when unknown.
    std::optional<Date> lastUse;
    std::int64_t uploads = 0;
    bool metered = false;
    // Uploads are switched off on this computer.
    bool blocked = false;

    bool operator==(const Activity&) const = default;
};

// The gate's answer: go, or wait with the text the application shows and logs.
struct Gate {
    std::optional<std::string> waitReason;

    static Gate go() { return Gate{}; }
    static Gate wait(std::string reason) { return Gate{std::move(reason)}; }
    bool isGo() const { return !waitReason; }

    bool operator==(const Gate&) const = default;
};

struct Remaining {
    std::int64_t count = 0;
    std::uint64_t bytes = 0;
    bool operator==(const Remaining&) const = default;
};

// Nothing when the file is a candidate for re-chunking down to `target`.
std::optional<Skip> skip(const RechunkFile& file, std::int64_t target);

// The candidate to start next: limited to the path `only` when given, that
// the ledger lets start now and that `fits` admits by size; the smallest,
// then the path that sorts first.
std::optional<RechunkFile> next(const std::vector<RechunkFile>& files, std::int64_t target, const RechunkLedger& ledger,
                                const std::optional<std::string>& only, Date now,
                                const std::function<bool(std::uint64_t)>& fits);

// The candidates and their total size, regardless of ledger and space.
Remaining remaining(const std::vector<RechunkFile>& files, std::int64_t target);

// The staging area stays within its limit and the disk keeps `floor` bytes
// free; false when the free space could not be measured.
bool fits(std::uint64_t size, std::uint64_t staged, std::uint64_t stagingLimit, std::optional<std::int64_t> freeDisk,
          std::uint64_t floor);

// Go when uploads are on, the network is not metered, no upload runs and the
// drive has been left alone for `idle` seconds.
Gate gate(const Activity& activity, Date now, double idle);

}  // namespace RechunkRules

std::string_view rawValue(RechunkRules::Skip skip);
// Exactly one of the ten texts.
std::optional<RechunkRules::Skip> parseRechunkSkip(std::string_view text);

}  // namespace tarnu
