#pragma once

// This computer's store of what must outlive one check of a team's split
// history, for one signed-in user: when each trust banner was last shown,
// the changes still to redo after a switch, the record of each switch, a copy
// of the last verified team log, and the keys of a history this computer
// left, which still open content sealed under it. The team service is its
// only user and calls it from one place at a time; the store keeps no state
// in memory and reports no error: reads fall back to empty values, and a
// write that cannot be made leaves the old file as it was.
//
// A file that exists but does not read is never written over: it is moved
// aside as "<name>.unreadable-<n>" (never replacing an earlier one) before a
// fresh one is written, since the losing keys may be the only keys that open
// content of a left history.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "TarnuCore/Teams/Anchor.h"
#include "TarnuCore/Teams/ForkFinding.h"
#include "TarnuCore/Teams/TeamLogEntry.h"
#include "TarnuCrypto/Bytes.h"
#include "TarnuCrypto/LogObject.h"
#include "TarnuCrypto/Primitives.h"
#include "TarnuCrypto/Vault.h"

namespace tarnu {

class ForkStore {
  public:
    struct Shown {
        std::int64_t at = 0;  // when the banner was last shown
        std::string state;    // the banner's state text then
        bool operator==(const Shown&) const = default;
    };
    struct Switched {
        AnchorHead from;  // the head of the history this computer left
        AnchorHead to;    // the head of the history it moved to
        std::int64_t forkSeq = 0;
        std::int64_t at = 0;
        bool operator==(const Switched&) const = default;
    };
    // forks.json; every map is keyed by team id.
    struct Record {
        std::map<std::string, Shown> banners;
        std::map<std::string, std::vector<RedoItem>> redo;
        std::map<std::string, Switched> switched;
        bool operator==(const Record&) const = default;
    };
    using Key = std::pair<std::int64_t, SymmetricKey>;  // a team key version and its key

    ForkStore(std::filesystem::path directory, Vault vault)
        : directory_(std::move(directory)), vault_(std::move(vault)) {}

    const std::filesystem::path& directory() const { return directory_; }

    // Three empty maps when the file is missing or does not read.
    Record record() const;
    // Writes the changed record, unless the change left it equal.
    void update(const std::function<void(Record&)>& change) const;

    // The kept copy of a team's verified log, texts as stored; nothing when
    // there is none or it does not read.
    std::optional<std::vector<LogObject>> localLog(const std::string& team) const;
    void saveLocalLog(std::span<const SignedEntry<TeamLogEntry>> entries, const std::string& team) const;

    // The kept keys whose stored hash still matches the key, in order.
    std::vector<Key> losingKeys(const std::string& team) const;
    // Adds the keys not yet kept, recognised by their key hash.
    void saveLosingKeys(std::span<const Key> keys, const std::string& team) const;

    // Makes the folder (0700) when missing and writes the file (0600)
    // atomically; failures are ignored.
    void write(ByteView bytes, std::string_view name) const;

  private:
    enum class Read { missing, read, unreadable };
    Read readFile(std::string_view name, Bytes& bytes) const;
    // Moves an unreadable file aside; false when it could not be.
    bool keepAside(std::string_view name) const;

    std::filesystem::path directory_;
    Vault vault_;
};

// Team ids come from the service: each becomes one encoded name, never a
// path of its own. Nothing when the name would not be one safe component.
std::optional<std::string> forkStoreFileName(std::string_view prefix, std::string_view id, std::string_view suffix);

}  // namespace tarnu
