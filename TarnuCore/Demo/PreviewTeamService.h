#pragma once

#include <filesystem>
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
#include "TarnuCore/RestrictedDrives/DriveAccessService.h"
#include "TarnuCore/RestrictedDrives/RestrictedDriveTypes.h"
#include "TarnuCore/TeamService/TeamService.h"
#include "TarnuCore/Teams/TeamTypes.h"
#include "TarnuCore/Workspace/DriveRegistry.h"
#include "TarnuCrypto/Bytes.h"
#include "TarnuCrypto/Primitives.h"
#include "TarnuCrypto/UUID.h"

namespace tarnu {

// The team service without a server: teams, members, invites by link and
// e-mail, approvals by code or key fingerprint, with the real service's
// rules (roles, the team-size and e-mail limits, the invite and approval
// steps) and its sentences, so that team screens, the onboarding's join
// steps and tests run against it. It signs nothing, logs nothing, reaches no
// server and touches neither the shared defaults nor the key store:
// everything lives in the instance and goes with it (disk only for the
// re-encryption's staging, below). Each demo team's drive lists and content
// live in that team's MemoryObjectStore.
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
//
// Restricted drives: who may open one and its keys live only in memory, in
// the team's drive groups; the drives themselves live in the team's store
// and are made private, forked and copied by the real re-encryption through
// the team's workspace. Each of those operations reads and writes the team
// in stretches of its own under the mutex and holds it across no workspace
// step, so the workspace's fork may call back into the service (through the
// registry every opened workspace carries) while `fork` waits for it. The
// re-encryption stages its files in a private folder (0700) the service
// makes on first need under $XDG_RUNTIME_DIR (else $TMPDIR, else /tmp) and
// removes when it goes.
class PreviewTeamService : public TeamService, public DriveAccessService {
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
    ~PreviewTeamService() override;
    PreviewTeamService(const PreviewTeamService&) = delete;
    PreviewTeamService& operator=(const PreviewTeamService&) = delete;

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
    // the team keys and the keys of the drive groups the demo user is on,
    // with a registry that reports forks of restricted drives back here.
    Workspace open(const TeamWorkspace& team) override;

    // DriveAccessService.
    std::map<UUID, DriveAccess> driveAccess(const TeamWorkspace& team, std::stop_token stop = {}) override;
    DriveInfo createRestrictedDrive(const std::string& name, const People& people, const TeamWorkspace& team,
                                    std::stop_token stop = {}) override;
    // A drive already in a group resumes at finishRestricting (the people
    // are then ignored).
    DriveAccess restrict(const DriveInfo& drive, const People& people, const TeamWorkspace& team,
                         const Progress& progress, std::stop_token stop = {}) override;
    DriveAccess finishRestricting(const DriveInfo& drive, const TeamWorkspace& team, const Progress& progress,
                                  std::stop_token stop = {}) override;
    DriveAccess addPeople(const People& people, const DriveInfo& drive, const TeamWorkspace& team,
                          std::stop_token stop = {}) override;
    DriveAccess setDriveRole(DriveRole role, const std::string& userId, const DriveInfo& drive,
                             const TeamWorkspace& team, std::stop_token stop = {}) override;
    // Adds a key version, so the drive changes key at once.
    std::optional<DriveAccess> removePerson(const std::string& userId, const DriveInfo& drive,
                                            const TeamWorkspace& team, std::stop_token stop = {}) override;
    std::optional<std::uint64_t> copySize(const DriveInfo& drive, const ForkAccess& access, const TeamWorkspace& team,
                                          std::stop_token stop = {}) override;
    // Nothing is rolled back when a step fails: what earlier steps made
    // stays.
    DriveInfo fork(const DriveInfo& drive, const std::string& name, const ForkAccess& access, const TeamWorkspace& team,
                   const Progress& progress, std::stop_token stop = {}) override;
    // Takes the demo user off the drive's group (no key change, no
    // last-person rule), so a sample can show a private drive they are not
    // on. Does nothing for an unknown team or a drive in no group.
    void forget(const DriveInfo& drive, const TeamWorkspace& team);

    // A service for the demo user filled with the sample teams, invites,
    // approval and drives; every step that fails is passed over.
    static std::unique_ptr<PreviewTeamService> sample(const Me& me);
    static std::unique_ptr<PreviewTeamService> sample(const Me& me, Options options);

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
    friend class PreviewDriveRegistry;
    class RegistryLink;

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

    // Restricted drives.
    // Runs `change` on a copy of the team (looked up as `team` does) and
    // stores it back, all under the mutex: `change` must call nothing that
    // takes it or reaches a store or workspace.
    template <typename Change>
    auto changeTeam(const TeamWorkspace& ws, Change&& change);
    // The access id and group of the first group holding the drive.
    static std::optional<std::pair<UUID, DriveGroup>> groupOf(const UUID& drive, const Team& team);
    // Every person must be a member; a team viewer is a viewer whatever is
    // asked. DriveAccessError notInTeam for the first stranger met.
    static People checkedPeople(const People& people, const Team& team);
    DriveAccess accessRecord(const Team& team, const UUID& drive, const UUID& accessId, const DriveGroup& group) const;
    static std::int64_t nextKeyVersion(const DriveGroup& group);
    // The steps of `restrict` after the team checks.
    DriveAccess restrictChecked(const DriveInfo& drive, const People& people, const TeamWorkspace& ws,
                                const Progress& progress, std::stop_token stop);
    DriveInfo forkOnly(const Workspace& workspace, const DriveInfo& source, const std::string& name,
                       const People& people, const TeamWorkspace& ws, const Progress& progress, Date at,
                       std::stop_token stop);
    // A registry reporting to this service.
    std::shared_ptr<DriveRegistry> registry();
    // Called by the registry: puts the fork into the source's group.
    void registerFork(const UUID& forked, const DriveInfo& source, const std::string& workspaceId);
    // The private staging folder, made on first use.
    std::filesystem::path stateDirectory();

    const Me me_;
    const Options options_;

    mutable std::mutex mutex_;
    std::map<std::string, Team> teams_;         // guarded by mutex_; joined and hidden teams
    std::vector<std::string> order_;            // guarded by mutex_; the joined teams' ids
    std::map<std::string, Incoming> incoming_;  // guarded by mutex_; by invite id

    std::shared_ptr<RegistryLink> link_;  // guarded by mutex_; made on first open
    std::mutex stagingMutex_;
    std::optional<std::filesystem::path> staging_;  // guarded by stagingMutex_
};

// The registry of every demo workspace: forks of restricted drives made
// through the workspace land in the source's drive group. Outlives the
// service safely: once the service is gone it refuses as for an unknown
// team.
class PreviewDriveRegistry final : public DriveRegistry {
  public:
    explicit PreviewDriveRegistry(std::shared_ptr<PreviewTeamService::RegistryLink> link) : link_(std::move(link)) {}
    void registerFork(const UUID& newDriveId, const DriveInfo& source, const std::string& workspaceId) override;

  private:
    std::shared_ptr<PreviewTeamService::RegistryLink> link_;
};

}  // namespace tarnu
