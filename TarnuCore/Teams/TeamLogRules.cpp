// The rule for one object of a team log. Everything a computer believes about
// a team comes from here: each entry is chained to the one before, signed by
// someone whose key the log itself established, and allowed only to the roles
// that may write its operation. The checks run in a fixed order and the first
// that fails names the code, so every computer refuses a bad entry alike.
// Times are compared only with times written in the log, never with a clock.

#include <algorithm>
#include <set>

#include "TarnuCore/Teams/ForkRules.h"
#include "TarnuCore/Teams/LogJSON.h"
#include "TarnuCore/Teams/RemovalInvites.h"
#include "TarnuCore/Teams/TeamLog.h"

namespace tarnu {

namespace {

using Code = LogError::Case;

[[noreturn]] void fail(Code code) { throw LogError(code); }

// The four-iterator form of equal compares lengths too, so a hash that is only a prefix of another
// does not match.
bool sameBytes(ByteView a, ByteView b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

// Points into op's payload, or is null when it holds another operation, so callers test the kind
// and read it in one step.
template <class T>
const T* as(const TeamOp& op) {
    return std::get_if<T>(&op.payload);
}

// The list must already be in LogKeyLess order; a binary search over any other order could miss an
// id that is there.
bool inSorted(const std::vector<std::string>& sorted, const std::string& id) {
    return std::binary_search(sorted.begin(), sorted.end(), id, LogKeyLess());
}

// The reference points into the state's member map, so it must not be used once that map changes.
const TeamState::Member& memberOrFail(const TeamState& state, const std::string& userId) {
    const auto* member = state.members.find(userId);
    if (!member) fail(Code::notMember);
    return *member;
}

// The user must already be a member, which both callers establish first. A changed copy replaces
// the record, because map nodes are shared with earlier states; e-mail and keys carry over.
void setRole(TeamState& state, const std::string& userId, TeamRole role) {
    auto member = *state.members.find(userId);
    member.role = role;
    state.members.set(userId, std::move(member));
}

// Steps 1 to 3: the object taken apart and read.
SignedEntry<TeamLogEntry> readEntry(const LogObject& object) {
    auto stored = LogJSON::decode(object);
    TeamLogEntry content;
    try {
        // A LogError from reading the fields becomes schema whatever code it carried, while one
        // from decode above passes through with its own.
        content = TeamLogEntry::fromJSON(stored.json);
    } catch (const LogError&) {
        fail(Code::schema);
    }
    return {std::move(stored.bytes), std::move(stored.sig), std::move(stored.json), std::move(content)};
}

// Step 9: the key the entry must be signed with.
const Bytes& signingKey(const SignedEntry<TeamLogEntry>& entry, const TeamState* prev) {
    // The signer of a genesis or join need not be in the state yet, so the key comes from the
    // entry itself and the signature proves only possession of that key. Other signers are looked
    // up in the state before the entry, which means an identity entry is checked with the key it
    // replaces. The result refers into entry or prev and lives no longer than they do.
    const auto& by = entry.content.by;
    if (const auto* genesis = as<TeamOp::Genesis>(entry.content.op)) {
        if (by == genesis->owner.userId) return genesis->owner.ed25519;
        if (genesis->writer && genesis->writer->userId == by) return genesis->writer->ed25519;
        fail(Code::unknownSigner);
    }
    if (const auto* join = as<TeamOp::Join>(entry.content.op)) {
        if (by == join->person.userId) return join->person.ed25519;
        fail(Code::unknownSigner);
    }
    const TeamState::Member* member = prev ? prev->members.find(by) : nullptr;
    if (!member) fail(Code::unknownSigner);
    return member->ed25519;
}

// Step 12: whether the signer's role may write the operation.
void checkAuthority(const TeamLogEntry& entry, std::optional<TeamRole> signer) {
    // signer is empty for someone who is not a member, as a joiner normally is; admin and the
    // comparison with owner are then both false. A genesis does not get here, since step returns
    // before the call.
    bool admin = signer && isAdmin(*signer);
    bool allowed = std::visit(
        [&]<class Op>(const Op& op) {
            if constexpr (std::is_same_v<Op, TeamOp::Invite> || std::is_same_v<Op, TeamOp::Add> ||
                          std::is_same_v<Op, TeamOp::Role> || std::is_same_v<Op, KeyPendingOp> ||
                          std::is_same_v<Op, TeamOp::Key>)
                return admin;
            else if constexpr (std::is_same_v<Op, TeamOp::Remove>)
                return op.userId == entry.by || admin;
            else if constexpr (std::is_same_v<Op, TeamOp::Identity>)
                return op.userId == entry.by;
            else if constexpr (std::is_same_v<Op, TeamOp::Owner> || std::is_same_v<Op, TeamOp::Confirm>)
                return signer == TeamRole::owner;
            else
                return true;  // join is countersigned, resolve needs approvals
        },
        entry.op.payload);
    if (!allowed) fail(Code::notAuthorized);
}

// An open invite of the right kind that the entry's time has not passed.
const TeamState::Invite& openInvite(const TeamState& state, const std::string& inviteId, LogInviteKind kind,
                                    std::int64_t at) {
    const auto* invite = state.invites.find(inviteId);
    if (!invite || invite->kind != kind) fail(Code::noInvite);
    if (kind == LogInviteKind::link && !invite->joinKey) fail(Code::noInvite);
    // The bound is exclusive: with expires at 500, an entry at 499 may use the invite and one at
    // 500 is refused.
    if (at >= invite->expires) fail(Code::inviteExpired);
    return *invite;
}

}  // namespace

// A removal ends every open link invite, whoever signed it, but an e-mail invite only if the
// removed user signed it. With links L1 and L2, and e-mail invites E1 from the removed user and E2
// from someone else, the result is L1, L2, E1.
std::vector<std::string> invitesEndedByRemoval(std::span<const SignedEntry<TeamLogEntry>> entries,
                                               const TeamState& state, const std::string& removed) {
    std::vector<std::string> ended;
    std::set<std::string, LogKeyLess> emailed;
    for (const auto& [inviteId, invite] : state.invites) {
        if (invite.kind == LogInviteKind::link)
            ended.push_back(inviteId);
        else
            emailed.insert(inviteId);
    }
    // Only an open e-mail invite needs its signer looked up.
    if (emailed.empty()) return ended;
    // The state keeps no signer for an invite, so it is found in the log's own entries. An invite
    // id is accepted only once per log, so nothing is listed twice.
    for (const auto& entry : entries)
        if (const auto* invite = as<TeamOp::Invite>(entry.content.op);
            invite && entry.content.by == removed && emailed.contains(invite->inviteId))
            ended.push_back(invite->inviteId);
    return ended;
}

// Checks the object against the newest state and returns the entry with the state that follows it.
// The log itself is not changed, so a refusal at any point leaves it as it was. The after branch
// matters only to a resolve entry.
TeamLog::Step TeamLog::step(const LogObject& object, LosingBranch after) const {
    auto entry = readEntry(object);
    const auto& content = entry.content;
    const TeamState* prev = states_.empty() ? nullptr : &states_.back();
    bool isGenesis = as<TeamOp::Genesis>(content.op) != nullptr;

    // Refuses a genesis anywhere but first and anything else in first place. From here on, prev is
    // null exactly when the entry is a genesis.
    if (isGenesis == (prev != nullptr)) fail(Code::schema);
    // With four entries stored, only seq 5 passes, so an entry's position follows from its seq.
    if (content.seq < 1 || static_cast<std::uint64_t>(content.seq) != entries_.size() + 1) fail(Code::seq);
    if (prev && (!content.prev || !sameBytes(*content.prev, prev->head.hash))) fail(Code::prev);
    if (const auto* genesis = as<TeamOp::Genesis>(content.op)) {
        // A genesis without a legacy team has its id derived from its own bytes; later entries
        // have to state the id.
        auto id = genesis->legacyTeam ? *genesis->legacyTeam : workspaceId(entry.bytes);
        if (id != workspaceId_) fail(Code::team);
    } else if (!content.team || *content.team != workspaceId_) {
        fail(Code::team);
    }
    // Equal times pass and only a step back fails, so times never decrease along the log.
    if (prev && content.at < prev->at) fail(Code::at);
    if (!LogSignature::verify(entry.sig, entry.bytes, LogPurpose::entry, signingKey(entry, prev)))
        fail(Code::badSignature);
    if (isGenesis) {
        TeamState state(entry);
        return {std::move(entry), std::move(state)};
    }

    checkAuthority(content, prev->role(content.by));
    // The copy shares its map nodes with prev and is cheap. The operations change only next, so
    // prev still shows the state before the entry, and a throw simply discards the half-made
    // successor.
    TeamState next = *prev;
    const auto seq = content.seq;
    const auto at = content.at;
    std::visit(
        [&]<class Op>(const Op& op) {
            if constexpr (std::is_same_v<Op, TeamOp::Invite>) {
                // Ids stay in usedInvites after their invite is used or ended, so none can be
                // issued a second time.
                if (next.usedInvites.contains(op.inviteId)) fail(Code::duplicateInvite);
                if (at >= op.expires) fail(Code::inviteExpired);
                next.usedInvites.insert(op.inviteId);
                next.invites.set(op.inviteId, {op.email, op.role, op.kind, op.joinKey, op.expires});
            } else if constexpr (std::is_same_v<Op, TeamOp::Join>) {
                // The reference points into next.invites, so the erase has to come last, after the
                // key and the role have been read.
                const auto& invite = openInvite(next, op.inviteId, LogInviteKind::link, at);
                // The joiner proves possession of the link's secret half by
                // signing the entry as it reads with the countersignature left out.
                auto message = JCS::encode(entry.json.setting("inviteSig", JSONValue("")));
                // The entry's own signature was checked with the joiner's key; this one is checked
                // with the invite's key, which is what ties the joiner to the invite.
                if (!LogSignature::verify(op.inviteSig, message, LogPurpose::entry, *invite.joinKey))
                    fail(Code::badInviteSig);
                auto role = invite.role;
                next.admit(op.person, role);
                next.invites.erase(op.inviteId);
            } else if constexpr (std::is_same_v<Op, TeamOp::Add>) {
                // Without an e-mail part the admin's entry alone admits the person. With one,
                // address and role must also agree with the invite.
                if (!op.email) {
                    next.admit(op.person, op.role);
                } else {
                    const auto& invite = openInvite(next, op.email->inviteId, LogInviteKind::email, at);
                    // An e-mail invite admits the person it was sent to, no one else.
                    if (!sameEmailAddress(op.person.email, invite.email)) fail(Code::noInvite);
                    if (op.role != invite.role) fail(Code::badRole);
                    next.admit(op.person, op.role);
                    next.invites.erase(op.email->inviteId);
                }
            } else if constexpr (std::is_same_v<Op, TeamOp::Role>) {
                auto old = memberOrFail(next, op.userId).role;
                if (old == TeamRole::owner) fail(Code::ownerTarget);
                if (op.role == old) fail(Code::sameRole);
                setRole(next, op.userId, op.role);
                // Losing the admin role makes a key rotation due, which blocks admissions and
                // ownership transfers until a key entry completes it. A promotion records no loss.
                if (old == TeamRole::admin) {
                    next.recordLoss(op.userId, seq);
                    next.rotationDue = true;
                    next.provisional.erase(op.userId);
                }
                if (op.role == TeamRole::admin && next.migrated && !next.confirmed) next.provisional.insert(op.userId);
            } else if constexpr (std::is_same_v<Op, TeamOp::Remove>) {
                // The owner cannot be removed, not even by their own entry, although
                // checkAuthority lets people remove themselves.
                if (memberOrFail(next, op.userId).role == TeamRole::owner) fail(Code::ownerTarget);
                next.members.erase(op.userId);
                next.rotationDue = true;
                next.recordLoss(op.userId, seq);
                // A pending key names every member as recipient, so it could no longer complete:
                // recipients a, b, c do not match the members a, b left after c goes.
                next.pending.reset();
                next.provisional.erase(op.userId);
                for (const auto& inviteId : invitesEndedByRemoval(entries_, *prev, op.userId))
                    next.invites.erase(inviteId);
            } else if constexpr (std::is_same_v<Op, TeamOp::Identity>) {
                // The lookup cannot be null: checkAuthority required op.userId to be the signer,
                // and signingKey found that signer among the members.
                auto member = *next.members.find(op.userId);
                member.x25519 = op.x25519;
                member.ed25519 = op.ed25519;
                next.members.set(op.userId, std::move(member));
                next.rotationDue = true;
                next.recordLoss(op.userId, seq);
                // The recipients are sorted as inSorted needs, because they were accepted only
                // when equal to the member ids in map order.
                if (next.pending && inSorted(next.pending->key.recipients, op.userId)) next.pending.reset();
            } else if constexpr (std::is_same_v<Op, KeyPendingOp>) {
                const auto* newest = next.k.last();
                // Versions have no gaps: after 3 only 4 is accepted, and a team without keys
                // starts at 1.
                if (op.version != (newest ? newest->first + 1 : 1)) fail(Code::badVersion);
                if (!prev->hasMemberIds(op.recipients)) fail(Code::badRecipients);
                // An open announcement can be replaced only after a day: with one pending at 1000,
                // a new one at 87399 is refused and one at 87400 takes its place.
                if (next.pending && !atLeastOneDayAfter(at, next.pending->at)) fail(Code::pendingOpen);
                next.pending = TeamState::Pending{op, at, content.by};
            } else if constexpr (std::is_same_v<Op, TeamOp::Key>) {
                // The version alone is not enough, since a replacement announcement carries the
                // same version as the one it replaced; pendingId tells them apart.
                if (!next.pending || next.pending->key.version != op.version ||
                    next.pending->key.pendingId != op.pendingId)
                    fail(Code::noPending);
                if (!prev->hasMemberIds(next.pending->key.recipients)) fail(Code::badRecipients);
                next.k.set(op.version, next.pending->key.hash);
                next.pending.reset();
                next.rotationDue = false;
            } else if constexpr (std::is_same_v<Op, TeamOp::Resolve>) {
                checkResolve(op, entry, *prev, after);
                next.resolved.push_back({seq, op.losing});
            } else if constexpr (std::is_same_v<Op, TeamOp::Confirm>) {
                if (!next.migrated) fail(Code::notMigrated);
                // The owner confirms an earlier state of this log, not the current one. The hash
                // must match as well, so a confirmation naming an entry of another branch fails.
                const TeamState* upTo = op.upTo.seq < seq ? stateRef(op.upTo.seq) : nullptr;
                if (!upTo || !contains(op.upTo.seq, op.upTo.hash, entries_)) fail(Code::badUpTo);
                if (op.members.size() != upTo->members.size()) fail(Code::membersMismatch);
                // The sizes are equal, so listed cannot run past the end. The map yields members
                // in LogKeyLess order, so the right people in another order are still a mismatch.
                auto listed = op.members.begin();
                for (const auto& [userId, member] : upTo->members) {
                    TeamOp::ConfirmedMember expected{userId, member.role, member.ed25519};
                    if (!(*listed++ == expected)) fail(Code::membersMismatch);
                }
                next.confirmed = true;
                // An admin promoted after upTo is not in the list and stays provisional until a
                // later confirm covers them.
                for (const auto& member : op.members)
                    if (member.role == TeamRole::admin) next.provisional.erase(member.userId);
            } else if constexpr (std::is_same_v<Op, TeamOp::Owner>) {
                const auto& target = memberOrFail(next, op.userId);
                if (next.migrated && !next.confirmed) fail(Code::unconfirmed);
                // This also refuses a transfer to oneself, since the signer's role is owner and
                // not admin.
                if (target.role != TeamRole::admin || next.provisional.contains(op.userId)) fail(Code::badRole);
                if (next.pending) fail(Code::pendingOpen);
                if (next.rotationDue) fail(Code::rotationDue);
                if (at >= op.accept.expires) fail(Code::acceptExpired);
                // The accepted text covers the workspace, both people and the expiry, so an
                // acceptance given for a different transfer does not verify.
                auto acceptance = TeamOp::ownerAcceptance(workspaceId_, content.by, op.userId, op.accept.expires);
                if (!LogSignature::verify(op.accept.sig, acceptance, LogPurpose::owner, target.ed25519))
                    fail(Code::badAcceptSig);
                // This replaces the record that target refers to, so target must not be used from
                // here on.
                setRole(next, op.userId, TeamRole::owner);
                setRole(next, content.by, TeamRole::admin);
                next.owner = op.userId;
                next.recordLoss(content.by, seq);
            }
        },
        content.op.payload);

    // The next entry's prev must equal this hash. It is taken before entry is moved into the
    // result.
    next.head = {seq, entry.hash()};
    next.at = at;
    return {std::move(entry), std::move(next)};
}

void TeamLog::checkResolve(const TeamOp::Resolve& resolve, const SignedEntry<TeamLogEntry>& entry,
                           const TeamState& before, LosingBranch after) const {
    const auto losingSeq = resolve.losing.seq;
    auto index = logIndex(losingSeq, entries_.size());
    // The genesis cannot be contested, as there is no state before it. An equal hash means the
    // named entry is in this very log, so there is no fork.
    if (losingSeq < 2 || losingSeq >= entry.content.seq || !index ||
        sameBytes(entries_[*index].hash(), resolve.losing.hash))
        fail(Code::notFork);
    const TeamState& forkPoint = states_[*index - 1];

    const auto& approvals = resolve.approvals;
    // The signer of the entry must also be one of its approvers.
    if (std::none_of(approvals.begin(), approvals.end(), [&](const auto& a) { return a.by == entry.content.by; }))
        fail(Code::badApproval);

    auto losingLost = branchLost(after, losingSeq, resolve.losing.hash);
    auto eligible = ForkRules::eligibleResolvers(forkPoint, before, losingSeq, losingLost);
    auto owner = ForkRules::resolvingOwner(forkPoint, before, losingSeq, losingLost);

    // Every approver signs the entry as it reads without approvals, so they
    // can be gathered before the entry is final.
    auto message = JCS::encode(entry.json.setting("approvals", JSONValue(JSONValue::Array{})));
    // A set, so that someone who approves twice counts once.
    std::set<std::string, LogKeyLess> approvers;
    for (const auto& approval : approvals) {
        bool isOwner = owner && approval.by == *owner;
        if (!isOwner && !eligible.contains(approval.by)) fail(Code::badApproval);
        // Approvals are checked with the key held just before this entry, so someone eligible at
        // the fork but removed since cannot approve.
        const auto* member = before.members.find(approval.by);
        if (!member || !LogSignature::verify(approval.sig, message, LogPurpose::resolve, member->ed25519))
            fail(Code::badApproval);
        approvers.insert(approval.by);
    }
    // The same majority the team service counts before it writes the entry.
    if (!ForkRules::meets(approvers, owner, eligible)) fail(Code::threshold);
}

// Replays the losing branch on the shared prefix to learn who lost standing there. The branch
// counts only if its first object hashes to the hash the resolve names; otherwise the map is
// empty.
TeamState::LostMap TeamLog::branchLost(LosingBranch branch, std::int64_t seq, ByteView hash) const {
    if (branch.empty() || seq < 1) return {};
    auto first = branch.front().decoded();
    if (!first) return {};
    auto digest = LogSignature::hash(first->first);
    if (!sameBytes(digest, hash)) return {};
    auto losing = prefix(seq - 1);
    for (const auto& object : branch) {
        try {
            losing.append(object);
        } catch (const LogError&) {
            // A refused object ends the replay, but the losses recorded before it still count.
            break;
        }
    }
    return losing.states_.empty() ? TeamState::LostMap{} : losing.states_.back().lost;
}

}  // namespace tarnu
