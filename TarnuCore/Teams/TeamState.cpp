/*
 * Builds the first state of a team from its genesis entry and supplies the queries and changes
 * that later entries need. Admission makes all its refusals before it changes anything, and the
 * record of losses only grows. Member ids come out in map order, so they can be compared with a
 * sorted list position by position.
 */
#include "TarnuCore/Teams/TeamState.h"

#include "TarnuCore/Teams/LogError.h"

namespace tarnu {

TeamState::TeamState(const SignedEntry<TeamLogEntry>& genesis) {
    const auto& op = std::get<TeamOp::Genesis>(genesis.content.op.payload);
    owner = op.owner.userId;
    members.set(op.owner.userId, {TeamRole::owner, op.owner.email, op.owner.x25519, op.owner.ed25519});
    // A genesis may be written by someone other than the owner, who then starts as an admin but
    // stays provisional.
    if (op.writer) {
        members.set(op.writer->userId, {TeamRole::admin, op.writer->email, op.writer->x25519, op.writer->ed25519});
        provisional.insert(op.writer->userId);
    }
    for (const auto& version : op.k) k.set(version.version, version.hash);
    migrated = op.legacyTeam.has_value();
    head = {1, genesis.hash()};
    at = genesis.content.at;
}

std::vector<std::string> TeamState::memberIds() const {
    std::vector<std::string> ids;
    ids.reserve(members.size());
    for (const auto& [id, member] : members) ids.push_back(id);
    return ids;
}

bool TeamState::hasMemberIds(const std::vector<std::string>& ids) const {
    // Equal sizes keep the iterator below within ids. The same ids in another order do not match.
    if (ids.size() != members.size()) return false;
    auto id = ids.begin();
    for (const auto& member : members)
        if (member.first != *id++) return false;
    return true;
}

std::optional<TeamRole> TeamState::role(std::string_view userId) const {
    if (const auto* member = members.find(userId)) return member->role;
    return std::nullopt;
}

void TeamState::admit(const LogPerson& person, TeamRole role) {
    if (members.contains(person.userId)) throw LogError(LogError::Case::alreadyMember);
    if (rotationDue) throw LogError(LogError::Case::rotationDue);
    if (pending) throw LogError(LogError::Case::pendingOpen);
    members.set(person.userId, {role, person.email, person.x25519, person.ed25519});
    if (role == TeamRole::admin && migrated && !confirmed) provisional.insert(person.userId);
}

void TeamState::recordLoss(const std::string& userId, std::int64_t seq) {
    std::vector<std::int64_t> seqs;
    // Stored values are shared with earlier states, so the list is copied, extended and set anew.
    if (const auto* earlier = lost.find(userId)) seqs = *earlier;
    seqs.push_back(seq);
    lost.set(userId, std::move(seqs));
}

bool atLeastOneDayAfter(std::int64_t at, std::int64_t since) {
    // In unsigned arithmetic the difference of at >= since is exact.
    return at >= since && static_cast<std::uint64_t>(at) - static_cast<std::uint64_t>(since) >= 86400;
}

bool sameEmailAddress(std::string_view a, std::string_view b) {
    // Only A to Z are mapped, independent of locale; bytes outside ASCII must be identical.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace tarnu
