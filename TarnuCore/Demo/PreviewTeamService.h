#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "TarnuCore/Demo/MemoryObjectStore.h"
#include "TarnuCore/Platform/ContinuousClock.h"
#include "TarnuCore/RestrictedDrives/RestrictedDriveTypes.h"
#include "TarnuCore/TeamService/TeamService.h"
#include "TarnuCore/Teams/TeamTypes.h"
#include "TarnuCrypto/Bytes.h"
#include "TarnuCrypto/Primitives.h"
#include "TarnuCrypto/UUID.h"

namespace tarnu {

// The team service without a server: teams, members, invites by link and
// e-mail, approvals by code or key fingerprint, with the real service's
// rules (roles, the team-size and e-mail limits, the invite and approval
// steps) and its sentences, so that team screens, the onboarding's join
// steps and tests run against it. It signs nothing, logs nothing, reaches no
// server and touches neither disk, the shared defaults nor the key store:
// everything lives in the instance and goes with it. Each demo team's drive
// lists and content live in that team's MemoryObjectStore.
//
// One demo user (`me`) acts in every operation; operations on its behalf
// read its role from the stored team, never from the TeamWorkspace value the
// caller passes, which names the team and nothing more. The demo-only
// operations play the other party (the inviting admin or the joiner's
// computer) so that every step can be shown.
//
// All state is under one mutex, never held across a call into a store or a
// workspace: the team operations call neither and hold it throughout, so
// each applies as a whole (it reads a team, changes a copy and stores it
// back, or fails and changes nothing); `open` copies what it needs and
// builds the workspace after letting go. Operations throw TeamError or
// PreviewTeamService::Failure with the sentence to show. Safe from any
// thread.
class PreviewTeamService : public TeamService {
  public:
    // The demo's own sentences; `what()` is `message()`, shown unchanged.
    class Failure : public std::runtime_error {
      public:
        explicit Failure(const std::string& message) : std::runtime_error(message) {}
        std::string message() const { return what(); }
        bool operator==(const Failure& other) const { return message() == other.message(); }
    };

    // The demo user on whose behalf every operation runs.
    struct Me {
        std::string id;
        std::string email;
        bool operator==(const Me&) const = default;
    };

    struct Options {
        // Dates of joins, expiries and e-mail windows; the machine's when
        // absent.
        std::shared_ptr<Clock> clock;
        // The host of the invite links the demo hands out (https, path
        // "/i/<id>"); the deployment's web host unless a demo says otherwise.
        std::string webHost = std::string(defaultWebHost);
        // The six digits the demo joiner's computer shows and a demo admin
        // types. A setting of the demo only: no other code reads it, and the
        // real service checks codes its own way.
        std::string sampleCode = std::string(defaultSampleCode);
    };

    static constexpr std::string_view defaultWebHost = "tarnu.app";
    static constexpr std::string_view defaultSampleCode = "593061";
    // The demo user's key fingerprint, in the form people read out.
    static constexpr std::string_view myFingerprint = "5D1E 07A3 C94B 2F68";
    // E-mailed invites one team may send in 24 hours, and one address may
    // receive in 7 days. Link invites are never counted.
    static constexpr int dailyEmails = 20;
    static constexpr int weeklyEmailsPerAddress = 3;
    // Members and outstanding invites of one team, together.
    static constexpr int teamLimit = 10;
    // How long an invite or a hand-over offer lasts, and how long an expired
    // invite is still listed.
    static constexpr std::chrono::seconds inviteLifetime{604'800};

    // One restricted access list with its keys.
    struct DriveGroup {
        std::set<UUID> drives;
        std::map<std::string, DriveRole> people;  // user id to role
        std::map<std::int64_t, SymmetricKey> keys;
        bool rotationNeeded = false;
        bool operator==(const DriveGroup&) const = default;
    };

    // Who accepted an e-mailed invite and waits for an admin.
    struct Acceptance {
        std::string id;
        std::string email;
        Bytes publicKey;                  // X25519
        std::optional<Bytes> signingKey;  // Ed25519
        Date at;
        bool operator==(const Acceptance&) const = default;
    };

    // One invite a team made.
    struct Pending {
        TeamInvite invite;
        // Link invites: the invite secret in its link-fragment form (43
        // characters). Never shown, logged or put anywhere but the link.
        std::optional<std::string> secret;
        // No operation sets it; every look-up passes over invites marked so.
        bool used = false;
        std::optional<Acceptance> acceptedBy;
        bool committed = true;        // the joiner's computer committed to a code
        bool adminStarted = false;    // an admin started the code exchange
        bool joinerRevealed = false;  // the joiner's computer shows its code
        bool operator==(const Pending&) const = default;
    };

    struct SentEmail {
        std::string email;
        Date at;
        bool operator==(const SentEmail&) const = default;
    };

    struct Team {
        TeamWorkspace ws;                 // role: the demo user's
        std::vector<TeamMember> members;  // in join order
        std::vector<Pending> invites;     // oldest first
        std::shared_ptr<MemoryObjectStore> store;
        std::map<std::int64_t, SymmetricKey> keys;  // ws.keyVersion is the highest
        std::vector<SentEmail> sent;                // the e-mails of the last 7 days
        std::map<UUID, DriveGroup> groups;          // by access id
    };

    explicit PreviewTeamService(Me me);
    PreviewTeamService(Me me, Options options);

    const Me& me() const { return me_; }

    // Adds a team as if it existed on the service, with the demo user in the
    // given role, and lists it. Never fails.
    TeamWorkspace seed(const std::string& name, TeamWorkspace::Role role, const std::string& ownerEmail,
                       const std::vector<TeamMember>& members);

    // TeamService.
    std::vector<TeamWorkspace> workspaces() override;
    TeamWorkspace create(const std::string& name) override;
    void rename(const TeamWorkspace& team, const std::string& name) override;
    void deleteTeam(const TeamWorkspace& team) override;
    std::vector<TeamMember> members(const TeamWorkspace& team) override;
    std::vector<TeamInvite> invites(const TeamWorkspace& team) override;
    SentInvite invite(const std::string& email, TeamWorkspace::Role role, const TeamWorkspace& team,
                      InviteKind kind) override;
    TeamInvite resend(const TeamInvite& invite, const TeamWorkspace& team) override;
    void revoke(const TeamInvite& invite, const TeamWorkspace& team) override;
    InviteInfo inviteInfo(const std::string& link) override;
    TeamJoin accept(const std::string& link) override;
    std::vector<TeamApproval> approvals(const TeamWorkspace& team) override;
    // Never adds anyone: answers with what the admin must do instead.
    TeamMember approve(const TeamApproval& approval, const TeamWorkspace& team) override;
    EmailCodeStep emailCode(const std::string& link) override;
    EmailCodeStep codeStep(const TeamApproval& approval, const TeamWorkspace& team) override;
    // The code exchange counts as started from this call on, even when it
    // then fails.
    TeamMember approveWithCode(const TeamApproval& approval, const std::string& code,
                               const TeamWorkspace& team) override;
    TeamMember approveWithFingerprint(const TeamApproval& approval, const std::string& fingerprint,
                                      const TeamWorkspace& team) override;
    void decline(const TeamApproval& approval, const TeamWorkspace& team) override;
    void setRole(TeamWorkspace::Role role, const TeamMember& member, const TeamWorkspace& team) override;
    void remove(const TeamMember& member, const TeamWorkspace& team) override;
    void leave(const TeamWorkspace& team) override;
    void offerOwnership(const TeamMember& member, const TeamWorkspace& team) override;
    void acceptOwnership(const TeamWorkspace& team) override;
    void cancelOwnership(const TeamWorkspace& team) override;
    // The team's workspace over its store (read-only for a viewer), holding
    // the team keys and the keys of the drive groups the demo user is on.
    Workspace open(const TeamWorkspace& team) override;

    using TeamService::inviteLink;

    // The other party's steps. An invitation addressed to the demo user from
    // a new, hidden team; answers its link (with the secret unless e-mailed).
    std::string addIncoming(const std::string& name, const std::string& by, TeamWorkspace::Role role, bool emailed,
                            Date expires);
    // The inviting admin starts the code exchange of an accepted invitation.
    void startCode(const std::string& link);
    // The inviting admin adds the demo user; a later accept answers joined.
    void approveIncoming(const std::string& link);
    // The joiner of an e-mailed invite of a team the demo user manages
    // accepts it (again, replacing an earlier acceptance).
    TeamApproval markAccepted(const TeamInvite& invite, const TeamWorkspace& team, const Bytes& publicKey,
                              const std::optional<Bytes>& signingKey, bool committed, bool revealed);
    // The joiner's computer now shows its code.
    void revealCode(const TeamApproval& approval, const TeamWorkspace& team);

  protected:
    // For the operations built on the stored teams. Each takes the mutex for
    // itself alone, so what they bracket is not one step.
    // A copy of the stored team, found by `ws.id` among the joined teams
    // (TeamError::notFound with `ws.name` otherwise); with `managing`, the
    // demo user's stored role must be owner or admin.
    Team team(const TeamWorkspace& ws, bool managing) const;
    // Stores a changed copy back under its id.
    void storeTeam(const Team& team);
    Date now() const;
    // 16 random bytes in link-fragment form: 22 characters.
    static std::string newID();
    // "https://<web host>/i/<id>", then "#" and the secret's link-fragment
    // form when there is one (32 bytes).
    std::string inviteLink(const std::string& id, const std::optional<Bytes>& secret) const;

  private:
    // An invitation addressed to the demo user.
    struct Incoming {
        std::string team;  // id in teams_
        std::string by;    // the inviter's address
        Date expires;
        std::optional<std::string> secret;  // as Pending::secret; none when e-mailed
        TeamWorkspace::Role role = TeamWorkspace::Role::member;
        bool accepted = false;
        bool approved = false;
        bool adminStarted = false;
    };

    // The lookup, with mutex_ held.
    Team lookupLocked(const TeamWorkspace& ws, bool managing) const;
    Team newTeam(TeamWorkspace ws, std::vector<TeamMember> members) const;
    // The e-mail limits; records the e-mail in the copy when allowed.
    void recordEmail(const std::string& address, Team& team, Date now) const;
    void rotateTeamKey(Team& team) const;
    void removeFromDriveGroups(const std::string& personId, Team& team) const;
    // The first invite of the team, not marked used, accepted by that person.
    static Pending* waitingFor(const std::string& personId, Team& team);
    static TeamApproval approvalFrom(const Pending& pending);
    TeamMember joiningMe(TeamWorkspace::Role role, Date at) const;
    // The invitation and its stored team, for the joiner's operations.
    Incoming* incomingLocked(const std::string& inviteId);
    TeamMember admit(const TeamApproval& approval, const TeamWorkspace& team);

    const Me me_;
    const Options options_;

    mutable std::mutex mutex_;
    std::map<std::string, Team> teams_;         // guarded by mutex_; joined and hidden teams
    std::vector<std::string> order_;            // guarded by mutex_; the joined teams' ids
    std::map<std::string, Incoming> incoming_;  // guarded by mutex_; by invite id
};

}  // namespace tarnu
