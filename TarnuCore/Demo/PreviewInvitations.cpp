// The joining side of the demo team service: invitations addressed to the
// demo user (looked at, accepted, followed through the six-digit code), and
// the people who accepted a team's e-mailed invites waiting for an admin,
// who adds them by code or by key fingerprint, or declines them.

#include <algorithm>

#include "TarnuCore/Demo/PreviewTeamService.h"
#include "TarnuCore/Teams/TeamError.h"
#include "TarnuCore/Teams/TeamInviteLink.h"
#include "TarnuCrypto/Digest.h"
#include "TarnuCrypto/SecureRandom.h"
#include "TarnuCrypto/Teams/Base64URL.h"
#include "TarnuCrypto/Teams/IdentityKey.h"

namespace tarnu {

namespace {

using Role = TeamWorkspace::Role;

// 30 days of 86,400 seconds. Used to date the inviter's own membership before the invitation.
constexpr std::chrono::seconds month{2'592'000};

// The id a person gets in the demo: they have no account.
std::string demoPersonId(const std::string& email) { return "u-" + email; }

// Views both texts as bytes without copying them, so the comparison of a typed code takes the same
// constant-time path as the link secrets.
bool sameText(std::string_view a, std::string_view b) {
    return constantTimeEqual(ByteView(reinterpret_cast<const std::uint8_t*>(a.data()), a.size()),
                             ByteView(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
}

// Whether the link carries the invitation's secret: a link invitation needs
// exactly its key, an e-mailed one no key at all. The secret is compared in
// constant time, so that answers do not tell how much of a guess was right.
bool keyFits(const TeamInviteLink& link, const std::optional<std::string>& secret) {
    // No stored secret marks an e-mailed invitation, so a link that carries a key is refused here
    // even though its id matches.
    if (!secret) return !link.key;
    if (!link.key) return false;
    auto stored = bytesFromBase64URL(*secret);
    // A stored secret that doesn't decode counts as not fitting, rather than as an error of its
    // own.
    if (!stored) return false;
    bool fits = constantTimeEqual(ByteView(link.key->secret()), *stored);
    // The decoded bytes are a temporary copy. They are wiped before returning, whether or not they
    // matched.
    wipe(*stored);
    return fits;
}

// Keeps only the ASCII digits, so "123 456" and "123-456" both become "123456". Text without
// digits gives an empty string.
std::string digitsOf(std::string_view typed) {
    std::string digits;
    for (char c : typed)
        if (c >= '0' && c <= '9') digits += c;
    return digits;
}

}  // namespace

// The first unused invite this person accepted, or null. The pointer leads into the given team's
// own invites: it is valid only while that object lives and its list is unchanged, and changes
// made through it last only once the caller stores the team back.
PreviewTeamService::Pending* PreviewTeamService::waitingFor(const std::string& personId, Team& team) {
    for (auto& pending : team.invites)
        if (!pending.used && pending.acceptedBy && pending.acceptedBy->id == personId) return &pending;
    return nullptr;
}

// Builds what the admin sees from a stored acceptance, and throws if there is none. The code part
// is filled only for a joiner who committed; without a signing key its ed25519 field is left
// empty.
TeamApproval PreviewTeamService::approvalFrom(const Pending& pending) {
    if (!pending.acceptedBy) throw Failure("Not accepted yet.");
    const Acceptance& by = *pending.acceptedBy;
    TeamApproval approval{
        .id = by.id,
        .email = by.email,
        .role = pending.invite.role,
        .inviteId = pending.invite.id,
        .acceptedAt = by.at,
        .publicKey = by.publicKey,
        .signingKey = by.signingKey,
    };
    if (pending.committed)
        approval.code = TeamApproval::Code{
            .commit = Bytes(32, 0),
            .x25519 = by.publicKey,
            .ed25519 = by.signingKey.value_or(Bytes{}),
        };
    return approval;
}

TeamMember PreviewTeamService::joiningMe(Role role, Date at) const {
    return TeamMember{
        .id = me_.id,
        .email = me_.email,
        .role = role,
        .joinedAt = at,
        .keyFingerprint = std::string(myFingerprint),
    };
}

// Call with mutex_ held. Null covers both an unknown id and an invitation whose team is gone, so
// callers may use teams_.at on the result's team. The pointer dies when the entry is erased from
// incoming_.
PreviewTeamService::Incoming* PreviewTeamService::incomingLocked(const std::string& inviteId) {
    auto found = incoming_.find(inviteId);
    if (found == incoming_.end() || !teams_.contains(found->second.team)) return nullptr;
    return &found->second;
}

// ---- The demo user as joiner ----------------------------------------------------

std::string PreviewTeamService::addIncoming(const std::string& name, const std::string& by, Role role, bool emailed,
                                            Date expires) {
    const Date at = now();
    TeamMember inviter{
        .id = demoPersonId(by),
        .email = by,
        .role = Role::owner,
        .joinedAt = at - month,
    };
    // The role is the one the demo user will get, while the member count of 1 is the inviter
    // alone.
    TeamWorkspace ws{
        .id = newID(),
        .name = name,
        .role = role,
        .keyVersion = 1,
        .memberCount = 1,
        .ownerEmail = by,
        .handover = std::nullopt,
    };
    Team team = newTeam(ws, {inviter});

    const std::string inviteId = newID();
    std::optional<Bytes> secret;
    // Only link invitations get a secret. Its absence is what accept and emailCode later go by to
    // recognise an e-mailed one.
    if (!emailed) secret = SecureRandom::bytes(32);
    Incoming invitation{
        .team = ws.id,
        .by = by,
        .expires = expires,
        .secret = secret ? std::optional(base64URL(*secret)) : std::nullopt,
        .role = role,
    };
    // The link has to be built before the raw secret is wiped on the next line. The invitation
    // keeps its own base64url text for keyFits.
    const std::string link = inviteLink(inviteId, secret);
    if (secret) wipe(*secret);

    // Both maps change under one lock, so nobody can find the invitation without its team. The id
    // is left out of order_ until the demo user joins.
    std::lock_guard lock(mutex_);
    // Stored but not joined: hidden until the demo user joins.
    teams_.emplace(ws.id, std::move(team));
    incoming_.emplace(inviteId, std::move(invitation));
    return link;
}

TeamService::InviteInfo PreviewTeamService::inviteInfo(const std::string& url) {
    const TeamInviteLink link = TeamInviteLink::parse(url);
    std::lock_guard lock(mutex_);
    // Invitations to the demo user come first, then those the stored teams sent out. The expiry is
    // only reported here; accept enforces it.
    if (Incoming* invitation = incomingLocked(link.id))
        return {teams_.at(invitation->team).ws.name, invitation->by, invitation->expires};
    for (const auto& [id, team] : teams_)
        for (const auto& pending : team.invites)
            if (pending.invite.id == link.id) return {team.ws.name, team.ws.ownerEmail, pending.invite.expiresAt};
    throw Failure("This invite doesn't exist or was revoked.");
}

// A link invitation joins at once and is used up. An e-mailed one is only marked accepted and
// gives Waiting on each call until approveIncoming, after which the same link gives Joined.
TeamJoin PreviewTeamService::accept(const std::string& url) {
    const TeamInviteLink link = TeamInviteLink::parse(url);
    std::lock_guard lock(mutex_);
    Incoming* invitation = incomingLocked(link.id);
    if (!invitation) throw Failure("This invite doesn't exist or was revoked.");
    if (!keyFits(link, invitation->secret)) throw Failure("This invite link is damaged or incomplete.");
    const Date at = now();
    // An invitation expiring exactly now counts as expired. One already accepted skips this test,
    // so somebody waiting for the admin can still ask again after the expiry.
    if (!invitation->accepted && invitation->expires <= at)
        throw Failure("This invite has expired. Ask for a new one.");

    Team& stored = teams_.at(invitation->team);
    // approveIncoming has already added the member, so this only reports the team and adds nobody
    // twice.
    if (invitation->approved) return {TeamJoin::Joined{stored.ws}};
    if (!invitation->secret) {
        invitation->accepted = true;
        return {TeamJoin::Waiting{stored.ws.name, invitation->by}};
    }

    Team team = stored;
    team.members.push_back(joiningMe(invitation->role, at));
    team.ws.role = invitation->role;
    team.ws.memberCount = std::int64_t(team.members.size());
    // Copied out because the team is moved into the map below, while its id and the result are
    // still needed.
    const TeamWorkspace ws = team.ws;
    // Makes the link single use: a second accept finds no invitation. The invitation pointer
    // dangles from here on, so its role has to be read before this.
    incoming_.erase(link.id);
    teams_.insert_or_assign(ws.id, std::move(team));
    order_.push_back(ws.id);
    return {TeamJoin::Joined{ws}};
}

EmailCodeStep PreviewTeamService::emailCode(const std::string& url) {
    const TeamInviteLink link = TeamInviteLink::parse(url);
    std::lock_guard lock(mutex_);
    auto found = incoming_.find(link.id);
    // An unknown invitation, one not accepted yet and one that joins by link have no code to show,
    // and all get the same error.
    if (found == incoming_.end() || !found->second.accepted || found->second.secret) throw TeamError::badLink();
    return found->second.adminStarted ? EmailCodeStep::showing(options_.sampleCode) : EmailCodeStep::waitingForAdmin();
}

// Plays the admin's side for the demo user: afterwards emailCode shows the sample code instead of
// waiting for the admin. Repeating it changes nothing.
void PreviewTeamService::startCode(const std::string& url) {
    const TeamInviteLink link = TeamInviteLink::parse(url);
    std::lock_guard lock(mutex_);
    auto found = incoming_.find(link.id);
    if (found == incoming_.end() || !found->second.accepted) throw Failure("Accept the invite first.");
    found->second.adminStarted = true;
}

void PreviewTeamService::approveIncoming(const std::string& url) {
    const TeamInviteLink link = TeamInviteLink::parse(url);
    std::lock_guard lock(mutex_);
    Incoming* invitation = incomingLocked(link.id);
    // Refusing an approved invitation keeps the demo user from being added twice and the team from
    // appearing twice in order_.
    if (!invitation || !invitation->accepted || invitation->approved) throw Failure("Accept the invite first.");
    Team team = teams_.at(invitation->team);
    team.members.push_back(joiningMe(invitation->role, now()));
    team.ws.role = invitation->role;
    team.ws.memberCount = std::int64_t(team.members.size());
    // Unlike the link path in accept, the invitation stays stored, so that accepting again can
    // answer Joined.
    invitation->approved = true;
    const std::string id = team.ws.id;
    teams_.insert_or_assign(id, std::move(team));
    order_.push_back(id);
}

// ---- The demo user as admin -----------------------------------------------------

TeamApproval PreviewTeamService::markAccepted(const TeamInvite& invite, const TeamWorkspace& ws, const Bytes& publicKey,
                                              const std::optional<Bytes>& signingKey, bool committed, bool revealed) {
    std::lock_guard lock(mutex_);
    // The changes are made on a local team and take effect only when it is stored back at the end.
    // A throw before that leaves the stored team as it was.
    Team team = lookupLocked(ws, false);
    auto pending = std::find_if(team.invites.begin(), team.invites.end(), [&](const Pending& p) {
        return !p.used && p.invite.id == invite.id && p.invite.kind == InviteKind::email;
    });
    if (pending == team.invites.end()) throw Failure("No such emailed invite.");
    // Accepting an unused invite again replaces the earlier acceptance. An approval obtained
    // before that with other keys is then refused by admit.
    pending->acceptedBy = Acceptance{
        .id = demoPersonId(pending->invite.email),
        .email = pending->invite.email,
        .publicKey = publicKey,
        .signingKey = signingKey,
        .at = now(),
    };
    pending->invite.state = TeamInvite::State::waiting;
    pending->committed = committed;
    pending->joinerRevealed = revealed;
    // A joiner can have revealed only after the admin started, so one flag sets both. With
    // revealed true, a committed joiner gets typeCode from the first codeStep.
    pending->adminStarted = revealed;
    // Taken before the team is moved into the map, since pending points into its invites.
    TeamApproval approval = approvalFrom(*pending);
    teams_.insert_or_assign(team.ws.id, std::move(team));
    return approval;
}

// Plays the joiner's side: for a committed joiner, codeStep then answers typeCode instead of
// waitingForJoiner.
void PreviewTeamService::revealCode(const TeamApproval& approval, const TeamWorkspace& ws) {
    std::lock_guard lock(mutex_);
    Team team = lookupLocked(ws, false);
    Pending* pending = waitingFor(approval.id, team);
    if (!pending) throw Failure("Not waiting.");
    pending->joinerRevealed = true;
    teams_.insert_or_assign(team.ws.id, std::move(team));
}

std::vector<TeamApproval> PreviewTeamService::approvals(const TeamWorkspace& ws) {
    std::lock_guard lock(mutex_);
    const Team team = lookupLocked(ws, false);
    std::vector<TeamApproval> result;
    // Members and viewers see nobody waiting, rather than an error.
    if (!canManage(team.ws.role)) return result;
    for (const auto& pending : team.invites)
        if (!pending.used && pending.acceptedBy) result.push_back(approvalFrom(pending));
    return result;
}

// Approval without a check adds nobody: each path throws. The error tells the caller what to do
// next, by asking for the code if the joiner committed and reporting an older app otherwise.
TeamMember PreviewTeamService::approve(const TeamApproval& approval, const TeamWorkspace& ws) {
    std::lock_guard lock(mutex_);
    Team team = lookupLocked(ws, false);
    if (!waitingFor(approval.id, team)) throw Failure(approval.email + " isn't waiting to join.");
    bool committed = std::any_of(team.invites.begin(), team.invites.end(), [&](const Pending& p) {
        return !p.used && p.acceptedBy && p.acceptedBy->id == approval.id && p.committed;
    });
    if (committed) throw TeamError::codeNeeded(approval.email);
    throw TeamError::olderTarnu(approval.email);
}

// Asking for the step also starts the exchange on the admin's side, except for a joiner without a
// commitment, where nothing is stored.
EmailCodeStep PreviewTeamService::codeStep(const TeamApproval& approval, const TeamWorkspace& ws) {
    std::lock_guard lock(mutex_);
    Team team = lookupLocked(ws, true);
    Pending* pending = waitingFor(approval.id, team);
    // Declined or added meanwhile: the same sentence as adding them would give.
    if (!pending) throw Failure(approval.email + " isn't waiting to join.");
    if (!pending->committed) return EmailCodeStep::noCommit();
    pending->adminStarted = true;
    // Read before the next line moves away the team that pending points into.
    const bool revealed = pending->joinerRevealed;
    teams_.insert_or_assign(team.ws.id, std::move(team));
    return revealed ? EmailCodeStep::typeCode() : EmailCodeStep::waitingForJoiner();
}

TeamMember PreviewTeamService::approveWithCode(const TeamApproval& approval, const std::string& code,
                                               const TeamWorkspace& ws) {
    // Two steps, each finding the team afresh: the exchange stays started
    // even when the code is then refused.
    const EmailCodeStep step = codeStep(approval, ws);
    switch (step.kind) {
        case EmailCodeStep::Kind::typeCode:
            // Only the digits typed are compared, so spaces or dashes in the code don't matter. A
            // wrong code leaves the person waiting.
            if (!sameText(digitsOf(code), options_.sampleCode)) throw TeamError::wrongCode(approval.email);
            return admit(approval, ws);
        case EmailCodeStep::Kind::noCommit:
            throw TeamError::codeNeeded(approval.email);
        default:
            throw TeamError::waitingForCode(approval.email);
    }
}

TeamMember PreviewTeamService::approveWithFingerprint(const TeamApproval& approval, const std::string& fingerprint,
                                                      const TeamWorkspace& ws) {
    {
        // The block ends before admit is called, because admit takes mutex_ itself.
        std::lock_guard lock(mutex_);
        const Team team = lookupLocked(ws, false);
        bool committed = std::any_of(team.invites.begin(), team.invites.end(), [&](const Pending& p) {
            return !p.used && p.acceptedBy && p.acceptedBy->id == approval.id && p.committed;
        });
        if (!committed) throw TeamError::olderTarnu(approval.email);
    }
    // Three outcomes: no result means the input could not be compared as a fingerprint, false
    // means it belongs to other keys, and true goes on. This checks the caller's approval; admit
    // then ties those keys to the stored ones.
    auto matches = approval.fingerprintMatches(fingerprint);
    if (!matches) throw TeamError::keyNotTyped(approval.email);
    if (!*matches) throw TeamError::keyChanged(approval.email);
    return admit(approval, ws);
}

// The last step of both ways to approve. It looks everything up again under its own lock, so a
// person declined or added since the caller's check is refused here.
TeamMember PreviewTeamService::admit(const TeamApproval& approval, const TeamWorkspace& ws) {
    std::lock_guard lock(mutex_);
    Team team = lookupLocked(ws, true);
    Pending* pending = waitingFor(approval.id, team);
    if (!pending) throw Failure(approval.email + " isn't waiting to join.");
    // The keys the person accepted with are the ones the admin checked: a
    // caller's approval carrying other keys (both halves count, since the
    // fingerprint covers both) adds nobody.
    const Acceptance by = *pending->acceptedBy;
    if (by.publicKey != approval.publicKey || by.signingKey != approval.signingKey)
        throw TeamError::keyChanged(approval.email);
    // Tested before adding, so a team can reach teamLimit people but not pass it.
    if (std::int64_t(team.members.size()) >= teamLimit)
        throw Failure("A team can have " + std::to_string(teamLimit) + " people for now.");

    std::optional<ByteView> signing;
    // The view borrows from by, a local copy that outlives the fingerprint call.
    if (by.signingKey) signing = ByteView(*by.signingKey);
    TeamMember member{
        .id = by.id,
        .email = by.email,
        .role = pending->invite.role,
        .joinedAt = now(),
        .keyFingerprint = IdentityKey::fingerprint(by.publicKey, signing),
    };
    // Copied because the erase below destroys the record pending points to, while its condition
    // still compares ids.
    const std::string inviteId = pending->invite.id;
    std::erase_if(team.invites, [&](const Pending& p) { return p.invite.id == inviteId && !p.used; });
    team.members.push_back(member);
    team.ws.memberCount = std::int64_t(team.members.size());
    teams_.insert_or_assign(team.ws.id, std::move(team));
    return member;
}

void PreviewTeamService::decline(const TeamApproval& approval, const TeamWorkspace& ws) {
    std::lock_guard lock(mutex_);
    Team team = lookupLocked(ws, true);
    if (!waitingFor(approval.id, team)) throw Failure(approval.email + " isn't waiting to join.");
    // Removes each invite this person accepted, not just the first one waitingFor finds. Later
    // attempts to add them then say they aren't waiting.
    std::erase_if(team.invites, [&](const Pending& p) { return p.acceptedBy && p.acceptedBy->id == approval.id; });
    teams_.insert_or_assign(team.ws.id, std::move(team));
}

}  // namespace tarnu
