/*
 * Keeps the latest proxy outcome for each file of a drive and counts repeated failures on the same
 * content. Records sit in one map per drive, keyed by file id, and fail reads the earlier record
 * before it replaces it through set. One table serves both directions of the outcome texts, so
 * they cannot drift apart.
 */
#include "TarnuCore/Drive/ProxyLedger.h"

#include <array>
#include <limits>
#include <utility>

namespace tarnu {

namespace {

constexpr std::array<std::pair<ProxyLedger::Outcome, std::string_view>, 3> outcomeTexts{{
    {ProxyLedger::Outcome::made, "made"},
    {ProxyLedger::Outcome::notNeeded, "notNeeded"},
    {ProxyLedger::Outcome::failed, "failed"},
}};

}  // namespace

std::string_view rawValue(ProxyLedger::Outcome outcome) {
    for (auto& [value, text] : outcomeTexts)
        if (value == outcome) return text;
    return {};
}

std::optional<ProxyLedger::Outcome> parseProxyOutcome(std::string_view text) {
    for (auto& [value, raw] : outcomeTexts)
        if (raw == text) return value;
    return std::nullopt;
}

std::optional<ProxyLedger::Record> ProxyLedger::record(const UUID& drive, const UUID& fileId) const {
    auto files = drives.find(drive);
    if (files == drives.end()) return std::nullopt;
    auto found = files->second.find(fileId);
    if (found == files->second.end()) return std::nullopt;
    return found->second;
}

void ProxyLedger::set(const UUID& drive, const UUID& fileId, Record record) {
    drives[drive].insert_or_assign(fileId, std::move(record));
}

void ProxyLedger::remove(const UUID& drive, const UUID& fileId) {
    auto files = drives.find(drive);
    if (files != drives.end()) files->second.erase(fileId);
}

// Two failures in a row on one content id give attempts 2; a new content id, or a different
// outcome in between, starts again at 1.
void ProxyLedger::fail(const UUID& drive, const ProxyFile& file, Date now) {
    std::int64_t attempts = 1;
    auto earlier = record(drive, file.fileId);
    if (earlier && earlier->contentId == file.contentId && earlier->outcome == Outcome::failed)
        attempts =
            earlier->attempts == std::numeric_limits<std::int64_t>::max() ? earlier->attempts : earlier->attempts + 1;
    set(drive, file.fileId, Record{file.contentId, Outcome::failed, std::nullopt, attempts, now});
}

std::set<std::string> ProxyLedger::madePaths(const UUID& drive) const {
    std::set<std::string> paths;
    auto files = drives.find(drive);
    if (files == drives.end()) return paths;
    for (const auto& [fileId, record] : files->second)
        if (record.outcome == Outcome::made && record.proxyPath) paths.insert(*record.proxyPath);
    return paths;
}

}  // namespace tarnu
