#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "TarnuCore/Drive/ProxyFile.h"
#include "TarnuCrypto/UUID.h"

namespace tarnu {

// This computer's memory of what happened to each file's editing proxy, for
// every drive: made (and where), not needed, or failed (how often, when
// last). A plain value; the proxy maker owns it and saves it whole after
// every change.
struct ProxyLedger {
    using Date = std::chrono::system_clock::time_point;

    enum class Outcome { made, notNeeded, failed };

    struct Record {
        // The file's content when the outcome was reached; a record of
        // another content does not apply to the file.
        UUID contentId;
        Outcome outcome = Outcome::made;
        // Where the proxy was made (made records only).
        std::optional<std::string> proxyPath;
        // Failed attempts in a row for this content (failed records).
        std::int64_t attempts = 0;
        Date at{};

        bool operator==(const Record&) const = default;
    };

    // Drive id -> file id -> record. A drive's map may stay empty.
    std::map<UUID, std::map<UUID, Record>> drives;

    std::optional<Record> record(const UUID& drive, const UUID& fileId) const;
    // Stores the record, replacing any earlier one of the file.
    void set(const UUID& drive, const UUID& fileId, Record record);
    // The drive's map stays, even when it becomes empty.
    void remove(const UUID& drive, const UUID& fileId);
    // Records a failed attempt: one more than a failed record of the same
    // content, else the first.
    void fail(const UUID& drive, const ProxyFile& file, Date now);
    // Proxy paths of the drive's made records that have one.
    std::set<std::string> madePaths(const UUID& drive) const;

    bool operator==(const ProxyLedger&) const = default;
};

// "made", "notNeeded", "failed", and back (exact match).
std::string_view rawValue(ProxyLedger::Outcome outcome);
std::optional<ProxyLedger::Outcome> parseProxyOutcome(std::string_view text);

}  // namespace tarnu
