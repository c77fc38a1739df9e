#pragma once

// What one person's computers have verified about the signed logs of that
// person's teams: for each team the history it follows (its genesis), the
// last verified head, the codes the person compared, the key versions that
// may seal new data, and the teams that still have no signed history. A
// computer that later sees a shorter, rewritten or forked history notices it
// against this record. Plain values; copies are independent.
//
// The record travels only inside the sealed identity record. Copies of it
// (the synchronised and the local Keychain item, the account store's copy)
// are combined by `merging`, never by picking one copy whole: a head is taken
// from the other copy only when the caller accepts it, and two copies that
// describe different histories of a team or drive are reported as a fork.

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "TarnuCore/Teams/LogHead.h"
#include "TarnuCrypto/Bytes.h"

namespace tarnu {

// One anchored head of a signed log: the 1-based seq of the last verified
// entry and that entry's hash.
struct AnchorHead {
    std::int64_t seq = 0;
    Bytes hash;

    AnchorHead() = default;
    AnchorHead(std::int64_t seq, Bytes hash) : seq(seq), hash(std::move(hash)) {}
    explicit AnchorHead(const LogHead& head) : seq(head.seq), hash(head.hash) {}

    LogHead log() const { return {seq, hash}; }

    bool operator==(const AnchorHead&) const = default;
};

// A head at which the person compared the history code, and when.
struct AnchorCheck {
    std::int64_t seq = 0;
    Bytes hash;
    std::int64_t at = 0;  // seconds since 1970

    LogHead head() const { return {seq, hash}; }

    bool operator==(const AnchorCheck&) const = default;
};

// A key version this computer wrote into a log, with the commitment hash the
// entry carried.
struct AnchorMade {
    std::int64_t version = 0;
    Bytes hash;

    bool operator==(const AnchorMade&) const = default;
};

// Per key version, keyed by the version in decimal, the log seq from which
// its confirmation counts.
using AnchorBasis = std::map<std::string, std::int64_t>;

// The anchor of one restricted drive's log (Anchor::Drive). The log anchors
// are defined outside Anchor so that every compiler sees them complete where
// the record's maps of them are declared.
struct AnchorDrive {
    Bytes genesis;  // hash of the drive log's first entry: names the log
    AnchorHead head;
    std::optional<std::int64_t> sealable;
    std::optional<AnchorBasis> basis;
    std::optional<AnchorMade> made;
    std::optional<AnchorCheck> check;

    AnchorDrive() = default;
    AnchorDrive(Bytes genesis, AnchorHead head) : genesis(std::move(genesis)), head(std::move(head)) {}

    // The entry of `basis` under the version's canonical decimal text
    // (12 under "12", never "012"); nothing when absent.
    std::optional<std::int64_t> basisOf(std::int64_t version) const;

    bool operator==(const AnchorDrive&) const = default;
};

// The anchor of one team (Anchor::Team).
struct AnchorTeam {
    Bytes genesis;  // hash of the team log's genesis entry: names the history
    AnchorHead head;
    // The team's identity is vouched for: the person compared the team
    // code, or one of their computers created or joined the team.
    bool checked = false;
    bool trustService = false;
    std::map<std::string, AnchorDrive> drives;  // by access id, lower case
    std::optional<std::int64_t> sealable;
    std::optional<AnchorBasis> basis;
    std::optional<AnchorMade> made;
    std::optional<AnchorCheck> check;

    AnchorTeam() = default;
    AnchorTeam(Bytes genesis, AnchorHead head, bool checked)
        : genesis(std::move(genesis)), head(std::move(head)), checked(checked) {}

    std::optional<std::int64_t> basisOf(std::int64_t version) const;

    bool operator==(const AnchorTeam&) const = default;
};

// A team noted as still having no signed history (Anchor::Legacy).
struct AnchorLegacy {
    std::int64_t since = 0;                   // first noted, seconds since 1970
    std::optional<std::int64_t> notYetSince;  // the upgrade first put off

    bool operator==(const AnchorLegacy&) const = default;
};

struct AnchorMerge;

struct Anchor {
    using Basis = AnchorBasis;
    using Drive = AnchorDrive;
    using Team = AnchorTeam;
    using Legacy = AnchorLegacy;

    // Whether a head of the other copy may be adopted: team id, access id
    // (nothing for the team log) and the head. Called synchronously.
    using Accept =
        std::function<bool(const std::string& team, const std::optional<std::string>& access, const LogHead& head)>;

    using Merge = AnchorMerge;

    // Saves of the record; a merge gives one more than the larger counter.
    std::int64_t counter = 0;
    std::map<std::string, Team> teams;
    std::optional<std::map<std::string, Legacy>> legacy;

    // This computer's record merged with another copy: teams and drives only
    // the other copy has are added when their heads are accepted; a newer head
    // of a known log is adopted when accepted; a different genesis, or a
    // different hash at the same seq, is reported and leaves this record's
    // anchor as it was. The other fields merge field by field. Neither record
    // changes. Cannot fail.
    Merge merging(const Anchor& other, const Accept& accept) const;
    // Both records' teams, every head accepted and forks dropped, with both
    // legacy tables whatever the counters.
    Anchor unionWith(const Anchor& other) const;

    // The text that names one verified head in an acceptance set: team id,
    // "/", access id (empty for the team log), "/", seq in decimal, "/", hash
    // in standard base64.
    static std::string verifiedHeadKey(std::string_view team, const std::optional<std::string>& access,
                                       const LogHead& head);
    // Accepts exactly the heads whose verified-head key is in `verified`
    // (copied into the function).
    static Accept accepting(const std::set<std::string>& verified);

    bool operator==(const Anchor&) const = default;
};

// What a merge gives: the merged record and the forks it found.
struct AnchorMerge {
    Anchor anchor;
    // Team ids, and team id "/" access id for drives, as the other copy
    // names them.
    std::set<std::string> forks;
};

// Keys are the field names. Bytes are standard base64, maps are objects keyed
// by their keys, absent optionals are left out. Reading refuses a missing or
// null required key, a wrong JSON type, a number that is not an integer in 64
// bits and text that is not base64, with nlohmann::json's errors; a null
// optional reads as absent and unknown keys are ignored.
void to_json(nlohmann::json& json, const AnchorHead& head);
void from_json(const nlohmann::json& json, AnchorHead& head);
void to_json(nlohmann::json& json, const AnchorCheck& check);
void from_json(const nlohmann::json& json, AnchorCheck& check);
void to_json(nlohmann::json& json, const AnchorMade& made);
void from_json(const nlohmann::json& json, AnchorMade& made);
void to_json(nlohmann::json& json, const Anchor::Drive& drive);
void from_json(const nlohmann::json& json, Anchor::Drive& drive);
void to_json(nlohmann::json& json, const Anchor::Team& team);
void from_json(const nlohmann::json& json, Anchor::Team& team);
void to_json(nlohmann::json& json, const Anchor::Legacy& legacy);
void from_json(const nlohmann::json& json, Anchor::Legacy& legacy);
void to_json(nlohmann::json& json, const Anchor& anchor);
void from_json(const nlohmann::json& json, Anchor& anchor);

}  // namespace tarnu
