/*
 * Judges an upgraded team's log against the older member list, and words the results for people to
 * read. Most rules rest on addsEnd, which marks the block made of the first entry and the adds
 * right after it; differences compares that block's added people with the list, and check and
 * checkHead read the state at its end. check is the strict gate that throws a Refusal, while
 * differences are only reported. Apart from the wording, everything is computed from the arguments
 * alone, with no stored state.
 */
#include "TarnuCore/Teams/MigrationRules.h"

#include <fmt/format.h>

#include <algorithm>

namespace tarnu {

namespace {

// A list key equals a log key only when it is there and decodes to exactly
// 32 bytes equal to it; anything else is no key, never an error.
bool sameKey(const std::optional<Bytes>& listKey, const Bytes& logKey) { return listKey && *listKey == logKey; }

// Both keys have to match, so a list entry without a signing key never matches.
bool keysMatch(const MemberList::Entry& entry, const LogPerson& person) {
    return sameKey(entry.publicKeyData(), person.x25519) && sameKey(entry.signingKeyData(), person.ed25519);
}

// Null for an empty log or one that starts with something else. The pointer leads into the log and
// is valid only as long as the log is.
const TeamOp::Genesis* genesisOf(const TeamLog& log) {
    if (log.entries().empty()) return nullptr;
    return std::get_if<TeamOp::Genesis>(&log.entries().front().content.op.payload);
}

}  // namespace

// Worded as a clause without a full stop, because MigrationStatus::line joins several of them into
// one sentence.
std::string MigrationDifference::text() const {
    return email + (kind == Kind::keyDiffers ? "'s key differs from the team's list" : " isn't in the team's list");
}

std::string_view rawValue(MigrationDifference::Kind kind) {
    return kind == MigrationDifference::Kind::keyDiffers ? "keyDiffers" : "notInList";
}

// The inverse of rawValue; a new kind needs a text in both functions.
std::optional<MigrationDifference::Kind> migrationDifferenceKindFromRawValue(std::string_view text) {
    if (text == "keyDiffers") return MigrationDifference::Kind::keyDiffers;
    if (text == "notInList") return MigrationDifference::Kind::notInList;
    return std::nullopt;
}

// The order of the tests sets which message wins: the owner's request to confirm comes before any
// differences, and differences come before the confirmed and checked states. A team that is signed
// but was never upgraded gets no line.
std::optional<std::string> MigrationStatus::line(const std::string& name) const {
    if (!signed_) return name + "'s member list isn't signed yet. An admin can upgrade it.";
    if (!migrated) return std::nullopt;
    if (ownerShouldConfirm) return "Confirm " + name + "'s upgrade: check its members and their roles.";
    if (!differences.empty()) {
        std::string texts;
        // Puts "; " between the clauses but not before the first.
        for (const auto& difference : differences) texts += (texts.empty() ? "" : "; ") + difference.text();
        return name + "'s upgrade needs an admin's attention: " + texts + ".";
    }
    // From here the two flags give four outcomes: both set says nothing, only `confirmed` asks for
    // a check with the owner, only `checked` waits for the owner, and neither asks for both.
    if (confirmed && checked) return std::nullopt;
    if (confirmed) return name + " now has signed history. Check its history code with " + ownerEmail + " once.";
    if (checked) return "Waiting for " + ownerEmail + " to confirm " + name + "'s upgrade.";
    return "Waiting for " + ownerEmail + " to confirm " + name +
           "'s upgrade. Until then, check its history code with an admin.";
}

namespace MigrationRules {

std::string Refusal::text() const {
    switch (code_) {
        case Case::keyMismatch:
            return fmt::format("key version {} isn't the one this computer has", version_);
        case Case::missingVersion:
            return fmt::format("it leaves out key version {}", version_);
        case Case::notMigrated:
            return "it isn't an upgrade";
        case Case::fakeOwner:
            return "its owner isn't the owner in the team's list";
        case Case::writerNotAdmin:
            return "it wasn't written by an owner or admin in the team's list";
        case Case::ownEntry:
            return "your own entry isn't your key";
    }
    return {};
}

std::int64_t addsEnd(std::span<const SignedEntry<TeamLogEntry>> entries) {
    if (entries.empty()) return 0;
    // The first entry is counted whatever its type; check tests separately that it is a genesis.
    // For genesis, add, add, confirm, add the result is 3, since an add after another kind of
    // entry is outside the block.
    std::size_t end = 1;
    while (end < entries.size() && std::holds_alternative<TeamOp::Add>(entries[end].content.op.payload)) ++end;
    return static_cast<std::int64_t>(end);
}

std::vector<MigrationDifference> differences(const TeamLog& log, const MemberList& list) {
    std::vector<MigrationDifference> found;
    const auto end = static_cast<std::size_t>(addsEnd(log));
    // Starts past the genesis, so its owner and writer are not reported here; check compares those
    // two itself.
    for (std::size_t i = 1; i < end; ++i) {
        const auto* add = std::get_if<TeamOp::Add>(&log.entries()[i].content.op.payload);
        if (!add) continue;
        const auto& person = add->person;
        // Only current members are searched, so a person found just in `former` is reported as
        // notInList.
        auto entry = std::find_if(list.members.begin(), list.members.end(),
                                  [&](const MemberList::Entry& e) { return e.userId == person.userId; });
        if (entry == list.members.end())
            found.push_back({person.userId, person.email, MigrationDifference::Kind::notInList});
        else if (!keysMatch(*entry, person))
            found.push_back({person.userId, person.email, MigrationDifference::Kind::keyDiffers});
    }
    return found;
}

std::vector<MigrationDifference> check(const TeamLog& log, const MemberList& list, const std::string& owner,
                                       const std::map<std::string, TeamRole>& roles,
                                       const std::map<std::int64_t, Bytes>& held, const LogPerson& me) {
    const auto* genesis = genesisOf(log);
    // A log that starts without a genesis, or whose genesis isn't marked as coming from a legacy
    // team, is no upgrade. This comes first because the later steps read the genesis.
    if (!genesis || !genesis->legacyTeam) throw Refusal::plain(Refusal::Case::notMigrated);

    auto ownerEntry = list.entry(genesis->owner.userId);
    // The genesis must name the expected owner, and the list must hold that owner with both of the
    // same keys.
    if (genesis->owner.userId != owner || !ownerEntry || !keysMatch(*ownerEntry, genesis->owner))
        throw Refusal::plain(Refusal::Case::fakeOwner);

    const auto& writerId = log.entries().front().content.by;
    // An owner who wrote the upgrade was already checked above, so only another writer needs the
    // tests below.
    if (writerId != owner) {
        const auto& writer = genesis->writer;
        auto writerEntry = writer ? list.entry(writer->userId) : std::nullopt;
        // The role is looked up by the id that wrote the entry, and the genesis must name that
        // same id as writer. The comparison with admin relies on TeamRole listing higher roles
        // later; a writer without a role is refused.
        auto role = roles.find(writerId);
        if (!writer || writer->userId != writerId || !writerEntry || !keysMatch(*writerEntry, *writer) ||
            role == roles.end() || role->second < TeamRole::admin)
            throw Refusal::plain(Refusal::Case::writerNotAdmin);
    }

    std::map<std::int64_t, Bytes> committed;
    for (const auto& k : genesis->k) committed.emplace(k.version, k.hash);
    // Each version held here must be in the genesis with the same hash, but the genesis may list
    // more: holding 1, 2 against 1, 2, 3 passes, while holding 1, 2, 4 is refused for 4. The map
    // runs in ascending order, so the lowest failing version is the one named.
    for (const auto& [version, hash] : held) {
        auto it = committed.find(version);
        if (it == committed.end()) throw Refusal::missingVersion(version, hash);
        if (it->second != hash) throw Refusal::keyMismatch(version);
    }

    // The own entry is read at the end of the block and not in the last state, so a key change or
    // removal logged later doesn't cause a refusal.
    const auto end = addsEnd(log);
    // The state wanted is at index end - 1, so at least `end` states must exist: a block of 3
    // entries needs 3 states and reads index 2.
    if (end == 0 || static_cast<std::int64_t>(log.states().size()) < end) throw Refusal::plain(Refusal::Case::ownEntry);
    const auto* mine = log.states()[static_cast<std::size_t>(end - 1)].members.find(me.userId);
    if (!mine || mine->x25519 != me.x25519 || mine->ed25519 != me.ed25519)
        throw Refusal::plain(Refusal::Case::ownEntry);
    return differences(log, list);
}

// True only for an upgrade without differences that is confirmed or was written by the person who
// is owner in the last state. One written by another admin and not yet confirmed still needs the
// check. The emptiness tests must run before back() and front().
bool skipsCheck(const TeamLog& log, std::span<const MigrationDifference> differences) {
    if (!differences.empty() || log.states().empty() || log.entries().empty()) return false;
    const auto& last = log.states().back();
    return last.migrated && (last.confirmed || log.entries().front().content.by == last.owner);
}

// Later entries do not move this head once the log has a confirm entry, because the first one
// found decides.
std::optional<LogHead> checkHead(const TeamLog& log) {
    const auto& entries = log.entries();
    auto confirm = std::find_if(entries.begin(), entries.end(), [](const SignedEntry<TeamLogEntry>& e) {
        return std::holds_alternative<TeamOp::Confirm>(e.content.op.payload);
    });
    if (confirm != entries.end()) {
        const auto i = static_cast<std::size_t>(confirm - entries.begin());
        // A confirm at index 5 needs 6 states. With fewer, the answer is nothing rather than the
        // head at the end of the block.
        if (log.states().size() < i + 1) return std::nullopt;
        return log.states()[i].head;
    }
    const auto end = addsEnd(log);
    if (end == 0 || static_cast<std::int64_t>(log.states().size()) < end) return std::nullopt;
    return log.states()[static_cast<std::size_t>(end - 1)].head;
}

Signers abandonSigners(const MemberList& list, const std::string& owner, const std::map<std::string, TeamRole>& roles) {
    Signers signers;
    // Only a current list entry counts; an owner without one, or without a usable key, leaves
    // signers.owner unset.
    if (auto entry = list.entry(owner))
        if (auto key = entry->signingKeyData()) signers.owner = Abandon::Signer{owner, *key};
    std::vector<std::string> admins;
    // An owner who also has the admin role is skipped, so they can't appear as two signers.
    for (const auto& [userId, role] : roles)
        if (role == TeamRole::admin && userId != owner) admins.push_back(userId);
    // The map's byte order isn't enough: in UTF-8 U+FFFD sorts before U+10000, but in UTF-16 the
    // latter starts with the unit D800 and comes first.
    std::sort(admins.begin(), admins.end(), JCS::keyLess);
    for (const auto& userId : admins) {
        auto entry = std::find_if(list.members.begin(), list.members.end(),
                                  [&](const MemberList::Entry& e) { return e.userId == userId; });
        // Admins missing from the list or without a usable key are left out silently, so there may
        // be fewer signers than admins in `roles`.
        if (entry == list.members.end()) continue;
        if (auto key = entry->signingKeyData()) signers.admins.push_back({userId, *key});
    }
    return signers;
}

}  // namespace MigrationRules

}  // namespace tarnu
