/*
 * Picks the files worth re-chunking and the one to take next, and tells whether space and current
 * activity allow the work. next() and remaining() both filter through skip(), so the choice and
 * the totals share one idea of a candidate; next() then adds the ledger's back-off and the
 * caller's space test. No state is kept here, so an answer is only as fresh as the times and sizes
 * passed in.
 */
#include "TarnuCore/Drive/RechunkRules.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "TarnuCore/Catalog/CatalogText.h"

namespace tarnu {

namespace {

using RechunkRules::Skip;

// Both directions of the text conversion read this table. A Skip without a row would make rawValue
// return an empty view, and an array size above the number of rows would leave a blank entry
// through which an empty text parses as folder.
constexpr std::array<std::pair<Skip, std::string_view>, 10> skipTexts{{
    {Skip::folder, "folder"},
    {Skip::localOnly, "localOnly"},
    {Skip::notUploaded, "notUploaded"},
    {Skip::alreadySmall, "alreadySmall"},
    {Skip::empty, "empty"},
    {Skip::pinned, "pinned"},
    {Skip::sharedContent, "sharedContent"},
    {Skip::tooBig, "tooBig"},
    {Skip::failedRecently, "failedRecently"},
    {Skip::done, "done"},
}};

}  // namespace

std::string_view rawValue(Skip skip) {
    for (auto& [value, text] : skipTexts)
        if (value == skip) return text;
    return {};
}

std::optional<Skip> parseRechunkSkip(std::string_view text) {
    for (auto& [value, raw] : skipTexts)
        if (raw == text) return value;
    return std::nullopt;
}

namespace RechunkRules {

// The first matching test names the reason, so order matters: an empty, pinned file is reported as
// empty.
std::optional<Skip> skip(const RechunkFile& file, std::int64_t target) {
    if (file.folder) return Skip::folder;
    if (file.localOnly) return Skip::localOnly;
    if (file.state != RechunkFile::State::uploaded) return Skip::notUploaded;
    if (file.size == 0) return Skip::empty;
    if (file.chunkSize <= target) return Skip::alreadySmall;
    if (file.pinned) return Skip::pinned;
    if (file.sharedContent) return Skip::sharedContent;
    return std::nullopt;
}

std::optional<RechunkFile> next(const std::vector<RechunkFile>& files, std::int64_t target, const RechunkLedger& ledger,
                                const std::optional<std::string>& only, Date now,
                                const std::function<bool(std::uint64_t)>& fits) {
    const RechunkFile* best = nullptr;
    for (const auto& file : files) {
        if (only && !sameName(file.path, *only)) continue;
        if (skip(file, target)) continue;
        if (!ledger.mayStart(file.fileId, now)) continue;
        if (!fits(file.size)) continue;
        if (!best || file.size < best->size || (file.size == best->size && textBefore(file.path, best->path)))
            best = &file;
    }
    if (!best) return std::nullopt;
    return *best;
}

Remaining remaining(const std::vector<RechunkFile>& files, std::int64_t target) {
    Remaining result;
    for (const auto& file : files) {
        if (skip(file, target)) continue;
        ++result.count;
        result.bytes += file.size;
    }
    return result;
}

bool fits(std::uint64_t size, std::uint64_t staged, std::uint64_t stagingLimit, std::optional<std::int64_t> freeDisk,
          std::uint64_t floor) {
    if (!freeDisk) return false;
    if (size > stagingLimit) return false;
    // Subtracting after the size check cannot wrap, while staged + size could. With a limit of 100
    // and a size of 30, 70 staged bytes pass and 71 do not.
    if (staged > stagingLimit - size) return false;
    // free - min(size, INT64_MAX) >= floor, where floor is never negative:
    // a negative difference never passes.
    if (*freeDisk < 0) return false;
    auto free = static_cast<std::uint64_t>(*freeDisk);
    auto needed = std::min<std::uint64_t>(size, std::numeric_limits<std::int64_t>::max());
    if (free < needed) return false;
    return free - needed >= floor;
}

Gate gate(const Activity& activity, Date now, double idle) {
    if (activity.blocked) return Gate::wait("uploads are off");
    if (activity.metered) return Gate::wait("network is metered");
    if (activity.uploads >= 1) return Gate::wait(fmt::format("{} upload(s) in progress", activity.uploads));
    if (!activity.lastUse) return Gate::go();
    double quiet = std::chrono::duration<double>(now - *activity.lastUse).count();
    // A last use later than `now` makes quiet negative, which also waits for any idle of zero or
    // more. With an idle of 60, 12.9 s of quiet is shown as 12.
    if (quiet < idle)
        return Gate::wait(fmt::format("drive used {} s ago", static_cast<std::int64_t>(std::trunc(quiet))));
    return Gate::go();
}

}  // namespace RechunkRules

}  // namespace tarnu
