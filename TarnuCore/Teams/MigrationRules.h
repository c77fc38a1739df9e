#pragma once

// The pure rules applied to a team log that upgraded an older team: where the
// upgrade block ends, whether this computer may accept an upgrade it did not
// write, how the log differs from the old sealed member list, at which head
// the upgrade code is computed, whether comparing it may be skipped, and who
// may sign a proposal to abandon the upgrade. Beside them the records the
// team service hands the trust screens.

#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "TarnuCore/Teams/Abandon.h"
#include "TarnuCore/Teams/MemberList.h"
#include "TarnuCore/Teams/TeamLog.h"
#include "TarnuCrypto/Bytes.h"
#include "TarnuCrypto/TrustCode.h"

namespace tarnu {

// How the upgrade's log differs from the team's old member list for one person.
struct MigrationDifference {
    enum class Kind { keyDiffers, notInList };
    std::string userId;  // as the log names them
    std::string email;   // as the log names them
    Kind kind = Kind::notInList;

    std::string text() const;
    bool operator==(const MigrationDifference&) const = default;
};

// "keyDiffers", "notInList"; any other text gives nothing.
std::string_view rawValue(MigrationDifference::Kind kind);
std::optional<MigrationDifference::Kind> migrationDifferenceKindFromRawValue(std::string_view text);

// The upgrade state of one team as the trust screens show it.
struct MigrationStatus {
    bool signed_ = false;  // the team has a verified signed log
    bool migrated = false;
    bool confirmed = false;  // a signed team never upgraded counts as confirmed
    std::string ownerEmail;
    bool checked = false;
    std::optional<TrustCode> code;
    std::optional<std::int64_t> seq;
    std::vector<MigrationDifference> differences;
    std::vector<std::string> provisional;  // e-mail addresses, in the order of their user ids
    bool ownerShouldConfirm = false;

    // The one-line status of the team named `name`; nothing when there is
    // nothing to say.
    std::optional<std::string> line(const std::string& name) const;
    bool operator==(const MigrationStatus&) const = default;
};

namespace MigrationRules {

// Why this computer refuses an upgrade served to it.
class Refusal : public std::exception {
  public:
    enum class Case { keyMismatch, missingVersion, notMigrated, fakeOwner, writerNotAdmin, ownEntry };

    static Refusal keyMismatch(std::int64_t version) { return Refusal(Case::keyMismatch, version, {}); }
    static Refusal missingVersion(std::int64_t version, Bytes hash) {
        return Refusal(Case::missingVersion, version, std::move(hash));
    }
    static Refusal plain(Case code) { return Refusal(code, 0, {}); }

    Case code() const { return code_; }
    std::int64_t version() const { return version_; }  // keyMismatch, missingVersion
    const Bytes& hash() const { return hash_; }        // missingVersion: this computer's key hash
    // The reason, placed by callers into a longer message.
    std::string text() const;
    const char* what() const noexcept override { return "upgrade refused"; }
    bool operator==(const Refusal& other) const {
        return code_ == other.code_ && version_ == other.version_ && hash_ == other.hash_;
    }

  private:
    Refusal(Case code, std::int64_t version, Bytes hash) : code_(code), version_(version), hash_(std::move(hash)) {}
    Case code_;
    std::int64_t version_;
    Bytes hash_;
};

// The index just past the genesis and the run of add entries after it: 0 for
// no entries.
std::int64_t addsEnd(std::span<const SignedEntry<TeamLogEntry>> entries);
inline std::int64_t addsEnd(const TeamLog& log) { return addsEnd(log.entries()); }

// The people the upgrade block adds whom the list lacks or lists with other
// keys, in log order.
std::vector<MigrationDifference> differences(const TeamLog& log, const MemberList& list);

// Whether this computer may accept the upgrade: throws the first Refusal in
// the order upgrade, owner, writer, key versions, own entry; else the
// differences.
std::vector<MigrationDifference> check(const TeamLog& log, const MemberList& list, const std::string& owner,
                                       const std::map<std::string, TeamRole>& roles,
                                       const std::map<std::int64_t, Bytes>& held, const LogPerson& me);

bool skipsCheck(const TeamLog& log, std::span<const MigrationDifference> differences);

// The first confirm entry's head, else the head at the end of the block.
std::optional<LogHead> checkHead(const TeamLog& log);

struct Signers {
    std::optional<Abandon::Signer> owner;
    std::vector<Abandon::Signer> admins;  // ascending by UTF-16 code units
    bool operator==(const Signers&) const = default;
};

// The owner and admins whose list entries carry a usable signing key.
Signers abandonSigners(const MemberList& list, const std::string& owner, const std::map<std::string, TeamRole>& roles);

}  // namespace MigrationRules

}  // namespace tarnu
