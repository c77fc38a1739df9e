/*
 * Replays signed drive entries one by one against a verified team log and builds two parallel
 * lists, so that states_[i] is the drive after entries_[i]. step judges one object on top of the
 * last state and returns the new pair without changing the log; check and append store that pair
 * or record the first failure. check then lets holdNewest cut entries whose signer has since lost
 * his standing, and compares what is left with the anchor. Team heads are named by sequence number
 * throughout, so most rules come down to comparing an entry's teamRef with the team entries around
 * it.
 */
#include "TarnuCore/Teams/DriveLog.h"

#include <algorithm>

#include "TarnuCore/Teams/LogJSON.h"

namespace tarnu {

namespace {

using Code = LogError::Case;

[[noreturn]] void fail(Code code) { throw LogError(code); }

// The four-iterator form of std::equal makes inputs of different length unequal instead of reading
// past the shorter one.
bool sameBytes(ByteView a, ByteView b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

// A team viewer may only read a restricted drive.
void checkViewer(TeamRole teamRole, DriveRole driveRole) {
    if (teamRole == TeamRole::viewer && driveRole != DriveRole::viewer) fail(Code::badRole);
}

// Order counts: the same ids listed in another order are refused, so recipients must come in the
// order DriveState::members yields.
bool sameIds(const std::vector<std::string>& a, const std::vector<std::string>& b) { return a == b; }

// Whether the team entry at `seq` is `user` taking himself out of the team:
// leaving ends no standing against his will, so what he wrote before stands.
bool leftOfOwnAccord(const TeamLog& team, std::int64_t seq, const std::string& user) {
    const auto index = logIndex(seq, team.entries().size());
    if (!index) return false;
    const TeamLogEntry& entry = team.entries()[*index].content;
    const auto* remove = std::get_if<TeamOp::Remove>(&entry.op.payload);
    // Both tests are needed: a removal of the user signed by somebody else ended his standing
    // against his will and gives false.
    return remove && remove->userId == user && entry.by == user;
}

}  // namespace

// Whether the entry changes who holds the drive or its key on the authority
// of a signer who no longer has it at the team's newest verified head, and
// was taken from him by a team entry after the head the entry names. The
// named head cannot show the entry was written before that loss, and the
// date it carries is the signer's own word: only the logs' order can, an
// entry of another writer after it (who checked it when it was the newest).
bool DriveLog::lostStandingOf(const DriveLogEntry& e, const TeamLog& team) {
    if (team.states().empty()) return false;
    const TeamState& newest = team.states().back();
    // Three answers: nothing means the operation is not judged here, false means the signer must
    // still be a member with the same key, true means he must also still be an admin. Removing
    // oneself needs no admin right, so it is not judged.
    const std::optional<bool> needsAdmin = std::visit(
        [&]<class Op>(const Op& op) -> std::optional<bool> {
            if constexpr (std::is_same_v<Op, DriveOp::Add> || std::is_same_v<Op, DriveOp::Role>)
                return true;
            else if constexpr (std::is_same_v<Op, DriveOp::Remove>)
                return op.userId == e.by ? std::nullopt : std::optional<bool>(true);
            else if constexpr (std::is_same_v<Op, KeyPendingOp> || std::is_same_v<Op, DriveOp::Key>)
                return false;
            else
                return std::nullopt;  // genesis, fork, pin
        },
        e.op.payload);
    // Tests whether there is an answer, not the answer itself: an optional holding false goes on.
    if (!needsAdmin) return false;
    const TeamState* named = team.stateRef(e.teamRef.seq);
    const TeamState::Member* then = named ? named->members.find(e.by) : nullptr;
    // A changed key counts as lost standing too, measured against the key the signer had at the
    // head he named. If he can't be found there, the key comparison is skipped.
    const auto lacks = [&](const TeamState& state) {
        const auto* member = state.members.find(e.by);
        if (!member) return true;
        if (then && then->ed25519 != member->ed25519) return true;
        return *needsAdmin && !isAdmin(member->role);
    };
    // The newest state decides first: a signer who lost his standing and has it again with the
    // same key passes here.
    if (!lacks(newest)) return false;
    const auto* seqs = newest.lost.find(e.by);
    if (!seqs) return false;
    // Example: an Add names team head 4 and its signer is no longer an admin from team entry 6 on.
    // If his losses list 6, then 6 > 4 and the state at 6 lacks the admin role, so the entry
    // falls. A loss at 3 would not count, as the named head already showed it.
    return std::any_of(seqs->begin(), seqs->end(), [&](std::int64_t c) {
        if (c <= e.teamRef.seq) return false;
        const TeamState* atLoss = team.stateRef(c);
        return atLoss && lacks(*atLoss) && !leftOfOwnAccord(team, c, e.by);
    });
}

DriveLog::DriveLog(TeamLog team, std::string accessId) : team_(std::move(team)), accessId_(std::move(accessId)) {}

DriveLog DriveLog::check(std::span<const LogObject> objects, TeamLog team, std::string accessId,
                         const std::optional<LogHead>& anchor) {
    DriveLog log(std::move(team), std::move(accessId));
    for (const auto& object : objects) {
        try {
            // step throws before either list is touched, so the two keep the same length.
            auto next = log.step(object);
            log.entries_.push_back(std::move(next.entry));
            log.states_.push_back(std::move(next.state));
        } catch (const LogError& error) {
            // After three good entries the failing object is recorded as entry 4, and the objects
            // behind it are not looked at.
            log.failure_ = LogFailure{static_cast<std::int64_t>(log.entries_.size()) + 1, error};
            break;
        }
    }
    // Must run before the anchor comparison, so that an anchor on a dropped entry counts as
    // missing. A failure it records replaces the one from the replay, which lies further on.
    log.holdNewest();
    if (anchor) {
        // An anchor at 5 over three entries is missing, but an earlier failure already explains
        // the gap and is kept. An anchor at zero or below goes to the other branch, where hash
        // finds nothing and the result is anchorFork.
        if (anchor->seq > 0 && static_cast<std::uint64_t>(anchor->seq) > log.entries_.size()) {
            if (!log.failure_) log.failure_ = LogFailure{anchor->seq, LogError(Code::anchorMissing)};
        } else {
            // A different hash at the anchor's place means another history, and this replaces
            // whatever failure was recorded before.
            auto hash = log.hash(anchor->seq);
            if (!hash || !sameBytes(*hash, anchor->hash))
                log.failure_ = LogFailure{anchor->seq, LogError(Code::anchorFork)};
        }
    }
    return log;
}

std::optional<std::size_t> DriveLog::lostStanding(const TeamLog& team) const {
    // An entry some other signer wrote after was checked by that writer; the
    // newest run by one signer only the team's newest head can judge.
    std::size_t run = entries_.size();
    while (run > 0 && entries_[run - 1].content.by == entries_.back().content.by) --run;
    // With signers A, B, A, A the run starts at index 2, and indexes 2 and 3 are judged, oldest
    // first. In an empty log run is 0, and the loop above stops before it calls back().
    for (std::size_t i = run; i < entries_.size(); ++i)
        if (lostStandingOf(entries_[i].content, team)) return i;
    return std::nullopt;
}

void DriveLog::holdNewest() {
    const auto lost = lostStanding(team_);
    if (!lost) return;
    failure_ = LogFailure{static_cast<std::int64_t>(*lost) + 1, LogError(Code::authorityLost)};
    // Later entries go as well, since each is chained to the one before it. Both lists are cut at
    // the same index to stay parallel.
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(*lost), entries_.end());
    states_.erase(states_.begin() + static_cast<std::ptrdiff_t>(*lost), states_.end());
}

void DriveLog::append(const LogObject& object) {
    if (failure_) throw failure_->error;
    try {
        auto next = step(object);
        entries_.push_back(std::move(next.entry));
        states_.push_back(std::move(next.state));
    } catch (const LogError& error) {
        failure_ = LogFailure{static_cast<std::int64_t>(entries_.size()) + 1, error};
        throw;
    }
}

// The order of the checks matters: the entry's place in the chain, then the team head it names,
// then the signature, then the right to act, then the change itself. The signer's key is found
// through e.by and e.teamRef, so those fields have to be read before the signature over them can
// be verified.
DriveLog::Step DriveLog::step(const LogObject& object) const {
    auto stored = LogJSON::decode(object);
    DriveLogEntry content;
    try {
        content = DriveLogEntry::fromJSON(stored.json);
    } catch (const LogError&) {
        fail(Code::schema);
    }
    // The bytes are kept as received, because the signature and the hash are taken over them and
    // not over a new encoding of the content.
    SignedEntry<DriveLogEntry> entry{std::move(stored.bytes), std::move(stored.sig), std::move(stored.json),
                                     std::move(content)};
    const auto& e = entry.content;
    const DriveState* prev = states_.empty() ? nullptr : &states_.back();
    const auto* genesis = std::get_if<DriveOp::Genesis>(&e.op.payload);

    // A genesis must come first and nowhere else. From here on prev is set whenever genesis is
    // null, which the code below relies on.
    if ((genesis != nullptr) == (prev != nullptr)) fail(Code::schema);
    if (e.seq < 1 || static_cast<std::uint64_t>(e.seq) != entries_.size() + 1) fail(Code::seq);
    if (prev && (!e.prev || !sameBytes(*e.prev, prev->head.hash))) fail(Code::prev);
    // Ties the entry to this team and drive, so one validly signed for another drive can't be
    // replayed here.
    if (e.team != team_.workspaceId() || e.access != accessId_) fail(Code::team);
    if (prev && e.at < prev->at) fail(Code::at);

    const TeamState* teamState = team_.stateRef(e.teamRef.seq);
    if (!teamState) fail(Code::teamRefUnknown);
    // The sequence number alone would also fit a split team history of the same length; the hash
    // tells the two apart.
    if (!TeamLog::contains(e.teamRef.seq, e.teamRef.hash, team_.entries())) fail(Code::teamRefMismatch);
    const auto* signer = teamState->members.find(e.by);
    if (!signer) fail(Code::unknownSigner);
    if (!LogSignature::verify(entry.sig, entry.bytes, LogPurpose::entry, signer->ed25519)) fail(Code::badSignature);

    bool admin = isAdmin(signer->role);
    bool editor = false;
    // A genesis has no earlier state, so its signer must list himself as an editor. Later entries
    // are judged by the state before them and can't grant the right they use.
    if (genesis) {
        auto person = std::find_if(genesis->people.begin(), genesis->people.end(),
                                   [&](const DriveOp::Person& p) { return p.userId == e.by; });
        editor = person != genesis->people.end() && person->role == DriveRole::editor;
    } else if (const auto* role = prev->people.find(e.by)) {
        editor = *role == DriveRole::editor;
    }
    // A team admin who is a drive viewer may change roles, remove and pin, but not add, which
    // takes both rights. An editor who is no admin may fork and change the key.
    bool allowed = std::visit(
        [&]<class Op>(const Op& op) {
            if constexpr (std::is_same_v<Op, DriveOp::Genesis> || std::is_same_v<Op, DriveOp::Add>)
                return editor && admin;
            else if constexpr (std::is_same_v<Op, DriveOp::Role>)
                return admin;
            else if constexpr (std::is_same_v<Op, DriveOp::Remove>)
                return admin || op.userId == e.by;
            else if constexpr (std::is_same_v<Op, DriveOp::Pin>)
                return admin || prev->people.contains(e.by);
            else
                return editor;  // fork, keyPending, key
        },
        e.op.payload);
    if (!allowed) fail(Code::notAuthorized);

    if (genesis) {
        DriveState state;
        for (const auto& person : genesis->people) {
            const auto* member = teamState->members.find(person.userId);
            if (!member) fail(Code::notTeamMember);
            checkViewer(member->role, person.role);
            state.people.set(person.userId, person.role);
        }
        state.team = e.team;
        state.access = e.access;
        state.d.set(1, genesis->d);
        state.teamRef = e.teamRef;
        state.keyTeamRef = e.teamRef.seq;
        state.head = {1, entry.hash()};
        state.at = e.at;
        return {std::move(entry), std::move(state)};
    }

    // Standing lost in the team between the entry's reference and the
    // previous one means the signer may no longer write on that older view.
    const auto previousRef = prev->teamRef.seq;
    // Example: the previous entry names head 9, this one names 5, and the signer has a loss at 7.
    // As 5 < 7 <= 9, it fails with authorityLost. Without such a loss it would fail just below as
    // teamRefBackwards, so this test has to come first to give the more exact error.
    if (const TeamState* atPrevious = team_.stateRef(previousRef)) {
        if (const auto* seqs = atPrevious->lost.find(e.by)) {
            if (std::any_of(seqs->begin(), seqs->end(),
                            [&](std::int64_t c) { return e.teamRef.seq < c && c <= previousRef; }))
                fail(Code::authorityLost);
        }
    }
    if (e.teamRef.seq < previousRef) fail(Code::teamRefBackwards);

    // Changes go to a copy, so a failure halfway leaves the log as it was.
    DriveState next = *prev;
    std::visit(
        [&]<class Op>(const Op& op) {
            if constexpr (std::is_same_v<Op, DriveOp::Fork>) {
                if (next.forks.contains(op.driveId)) fail(Code::duplicateFork);
                next.forks.insert(op.driveId);
            } else if constexpr (std::is_same_v<Op, DriveOp::Add>) {
                const auto* member = teamState->members.find(op.userId);
                if (!member) fail(Code::notTeamMember);
                if (next.people.contains(op.userId)) fail(Code::alreadyMember);
                checkViewer(member->role, op.role);
                // A new person would change the member list, and the open key change, whose
                // recipients are already fixed, could then not be completed.
                if (next.pending) fail(Code::pendingOpen);
                next.people.set(op.userId, op.role);
            } else if constexpr (std::is_same_v<Op, DriveOp::Role>) {
                const auto* current = next.people.find(op.userId);
                if (!current) fail(Code::notMember);
                // Someone who has left the team keeps his place among the drive's people until he
                // is removed, but can't be given another role.
                const auto* member = teamState->members.find(op.userId);
                if (!member) fail(Code::notMember);
                if (*current == op.role) fail(Code::sameRole);
                checkViewer(member->role, op.role);
                next.people.set(op.userId, op.role);
            } else if constexpr (std::is_same_v<Op, DriveOp::Remove>) {
                if (!next.people.erase(op.userId)) fail(Code::notMember);
                next.rotationDue = true;
                // The open key change may list the removed person as a recipient, so it is dropped
                // and must be started again.
                next.pending.reset();
            } else if constexpr (std::is_same_v<Op, KeyPendingOp>) {
                const auto* newest = next.d.last();
                if (op.version != (newest ? newest->first + 1 : 1)) fail(Code::badVersion);
                if (!sameIds(op.recipients, prev->members(*teamState))) fail(Code::badRecipients);
                // An open key change can be replaced, but not until a day has passed since it was
                // written.
                if (next.pending && !atLeastOneDayAfter(e.at, next.pending->at)) fail(Code::pendingOpen);
                next.pending = TeamState::Pending{op, e.at, e.by};
            } else if constexpr (std::is_same_v<Op, DriveOp::Key>) {
                if (!next.pending || next.pending->key.version != op.version ||
                    next.pending->key.pendingId != op.pendingId)
                    fail(Code::noPending);
                // Compared again at this entry's own team head: if a recipient left the team after
                // the key change was opened, it can't be completed.
                if (!sameIds(next.pending->key.recipients, prev->members(*teamState))) fail(Code::badRecipients);
                next.d.set(op.version, next.pending->key.hash);
                next.pending.reset();
                next.rotationDue = false;
                // Losses up to this team entry no longer call for a new key; waitsForNewKey counts
                // those after it.
                next.keyTeamRef = e.teamRef.seq;
            }
        },
        e.op.payload);

    // These move with every entry. For a pin they are the whole change.
    next.teamRef = e.teamRef;
    next.head = {e.seq, entry.hash()};
    next.at = e.at;
    return {std::move(entry), std::move(next)};
}

std::optional<DriveState> DriveLog::state() const {
    if (states_.empty()) return std::nullopt;
    return states_.back();
}

std::optional<LogHead> DriveLog::head() const {
    if (states_.empty()) return std::nullopt;
    return states_.back().head;
}

std::optional<Bytes> DriveLog::hash(std::int64_t seq) const {
    auto index = logIndex(seq, entries_.size());
    if (!index) return std::nullopt;
    return entries_[*index].hash();
}

}  // namespace tarnu
