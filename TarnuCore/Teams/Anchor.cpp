/*
 * Combines this computer's anchor with another copy and turns anchors into JSON and back. Merging
 * takes each team through mergeHead first; only if that allows it do the team's fields and then
 * its drives follow, each drive through the same steps. Heads that are new to this copy are put to
 * the caller's Accept callback, while a fork is reported and leaves its team or drive as it was.
 * The counters decide whose `trustService` and legacy notes are used. The JSON functions nest from
 * anchor to team to drive, and nlohmann::json finds them by argument-dependent lookup.
 */
#include "TarnuCore/Teams/Anchor.h"

#include <algorithm>
#include <limits>
#include <memory>

#include "TarnuCore/Teams/AnchorJSON.h"
#include "TarnuCrypto/Base64.h"

namespace tarnu {

namespace {

// Counters come from copies other computers wrote; one at the top of the
// range stays there rather than wrapping around to the bottom.
std::int64_t plusOne(std::int64_t counter) {
    return counter == std::numeric_limits<std::int64_t>::max() ? counter : counter + 1;
}

// Versions are keyed by their decimal text, so 12 is looked up as "12". A missing basis and a
// basis without this version give the same empty answer.
std::optional<std::int64_t> basisEntry(const std::optional<Anchor::Basis>& basis, std::int64_t version) {
    if (!basis) return std::nullopt;
    auto found = basis->find(std::to_string(version));
    if (found == basis->end()) return std::nullopt;
    return found->second;
}

// The fields a team anchor and a drive anchor merge alike.
template <class Log>
void mergeFields(Log& mine, const Log& theirs) {
    // The higher number wins whichever side has it: 3 and 5 give 5. Nothing on their side leaves
    // mine as it is.
    if (theirs.sealable) mine.sealable = std::max(mine.sealable.value_or(0), *theirs.sealable);
    if (theirs.basis) {
        Anchor::Basis merged = mine.basis.value_or(Anchor::Basis{});
        // For a version both sides know the lower number wins, and one that only one side knows is
        // kept: mine {1: 8} and theirs {1: 5, 2: 9} become {1: 5, 2: 9}.
        for (const auto& [version, seq] : *theirs.basis) {
            auto [at, added] = merged.emplace(version, seq);
            if (!added) at->second = std::min(at->second, seq);
        }
        mine.basis = std::move(merged);
    }
    if (!mine.made) mine.made = theirs.made;
    // A missing check counts as one made at -1, so any later one replaces it.
    std::int64_t mineAt = mine.check ? mine.check->at : -1;
    // Strictly later, so of two checks made at the same time mine stays.
    if (theirs.check && mineAt < theirs.check->at) mine.check = theirs.check;
}

// `merge` lets the fields be combined whether or not the head moved. `skip` leaves mine alone just
// as `fork` does, but is not reported.
enum class HeadStep { merge, fork, skip };

// How a log both copies know takes the other copy's head: another genesis,
// or another hash at the same seq, is a fork; an older head merges the fields
// and keeps mine; a newer one is adopted, and the fields merged, only when
// accepted.
template <class Log>
HeadStep mergeHead(Log& mine, const Log& theirs, const std::function<bool()>& accept) {
    if (mine.genesis != theirs.genesis) return HeadStep::fork;
    if (mine.head.seq == theirs.head.seq) return mine.head.hash == theirs.head.hash ? HeadStep::merge : HeadStep::fork;
    if (theirs.head.seq < mine.head.seq) return HeadStep::merge;
    // Asked last, so the callback is only troubled with a head that is newer than mine and has the
    // same genesis.
    if (!accept()) return HeadStep::skip;
    mine.head = theirs.head;
    return HeadStep::merge;
}

using LegacyTable = std::optional<std::map<std::string, Anchor::Legacy>>;

// Each time keeps its earliest value. Mine with since 100 and no notYetSince, merged with theirs
// of 80 and 120, becomes 80 and 120. A team only they know is copied whole, and an empty table of
// theirs does not create one here.
LegacyTable mergeLegacy(const LegacyTable& mine, const LegacyTable& theirs) {
    if (!theirs || theirs->empty()) return mine;
    auto merged = mine.value_or(std::map<std::string, Anchor::Legacy>{});
    for (const auto& [team, legacy] : *theirs) {
        auto [at, added] = merged.emplace(team, legacy);
        if (added) continue;
        at->second.since = std::min(at->second.since, legacy.since);
        if (legacy.notYetSince)
            at->second.notYetSince =
                std::min(at->second.notYetSince.value_or(*legacy.notYetSince), *legacy.notYetSince);
    }
    return merged;
}

nlohmann::json basisJSON(const Anchor::Basis& basis) {
    // Set to an object explicitly: a fresh nlohmann::json is null, and an empty basis would
    // otherwise be written as null instead of {}.
    nlohmann::json json = nlohmann::json::object();
    for (const auto& [version, seq] : basis) json[version] = seq;
    return json;
}

Anchor::Basis readBasis(const nlohmann::json& value) {
    Anchor::Basis basis;
    for (const auto& [version, seq] : AnchorJSON::object(value, "basis").items())
        basis.emplace(version, AnchorJSON::integer(seq, "basis"));
    return basis;
}

// The optional members both log anchors carry.
template <class Log>
void writeOptionals(nlohmann::json& json, const Log& log) {
    // An empty optional leaves no key at all, which keeps "not known" apart from a zero or an
    // empty basis when the anchor is read again.
    if (log.sealable) json["sealable"] = *log.sealable;
    if (log.basis) json["basis"] = basisJSON(*log.basis);
    if (log.made) json["made"] = *log.made;
    if (log.check) json["check"] = *log.check;
}

template <class Log>
void readOptionals(const nlohmann::json& json, Log& log) {
    using AnchorJSON::optional;
    if (const auto* value = optional(json, "sealable")) log.sealable = AnchorJSON::integer(*value, "sealable");
    if (const auto* value = optional(json, "basis")) log.basis = readBasis(*value);
    if (const auto* value = optional(json, "made")) log.made = value->template get<AnchorMade>();
    if (const auto* value = optional(json, "check")) log.check = value->template get<AnchorCheck>();
}

}  // namespace

std::optional<std::int64_t> AnchorDrive::basisOf(std::int64_t version) const { return basisEntry(basis, version); }

std::optional<std::int64_t> AnchorTeam::basisOf(std::int64_t version) const { return basisEntry(basis, version); }

// `accept` gets no access id when asked about a team's head, and the drive's id when asked about a
// drive's. The result starts as a copy of this anchor, so teams and drives that only this copy
// knows stay in it.
Anchor::Merge Anchor::merging(const Anchor& other, const Accept& accept) const {
    Merge result{*this, {}};
    auto& teams = result.anchor.teams;
    // Plain references rather than structured bindings, which some
    // compilers do not let lambdas capture yet.
    for (const auto& theirTeam : other.teams) {
        const std::string& teamId = theirTeam.first;
        const Team& theirs = theirTeam.second;
        auto found = teams.find(teamId);
        if (found == teams.end()) {
            // A refused team takes its drives with it; they are not asked about.
            if (!accept(teamId, std::nullopt, theirs.head.log())) continue;
            Team adopted = theirs;
            // Drives are judged one by one, so an accepted team is adopted even if some or all of
            // its drives are refused.
            std::erase_if(adopted.drives,
                          [&](const auto& drive) { return !accept(teamId, drive.first, drive.second.head.log()); });
            teams.emplace(teamId, std::move(adopted));
            continue;
        }
        Team& mine = found->second;
        // Steps on a copy, so that a fork or a refused head leaves this
        // computer's anchor exactly as it was.
        Team merged = mine;
        auto step = mergeHead(merged, theirs, [&] { return accept(teamId, std::nullopt, theirs.head.log()); });
        if (step == HeadStep::fork) result.forks.insert(teamId);
        // Leaves the drives out too: after a fork or a refused head in the team, none of its
        // drives is merged, however new their heads are.
        if (step != HeadStep::merge) continue;

        // Once set on either copy this stays set; no merge clears it.
        merged.checked = merged.checked || theirs.checked;
        // Follows the copy with the higher counter, and a tie keeps mine. `counter` is still this
        // anchor's own here, since the result's is only set after the loop.
        if (counter < other.counter) merged.trustService = theirs.trustService;
        mergeFields(merged, theirs);

        for (const auto& theirEntry : theirs.drives) {
            const std::string& accessId = theirEntry.first;
            const Drive& theirDrive = theirEntry.second;
            auto mineDrive = merged.drives.find(accessId);
            if (mineDrive == merged.drives.end()) {
                if (accept(teamId, accessId, theirDrive.head.log())) merged.drives.emplace(accessId, theirDrive);
                continue;
            }
            // A second working copy, one level down: a forked or refused drive keeps its old state
            // while the merge of its team goes on.
            Drive drive = mineDrive->second;
            auto driveStep =
                mergeHead(drive, theirDrive, [&] { return accept(teamId, accessId, theirDrive.head.log()); });
            // A forked drive is reported as team id, slash, access id; a forked team by its id
            // alone.
            if (driveStep == HeadStep::fork) result.forks.insert(teamId + "/" + accessId);
            if (driveStep != HeadStep::merge) continue;
            mergeFields(drive, theirDrive);
            mineDrive->second = std::move(drive);
        }
        mine = std::move(merged);
    }

    // A tie takes this branch, so legacy notes of an equally old copy are merged. Counters 4 and 7
    // give 8 in either order, and 5 and 5 give 6: merging an unchanged copy still raises the
    // counter.
    if (other.counter >= counter) {
        result.anchor.counter = plusOne(other.counter);
        result.anchor.legacy = mergeLegacy(legacy, other.legacy);
    } else {
        // An older copy's legacy notes are not taken over.
        result.anchor.counter = plusOne(counter);
    }
    return result;
}

// Accepts every head, so the newer one wins without being checked. Forks are not passed on; where
// the copies fork, this anchor's side stays. Legacy notes are merged again because merging leaves
// them out when the other counter is lower.
Anchor Anchor::unionWith(const Anchor& other) const {
    Anchor merged = merging(other, [](const auto&, const auto&, const auto&) { return true; }).anchor;
    merged.legacy = mergeLegacy(legacy, other.legacy);
    merged.counter = plusOne(std::max(counter, other.counter));
    return merged;
}

// Head 7 of drive d in team t gives "t/d/7/" and then the hash; the team's own head gives "t//7/"
// and then the hash. The empty middle part keeps a team's head apart from its drives' heads.
std::string Anchor::verifiedHeadKey(std::string_view team, const std::optional<std::string>& access,
                                    const LogHead& head) {
    std::string key(team);
    key += '/';
    if (access) key += *access;
    key += '/';
    key += std::to_string(head.seq);
    key += '/';
    key += base64Encode(head.hash);
    return key;
}

// The callback holds its own copy of the set, so it may outlive `verified`, and the shared pointer
// spares another copy whenever the std::function is copied. A head passes only on an exact match:
// the same seq with another hash is refused.
Anchor::Accept Anchor::accepting(const std::set<std::string>& verified) {
    auto keys = std::make_shared<const std::set<std::string>>(verified);
    return [keys](const std::string& team, const std::optional<std::string>& access, const LogHead& head) {
        return keys->contains(verifiedHeadKey(team, access, head));
    };
}

// Raw hash bytes need not be valid UTF-8, which nlohmann::json demands of strings when it dumps
// them, hence Base64 here and in the functions below.
void to_json(nlohmann::json& json, const AnchorHead& head) {
    json = {{"seq", head.seq}, {"hash", base64Encode(head.hash)}};
}

void from_json(const nlohmann::json& json, AnchorHead& head) {
    using namespace AnchorJSON;
    head = AnchorHead(integer(required(json, "seq"), "seq"), bytes(required(json, "hash"), "hash"));
}

void to_json(nlohmann::json& json, const AnchorCheck& check) {
    json = {{"seq", check.seq}, {"hash", base64Encode(check.hash)}, {"at", check.at}};
}

void from_json(const nlohmann::json& json, AnchorCheck& check) {
    using namespace AnchorJSON;
    check = {integer(required(json, "seq"), "seq"), bytes(required(json, "hash"), "hash"),
             integer(required(json, "at"), "at")};
}

void to_json(nlohmann::json& json, const AnchorMade& made) {
    json = {{"version", made.version}, {"hash", base64Encode(made.hash)}};
}

void from_json(const nlohmann::json& json, AnchorMade& made) {
    using namespace AnchorJSON;
    made = {integer(required(json, "version"), "version"), bytes(required(json, "hash"), "hash")};
}

void to_json(nlohmann::json& json, const Anchor::Drive& drive) {
    json = {{"genesis", base64Encode(drive.genesis)}, {"head", drive.head}};
    writeOptionals(json, drive);
}

void from_json(const nlohmann::json& json, Anchor::Drive& drive) {
    using namespace AnchorJSON;
    // Read into a local and moved over at the end, so that an exception halfway leaves `drive`
    // unchanged. The team and anchor readers do the same.
    Anchor::Drive read(bytes(required(json, "genesis"), "genesis"), required(json, "head").get<AnchorHead>());
    readOptionals(json, read);
    drive = std::move(read);
}

void to_json(nlohmann::json& json, const Anchor::Team& team) {
    // Written even when there are no drives, as {}, because the reader requires the key.
    nlohmann::json drives = nlohmann::json::object();
    for (const auto& [accessId, drive] : team.drives) drives[accessId] = drive;
    json = {{"genesis", base64Encode(team.genesis)},
            {"head", team.head},
            {"checked", team.checked},
            {"trustService", team.trustService},
            {"drives", std::move(drives)}};
    writeOptionals(json, team);
}

void from_json(const nlohmann::json& json, Anchor::Team& team) {
    using namespace AnchorJSON;
    Anchor::Team read(bytes(required(json, "genesis"), "genesis"), required(json, "head").get<AnchorHead>(),
                      boolean(required(json, "checked"), "checked"));
    read.trustService = boolean(required(json, "trustService"), "trustService");
    for (const auto& [accessId, drive] : object(required(json, "drives"), "drives").items())
        read.drives.emplace(accessId, drive.get<Anchor::Drive>());
    readOptionals(json, read);
    team = std::move(read);
}

void to_json(nlohmann::json& json, const Anchor::Legacy& legacy) {
    json = {{"since", legacy.since}};
    if (legacy.notYetSince) json["notYetSince"] = *legacy.notYetSince;
}

void from_json(const nlohmann::json& json, Anchor::Legacy& legacy) {
    using namespace AnchorJSON;
    Anchor::Legacy read{integer(required(json, "since"), "since"), std::nullopt};
    if (const auto* value = optional(json, "notYetSince")) read.notYetSince = integer(*value, "notYetSince");
    legacy = read;
}

void to_json(nlohmann::json& json, const Anchor& anchor) {
    nlohmann::json teams = nlohmann::json::object();
    for (const auto& [teamId, team] : anchor.teams) teams[teamId] = team;
    json = {{"counter", anchor.counter}, {"teams", std::move(teams)}};
    // A table that is present but empty is written as {}, a missing one not at all, so the two
    // stay distinct.
    if (anchor.legacy) {
        nlohmann::json legacy = nlohmann::json::object();
        for (const auto& [teamId, entry] : *anchor.legacy) legacy[teamId] = entry;
        json["legacy"] = std::move(legacy);
    }
}

void from_json(const nlohmann::json& json, Anchor& anchor) {
    using namespace AnchorJSON;
    Anchor read;
    read.counter = integer(required(json, "counter"), "counter");
    for (const auto& [teamId, team] : object(required(json, "teams"), "teams").items())
        read.teams.emplace(teamId, team.get<Anchor::Team>());
    if (const auto* value = optional(json, "legacy")) {
        // Creates the table before the loop, so that {} reads back as an empty table rather than
        // as none.
        read.legacy.emplace();
        for (const auto& [teamId, entry] : object(*value, "legacy").items())
            read.legacy->emplace(teamId, entry.get<Anchor::Legacy>());
    }
    anchor = std::move(read);
}

}  // namespace tarnu
