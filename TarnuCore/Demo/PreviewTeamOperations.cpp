// The team operations of the demo team service: listing, creating, renaming
// and deleting teams, members and invites, the team-size and e-mail limits,
// roles, removal and leaving with the key change that follows, and the
// ownership hand-over.

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "TarnuCore/Catalog/CatalogText.h"
#include "TarnuCore/Demo/PreviewTeamService.h"
#include "TarnuCore/Teams/TeamError.h"
#include "TarnuCore/Teams/TeamNames.h"
#include "TarnuCrypto/SecureRandom.h"
#include "TarnuCrypto/Teams/Base64URL.h"

namespace tarnu {

namespace {

using Role = TeamWorkspace::Role;

// Counted back from the present moment, so the daily limit covers the last 24 hours, not a
// calendar day.
constexpr std::chrono::seconds day{86'400};

// Lower case by the root locale's mapping, the same on every computer.
std::string lowercased(std::string_view text) {
    std::string result;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), std::int32_t(text.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(result);
    return result;
}

// An address as typed: trimmed of white space and line breaks, lower case.
// Nothing for text that is not UTF-8.
std::optional<std::string> normalizedAddress(std::string_view typed) {
    auto trimmed = trimmedName(typed);
    if (!trimmed) return std::nullopt;
    return lowercased(*trimmed);
}

// Pending invites that still hold a place: accepted, or not yet expired.
bool holdsPlace(const PreviewTeamService::Pending& pending, Date now) {
    // An accepted invite keeps its place after the expiry date, while an unanswered one loses it
    // at the very moment of expiresAt.
    return !pending.used && (pending.acceptedBy || pending.invite.expiresAt > now);
}

}  // namespace

// order_ decides what is listed and in which order. leave() keeps the team in teams_ and drops
// only its id from order_, which is enough to take it off this list.
std::vector<TeamWorkspace> PreviewTeamService::workspaces() {
    std::lock_guard lock(mutex_);
    std::vector<TeamWorkspace> result;
    for (const auto& id : order_)
        if (auto found = teams_.find(id); found != teams_.end()) result.push_back(found->second.ws);
    return result;
}

TeamWorkspace PreviewTeamService::create(const std::string& name) {
    const std::string checked = TeamNames::check(name);
    const Date at = now();
    TeamMember owner{
        .id = me_.id,
        .email = me_.email,
        .role = Role::owner,
        .joinedAt = at,
        .keyFingerprint = std::string(myFingerprint),
    };
    TeamWorkspace ws{
        .id = newID(),
        .name = checked,
        .role = Role::owner,
        .keyVersion = 1,
        .memberCount = 1,
        .ownerEmail = me_.email,
        .handover = std::nullopt,
    };
    Team team = newTeam(ws, {owner});
    // Both containers change under one lock, so workspaces() can't run between the two steps and
    // miss the new team.
    std::lock_guard lock(mutex_);
    teams_.emplace(ws.id, std::move(team));
    order_.push_back(ws.id);
    return ws;
}

void PreviewTeamService::rename(const TeamWorkspace& ws, const std::string& name) {
    std::lock_guard lock(mutex_);
    // Rights first, so that a member is told so even for a bad name.
    Team team = lookupLocked(ws, true);
    team.ws.name = TeamNames::check(name);
    teams_.insert_or_assign(team.ws.id, std::move(team));
}

void PreviewTeamService::deleteTeam(const TeamWorkspace& ws) {
    std::lock_guard lock(mutex_);
    Team team = lookupLocked(ws, false);
    // Goes by the stored team's role, not the one in ws, which may be an old copy. An admin is
    // refused too.
    if (team.ws.role != Role::owner) throw Failure("Only the owner can delete the team.");
    teams_.erase(team.ws.id);
    std::erase(order_, team.ws.id);
}

std::vector<TeamMember> PreviewTeamService::members(const TeamWorkspace& ws) {
    std::lock_guard lock(mutex_);
    return lookupLocked(ws, false).members;
}

std::vector<TeamInvite> PreviewTeamService::invites(const TeamWorkspace& ws) {
    std::lock_guard lock(mutex_);
    const Team team = lookupLocked(ws, true);
    const Date at = now();
    // An unanswered invite is listed as expired for one more inviteLifetime after its expiry, then
    // left out here though not erased from the store. An accepted one stays listed at whatever age
    // until it is used.
    const Date weekAgo = at - inviteLifetime;
    std::vector<TeamInvite> result;
    for (const auto& pending : team.invites) {
        if (pending.used || (!pending.acceptedBy && pending.invite.expiresAt <= weekAgo)) continue;
        TeamInvite invite = pending.invite;
        // Worked out on the copy at each call, because the stored state isn't updated as time
        // passes. Acceptance is tested first, so an accepted invite past its date shows as
        // waiting, not expired.
        invite.state = pending.acceptedBy               ? TeamInvite::State::waiting
                       : pending.invite.expiresAt <= at ? TeamInvite::State::expired
                                                        : TeamInvite::State::sent;
        result.push_back(std::move(invite));
    }
    return result;
}

// Counts an e-mail against both limits or throws. It edits the caller's copy of the team, so the
// entry lasts only if the caller writes the team back, and an e-mail refused here is not counted.
void PreviewTeamService::recordEmail(const std::string& address, Team& team, Date at) const {
    // The count per address below has no time test of its own: it relies on this line to leave
    // only entries from the last inviteLifetime.
    std::erase_if(team.sent, [&](const SentEmail& sent) { return sent.at < at - inviteLifetime; });
    auto today =
        std::count_if(team.sent.begin(), team.sent.end(), [&](const SentEmail& sent) { return sent.at > at - day; });
    if (today >= dailyEmails)
        throw Failure("This team has sent " + std::to_string(dailyEmails) +
                      " invites today. Try again tomorrow, or copy a link instead.");
    auto toAddress =
        std::count_if(team.sent.begin(), team.sent.end(), [&](const SentEmail& sent) { return sent.email == address; });
    if (toAddress >= weeklyEmailsPerAddress)
        throw Failure(address + " has had " + std::to_string(weeklyEmailsPerAddress) +
                      " invites this week. Copy a link instead.");
    team.sent.push_back({address, at});
}

// The checks that throw come before insert_or_assign, so a refused invite leaves the stored team,
// its earlier invites and the e-mail counts as they were.
SentInvite PreviewTeamService::invite(const std::string& email, Role role, const TeamWorkspace& ws, InviteKind kind) {
    if (role == Role::owner) throw TeamError::ownerRole();
    std::lock_guard lock(mutex_);
    Team team = lookupLocked(ws, true);
    const Date at = now();

    auto address = normalizedAddress(email);
    if (!address || address->find('@') == std::string::npos) throw Failure("That isn't an email address.");
    for (const auto& member : team.members)
        if (lowercased(member.email) == *address) throw Failure(*address + " is already in this team.");

    // A new invite replaces an earlier one to the same address, so that one
    // is not counted against the limit.
    auto others = std::count_if(team.invites.begin(), team.invites.end(), [&](const Pending& pending) {
        return holdsPlace(pending, at) && pending.invite.email != *address;
    });
    // The new invite needs a place of its own, hence >=. For a teamLimit of 5, three members and
    // one other held invite give 4 and pass; four and one give 5 and throw.
    if (std::int64_t(team.members.size()) + others >= teamLimit)
        throw Failure("A team can have " + std::to_string(teamLimit) + " people for now.");
    // Comes after the address and size checks, so that those refusals use up no e-mail. Link
    // invites don't count against the e-mail limits.
    if (kind == InviteKind::email) recordEmail(*address, team, at);

    std::erase_if(team.invites,
                  [&](const Pending& pending) { return !pending.used && pending.invite.email == *address; });

    Pending pending{
        .invite =
            {
                .id = newID(),
                .email = *address,
                .role = role,
                .expiresAt = at + inviteLifetime,
                .kind = kind,
                .state = TeamInvite::State::sent,
                .sentAt = at,
            },
    };
    std::optional<Bytes> secret;
    // Only a link carries a secret. pending keeps it in encoded form and inviteLink gets the raw
    // bytes, which are wiped once the link is built.
    if (kind == InviteKind::link) {
        secret = SecureRandom::bytes(32);
        pending.secret = base64URL(*secret);
    }
    SentInvite sent{pending.invite,
                    kind == InviteKind::link ? std::optional(inviteLink(pending.invite.id, secret)) : std::nullopt};
    if (secret) wipe(*secret);
    team.invites.push_back(std::move(pending));
    teams_.insert_or_assign(team.ws.id, std::move(team));
    return sent;
}

// Finds the invite by id and decides on the stored entry, since the caller's copy may be old. An
// expired invite can be sent again: its new expiry counts from now, not from the former date.
TeamInvite PreviewTeamService::resend(const TeamInvite& invite, const TeamWorkspace& ws) {
    std::lock_guard lock(mutex_);
    Team team = lookupLocked(ws, true);
    const Date at = now();
    auto pending = std::find_if(team.invites.begin(), team.invites.end(),
                                [&](const Pending& p) { return !p.used && p.invite.id == invite.id; });
    if (pending == team.invites.end()) throw Failure("No such pending invite.");
    if (pending->invite.kind == InviteKind::link) throw Failure("A link invite can't be sent again. Make a new one.");
    if (pending->acceptedBy) throw Failure(invite.email + " already accepted. Add them, or decline.");
    recordEmail(pending->invite.email, team, at);
    pending->invite.expiresAt = at + inviteLifetime;
    pending->invite.sentAt = at;
    pending->invite.state = TeamInvite::State::sent;
    TeamInvite result = pending->invite;
    teams_.insert_or_assign(team.ws.id, std::move(team));
    return result;
}

// An id that isn't found changes nothing and is no error.
void PreviewTeamService::revoke(const TeamInvite& invite, const TeamWorkspace& ws) {
    std::lock_guard lock(mutex_);
    Team team = lookupLocked(ws, true);
    std::erase_if(team.invites, [&](const Pending& pending) { return pending.invite.id == invite.id; });
    teams_.insert_or_assign(team.ws.id, std::move(team));
}

// Becoming a viewer also lowers the person to viewer in each drive group they are in. The way back
// is not symmetrical: a later rise to member leaves those drive roles at viewer until setDriveRole
// or addPeople changes them.
void PreviewTeamService::setRole(Role role, const TeamMember& member, const TeamWorkspace& ws) {
    if (role == Role::owner || member.role == Role::owner) throw TeamError::ownerRole();
    std::lock_guard lock(mutex_);
    Team team = lookupLocked(ws, true);
    auto stored =
        std::find_if(team.members.begin(), team.members.end(), [&](const TeamMember& m) { return m.id == member.id; });
    if (stored == team.members.end()) throw Failure(member.email + " isn't in this team.");
    // Ownership moves only by hand-over, whatever the caller's copy says.
    if (stored->role == Role::owner) throw TeamError::ownerRole();
    stored->role = role;
    // The user's own role is held twice, in the member list and in ws.role. The rights checks read
    // ws.role, so a change to oneself must reach both.
    if (member.id == me_.id) team.ws.role = role;
    // A viewer edits no restricted drive.
    if (role == Role::viewer)
        for (auto& [access, group] : team.groups)
            if (auto person = group.people.find(member.id); person != group.people.end())
                person->second = DriveRole::viewer;
    teams_.insert_or_assign(team.ws.id, std::move(team));
}

void PreviewTeamService::remove(const TeamMember& member, const TeamWorkspace& ws) {
    if (member.role == Role::owner) throw TeamError::ownerRole();
    std::lock_guard lock(mutex_);
    Team team = lookupLocked(ws, true);
    // The caller's copy may predate a hand-over: a team never loses its owner.
    for (const auto& stored : team.members)
        if (stored.id == member.id && stored.role == Role::owner) throw TeamError::ownerRole();
    // Members go first, because rotateTeamKey takes memberCount from the list's size.
    std::erase_if(team.members, [&](const TeamMember& m) { return m.id == member.id; });
    removeFromDriveGroups(member.id, team);
    rotateTeamKey(team);
    teams_.insert_or_assign(team.ws.id, std::move(team));
}

// The owner has to hand over or delete the team instead. The team stays in teams_ with its other
// members and new keys; only its place in order_ goes.
void PreviewTeamService::leave(const TeamWorkspace& ws) {
    std::lock_guard lock(mutex_);
    Team team = lookupLocked(ws, false);
    if (team.ws.role == Role::owner) throw TeamError::ownerRole();
    std::erase_if(team.members, [&](const TeamMember& m) { return m.id == me_.id; });
    removeFromDriveGroups(me_.id, team);
    rotateTeamKey(team);
    // Copied out because team is moved from in the next step and the id is needed once more after
    // it.
    const std::string id = team.ws.id;
    teams_.insert_or_assign(id, std::move(team));
    std::erase(order_, id);
}

// Has no last-person check, unlike removePerson: someone who goes from the team goes from its
// drive groups too, even if that empties one. Groups the person wasn't in keep their keys.
void PreviewTeamService::removeFromDriveGroups(const std::string& personId, Team& team) const {
    for (auto& [access, group] : team.groups) {
        if (group.people.erase(personId) == 0) continue;
        // Whoever went may still hold the old keys: new content gets a new one.
        std::int64_t next = group.keys.empty() ? 1 : group.keys.rbegin()->first + 1;
        group.keys.emplace(next, SymmetricKey::generate());
    }
}

// At version 1, a removal adds key 2 beside key 1 and makes 2 the current one. The number must go
// up before emplace, which would keep the old key if the version were already in the map.
void PreviewTeamService::rotateTeamKey(Team& team) const {
    team.ws.keyVersion += 1;
    team.keys.emplace(team.ws.keyVersion, SymmetricKey::generate());
    team.ws.memberCount = std::int64_t(team.members.size());
    // A link invite's sealed keys are the old ones; e-mailed invites carry none.
    std::erase_if(team.invites,
                  [](const Pending& pending) { return !pending.used && pending.invite.kind == InviteKind::link; });
}

// Only an admin can be offered the team, which also rules out the owner's own entry. handover
// holds one offer, so a new one replaces the last. Roles don't change until acceptOwnership.
void PreviewTeamService::offerOwnership(const TeamMember& member, const TeamWorkspace& ws) {
    std::lock_guard lock(mutex_);
    Team team = lookupLocked(ws, false);
    if (team.ws.role != Role::owner) throw Failure("Only the team's owner can do that.");
    auto stored =
        std::find_if(team.members.begin(), team.members.end(), [&](const TeamMember& m) { return m.id == member.id; });
    if (stored == team.members.end() || stored->role != Role::admin) throw Failure("Make them an admin first.");
    team.ws.handover = TeamHandover{
        .from = me_.id,
        .to = member.id,
        .expiresAt = now() + inviteLifetime,
        .accepted = false,
    };
    teams_.insert_or_assign(team.ws.id, std::move(team));
}

void PreviewTeamService::acceptOwnership(const TeamWorkspace& ws) {
    std::lock_guard lock(mutex_);
    Team team = lookupLocked(ws, false);
    if (!team.ws.handover || team.ws.handover->to != me_.id) throw TeamError::notFound(ws.name);
    // The old owner becomes an admin before the new one is set. In the other order this loop would
    // demote the new owner as well.
    for (auto& member : team.members)
        if (member.role == Role::owner) member.role = Role::admin;
    if (auto mine =
            std::find_if(team.members.begin(), team.members.end(), [&](const TeamMember& m) { return m.id == me_.id; });
        mine != team.members.end())
        mine->role = Role::owner;
    // ws repeats what the member list says, so the role and the owner's address are set along with
    // it. Clearing the offer keeps it from being accepted twice.
    team.ws.role = Role::owner;
    team.ws.ownerEmail = me_.email;
    team.ws.handover.reset();
    teams_.insert_or_assign(team.ws.id, std::move(team));
}

// With no offer standing, this leaves the team as it was.
void PreviewTeamService::cancelOwnership(const TeamWorkspace& ws) {
    std::lock_guard lock(mutex_);
    Team team = lookupLocked(ws, false);
    team.ws.handover.reset();
    teams_.insert_or_assign(team.ws.id, std::move(team));
}

}  // namespace tarnu
