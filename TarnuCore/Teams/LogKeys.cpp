/*
 * Works out from a log which key versions people still lack, and what member list the log implies.
 * The two recipient functions share one path: they set up a holder for each current person, walk
 * the entries crediting versions to the key the logged state names, and let missingFor subtract
 * those credits from the versions in force. memberList makes a similar walk but collects people's
 * records instead of versions. The walks pair entries with states by index, so states[i] has to be
 * the state right after entries[i] and states[i - 1] the one right before it.
 */
#include "TarnuCore/Teams/LogKeys.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "TarnuCrypto/Base64.h"

namespace tarnu::LogKeys {

namespace {

// Each current person with their current key-agreement key and the versions
// the log shows as given to exactly that key. Only these recipients can
// matter to the answer, so the walk over the log records nothing else and
// copies no key: its cost is one lookup per recipient the log lists.
struct Holder {
    // Borrowed, like the string_view keys of Holders, from the states being read, so a Holder must
    // not outlive them.
    const Bytes* x25519 = nullptr;
    // May be unsorted and hold repeats until missingFor tidies it.
    std::vector<std::int64_t> given;
};
using Holders = std::unordered_map<std::string_view, Holder>;

// Counts a version only when it went to the very key the person has now. Someone who received
// version 1 under an old key and then changed keys gets no credit for it, so version 1 is later
// reported as missing for them.
void give(Holders& holders, std::string_view userId, const Bytes& x25519, std::int64_t version) {
    auto found = holders.find(userId);
    if (found != holders.end() && *found->second.x25519 == x25519) found->second.given.push_back(version);
}

// `state`'s record of the user names the key a version was given to.
void giveAt(Holders& holders, const TeamState& state, const std::string& userId, std::int64_t version) {
    // People who are no longer current are dropped here, before the lookup in the state.
    if (holders.find(userId) == holders.end()) return;
    if (const auto* member = state.members.find(userId)) give(holders, userId, member->x25519, version);
}

// `order` may hold only ids that are in `holders`, because at() throws for any other. `Versions`
// is a map keyed by version number.
template <class Versions>
Missing missingFor(Holders& holders, const std::vector<std::string_view>& order, const Versions& versions) {
    Missing missing;
    for (auto userId : order) {
        auto& given = holders.at(userId).given;
        std::sort(given.begin(), given.end());
        // The count below is compared with the number of versions, so repeats must go first. With
        // versions 1, 2, 3 and given 1, 2, 2, the count would reach 3 and hide that version 3 is
        // lacking.
        given.erase(std::unique(given.begin(), given.end()), given.end());
        // Versions no longer in force don't count: given 1, 2 against versions 2, 3 makes one held
        // of two, and 3 is lacking.
        auto held = std::count_if(given.begin(), given.end(), [&](std::int64_t v) { return versions.contains(v); });
        if (static_cast<std::size_t>(held) == versions.size()) continue;
        std::set<std::int64_t> lacking;
        for (const auto& [version, hash] : versions)
            if (!std::binary_search(given.begin(), given.end(), version)) lacking.insert(version);
        // Fewer versions held than in force means `lacking` has at least one element, which keeps
        // empty sets out of the result.
        missing.emplace(std::string(userId), std::move(lacking));
    }
    return missing;
}

std::chrono::system_clock::time_point dateOf(std::int64_t seconds) {
    // A log time past what the clock type holds (beyond the year 2262 in
    // nanoseconds) stays at its limit instead of overflowing.
    using Clock = std::chrono::system_clock;
    // The cast rounds towards zero, so converting the limit back to clock ticks cannot overflow.
    // With a nanosecond clock it is 9223372036 seconds.
    constexpr auto limit = std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count();
    seconds = std::clamp<std::int64_t>(seconds, -limit, limit);
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(seconds)));
}

// The braces fill MemberList::Entry by position, so they depend on its field order: userId, email,
// publicKey, signingKey, added.
MemberList::Entry listEntry(const std::string& userId, const TeamState::Member& member,
                            std::chrono::system_clock::time_point added) {
    return {userId, member.email, base64Encode(member.x25519), base64Encode(member.ed25519), added};
}

}  // namespace

Missing teamRecipients(const TeamLog& log) {
    if (log.states().empty()) return {};
    const auto& entries = log.entries();
    const auto& states = log.states();
    const auto& last = states.back();
    Holders holders;
    std::vector<std::string_view> order;
    for (const auto& [userId, member] : last.members) {
        holders.emplace(userId, Holder{&member.x25519, {}});
        order.push_back(userId);
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& op = entries[i].content.op.payload;
        if (const auto* genesis = std::get_if<TeamOp::Genesis>(&op)) {
            // The genesis counts as giving every version it lists to the owner and, if it names
            // one, to the writer. If both are the same person the versions are recorded twice,
            // which missingFor evens out.
            for (const auto& version : genesis->k) {
                give(holders, genesis->owner.userId, genesis->owner.x25519, version.version);
                if (genesis->writer) give(holders, genesis->writer->userId, genesis->writer->x25519, version.version);
            }
        } else if (const auto* key = std::get_if<TeamOp::Key>(&op); key && i >= 1) {
            // A key entry is matched with the pending change it completes, and the recipients are
            // read from that change in the state before the entry. The i >= 1 test keeps this
            // index in range.
            const auto& before = states[i - 1];
            if (!before.pending || before.pending->key.version != key->version) continue;
            for (const auto& userId : before.pending->key.recipients) giveAt(holders, before, userId, key->version);
        }
    }
    return missingFor(holders, order, last.k);
}

// The same method as teamRecipients, but a drive log holds no member keys, so they are looked up
// in the team states its entries refer to.
Missing driveRecipients(const DriveLog& log, const TeamState& team) {
    if (log.states().empty()) return {};
    const auto& entries = log.entries();
    const auto& states = log.states();
    const auto& teamLog = log.team();
    const auto& last = states.back();
    Holders holders;
    std::vector<std::string_view> order;
    for (const auto& [userId, role] : last.people) {
        // People on the drive who are not in `team` have no current key to compare with and are
        // left out of the answer.
        if (const auto* member = team.members.find(userId)) {
            holders.emplace(userId, Holder{&member->x25519, {}});
            order.push_back(userId);
        }
    }
    std::optional<std::int64_t> pendingRef;  // the team seq the latest keyPending referred to
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& content = entries[i].content;
        const auto& op = content.op.payload;
        const TeamState* referenced = teamLog.stateRef(content.teamRef.seq);
        // Noted before the check below, so a reference whose team state isn't found still replaces
        // an older one.
        if (std::holds_alternative<KeyPendingOp>(op)) pendingRef = content.teamRef.seq;
        if (!referenced) continue;
        if (const auto* genesis = std::get_if<DriveOp::Genesis>(&op)) {
            for (const auto& person : genesis->people) giveAt(holders, *referenced, person.userId, 1);
        } else if (const auto* key = std::get_if<DriveOp::Key>(&op); key && i >= 1) {
            const auto& before = states[i - 1];
            if (!before.pending || before.pending->key.version != key->version) continue;
            // The keys are those of the team state the pending entry referred to. If that was seq
            // 5, a member changed keys at 7 and the key entry refers to 8, the version counts for
            // the old key and the member's current key still lacks it.
            const TeamState* keys = pendingRef ? teamLog.stateRef(*pendingRef) : nullptr;
            if (!keys) keys = referenced;
            for (const auto& userId : before.pending->key.recipients) giveAt(holders, *keys, userId, key->version);
        }
    }
    return missingFor(holders, order, last.d);
}

std::optional<MemberList> memberList(const TeamLog& log) {
    if (log.states().empty()) return std::nullopt;
    const auto& entries = log.entries();
    const auto& states = log.states();
    const auto& last = states.back();
    // Everyone on the list, current or former, gets the time of the last state as `added`.
    auto added = dateOf(last.at);

    // Only these operations set a member's e-mail or keys, so each user's
    // last record is the one after the last of them that named the user:
    // the same as scanning every state, at the cost of the entries alone.
    std::map<std::string, const TeamState::Member*, LogKeyLess> records;
    // A later record replaces an earlier one, and a user absent from the state leaves the earlier
    // one in place. The pointers lead into the log's states.
    auto take = [&](const TeamState& state, const std::string& userId) {
        if (const auto* member = state.members.find(userId)) records[userId] = member;
    };
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& op = entries[i].content.op.payload;
        const auto& state = states[i];
        if (const auto* genesis = std::get_if<TeamOp::Genesis>(&op)) {
            take(state, genesis->owner.userId);
            if (genesis->writer) take(state, genesis->writer->userId);
        } else if (const auto* join = std::get_if<TeamOp::Join>(&op)) {
            take(state, join->person.userId);
        } else if (const auto* add = std::get_if<TeamOp::Add>(&op)) {
            take(state, add->person.userId);
        } else if (const auto* identity = std::get_if<TeamOp::Identity>(&op)) {
            take(state, identity->userId);
        }
    }

    MemberList list;
    list.format = 1;
    list.workspaceId = log.workspaceId();
    for (const auto& [userId, member] : last.members) list.members.push_back(listEntry(userId, member, added));
    std::vector<MemberList::Entry> former;
    // Someone added and later removed still has the record taken at their last add, join or
    // identity entry, and so ends up among the former.
    for (const auto& [userId, member] : records)
        if (!last.members.contains(userId)) former.push_back(listEntry(userId, *member, added));
    // An empty result leaves `former` unset, so no "former" field is written to JSON.
    if (!former.empty()) list.former = std::move(former);
    return list;
}

}  // namespace tarnu::LogKeys
