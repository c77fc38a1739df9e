/*
 * Judges a replayed team or drive log against the heads other devices reported and the last
 * history-code check: whether they conflict with it, how fresh it is, who introduced a key version
 * and whether someone entitled has confirmed it. The functions keep no state and take the time as
 * an argument where they need it. A head agrees with a log when its sequence number and hash are
 * found there; the conflict, freshness, confirmation and pause rules also ask that its sender is a
 * current member. Sequence numbers count from 1, so entries[i] is number i + 1 and the state
 * before it is states[i - 1].
 */
#include "TarnuCore/Teams/TrustRules.h"

#include <algorithm>
#include <limits>
#include <variant>

namespace tarnu::TrustRules {

namespace {

// `now` less a window. Times come from the clock and from other computers, so
// a `now` near the bottom of the range gives the earliest time rather than
// wrapping to the latest.
std::int64_t since(std::int64_t now, std::int64_t window) {
    constexpr auto lowest = std::numeric_limits<std::int64_t>::min();
    // The bound is moved up instead of `now` down, because now - window could overflow. With now =
    // lowest + 5 and a window of 10 the result is `lowest`.
    return now < lowest + window ? lowest : now - window;
}

// A head without an access id speaks of the team log; one with an access id speaks of that drive's
// log, where the same sequence number means another entry.
bool isTeamHead(const HeardHead& head) { return !head.access.has_value(); }

bool isHeadOf(const HeardHead& head, const DriveLog& log) { return head.access && *head.access == log.accessId(); }

bool matches(std::int64_t seq, ByteView hash, const TeamLog& log) {
    return TeamLog::contains(seq, hash, log.entries());
}

bool matches(std::int64_t seq, ByteView hash, const DriveLog& log) {
    auto entryHash = log.hash(seq);
    // Passing both ends of each range makes a hash of another length a mismatch instead of a read
    // past its end.
    return entryHash && std::equal(entryHash->begin(), entryHash->end(), hash.begin(), hash.end());
}

bool matches(const HeardHead& head, const auto& log) { return matches(head.seq, head.hash, log); }

// With three entries, a head at 5 is ahead, whatever its hash; a head at 2 is on the branch when
// its hash is that of entry 2, and a fork otherwise.
template <class Log>
Relation relationTo(const HeardHead& head, const Log& log) {
    // The sign is tested before the cast, since a negative number would become a huge unsigned one
    // and pass for ahead.
    if (head.seq > 0 && static_cast<std::uint64_t>(head.seq) > log.entries().size()) return Relation::ahead;
    return matches(head, log) ? Relation::onBranch : Relation::fork;
}

// `considered` decides whose heads count and for which log. Both lists keep the order of `heard`,
// and a head reported twice appears twice.
template <class Log, class Considered>
Conflicts conflictsOf(const Log& log, std::span<const HeardHead> heard, const Considered& considered) {
    Conflicts found;
    for (const auto& head : heard) {
        if (!considered(head)) continue;
        switch (relationTo(head, log)) {
            case Relation::ahead:
                found.ahead.push_back(head);
                break;
            case Relation::fork:
                found.forks.push_back(head);
                break;
            case Relation::onBranch:
                break;
        }
    }
    return found;
}

bool inStates(std::int64_t seq, std::size_t count) { return logIndex(seq, count).has_value(); }

bool hasRole(const TeamState& state, std::string_view userId, TeamRole role) { return state.role(userId) == role; }

// The comparison is strict: with losses at 4 and 9, the answer is true for seq 4 because of the 9,
// and false for seq 9.
bool lostAfter(const TeamState& state, std::string_view userId, std::int64_t seq) {
    const auto* losses = state.lost.find(userId);
    return losses && std::any_of(losses->begin(), losses->end(), [&](std::int64_t lost) { return lost > seq; });
}

UserIds driveMembers(const DriveState& drive, const TeamState& team) {
    auto ids = drive.members(team);
    return UserIds(ids.begin(), ids.end());
}

// The signers of a key entry: its own, plus that of the key change it
// completed when the state before it had one open.
template <class State>
KeyIntro keyEntryIntro(std::int64_t version, std::int64_t seq, const std::string& by, const State* before) {
    KeyIntro intro{version, seq, {by}};
    // `before` may be null, and the signers are then just the entry's author. They form a set, so
    // one person who opened and completed the change counts once.
    if (before && before->pending) intro.signers.insert(before->pending->by);
    return intro;
}

}  // namespace

Relation relation(const HeardHead& head, const TeamLog& log) { return relationTo(head, log); }

Relation relation(const HeardHead& head, const DriveLog& log) { return relationTo(head, log); }

// Membership is read from the latest state, so heads of people who have since left the team raise
// no conflict.
Conflicts conflicts(const TeamLog& log, std::span<const HeardHead> heard) {
    if (log.states().empty()) return {};
    const TeamState& last = log.states().back();
    return conflictsOf(log, heard,
                       [&](const HeardHead& head) { return isTeamHead(head) && last.members.contains(head.userId); });
}

Conflicts conflicts(const DriveLog& log, const TeamState& team, std::span<const HeardHead> heard) {
    if (log.states().empty()) return {};
    // Drive membership depends on the team as well as the drive, so the set is worked out once
    // here rather than for each head.
    UserIds considered = driveMembers(log.states().back(), team);
    return conflictsOf(log, heard,
                       [&](const HeardHead& head) { return isHeadOf(head, log) && considered.contains(head.userId); });
}

// The order of the tests is the order of precedence: behind, keyMismatch, alone, fresh, quiet. A
// team of one can therefore still be behind or have a key mismatch, and a single disagreeing head
// from the last week outweighs others that agree.
Freshness freshness(const TeamLog& log, std::span<const HeardHead> heard, std::string_view me, std::string_view device,
                    std::optional<std::int64_t> serviceKeyVersion, const std::optional<AnchorCheck>& check,
                    std::int64_t now) {
    if (log.states().empty()) return Freshness::behind;
    const TeamState& last = log.states().back();
    std::vector<const HeardHead*> considered;
    for (const auto& head : heard)
        if (isTeamHead(head) && last.members.contains(head.userId)) considered.push_back(&head);

    const std::int64_t lastWeek = since(now, week);
    // A head ahead of the log and one on a fork both fail the match, and either means this view
    // cannot be relied on. Older disagreeing heads are passed over here and cannot count as
    // agreement below.
    for (const auto* head : considered)
        if (head->at >= lastWeek && !matches(*head, log)) return Freshness::behind;

    if (serviceKeyVersion) {
        const auto* highest = last.k.last();
        // A state without any key counts as version 0. A service version below the log's is a
        // mismatch just as one above it is.
        if (*serviceKeyVersion != (highest ? highest->first : 0)) return Freshness::keyMismatch;
    }

    bool othersThere =
        std::any_of(last.members.begin(), last.members.end(), [&](const auto& member) { return member.first != me; });
    if (!othersThere) return Freshness::alone;

    // The person's own head counts only when another of their devices
    // reported it to the service: activity and comments of this user, and
    // anything from this device, say nothing about what others were shown.
    const std::int64_t lastDay = since(now, day);
    for (const auto* head : considered) {
        if (head->at < lastDay || !matches(*head, log)) continue;
        // An empty device name is not enough, as it cannot be told from this device.
        bool fromAnotherDevice =
            head->source == HeardHead::Source::heads && !head->device.empty() && head->device != device;
        if (head->userId != me || fromAnotherDevice) return Freshness::fresh;
    }
    // A matching code check from the last day stands in for a head when no other device has been
    // heard.
    if (check && check->at >= lastDay && matches(check->seq, check->hash, log)) return Freshness::fresh;
    return Freshness::quiet;
}

// A later entry for the same version replaces an earlier find, so the result names the last
// introduction. Callers use its keySeq to tell heads that cover the key from heads that stop
// before it.
std::optional<KeyIntro> intro(std::int64_t version, const TeamLog& log) {
    std::optional<KeyIntro> found;
    const auto& entries = log.entries();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& content = entries[i].content;
        auto seq = static_cast<std::int64_t>(i + 1);
        if (const auto* genesis = std::get_if<TeamOp::Genesis>(&content.op.payload)) {
            // The first entry of a team may bring several keys, and each counts as introduced by
            // that entry's author.
            if (std::any_of(genesis->k.begin(), genesis->k.end(), [&](const auto& k) { return k.version == version; }))
                found = KeyIntro{version, seq, {content.by}};
        } else if (const auto* key = std::get_if<TeamOp::Key>(&content.op.payload)) {
            if (key->version == version) found = keyEntryIntro(version, seq, content.by, log.stateRef(seq - 1));
        }
    }
    return found;
}

std::optional<KeyIntro> intro(std::int64_t version, const DriveLog& log) {
    std::optional<KeyIntro> found;
    const auto& entries = log.entries();
    const auto& states = log.states();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& content = entries[i].content;
        auto seq = static_cast<std::int64_t>(i + 1);
        if (std::holds_alternative<DriveOp::Genesis>(content.op.payload)) {
            // A drive's genesis introduces version 1 alone; higher versions come from key entries.
            if (version == 1) found = KeyIntro{version, seq, {content.by}};
        } else if (const auto* key = std::get_if<DriveOp::Key>(&content.op.payload)) {
            // The state list may be shorter than the entry list, so the index is checked and a
            // missing state becomes null.
            const DriveState* before = i > 0 && i - 1 < states.size() ? &states[i - 1] : nullptr;
            if (key->version == version) found = keyEntryIntro(version, seq, content.by, before);
        }
    }
    return found;
}

// Finds the admins whose word on a key can be believed without the owner: admin both at `basis`
// and now, provisional at neither point, and not a signer of the key, so that nobody confirms
// their own work.
UserIds eligibleAdmins(const TeamLog& log, std::int64_t basis, const UserIds& signers) {
    const auto& states = log.states();
    // An out-of-range basis must be caught here, because the state at `basis` is dereferenced
    // below.
    if (states.empty() || !inStates(basis, states.size())) return {};
    const TeamState& last = states.back();
    const TeamState& atBasis = *log.stateRef(basis);
    UserIds eligible;
    for (const auto& [userId, member] : last.members) {
        if (member.role != TeamRole::admin || !hasRole(atBasis, userId, TeamRole::admin)) continue;
        if (signers.contains(userId)) continue;
        if (last.provisional.contains(userId) || atBasis.provisional.contains(userId)) continue;
        // Being admin at both ends is not enough. With basis 5 and a loss recorded at 7, someone
        // made admin again at 9 is still left out.
        if (lostAfter(last, userId, basis)) continue;
        eligible.insert(userId);
    }
    return eligible;
}

// Lists who may vouch for a drive's key: the owner and the admins among its members. Editors step
// in when no admin is a member, even if the owner is one. With an owner, an editor and a viewer,
// the pool is the owner and the editor.
UserIds drivePool(const DriveState& drive, const TeamState& team) {
    UserIds members = driveMembers(drive, team);
    UserIds pool;
    if (members.contains(team.owner)) pool.insert(team.owner);
    bool anyAdmin = false;
    for (const auto& userId : members) {
        if (hasRole(team, userId, TeamRole::admin)) {
            pool.insert(userId);
            anyAdmin = true;
        }
    }
    if (!anyAdmin) {
        for (const auto& userId : members) {
            const auto* role = drive.people.find(userId);
            if (userId != team.owner && role && *role == DriveRole::editor) pool.insert(userId);
        }
    }
    return pool;
}

std::vector<Demotion> demotions(const TeamLog& log) {
    std::vector<Demotion> found;
    const auto& entries = log.entries();
    const auto& states = log.states();
    for (std::size_t i = 1; i < entries.size() && i - 1 < states.size(); ++i) {
        // The role is judged by the state before the entry, since afterwards it is already
        // changed. The entry at index 4 is held against states[3] and reported as number 5.
        const TeamState& before = states[i - 1];
        const auto& content = entries[i].content;
        bool demoted = false;
        if (const auto* remove = std::get_if<TeamOp::Remove>(&content.op.payload))
            demoted = hasRole(before, remove->userId, TeamRole::admin);
        else if (const auto* role = std::get_if<TeamOp::Role>(&content.op.payload))
            demoted = hasRole(before, role->userId, TeamRole::admin) && role->role != TeamRole::admin;
        // Both number and time are kept because confirmTeamKey compares heads with demotions by
        // each.
        if (demoted) found.push_back({static_cast<std::int64_t>(i + 1), content.at});
    }
    return found;
}

// Gives the latest time at which the log is known to have stood without entry `seq`. If the state
// before it dates from 100 and a matching head at a lower number was reported at 250, the result
// is 250. Without any evidence it is 0.
std::int64_t lastSeenWithout(const TeamLog& log, std::int64_t seq, std::span<const HeardHead> heard,
                             const std::optional<AnchorCheck>& check) {
    std::int64_t seen = 0;
    if (const TeamState* before = log.stateRef(seq - 1)) seen = before->at;
    for (const auto& head : heard)
        if (isTeamHead(head) && head.seq < seq && matches(head, log)) seen = std::max(seen, head.at);
    if (check && check->seq < seq && matches(check->seq, check->hash, log)) seen = std::max(seen, check->at);
    return seen;
}

// Finds current members whose join appeared after their invite had run out, judged by when others
// still saw the log without it rather than by the time the join itself states.
UserIds lateJoiners(const TeamLog& log, std::span<const HeardHead> heard, const std::optional<AnchorCheck>& check) {
    UserIds late;
    const auto& entries = log.entries();
    const auto& states = log.states();
    for (std::size_t i = 1; i < entries.size() && i < states.size(); ++i) {
        const auto& content = entries[i].content;
        if (const auto* join = std::get_if<TeamOp::Join>(&content.op.payload)) {
            const TeamState::Invite* invite = states[i - 1].invites.find(join->inviteId);
            // Being seen without the join exactly at the expiry already counts as late. A join
            // whose invite is not in the preceding state is not marked.
            if (invite && lastSeenWithout(log, content.seq, heard, check) >= invite->expires)
                late.insert(join->person.userId);
            else
                late.erase(join->person.userId);
        } else if (const auto* add = std::get_if<TeamOp::Add>(&content.op.payload)) {
            // An explicit add clears the mark, as a later join in time does, so the last way in
            // decides.
            late.erase(add->person.userId);
        }
    }
    if (!states.empty())
        std::erase_if(late, [&](const std::string& userId) { return !states.back().members.contains(userId); });
    return late;
}

// Tries the confirmations from strongest to weakest: the owner, an eligible admin, a history-code
// check, and last the key's own maker. An empty result means that nobody entitled has confirmed
// the version yet.
Confirmation confirmTeamKey(std::int64_t version, const TeamLog& log, std::int64_t basis,
                            std::span<const HeardHead> heard, const std::optional<AnchorCheck>& check,
                            std::int64_t now) {
    using Kind = Confirmation::Kind;
    const auto& states = log.states();
    if (states.empty()) return {};
    auto introduced = intro(version, log);
    if (!introduced) return {};
    const TeamState& last = states.back();

    // A head from before the key entry proves nothing about the key, so its number must reach
    // keySeq: for a key at entry 6, a head at 5 is dropped and one at 6 counts.
    std::vector<const HeardHead*> confirming;
    for (const auto& head : heard)
        if (isTeamHead(head) && last.members.contains(head.userId) && matches(head, log) &&
            head.seq >= introduced->keySeq)
            confirming.push_back(&head);
    auto firstFrom = [&](const auto& isOne) -> const HeardHead* {
        for (const auto* head : confirming)
            if (isOne(head->userId)) return head;
        return nullptr;
    };

    if (firstFrom([&](const std::string& userId) { return userId == last.owner; })) return {Kind::owner, {}};

    UserIds eligible = eligibleAdmins(log, basis, introduced->signers);
    if (const auto* head = firstFrom([&](const std::string& userId) { return eligible.contains(userId); }))
        return {Kind::admin, head->userId};

    if (check && check->seq >= introduced->keySeq && matches(check->seq, check->hash, log))
        return {Kind::historyCode, {}};
    // Someone else could still confirm it: wait for them.
    if (!eligible.empty()) return {};
    // `eligible` is also empty when the basis is out of range, so this test must come before the
    // state at `basis` is dereferenced.
    if (!inStates(basis, states.size())) return {};

    // No other admin can confirm: the key's own maker counts, but only while
    // the owner has been silent for a week and no admin lost standing since
    // the owner was last heard.
    const TeamState& atBasis = *log.stateRef(basis);
    auto loneSigner = [&](const std::string& userId) {
        return introduced->signers.contains(userId) && hasRole(last, userId, TeamRole::admin) &&
               !last.provisional.contains(userId) &&
               (hasRole(atBasis, userId, TeamRole::admin) || hasRole(atBasis, userId, TeamRole::owner));
    };
    const auto* lone = firstFrom(loneSigner);
    if (!lone) return {};
    const std::int64_t lastWeek = since(now, week);
    auto demoted = demotions(log);
    for (const auto& head : heard) {
        if (head.userId != last.owner) continue;
        // Any recent head of the owner counts as a sign of life, even one for a drive or off this
        // branch, and leaves the key waiting for the owner.
        if (head.at >= lastWeek) return {};
        for (const auto& demotion : demoted)
            if (demotion.at < head.at || (isTeamHead(head) && head.seq >= demotion.seq)) return {};
    }
    return {Kind::onlyAdmin, lone->userId};
}

// Follows the team rule with the drive's pool in place of the team's admins, but has no fallback
// to the key's own maker: without the owner, an eligible person or a code check, the key stays
// unconfirmed.
Confirmation confirmDriveKey(std::int64_t version, const DriveLog& drive, const TeamState& team, std::int64_t basis,
                             std::span<const HeardHead> heard, const std::optional<AnchorCheck>& check, std::int64_t) {
    using Kind = Confirmation::Kind;
    const auto& states = drive.states();
    if (states.empty()) return {};
    auto introduced = intro(version, drive);
    if (!introduced || !inStates(basis, states.size())) return {};
    const DriveState& last = states.back();

    UserIds members = driveMembers(last, team);
    std::vector<const HeardHead*> confirming;
    for (const auto& head : heard)
        if (isHeadOf(head, drive) && members.contains(head.userId) && matches(head, drive) &&
            head.seq >= introduced->keySeq)
            confirming.push_back(&head);

    UserIds pool = drivePool(last, team);
    if (pool.contains(team.owner) &&
        std::any_of(confirming.begin(), confirming.end(), [&](const auto* head) { return head->userId == team.owner; }))
        return {Kind::owner, {}};

    const DriveState& atBasis = states[static_cast<std::size_t>(basis - 1)];
    // The drive state names the team entry it was based on, which gives the team roles as they
    // stood at `basis`.
    const TeamState* teamBehind = drive.team().stateRef(atBasis.teamRef.seq);
    auto eligible = [&](const std::string& userId) {
        if (!pool.contains(userId) || userId == team.owner || introduced->signers.contains(userId)) return false;
        if (!atBasis.people.contains(userId)) return false;
        // Someone who is no admin now is in the pool as an editor, and having been on the drive at
        // `basis` is enough. A present admin must have been admin then too, so a recent promotion
        // gives no say. Both are reported as Kind::admin.
        if (!hasRole(team, userId, TeamRole::admin)) return true;
        return teamBehind && hasRole(*teamBehind, userId, TeamRole::admin);
    };
    for (const auto* head : confirming)
        if (eligible(head->userId)) return {Kind::admin, head->userId};

    if (check) {
        // A check made before the key entry did not cover the key.
        if (check->seq < introduced->keySeq) return {};
        if (matches(check->seq, check->hash, drive)) return {Kind::historyCode, {}};
    }
    return {};
}

// Holds back a drive after a key change until someone else has recently been seen on the same
// branch with the new key. One suitable head is enough to lift the pause.
bool drivePaused(const DriveLog& drive, const TeamState& team, std::string_view me, std::span<const HeardHead> heard,
                 const std::optional<AnchorCheck>& check, std::int64_t now) {
    const auto& states = drive.states();
    if (states.empty()) return false;
    const DriveState& last = states.back();
    const auto* current = last.d.last();
    // Version 1 came with the drive itself and replaced no earlier key, so there is nothing to
    // wait for.
    if (!current || current->first < 2) return false;
    auto introduced = intro(current->first, drive);
    if (!introduced) return false;
    if (me == team.owner) return false;

    UserIds others = driveMembers(last, team);
    others.erase(std::string(me));
    // With no other member, nobody could lift the pause and it would last forever.
    if (others.empty()) return false;
    UserIds candidates = drivePool(last, team);
    candidates.erase(std::string(me));
    // When this person is the whole pool, a head from any other drive member will do.
    if (candidates.empty()) candidates = others;

    const std::int64_t window = since(now, pauseWindow);
    for (const auto& head : heard)
        if (isHeadOf(head, drive) && candidates.contains(head.userId) && head.seq >= introduced->keySeq &&
            head.at >= window && matches(head, drive))
            return false;

    // A recent check settles it: with the key at entry 6, a check at 5 keeps the pause, and one at
    // 6 or later lifts it if its hash matches. An older check is ignored and the drive stays
    // paused.
    if (check && check->at >= window) {
        if (check->seq < introduced->keySeq) return true;
        return !matches(check->seq, check->hash, drive);
    }
    return true;
}

}  // namespace tarnu::TrustRules
