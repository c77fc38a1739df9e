#pragma once

// The one service-backed team service of a signed-in account: it holds the
// service client, the account's object store and vault, this computer's
// device record, the folder of the team service's small state files and the
// key store of identity records, and it loads, once per life, the person's
// identity and anchors into the one AnchorGate every team operation starts
// from.
//
// Loading the gate finds the identity record among its copies (the key
// store's local and synchronised items, the account store's "identity.enc"),
// decides between copies that disagree by replaying the teams' signed logs,
// takes anchors from a newer store copy only where the service's logs bear
// them out, makes a new identity only for a truly fresh account (or on the
// computer that created the vault), and writes back what changed.
//
// Threads: every operation blocks the calling worker thread and throws. The
// few fields that change (the gate, the identity key, whether its public
// keys are known to be published, the load in flight) are guarded by one
// mutex that is never held across the service, the stores, the key store or
// the gate. The gate is loaded on a thread of its own: callers without
// `setup` that arrive while a load runs wait for that same load; a caller
// with `setup` starts its own. A caller's stop token ends only its own wait;
// the load runs to its end, and the service's destructor stops and waits for
// loads still running.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "TarnuCore/Catalog/SyncManifest.h"
#include "TarnuCore/Collaboration/ActivityBatch.h"
#include "TarnuCore/ObjectStore/ObjectStore.h"
#include "TarnuCore/Platform/ContinuousClock.h"
#include "TarnuCore/RestrictedDrives/DriveAccessService.h"
#include "TarnuCore/RestrictedDrives/RestrictedDriveTypes.h"
#include "TarnuCore/Service/TarnuAPI.h"
#include "TarnuCore/TeamService/EmailCodes.h"
#include "TarnuCore/TeamService/ForkStore.h"
#include "TarnuCore/TeamService/HistorySplits.h"
#include "TarnuCore/TeamService/TeamContext.h"
#include "TarnuCore/TeamService/TeamLogLoading.h"
#include "TarnuCore/TeamService/TeamService.h"
#include "TarnuCore/TeamService/TeamTrustStatus.h"
#include "TarnuCore/TeamService/WaitingUploads.h"
#include "TarnuCore/TeamService/WritingVerdicts.h"
#include "TarnuCore/Teams/Anchor.h"
#include "TarnuCore/Teams/AnchorGate.h"
#include "TarnuCore/Teams/AnchorKeychain.h"
#include "TarnuCore/Teams/IdentityRecord.h"
#include "TarnuCore/Teams/TeamInviteLink.h"
#include "TarnuCore/Teams/TeamLog.h"
#include "TarnuCore/Teams/TrustRules.h"
#include "TarnuCore/Workspace/DriveList.h"
// The team-service protocol, answered by this service's own calls.
#include "TarnuCore/TeamService/TeamServiceProtocol.h"
#include "TarnuCrypto/Teams/IdentityKey.h"
#include "TarnuCrypto/Vault.h"

namespace tarnu {

struct ReencryptionProgress;

// Held by std::shared_ptr where a team context is built: the context's
// workspace reaches the service again through a weak reference (its drive
// registry).
class TarnuTeamService : public std::enable_shared_from_this<TarnuTeamService>,
                         public ProductionTeamService,
                         public DriveAccessService {
  public:
    using DateClock = std::function<Date()>;
    // Whether this computer keeps any local trace of team use; of one team.
    // Called from any thread.
    using TeamsTrace = std::function<bool()>;
    using TeamTrace = std::function<bool(const std::string& team)>;

    using User = TeamUser;

    // The account store's object holding the store copy of the identity record.
    static constexpr const char* identityObjectKey = "identity.enc";
    // Tries of each conditional update of the store copy.
    static constexpr int storeAttempts = 5;

    // Stores the arguments; touches neither the disk nor the service. Without
    // a state folder, "Reencrypt" in the application-group container (see
    // defaultStateDirectory); without a key store, the user's key store
    // (SystemAnchorKeychain, identity service, synchronised copies). Throws
    // std::runtime_error when no state folder is given and the container
    // cannot be located.
    TarnuTeamService(std::shared_ptr<TarnuAPI> api, std::shared_ptr<ObjectStore> store,
                     std::shared_ptr<const Vault> vault, SyncDevice device,
                     std::optional<std::filesystem::path> stateDirectory, std::shared_ptr<AnchorKeychain> keychain,
                     bool vaultCreatedHere, TeamsTrace localTeamsTrace, TeamTrace localTeamTrace, DateClock clock);
    // Stops the loads still running and waits for them.
    ~TarnuTeamService();
    TarnuTeamService(const TarnuTeamService&) = delete;
    TarnuTeamService& operator=(const TarnuTeamService&) = delete;

    // "<container>/Reencrypt", found without touching the disk; nothing when
    // the container cannot be located.
    static std::optional<std::filesystem::path> defaultStateDirectory();

    const std::shared_ptr<TarnuAPI>& api() const { return api_; }
    const std::shared_ptr<ObjectStore>& store() const { return store_; }
    const std::shared_ptr<const Vault>& vault() const { return vault_; }
    const SyncDevice& device() const { return device_; }
    const std::filesystem::path& stateDirectory() const { return stateDirectory_; }
    const std::shared_ptr<AnchorKeychain>& keychain() const { return keychain_; }
    bool vaultCreatedHere() const { return vaultCreatedHere_; }
    Date now() const { return clock_(); }

    // The signed-in user of the client's cached session; TeamError
    // notSignedIn without one.
    User signedInUser() const;

    // ---- The anchor gate and the identity key ------------------------------

    // The gate, loaded on first use and kept for the life of the service.
    // With `setup`, a fresh account with nothing anywhere gets a new
    // identity. Throws TeamError (notSignedIn, recordsMissing, teamsNotSetUp,
    // keysOnAnotherMac), the key store's, the account store's and the
    // service's errors as they come, and CancellationError when `stop` ends
    // the wait. A load that failed leaves no gate: the next call loads again.
    std::shared_ptr<AnchorGate> anchorGate(bool setup, std::stop_token stop = {});
    // The person's identity key, once the service is known to publish the same
    // public keys: compared with the published identity, and published when
    // it differs or is missing, until that has once succeeded. Throws what
    // the gate's loading, the identity row and the publication throw.
    IdentityKey identityKey(bool setup, std::stop_token stop = {});
    // The gate's record (the gate loaded without `setup`).
    IdentityRecord anchorRecord(std::stop_token stop = {});
    // The loaded gate; null before a load succeeded.
    std::shared_ptr<AnchorGate> loadedGate() const;

    // ---- Checks against the teams' signed logs -----------------------------

    // A team's signed log as the service serves it, page after page from the
    // first entry, replayed as the pages come. Asking stops at the first
    // entry that fails (the entries before it count), at an empty page, at a
    // page that does not advance and at a page that reaches the service's
    // head. Throws the service's errors.
    struct ServedLog {
        TeamLog log;
        std::size_t served = 0;  // entries the service sent, whether or not they verified
    };
    ServedLog readTeamLog(const std::string& team, std::stop_token stop = {});

    // True when some team's signed log knows the user with other identity
    // keys than the record's: in the log's last state, or as the signing key
    // an identity entry later replaced. Throws the service's errors,
    // including those of a log page: a log that could not be read is no
    // agreement.
    bool replayAll(const IdentityRecord& record, const std::string& userId, std::stop_token stop = {});
    // The teams a version-1 record must note as still without signed
    // history; nothing when a team's signed log shows the user as a member
    // outside a migration. Never throws but CancellationError: a failed team
    // list gives the empty list, a log that cannot be read is skipped.
    std::optional<std::vector<std::string>> legacyTeams(const std::string& userId, std::stop_token stop = {});
    // True only when nothing on this computer or at the service shows team
    // use: no local trace, no state file but markers and hidden files, no
    // published identity and no team. Throws the service's errors.
    bool isFreshAccount(std::stop_token stop = {});
    // Whether a state file belongs to the team (its name begins with the team
    // id and "-"). A folder that cannot be listed has none.
    bool hasTeamFiles(const std::string& team) const;
    // With a key, writes the first-time marker of the user (the key's
    // standard base64) into the state folder, making the folder (0700) when
    // needed; throws std::system_error when either fails. Without a key,
    // removes the marker; never fails then.
    void markFirstTime(const std::optional<Bytes>& signingKey, const std::string& userId) const;
    // The marker file of a user: "first-time-" and the encoded user id.
    std::filesystem::path firstTimeMarker(const std::string& userId) const;

    // ---- Verifying a newer anchor copy --------------------------------------

    // The verified-head keys of exactly those heads of `newer` that are ahead
    // of `mine` and that the service's team and drive logs contain, on the
    // history this computer anchored. Logs are read only for teams that are
    // ahead or have drives ahead. Never throws but CancellationError: a log
    // that cannot be read verifies nothing.
    std::set<std::string> verifiedHeads(const std::map<std::string, Anchor::Team>& newer,
                                        const std::map<std::string, Anchor::Team>& mine, std::stop_token stop = {});
    // The drives of a newer team anchor that are ahead of `mine` (absent, no
    // drives, no drive of that access id, or a lower head seq).
    static std::map<std::string, Anchor::Drive> newerDrives(const std::map<std::string, Anchor::Drive>& newer,
                                                            const Anchor::Team* mine);

    // ---- Teams ---------------------------------------------------------------

    // A new team with signed history: a signed genesis entry whose hash names
    // the team, its anchor (created), the creator's wrapped key and the
    // member list. Throws TeamError badName before anything is sent;
    // serviceTrouble (the name) when the service answers another team id,
    // storing nothing; when the creator's key cannot be stored, deletes the
    // team just made (best effort: a team whose creator holds no key can
    // never be opened) and throws that error. A member list that cannot be
    // written is left for later. The service's and the gate's errors pass.
    TeamWorkspace create(const std::string& name, std::stop_token stop = {});
    // badName before anything is sent; the name is sent even when unchanged.
    void rename(const TeamWorkspace& team, const std::string& name, std::stop_token stop = {});
    void deleteTeam(const TeamWorkspace& team, std::stop_token stop = {});

    // Whether the verified state records exactly this key's hash for the
    // version; false when it records nothing for it.
    static bool teamKeyVouched(std::int64_t version, const SymmetricKey& key, const TeamState& state);
    static bool driveKeyVouched(std::int64_t version, const SymmetricKey& key, const DriveState& state);

    // ---- Invites (the inviting side) ---------------------------------------------

    // The service's invite rows of the team, in its order. A link the
    // verified history has ended (joined, or ended by a removal or a leaving
    // member the service was not told of) shows as expired: it admits
    // nobody, and revoking it withdraws the row. A history that cannot be
    // read leaves the rows as the service has them. The service's errors
    // pass unchanged.
    std::vector<TeamInvite> invites(const TeamWorkspace& team, std::stop_token stop = {});
    // Registers an invite with the service, then writes its signed invite
    // entry. A link invite seals every held team key with the history's
    // genesis hash and head under a fresh invite secret, and hands back the
    // only copy of the link carrying that secret: it is never stored, logged
    // or sent. Throws TeamError ownerRole before anything is sent; notSigned,
    // serviceTrouble (log failure or conflict), LogRefusal notAuthorized for a
    // member or viewer, and for a link invite notFresh (quiet) or
    // serviceTrouble (behind, keyMismatch), all before anything is sent; the
    // service's errors of the registration. Once the service holds the
    // invite, any failure of the entry (serviceTrouble after five "log_moved"
    // answers or for an expiry past what every reader can hold, LogRefusal,
    // notSignedIn, the service's errors) and a link that does not parse
    // (badLink) withdraw it again, best effort, before the error is thrown.
    SentInvite invite(const std::string& email, TeamWorkspace::Role role, const TeamWorkspace& team, InviteKind kind,
                      std::stop_token stop = {});
    // Asks the service to send the invite again; its updated row.
    TeamInvite resend(const TeamInvite& invite, const TeamWorkspace& team, std::stop_token stop = {});
    // Withdraws the service's invite; the signed invite entry stays and the
    // log's own rules decide how long it counts as open.
    void revoke(const TeamInvite& invite, const TeamWorkspace& team, std::stop_token stop = {});
    // Writes the signed invite entry of a registered invite, each attempt on a
    // fresh context; TeamError serviceTrouble after five "log_moved" answers.
    void logInvite(const api::InviteRow& row, LogInviteKind kind, const std::optional<Bytes>& joinKey,
                   TeamWorkspace::Role role, const TeamWorkspace& team, std::int64_t expires,
                   std::stop_token stop = {});
    // How long after the service's expiry of an e-mailed invite its signed
    // entry still counts as open: the admin's approval may come late.
    static constexpr std::int64_t emailInviteGrace = 2'592'000;

    // ---- Joining (the joiner's side) ---------------------------------------------

    // What the link's invite offers; TeamError badLink for a malformed link.
    // The secret, if any, is not used.
    TeamService::InviteInfo inviteInfo(const std::string& link, std::stop_token stop = {});
    // Accepts the invite. With the link's secret and signed history: the
    // served log is replayed, held against this computer's anchor and the
    // sealed genesis and head (TeamError serviceTrouble when it fails any),
    // the invite must be an open link invite of this secret (badLink), the
    // countersigned join entry is written unless the user is already a
    // member, and the vouched keys (noKey when none) are stored for the user
    // and the user put into the member list. Without signed history the
    // bundle's keys are stored as they are. Without a secret, the joiner
    // commits to its identity keys and waits for an admin. Five "log_moved"
    // answers give serviceTrouble with the invite id.
    TeamJoin accept(const std::string& link, std::stop_token stop = {});
    // The joiner's code record of an e-mailed invite: the saved one while it
    // names the identity's keys, else a new one saved first (its file error
    // thrown).
    JoinerCode joinerCode(const std::string& inviteId, const IdentityKey& identity);

    // ---- Key grants, the e-mail code exchange and approvals ----------------------

    // Wraps, for every current member but the user, each held team key version
    // the log says they should hold and the marks do not show as sent to their
    // current key, and sends the grants in requests of at most
    // `grantsPerRequest`, one after the other. The marks are written once,
    // after the last request; a failed request is thrown and marks nothing,
    // so the next pass sends the whole pass again. 0, touching nothing, unless
    // the context is an owner's or admin's on a sound verified log and (unless
    // `skipFreshness`) the gate finds it fresh or alone. Throws the gate's,
    // the wrapping's and the service's errors.
    int grantTeamKeys(const TeamContext& context, bool skipFreshness, std::stop_token stop = {});
    static constexpr std::size_t grantsPerRequest = 100;
    // "wrapped-<encoded user id>.json" in the state folder ("unknown" for the
    // id when nobody is signed in).
    std::filesystem::path wrappedFile() const;
    // The marks of the file; a missing or unreadable file has none.
    std::set<std::string> readWrapped() const;
    // Writes every mark, sorted, atomically; failures are dropped (the keys
    // are sent again by a later pass).
    void saveWrapped(const std::set<std::string>& marks) const;

    // The joiner's side of the code exchange: the six digits once an admin
    // published a nonce (revealing this computer's nonce first), else
    // waitingForAdmin. TeamError badLink for a link with a secret or without
    // a usable join file; serviceTrouble ("this invite") when the service's
    // record does not match what this computer committed to.
    EmailCodeStep emailCode(const std::string& link, std::stop_token stop = {});
    // An admin's side: the step of codeState.
    EmailCodeStep codeStep(const TeamApproval& approval, const TeamWorkspace& team, std::stop_token stop = {});
    struct CodeState {
        TeamApproval approval;        // as the service lists it now
        EmailCodeStep step;           // waitingForJoiner, typeCode, startedElsewhere or noCommit
        std::optional<Bytes> nonceA;  // with waitingForJoiner and typeCode
    };
    // Publishes this computer's admin nonce when none is, saving it with the
    // commitment first seen in the approve file; TeamError notFound when the
    // person no longer waits, keyChanged when the relayed keys or commitment
    // differ from the saved ones or the revealed nonce does not open the
    // commitment.
    CodeState codeState(const TeamApproval& approval, const TeamWorkspace& team, std::stop_token stop = {});

    // The people waiting in the team; none, without asking, for a member or
    // viewer.
    std::vector<TeamApproval> approvals(const TeamWorkspace& team, std::stop_token stop = {});
    // Always refused: TeamError codeNeeded, or olderTarnu when the person's
    // app sent no commitment.
    TeamMember approve(const TeamApproval& approval, const TeamWorkspace& team, std::stop_token stop = {});
    // Adds the person when the typed code is the exchange's (TeamError
    // wrongCode, waitingForCode, codeStartedElsewhere, codeNeeded,
    // keyChanged otherwise, adding nobody and keeping the approve file).
    TeamMember approveWithCode(const TeamApproval& approval, const std::string& code, const TeamWorkspace& team,
                               std::stop_token stop = {});
    // Adds the person when the typed text is their key fingerprint (TeamError
    // keyNotTyped, keyChanged, olderTarnu otherwise).
    TeamMember approveWithFingerprint(const TeamApproval& approval, const std::string& fingerprint,
                                      const TeamWorkspace& team, std::stop_token stop = {});
    // Turns the person away at the service and forgets the approve file.
    void decline(const TeamApproval& approval, const TeamWorkspace& team, std::stop_token stop = {});
    // Writes the add entry (unless the log already lists the person with
    // these keys), grants the keys and puts the person in the member list.
    TeamMember addApproved(const TeamApproval& approval, const Bytes& publicKey, const std::optional<Bytes>& signingKey,
                           const std::optional<TeamOp::EmailApproval>& email, const TeamWorkspace& team,
                           std::stop_token stop = {});
    // The typed code, without white space and "-", is the six bytes of
    // `computed`; compared in constant time.
    static bool codeMatches(std::string_view typed, std::string_view computed);
    // The service's approval rows that convert, in its order.
    std::vector<TeamApproval> listedApprovals(const TeamWorkspace& team, std::stop_token stop = {});

    // ---- Listing, opening, members, drive entries and key rotation ----------------

    // The caller's teams in the service's order, each after its upkeep (the
    // hand-over's completion, the refresh pass), with role, key version,
    // member count and owner taken from the verified state the refresh
    // answers. A team whose upkeep fails is listed as the service reported
    // it. Throws the listing request's errors, and TeamError notSignedIn when
    // the session is gone by the time a verified state is applied.
    std::vector<TeamWorkspace> workspaces(std::stop_token stop = {});
    // The team's keyed workspace for the drive code. A viewer's refuses
    // writes with readOnly naming the team, a blocked team's with the
    // blocking error; both read as usual. Throws what context() throws.
    Workspace open(const TeamWorkspace& team, std::stop_token stop = {});
    // The team's upkeep on a clean verified view: kept drive keys sent, a due
    // or open key change finished and members' missing keys granted (owner
    // and admin computers), lists left under an older key re-sealed, drive
    // key changes run and held-back uploads sent; each step's failure is
    // dropped. The last verified state after it, or none when the view
    // failed, conflicts (a fork is offered to autoResolve) or is missing.
    // Throws only the context's errors.
    std::optional<TeamState> refresh(const TeamWorkspace& team, std::stop_token stop = {});
    // Writes the owner entry of an accepted hand-over this user offered,
    // carrying the new owner's signed acceptance; false, writing nothing,
    // when there is no accepted offer with a base64 acceptance or the user
    // no longer owns the team. Throws notSigned, serviceTrouble (a failed or
    // conflicting log, five "log_moved" answers), notSignedIn, LogRefusal
    // (an acceptance the log refuses) and the service's errors.
    bool finishHandover(const TeamWorkspace& team, std::stop_token stop = {});

    // The members: of the verified log's last state (the service's rows only
    // add display facts, matched by user id), by join date then id; without
    // signed history, the service's rows in its order with keys from the
    // sealed member list. A log without any state lists the rows. The rows'
    // failure lists without rows; the log load's errors are thrown.
    std::vector<TeamMember> members(const TeamWorkspace& team, std::stop_token stop = {});
    // Writes the role entry (and, for a new viewer, each restricted drive's
    // viewer entry first). TeamError ownerRole when owner is asked for or
    // held; notSigned, serviceTrouble (a failed or conflicting log, five
    // "log_moved" answers), notSignedIn, LogRefusal (notAuthorized for a
    // member or viewer, notMember); other errors unchanged.
    void setRole(TeamWorkspace::Role role, const TeamMember& member, const TeamWorkspace& team,
                 std::stop_token stop = {});
    // The outcome of a key rotation step.
    struct Rotation {
        std::int64_t keyVersion = 0;
        std::vector<std::string> leftOut;  // always empty: every member gets the key
        bool operator==(const Rotation&) const = default;
    };
    // Takes the member off every restricted drive, then out of the team, then
    // runs the key rotation the removal made due; answers the rotation that
    // was written, or none. Errors as setRole; the rotation's are dropped.
    std::optional<Rotation> removing(const TeamMember& member, const TeamWorkspace& team, std::stop_token stop = {});
    void remove(const TeamMember& member, const TeamWorkspace& team, std::stop_token stop = {});
    // Takes the caller off every restricted drive, then out of the team;
    // TeamError ownerRole for the owner. Starts no rotation.
    void leave(const TeamWorkspace& team, std::stop_token stop = {});

    // Builds the next entry of the drive's verified log, signs it, checks it
    // with the log's rules, posts it and advances the drive's anchor. Throws
    // TeamError serviceTrouble (the team id) before anything is built for a
    // drive without states or in trouble and a team view that failed or
    // conflicts; notSignedIn; LogRefusal for an entry the rules refuse;
    // LogMoved on "log_moved"; the service's and the gate's errors.
    DriveView appendDriveEntry(DriveOp op, const DriveView& drive, const TeamView& view, const IdentityKey& identity,
                               std::stop_token stop = {});
    // After a team entry that took someone's standing away (`before` the
    // view it was written on, `after` the view with it): pins, on the team's
    // new head, each of the drives whose newest entries, verified on
    // `before`, the loss now leaves unvouched. Their order then keeps those
    // entries for every computer, and refuses what the person writes from an
    // older head. Best effort: a drive that moved or refused is left.
    void pinDrives(const std::vector<const DriveView*>& drives, const TeamView& before, const TeamView& after,
                   const IdentityKey& identity, std::stop_token stop = {});

    // The key change of the listed team of that id; none when it is not listed.
    std::optional<Rotation> finishRotation(const std::string& team, std::stop_token stop = {});
    // Finishes an open key change or begins a due one, five tries at most on
    // "log_moved" (then serviceTrouble). None when nothing is due, the caller
    // is a member or viewer, the gate does not find the log fresh or alone,
    // or an open change without a usable copy of the caller's is younger than
    // keyChangeWait. Once the key entry is in, the rotation is answered even
    // when re-sealing fails: the refresh pass re-seals what is left.
    std::optional<Rotation> finishRotation(const TeamWorkspace& team, std::stop_token stop = {});
    struct BegunRotation {
        TeamView view;  // after the keyPending entry
        std::int64_t version = 0;
        Bytes pendingId;
        SymmetricKey key;
    };
    // Writes the keyPending entry of a new key for every member of the view's
    // last state (in the log's order of user ids), then stores their copies.
    BegunRotation beginRotation(const TeamView& view, const IdentityKey& identity, std::stop_token stop = {});
    // After the key entry: the member list brought to the verified state, the
    // lists and the comments sealed under the new version.
    void addKeyVersion(const TeamWorkspace& team, const SymmetricKey& key, std::int64_t version,
                       std::stop_token stop = {});
    // Rewrites the team's lists still sealed under an older version than the
    // context's newest key; those already under it are left alone.
    void resealLists(const TeamContext& context, std::stop_token stop = {});
    // Ascending by the drive id's upper-case text.
    static void sortByDrive(std::vector<std::pair<UUID, TeamError>>& drives);
    // How long an open key change without a usable copy waits before it is
    // begun again with a new key, in seconds.
    static constexpr std::int64_t keyChangeWait = 86'400;

    // ---- Ownership hand-over ---------------------------------------------------

    // Sends the offer to an admin of the verified state. LogRefusal
    // notAuthorized unless the user owns the team, notMember, badRole for
    // a member who is not a confirmed admin; notSigned and serviceTrouble as
    // finishHandover; the service's errors.
    void offerOwnership(const TeamMember& member, const TeamWorkspace& team, std::stop_token stop = {});
    // Signs the acceptance of the offer made to the user, valid for
    // acceptanceLifetime, and sends it; writes nothing to the log. TeamError
    // notFound (the team's name) without an offer to the user; LogRefusal
    // notAuthorized when the offer's sender no longer owns the team or the
    // user is not an admin.
    void acceptOwnership(const TeamWorkspace& team, std::stop_token stop = {});
    // Withdraws the service's offer; the service decides who may.
    void cancelOwnership(const TeamWorkspace& team, std::stop_token stop = {});
    // Seconds an acceptance stays good for the owner entry.
    static constexpr std::int64_t acceptanceLifetime = 604'800;
    // The refresh pass's autoResolve of the context's team (ResolveSplit.cpp).
    bool autoResolve(const TeamContext& context, std::stop_token stop = {});

    // ---- The team's signed log ------------------------------------------------

    // The whole log as served, replayed and held against this computer's
    // anchor, the heads other members reported and a half-written upgrade.
    // Nothing when the team shows no signed history (never upgraded, or its
    // upgrade is being written right now). Throws WithheldHistory, TeamError
    // (serviceTrouble, upgradeRedone), the gate's errors and those of a log
    // page; the heads request failing counts as no heads.
    std::optional<TeamView> teamLog(const TeamWorkspace& team, std::stop_token stop = {});
    // The next entry on the log's head, dated now but never before the last
    // state. Throws TeamError serviceTrouble (the log's id) for a log that
    // verified nothing.
    TeamLogEntry nextTeamEntry(TeamOp op, const TeamLog& log, const std::string& by) const;
    // Checks the signed entry on the view's log, posts it and anchors the
    // result with `how`. Throws TeamError serviceTrouble (the log's id) for a
    // view with a failure or a conflict, LogRefusal when the replay refuses
    // the entry, LogMoved on the service's 409 "log_moved", else the
    // service's and the gate's errors.
    TeamView appendTeamEntry(const LogObject& entry, const TeamView& view, Anchoring how, std::stop_token stop = {});
    // Signs the entry with the identity's signing key for the entry purpose.
    static LogObject signEntry(const TeamLogEntry& entry, const IdentityKey& identity);
    // Whether the last load of the team found its upgrade being written.
    bool upgradeBeingWritten(const std::string& team) const;

    // ---- The team context ------------------------------------------------------

    // The team as the verified history vouches for it: only the team and
    // drive keys whose hashes the verified logs record, the restricted drives
    // read against the verified log, and the writing verdicts. A team without
    // signed history takes its keys by version alone and stays held back as
    // its case requires. Throws TeamError (notSignedIn, noKey, rejoinNeeded,
    // waitingForNewestKey, serviceTrouble), the gate's and the service's
    // errors as they come.
    TeamContext context(const TeamWorkspace& team, std::stop_token stop = {});
    // One restricted drive read against the verified team log; nothing for a
    // drive with neither a verified entry nor an anchor here.
    std::optional<DriveView> driveView(const UUID& access, const TeamWorkspace& team, const TeamLog& log,
                                       std::stop_token stop = {});
    // The verdicts with the loaded gate (serviceTrouble for every drive and
    // the team when no gate is loaded).
    WritingVerdicts blocking(const TeamWorkspace& team, const TeamView& view, const std::map<UUID, DriveView>& drives,
                             const std::map<UUID, std::string>& names, const std::string& me,
                             const std::set<std::int64_t>& versions);
    // For a team this computer knows as unsigned: whether signed history of
    // it has been heard, scanning the three latest days of activity at most
    // every 300 seconds.
    bool legacyHistoryHeard(const TeamWorkspace& team, const Workspace& workspace, std::stop_token stop = {});
    static constexpr std::int64_t legacyScanInterval = 300;

    // ---- Activity scan and legacy teams -------------------------------------

    // Reads the team's activity batches of `days` (oldest first) for the team
    // heads they carry, checked against the authors' keys in the sealed
    // member list; records what it found with the gate. True when it found a
    // head. Never throws but CancellationError.
    bool scanActivity(const TeamWorkspace& team, const Workspace& workspace, const std::vector<std::string>& days,
                      std::stop_token stop = {});
    // Whether a batch key was already read for heads.
    bool harvested(const std::string& key) const;
    // Notes in the gate that the team was made without signed history.
    void madeWithoutLog(const std::string& team, std::stop_token stop = {});

    // ---- Heads, confirmations and history splits -------------------------------

    // Announces this computer's verified head of the team log when the gate
    // says one is due. Never throws.
    void announceHead(const TeamLog& log, const std::optional<std::string>& access, std::stop_token stop = {});
    // The team head when the user is a member of the head state, and each
    // restricted drive's head as an empty batch in the drive's activity once
    // the team code was compared or the service is trusted. Never throws.
    void announceHeads(const TeamView& view, const std::map<UUID, DriveView>& drives, const Workspace& workspace,
                       std::stop_token stop = {});
    // Gathers the heads other members' activity carries (harvestHeads).
    // Never throws.
    void hearConfirmations(const TeamWorkspace& team, const TeamView& view, const std::map<UUID, DriveView>& drives,
                           const Workspace& workspace, std::stop_token stop = {});
    // The head rows whose attestation verifies under its signer's key in the
    // verified states, as heads heard from the service.
    static std::vector<HeardHead> verifiedAttestations(const std::vector<api::HeadRow>& heads, const std::string& team,
                                                       const std::vector<TeamState>& states);
    // The view of a verified log (SplitDetection.cpp), its copy kept: the
    // worst finding of the heard heads against it, and of another computer
    // of this person that recorded another history (`forked`); in conflict
    // when there is one.
    TeamView teamView(TeamLog log, const TrustRules::Conflicts& conflicts, bool forked);
    // The view from this computer's kept copy of the log when the served one
    // does not reach the anchor: the service's finding, in conflict, the
    // served objects carried for a fork. Attestations verified against the
    // kept history (and the served one, for a fork) are heard. TeamError
    // serviceTrouble with the team's name when no kept copy replays to the
    // anchor; the gate's loading errors. `replayed`, when given, is the
    // caller's own replay of `served` from empty (no anchor), used in place
    // of a second one.
    TeamView servedView(const TeamWorkspace& team, const std::vector<LogObject>& served,
                        const std::vector<api::HeadRow>& heads, const LogHead& anchor,
                        std::optional<TeamLog> replayed = std::nullopt);
    // The kept copy of the team's log, replayed from its first entry, when
    // all of it verifies and it holds `head`; nothing otherwise. `known` is
    // a verified replay of `knownObjects`: the kept entries it begins with
    // take its steps rather than being stepped again.
    std::optional<TeamLog> keptLog(const std::string& team, const LogHead& head, const TeamLog* known = nullptr,
                                   std::span<const LogObject> knownObjects = {}) const;
    // The team keys the service hands this user that open and whose hash
    // `state` records for their version. Throws the identity key's and the
    // service's errors.
    std::map<std::int64_t, SymmetricKey> teamKeys(const std::string& team, const TeamState& state,
                                                  std::stop_token stop = {});
    // Whether a valid abandon record of the upgrade this computer anchored is
    // published; only an already loaded gate is asked. Never throws but
    // CancellationError.
    bool abandonment(const TeamWorkspace& team, std::stop_token stop = {});
    // Rewrites the kept copy of a verified log when there is none, it has
    // another number of entries, or its last entry differs (signatures are
    // not compared). Never throws.
    void keepLocalLog(const TeamLog& log);
    enum class MigrationCheck { yes, no, cannotTell };
    // Whether an upgraded team's history may be trusted without comparing its
    // code (yes), may not or need not be (no), or cannot be told yet. Throws
    // TeamError upgradeRefused, upgradeMissingKey, serviceTrouble, and the
    // session's, gate's and service's errors.
    MigrationCheck migrationDifferences(const TeamLog& log, const std::string& name, std::stop_token stop = {});
    // The keys kept from a history this computer left, in stored order,
    // without those `besides` holds with the same hash; empty without a
    // signed-in user.
    std::vector<std::pair<std::int64_t, Bytes>> losingKeys(const std::string& team,
                                                           const std::map<std::int64_t, Bytes>& besides) const;

    // ---- Trust status, held-back uploads and their sending ---------------------

    // The team's trust snapshot. Throws the context's and the gate's errors,
    // TeamError notSigned without a verified view, serviceTrouble for a view
    // without entries or states.
    TeamTrustStatus trustStatus(const TeamWorkspace& team, std::stop_token stop = {});
    // Records that the team code was compared (after the log verified).
    void checkedTeamCode(const TeamWorkspace& team, std::stop_token stop = {});
    // Records that the history code of `seq` was compared: the team's without
    // a drive. TeamError serviceTrouble, recording nothing, when the newest
    // head is no longer `seq` or the drive has no verified log here.
    void checkedHistoryCode(const TeamWorkspace& team, const std::optional<DriveInfo>& drive, std::int64_t seq,
                            std::stop_token stop = {});
    struct DriveHistoryCode {
        TrustCode code;
        std::int64_t seq = 0;
    };
    // DriveAccessError notOnDrive for a drive without a verified log here.
    DriveHistoryCode driveHistoryCode(const DriveInfo& drive, const TeamWorkspace& team, std::stop_token stop = {});
    // Turning trust on fails with the service's error and changes nothing;
    // turning it off holds here even when the service cannot be told.
    void setTrustsService(bool on, const TeamWorkspace& team, std::stop_token stop = {});

    // Whether a refusal holds an upload back rather than failing it.
    static bool waits(const TeamError& error);
    static bool waits(const std::exception& error);
    // "<state folder>/waiting/<team id>"; nothing for a team id that is not
    // one safe folder name.
    std::optional<std::filesystem::path> waitingFolder(const std::string& team) const;
    // Holds the file back: content copy first, then the record. Throws the
    // file system's errors; a copy whose record could not be written is
    // removed again.
    WaitingUpload queueUpload(const std::filesystem::path& file, const std::string& path, const DriveInfo& drive,
                              const TeamWorkspace& team);
    // Oldest first, then by id text; unreadable records are skipped and left.
    std::vector<WaitingUpload> waitingUploads(const TeamWorkspace& team) const;
    // Uploads the file, or holds it back when the refusal waits.
    UploadOutcome upload(const std::filesystem::path& file, const std::string& path, const DriveInfo& drive,
                         const TeamWorkspace& team, const std::filesystem::path& uploadState,
                         std::stop_token stop = {});
    // Sends what waits, oldest first; one pass per team at a time, a second
    // caller waits and then sends what still waits. Returns what was sent.
    std::vector<WaitingUpload> sendWaiting(const TeamWorkspace& team, std::stop_token stop = {});
    std::vector<WaitingUpload> sendWaiting(const TeamWorkspace& team, const TeamContext& context,
                                           std::stop_token stop = {});

    // ---- History splits, upgrades and records (least form) ------------------------

    // The team's split state for the trust screens (ForkStatus.cpp): only the
    // redo list without a verified view. Throws TeamError notSignedIn, and
    // what the team log, the identity key and the split analysis throw; an
    // unreadable resolve thread gives no requests.
    TeamForkStatus forkStatus(const TeamWorkspace& team, std::stop_token stop = {});
    // The verified team log, newest change first (TeamHistory.cpp); empty
    // for a team without signed history here. Throws what teamLog throws.
    std::vector<TeamHistoryEntry> history(const TeamWorkspace& team, std::stop_token stop = {});
    // What loading the gate says of the records: ok, missing, notSetUp or
    // elsewhere. Other failures of the load are thrown.
    RecordsState recordsState(std::stop_token stop = {});
    // The upgrade state of the team from its verified context (Migration.cpp).
    // Throws the context's and the gate's errors, TeamError serviceTrouble
    // for a view without a state.
    MigrationStatus migrationStatus(const TeamWorkspace& team, std::stop_token stop = {});
    // Resolving a split (ResolveSplit.cpp). Asks to keep the history whose
    // head is `keep`: the resolve entry is appended at once when this
    // person's approval with those already in the thread suffices (this
    // computer then follows the kept history), else the draft is posted to
    // the resolve thread, once, and the request waits. The reason keeps its
    // first 1024 characters as people count them. ForkError noFork,
    // notAHistory, notEligible, serviceHasOther (409 on the append);
    // LogRefusal when the entry does not verify here, nothing sent; the
    // session's, identity's, thread's and service's errors as they come.
    ResolveOutcome resolve(const TeamWorkspace& team, const LogHead& keep, const std::string& reason,
                           std::stop_token stop = {});
    // Approves the one pending request whose id begins with `request` (any
    // case). An empty id, or one that begins more than one request's id,
    // names none: ForkError noSuchRequest, nothing signed. staleRequest,
    // notEligible; a request already approved comes back unchanged.
    ResolveRequest approveResolve(const TeamWorkspace& team, const std::string& request, std::stop_token stop = {});
    // The split's refresh step: resolves the first complete request this
    // person drafted and signed. False, reading no thread, without a split.
    bool autoResolve(const TeamWorkspace& team, std::stop_token stop = {});
    // The losing branch a resolve entry of `draft` carries: the entries of
    // `other` from the draft's losing head on, none when `other` does not
    // hold that head.
    static std::optional<std::vector<LogObject>> losingBranch(const TeamLog& other, const ResolveDraft& draft);

    // Switching to the kept history (SwitchHistory.cpp). Moves this
    // computer onto the history the team's admins kept, once the owner or
    // another admin confirmed it: ForkError noOffer otherwise. The redo
    // list of this computer's changes from the split on.
    std::vector<RedoItem> switchHistory(const TeamWorkspace& team, std::stop_token stop = {});
    // The switch from `mine` to `kept`, both verified: the keys only `mine`
    // vouches for kept as losing keys, the team's and its restricted drives'
    // anchors moved, the local log copy, the redo list and the switch
    // recorded, the banners forgotten, the head announced. A key store that
    // refuses to save a moved anchor throws its error before the switch is
    // recorded (the anchor stays as it was; the losing keys stay kept).
    // TeamError notSignedIn and the gate's loading errors pass unchanged.
    std::vector<RedoItem> switchTo(const TeamLog& kept, const TeamLog& mine, std::int64_t forkSeq,
                                   const TeamWorkspace& team, std::stop_token stop = {});
    // The team anchor moved onto `kept` (which holds a state) for a split at
    // `forkSeq`: every version's basis no later than the last seq both
    // histories agree on, the sealable version only lowered, a code check
    // and a made key kept only where `kept` still bears them out.
    static Anchor::Team movedTeamAnchor(const Anchor::Team& anchor, const TeamLog& kept, std::int64_t forkSeq);
    // A restricted drive's anchor moved to the head of its log replayed
    // against the kept history; none, the anchor staying, when the replay
    // has no state, names another genesis or still holds the anchored head.
    static std::optional<Anchor::Drive> movedDriveAnchor(const Anchor::Drive& anchor, const DriveLog& replayed);
    // The redo list the last switch recorded for the team; empty when none.
    std::vector<RedoItem> redoList(const TeamWorkspace& team) const;
    // The fork store of the signed-in user: "trust-" and the user's id, as
    // one encoded name, in the state folder, with the account vault. Throws
    // TeamError notSignedIn without a signed-in user.
    ForkStore forkStore() const;
    // Forgets the team's redo list; the rest of the record stays.
    void clearRedoList(const TeamWorkspace& team);
    // Records when and in which state the banner was shown, one record per
    // team and kind, on the service's clock. Throws TeamError notSignedIn.
    void bannerShown(const TrustBanner& banner, const TeamWorkspace& team);

    // ---- Split analysis, the resolve thread and the banner (ForkAnalysis.cpp,
    // ResolveThread.cpp, ForkStatus.cpp) ----------------------------------------------

    // A split worked out: which histories may be kept and by whom, and an
    // offer to switch when the served history resolved this one away.
    struct Forked {
        TeamLog mine;
        std::optional<TeamLog> served;  // with a fork finding that carries served objects
        std::vector<ResolveOption> options;
        std::optional<SwitchOffer> offer;
        std::optional<TeamLog> winning;  // the served history as replayed for the offer
        bool servedResolvedAway = false;
    };
    // Throws TeamError notSignedIn and, only when an offer is in sight, the
    // gate's loading errors; anything else leaves options or the offer out.
    Forked forked(const TeamView& view, const TeamWorkspace& team, std::stop_token stop = {});
    // The team's head anchored by the identity record in the account store;
    // nothing when it is missing or does not open. Never throws but
    // CancellationError.
    std::optional<AnchorHead> otherMacHead(const std::string& team, std::stop_token stop = {});

    // One message of a team's resolve thread and the comment carrying it.
    struct ResolveThreadEntry {
        std::string id;
        ResolveMessage message;
        bool operator==(const ResolveThreadEntry&) const = default;
    };
    // Seals the message under the newest team key the state before `seq`
    // vouches for, registers the comment, then stores its object. Throws
    // TeamError noKey when that state vouches for no key held here (nothing
    // registered), and every other failure as it comes.
    void postResolveMessage(const ResolveMessage& message, const TeamWorkspace& team, const TeamLog& log,
                            std::int64_t seq, const std::vector<std::string>& mentions,
                            const std::optional<std::string>& replyTo, std::stop_token stop = {});
    // The thread's messages in comment order (creation time, then id). A row
    // that is not this team's message, whose author is not its signer, or a
    // draft whose signer is not its drafter, is left out alone. Never throws
    // but CancellationError.
    std::vector<ResolveThreadEntry> resolveThread(const TeamWorkspace& team, const TeamLog& log,
                                                  std::stop_token stop = {});
    // Approver to signature of the thread's messages on `draft` that verify
    // under the keys of the last of `base`. Never throws but CancellationError.
    std::map<std::string, Bytes> approvals(const ResolveDraft& draft, const TeamWorkspace& team, const TeamLog& log,
                                           const std::vector<TeamState>& base, std::stop_token stop = {});
    // The draft as a request judged against this computer's histories and
    // options. Pure.
    static ResolveRequest resolveRequest(const ResolveDraft& draft, const TeamLog& mine, const TeamLog* served,
                                         const std::vector<ResolveOption>& options,
                                         const std::vector<ResolveThreadEntry>& thread, const std::string& me);
    // Whether a draft message of the thread is signed by its drafter under the
    // keys of the history it builds on (this computer's latest where it
    // builds on neither): a draft nobody signed is no one's request. Pure.
    static bool draftSigned(const ResolveThreadEntry& entry, const TeamLog& mine, const TeamLog* served);
    // One request per distinct draft of the thread, in thread order. Never
    // throws but CancellationError.
    std::vector<ResolveRequest> resolveRequests(const TeamWorkspace& team, const TeamView& view,
                                                const std::vector<ResolveOption>& options, std::stop_token stop = {});
    // The banner the status calls for, with whether to show it now.
    std::optional<TrustBanner> banner(const TeamForkStatus& status, const TeamWorkspace& team,
                                      const ForkStore& store) const;

    // Moving a person's records between computers (RecordsTransfer.cpp).
    // The records file: the gate's record sealed with the account vault under
    // its own label. Throws what loading the gate throws (so nothing is
    // exported unless the records are in order here).
    Bytes exportRecords(std::stop_token stop = {});
    // Takes a records file on a computer without records: its keys, this
    // computer's device id, and only the anchored heads the service's logs
    // still hold. ForkError recordsPresent when the records are in order
    // here, badRecords for a file this vault does not open (or one larger
    // than any records), recordsSuperseded when a team's history replaced
    // its keys; nothing is written before the record is installed.
    void restoreRecords(const Bytes& blob, std::stop_token stop = {});
    // New keys and no anchors: the store copy, this computer's record, then
    // the public keys published. ForkError recordsPresent when the records
    // are in order here.
    void startOverWithNewKeys(std::stop_token stop = {});
    // Makes `record` this computer's records: a new gate over it, saved, in
    // place of the loaded one. Throws TeamError notSignedIn.
    void installRecord(const IdentityRecord& record, std::stop_token stop = {});
    MigrationPlan migrationPlan(const TeamWorkspace& team, const std::map<std::int64_t, Bytes>& keyHashes,
                                std::stop_token stop = {});
    MigrationStatus migrate(const TeamWorkspace& team, const std::optional<MigrationPlan>& expected,
                            const std::map<std::int64_t, Bytes>& keyHashes, std::stop_token stop = {});
    struct MigrationMembers {
        std::vector<MigrationPlan::Person> people;
        std::vector<MigrationDifference> differences;
    };
    MigrationMembers migrationMembers(const TeamWorkspace& team, std::stop_token stop = {});
    MigrationStatus confirmMigration(const TeamWorkspace& team, bool acceptingDifferences, std::stop_token stop = {});
    void checkedMigration(const TeamWorkspace& team, std::int64_t seq, std::stop_token stop = {});
    Abandon proposeAbandon(const TeamWorkspace& team, const std::string& reason, std::stop_token stop = {});
    LogApproval approveAbandon(const Abandon& abandon, const TeamWorkspace& team, std::stop_token stop = {});
    MigrationStatus redoMigration(const TeamWorkspace& team, const std::optional<Abandon>& abandon,
                                  const std::vector<LogApproval>& approvals,
                                  const std::map<std::int64_t, Bytes>& keyHashes, std::stop_token stop = {});
    void switchToRedoneMigration(const TeamWorkspace& team, std::stop_token stop = {});
    // Upgrades to signed history (Migration.cpp): the service's log replayed
    // from its first entry without this computer's anchor, as a view, when
    // its last state is an upgrade; nothing otherwise.
    std::optional<TeamView> migratedLog(const TeamWorkspace& team, std::stop_token stop = {});
    // The abandon record when it verifies against the team id, the genesis
    // and the signers of the team's old member list and the service's roles;
    // a signer whose listed key is not the key the abandoned upgrade's states
    // give them (`abandoned`, else the log this computer kept) does not sign.
    // Throws LogError (badApproval without keys, list, owner or owner key;
    // the record's own refusals) and the service's errors.
    Abandon verifiedAbandon(const LogObject& record, const std::string& workspaceId, ByteView genesis,
                            const TeamLog* abandoned = nullptr, std::stop_token stop = {});
    // Writes the owner's confirm entry of the view's last state.
    TeamView appendConfirm(const TeamView& view, const IdentityKey& identity, std::stop_token stop = {});

    // ---- Heads heard and harvested ------------------------------------------------

    // Hands heads other code heard to the gate; never throws.
    void heard(const std::string& team, const std::vector<HeardHead>& heads, std::stop_token stop = {});
    // Reads other members' heads from the activity of the team and its
    // restricted drives since the newest key came in; never throws but
    // CancellationError.
    void harvestHeads(const TeamWorkspace& team, const TeamLog& log, const std::map<UUID, DriveView>& drives,
                      const Workspace& workspace, std::stop_token stop = {});
    void harvestActivity(const TeamWorkspace& team, const std::optional<UUID>& access, const std::string& since,
                         const Workspace& workspace, const MemberList& members, AnchorGate& gate,
                         std::stop_token stop = {});

    // ---- Restricted drives -----------------------------------------------------

    // The access state of every restricted drive of the team this person may
    // know of, by drive id: from the verified drive logs, or from the
    // service's rows for a team without signed history. Throws what context()
    // and reading the drive list throw, TeamError serviceTrouble for a view
    // without a verified state.
    std::map<UUID, DriveAccess> driveAccess(const TeamWorkspace& team, std::stop_token stop = {}) override;
    // One drive's entry; the listing is built a second time before a missing
    // entry gives DriveAccessError notOnDrive (the drive's name), so a change
    // the service took a moment ago is not reported as failed.
    DriveAccess driveAccessOf(const DriveInfo& drive, const TeamWorkspace& team, std::stop_token stop = {});
    // The listing of a built context over the team's drive list.
    static std::map<UUID, DriveAccess> listedAccess(const TeamContext& context, const DriveList& list);
    // Service rows with more people than this are left out of the listing.
    static constexpr std::size_t maxDrivePeople = 10'000;
    // This person is an editor of the drive and still a team member.
    static bool isDriveEditor(const DriveState& drive, const TeamContext& context);
    // The drive waits for a new key; false without a verified team view.
    static bool needsNewDriveKey(const DriveState& drive, const TeamContext& context);

    // Kept drive keys: a drive key made here, sealed with the account vault
    // in "<state folder>/drive-keys/<team id>.<drive id>" until the service
    // holds it wrapped for everyone on the drive. The team id must be one
    // safe file name: nothing for any other.
    std::optional<std::filesystem::path> keptDriveKeyURL(const std::string& team, const UUID& drive) const;
    // Makes the folder (0700) and writes the sealed key atomically (0600).
    // Throws std::invalid_argument for a team id keptDriveKeyURL refuses
    // (before anything is written), and the file system's and sealing errors.
    void keepDriveKey(const SymmetricKey& key, const std::string& team, const UUID& drive) const;
    // The kept key when the file reads, opens and holds 32 bytes; never throws.
    std::optional<SymmetricKey> keptDriveKey(const std::string& team, const UUID& drive) const noexcept;
    // Removes the file; a file that cannot be removed stays.
    void forgetKeptDriveKey(const std::string& team, const UUID& drive) const noexcept;
    // Hands the team's kept keys whose genesis this person wrote to the
    // service, wrapped for the genesis people who were members then, and
    // removes each file once sent; a key the log can never use, or one the
    // workspace already holds, is removed unsent. True when anything was
    // sent: the caller then builds the context again. Throws the wrapping's
    // and the service's errors (that file and the rest stay for the next
    // pass), TeamError serviceTrouble for a view without a verified state.
    bool sendKeptDriveKeys(const TeamContext& context, std::stop_token stop = {});
    // The pass's drive key changes (DriveKeyChange.cpp): every due change of
    // a drive this person edits, then the drive keys handed to people who
    // lack them. True when a drive got a new key. Throws only what building
    // the context again throws.
    bool finishDriveRotations(const TeamContext& context, std::stop_token stop = {});

    // Making a drive private, and drive key changes (MakingPrivate.cpp, DriveKeyChange.cpp).
    using DrivePeopleMap = std::map<std::string, DriveRole>;
    using DriveProgress = std::function<void(const ReencryptionProgress&)>;
    // A new drive that only `people` (and the caller, as editor) can open:
    // its record as the drive list holds it at the end. When making it
    // private fails before the drive list marks it, the new, still empty
    // drive is removed again and the error thrown, so no drive meant to be
    // private stays open to the whole team.
    DriveInfo createRestrictedDrive(const std::string& name, const DrivePeopleMap& people, const TeamWorkspace& team,
                                    std::stop_token stop = {}) override;
    // Makes a team drive private for `people` (owner or admin): the key kept
    // here, the drive log's genesis, the key wrapped for each person, the
    // drive list's mark, then the files, comments and activity moved under
    // the key. A drive already begun goes on through finishRestricting.
    // Throws DriveAccessError (mainDrive before any request, notManager,
    // notInTeam before anything is stored, alreadyRestricted), TeamError
    // notSigned and serviceTrouble, LogMoved, LogRefusal and what the
    // service, the store and the re-encryption throw.
    DriveAccess restrict(const DriveInfo& drive, const DrivePeopleMap& people, const TeamWorkspace& team,
                         const DriveProgress& progress, std::stop_token stop = {}) override;
    // Completes a making-private begun here or on another computer, for
    // anyone who can open the drive; DriveAccessError notOnDrive otherwise.
    DriveAccess finishRestricting(const DriveInfo& drive, const TeamWorkspace& team, const DriveProgress& progress,
                                  std::stop_token stop = {}) override;
    // The object keys of every activity batch of the team, day by day.
    std::vector<std::string> activityBatchKeys(const std::string& team, std::stop_token stop = {});
    // A new key of one drive asked for by the person (due or not).
    std::optional<Rotation> finishDriveRotation(const DriveInfo& drive, const TeamWorkspace& team,
                                                std::stop_token stop = {});
    // One drive's key change: an open change taken over with this person's
    // own copy, else left alone for a day and then replaced, else a new
    // version begun; then the key entry and the key applied here. Five tries
    // on LogMoved, then TeamError serviceTrouble. None when nothing was done.
    std::optional<Rotation> rotateDriveKey(const UUID& access, const TeamWorkspace& team, bool force,
                                           std::stop_token stop = {});
    // Hands the drive keys held here to people on the drive who lack them:
    // the number of wraps sent.
    int grantDriveKeys(const DriveView& drive, const TeamContext& context, std::stop_token stop = {});
    struct BegunDriveRotation {
        std::int64_t version = 0;
        Bytes pendingId;
        DriveView view;  // after the keyPending entry
        SymmetricKey key;
    };
    BegunDriveRotation beginDriveRotation(const DriveView& drive, const TeamView& view, const IdentityKey& identity,
                                          std::stop_token stop = {});
    // The work after the key entry: the key held under its version, the
    // floor raised, and every drive of the access re-sealed (catalogue and
    // comments). Until it succeeds the version stays recorded in
    // "<state folder>/drive-key-apply/" and every pass tries it again.
    void applyDriveKey(const SymmetricKey& key, std::int64_t version, const UUID& access, const TeamWorkspace& team,
                       std::stop_token stop = {});
    // An open drive key change nobody can take over is replaced after this
    // many seconds.
    static constexpr std::int64_t driveKeyChangeWait = 86'400;

    // Drive people and forks (DrivePeople.cpp, DriveForks.cpp).
    // Who is on a restricted drive changes only by signed entries of its log,
    // each built on a fresh verified context and made again (five tries in
    // all, then TeamError serviceTrouble) when another writer moved the log
    // first; each answers the drive's access as the listing gives it afresh.
    // Every one first re-reads the drive from the drive list: WorkspaceError
    // noSuchDrive when it is gone, DriveAccessError notOnDrive (the name as
    // passed) when it is not restricted there. The team gate gives TeamError
    // notSigned and serviceTrouble; LogRefusal comes from the log's own rules
    // before anything is sent.
    //
    // Puts people on the drive (owner or admin who is an editor on it and
    // holds its key): a due key change finished first, then one add entry per
    // person not on it yet in ascending order of user id, a team viewer never
    // more than a viewer, then the keys handed to whoever lacks them (its
    // errors are thrown; the entries stay). notManager, notOnDrive, notInTeam
    // (the id as given; those before it stay added).
    DriveAccess addPeople(const DrivePeopleMap& people, const DriveInfo& drive, const TeamWorkspace& team,
                          std::stop_token stop = {}) override;
    // One role entry, none when the role would not change (a team viewer
    // stays a viewer). notManager; LogRefusal notMember for a person not on
    // the drive.
    DriveAccess setDriveRole(DriveRole role, const std::string& userId, const DriveInfo& drive,
                             const TeamWorkspace& team, std::stop_token stop = {}) override;
    // One remove entry (none for a person not on the drive); anyone may take
    // themselves off, only managers others. After someone else's removal the
    // drive's key change is tried at once, its failure ignored. None when the
    // caller took themselves off. TeamError notSignedIn without a session;
    // notManager, notOnDrive, lastPerson.
    std::optional<DriveAccess> removePerson(const std::string& userId, const DriveInfo& drive,
                                            const TeamWorkspace& team, std::stop_token stop = {}) override;
    // The bytes a fork with that access would move under other keys: none for
    // one that keeps its keys (same access as the source, or the whole team
    // for an open source), without opening the workspace; else the source's
    // content size, 0 without a catalogue.
    std::optional<std::uint64_t> copySize(const DriveInfo& drive, const ForkAccess& access, const TeamWorkspace& team,
                                          std::stop_token stop = {}) override;
    // A new drive forked from `source` with that access: a shared fork (same
    // keys; a restricted source's log records it), a shared fork made private
    // for chosen people, or a copy into other keys (made private first when
    // people are chosen). The name is checked, and checked free, before
    // anything is made (WorkspaceError badName, nameTaken). A fork for chosen
    // people whose making-private fails before the list marks it is removed
    // again; a failed copy leaves the empty fork listed, its staging folder
    // removed. Answers the record the drive list holds at the end. Throws the
    // drive list's, the making-private's, the copy's and the store's errors.
    DriveInfo fork(const DriveInfo& source, const std::string& name, const ForkAccess& access,
                   const TeamWorkspace& team, const DriveProgress& progress, std::stop_token stop = {}) override;
    // Records in the restricted source's log that `newDriveId` was forked
    // from it: one fork entry with the id as lower-case text, none when the
    // log records it already. Any member with the source's drive log writes
    // it. DriveAccessError notOnDrive (the source's name) for a source
    // without access id or verified log here; the team gate's errors; five
    // LogMoved give TeamError serviceTrouble.
    void registerFork(const UUID& newDriveId, const DriveInfo& source, const TeamWorkspace& team,
                      std::stop_token stop = {});
    // Seals the drive's content, comments and activity under its newest
    // restricted key (the re-encryption), with the keys the service lists.
    void moveUnderDriveKey(const Workspace& workspace, const DriveInfo& drive, const TeamWorkspace& team,
                           const DriveProgress& progress, std::stop_token stop = {});
    // Retries the re-sealing of key changes whose apply did not finish.
    void retryDriveKeyApplies(const TeamContext& context, std::stop_token stop = {});

  private:
    // appendDriveEntry without holding the drive's newest entries to the
    // team's newest state: for a writer that may vouch for them otherwise.
    DriveView postDriveEntry(DriveOp op, const DriveView& drive, const TeamView& view, const IdentityKey& identity,
                             std::stop_token stop);

    // Upgrades to signed history: one worked-out upgrade, and who may sign
    // the abandoning of one (Migration.cpp).
    struct MigrationInputs;
    MigrationInputs migrationInputs(const TeamWorkspace& team, const std::map<std::int64_t, Bytes>& keyHashes,
                                    std::stop_token stop);
    struct AbandonSigners;
    AbandonSigners abandonSignersOf(const std::string& workspaceId, ByteView genesis, const TeamLog* abandoned,
                                    std::stop_token stop);

    // Joining: the three ways an accepted invite goes on.
    TeamJoin acceptEmailed(const TeamInviteLink& link, const IdentityKey& identity, std::stop_token stop);
    TeamJoin joinSignedTeam(const api::Accepted& reply, const TeamInviteLink& link, const IdentityKey& identity,
                            std::stop_token stop);
    void joinLegacyTeam(const api::Accepted& reply, const TeamInviteLink& link, const IdentityKey& identity,
                        std::stop_token stop);
    // Puts the user into the team's sealed member list; failures are dropped.
    void addToMemberList(const std::string& team, const std::map<std::int64_t, SymmetricKey>& keys, const User& me,
                         const IdentityKey& identity, std::stop_token stop);

    struct LoadedLog;
    // The log read from the first page, replayed and held against `anchor`.
    LoadedLog loadServedLog(const std::string& team, const std::optional<LogHead>& anchor, std::stop_token stop);
    std::optional<TeamView> viewWithoutEntries(const TeamWorkspace& team, const std::vector<api::HeadRow>& heads,
                                               const std::optional<LogHead>& anchor, AnchorGate& gate,
                                               std::stop_token stop);
    TeamContext legacyContext(const TeamWorkspace& team, const User& me, const IdentityKey& identity, bool knownLegacy,
                              bool withheld, std::stop_token stop);

    // The shared outcome of one load: set once by the loading thread.
    struct Load {
        std::uint64_t id = 0;
        std::shared_future<std::shared_ptr<AnchorGate>> result;
    };

    // The body of a loading thread: the load, then its outcome kept and
    // handed to everyone waiting for it.
    void runLoad(bool setup, std::uint64_t id, std::promise<std::shared_ptr<AnchorGate>>& outcome);
    std::shared_ptr<AnchorGate> loadAnchor(bool setup, std::stop_token stop);
    IdentityRecord chooseRecord(const IdentityRecord& pick, const std::vector<IdentityRecord>& others,
                                const std::string& userId, const std::string& account, std::stop_token stop);
    IdentityRecord rewriteStoreCopy(const IdentityRecord& record, std::stop_token stop);
    std::shared_ptr<AnchorGate> makeGate(IdentityRecord record, const std::string& userId,
                                         std::set<std::string> forks) const;
    // The marker's key: nothing when it cannot be read or is not base64.
    std::optional<Bytes> readMarker(const std::string& userId) const;
    // Names of the state folder; empty when it cannot be listed.
    std::vector<std::string> stateNames() const;

    const std::shared_ptr<TarnuAPI> api_;
    const std::shared_ptr<ObjectStore> store_;
    const std::shared_ptr<const Vault> vault_;
    const SyncDevice device_;
    const std::filesystem::path stateDirectory_;
    const std::shared_ptr<AnchorKeychain> keychain_;
    const bool vaultCreatedHere_;
    const TeamsTrace localTeamsTrace_;
    const TeamTrace localTeamTrace_;
    const DateClock clock_;

    mutable std::mutex state_;
    std::shared_ptr<AnchorGate> gate_;     // guarded by state_; never cleared
    std::optional<IdentityKey> identity_;  // guarded by state_; set with gate_
    // The identity row is known to carry identity_'s public keys.
    bool published_ = false;             // guarded by state_
    std::optional<Load> loadingAnchor_;  // guarded by state_
    std::uint64_t loads_ = 0;            // guarded by state_
    // Loading threads; `finished` is set once a thread no longer needs
    // state_, so a finished one is joined at once.
    struct Loader {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };
    std::vector<Loader> loaders_;         // guarded by state_; joined by the destructor
    std::condition_variable_any loaded_;  // notified with state_ when a load ends
    std::stop_source lifetime_;           // stops the loads when the service goes

    // Batch keys already read for heads; only grows.
    std::set<std::string> harvested_;  // guarded by state_
    // When the activity of a team without signed history was last scanned.
    std::map<std::string, Date> legacyScannedAt_;  // guarded by state_
    // Teams whose sending pass is running; a second pass of one waits.
    std::set<std::string> sending_;         // guarded by state_
    std::condition_variable_any sendDone_;  // notified with state_ when a pass ends
    // Teams whose upgrade to signed history another computer is writing.
    std::set<std::string> upgradeBeingWritten_;  // guarded by state_
};

}  // namespace tarnu
