#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "TarnuCore/Catalog/SyncManifest.h"
#include "TarnuCore/Collaboration/ActivityBatch.h"
#include "TarnuCore/Collaboration/ActivityEvent.h"
#include "TarnuCore/Collaboration/Comment.h"
#include "TarnuCore/Collaboration/TeamSigner.h"
#include "TarnuCore/Net/HTTPClient.h"
#include "TarnuCore/ObjectStore/ObjectStore.h"
#include "TarnuCore/RestrictedDrives/DriveAccessList.h"
#include "TarnuCore/Scopes/FolderScope.h"
#include "TarnuCore/Teams/HeardHead.h"
#include "TarnuCore/Teams/MemberList.h"
#include "TarnuCore/Teams/TeamError.h"
#include "TarnuCore/Workspace/DriveList.h"
#include "TarnuCore/Workspace/WorkspaceError.h"
#include "TarnuCrypto/Bytes.h"
#include "TarnuCrypto/Primitives.h"
#include "TarnuCrypto/UUID.h"
#include "TarnuCrypto/Vault.h"

namespace tarnu {

class DriveRegistry;
class DriveListSightings;
struct ContentRef;
struct DriveClient;
struct DriveKeys;
struct ObjectSpace;

// The keyed view of one workspace (the personal one or a team): which store
// holds its objects, which vault seals new ones, which vaults may still open
// old ones, which restricted drives this computer holds keys for, who signs
// its writes, and where each object lives.
//
// A plain value: the copy-making members return new values and leave the
// receiver alone, so any thread may use a Workspace. The members that touch
// the store block the calling thread and throw what the store throws.
struct Workspace {
    using WorkspaceError = ::tarnu::WorkspaceError;
    using Date = std::chrono::system_clock::time_point;

    static constexpr std::string_view listKeyName = "drives.enc";
    static constexpr std::string_view mainDriveName = "Tarnu";
    static constexpr std::chrono::seconds deletedDriveLifetime{2'592'000};
    // A fork younger than this may not have written its catalogue yet.
    static constexpr std::chrono::seconds forkCatalogGrace{3600};
    // Attempts of each conditional rewrite of the drive list.
    static constexpr int listAttempts = 5;

    std::shared_ptr<ObjectStore> store;
    Vault vault;
    WorkspaceID id;
    std::int64_t keyVersion = 1;
    std::map<std::int64_t, Vault> vaults;
    // The access id a restricted-drive view seals for.
    std::optional<UUID> sealedFor;
    // In a restricted-drive view, the team's vaults, tried after `vaults`.
    std::map<std::int64_t, Vault> fallbackVaults;
    // Vaults that may open but never seal, in the order they were added.
    std::map<std::int64_t, std::vector<Vault>> readOnlyVaults;
    std::map<UUID, std::map<std::int64_t, Vault>> driveVaults;
    std::map<UUID, std::int64_t> driveFloors;
    std::map<UUID, TeamError> driveWaits;
    // Drive id to the access id the verified logs pin for it.
    std::map<UUID, UUID> pinnedAccess;
    std::optional<MemberList> logSigners;
    std::shared_ptr<DriveRegistry> registry;
    std::optional<TeamSigner> signer;
    std::optional<FolderScope> folderScope;

    // The personal workspace of whoever holds the vault.
    Workspace(std::shared_ptr<ObjectStore> store, Vault vault);
    Workspace(std::shared_ptr<ObjectStore> store, Vault vault, WorkspaceID id);
    // A team workspace. Keys of a version below 1 or not of 256 bits are
    // dropped; a restricted drive left without keys is left out. Throws
    // std::invalid_argument when no team key is usable.
    static Workspace shared(std::string teamId, std::shared_ptr<ObjectStore> store,
                            const std::map<std::int64_t, Bytes>& keys,
                            const std::map<UUID, std::map<std::int64_t, Bytes>>& driveKeys = {});

    // Copies.
    // Also opens with these keys (unusable pairs skipped; repeats kept).
    Workspace readingAlso(const std::vector<std::pair<std::int64_t, Bytes>>& keys) const;
    Workspace checking(std::optional<MemberList> signers) const;
    // Always without a signer for the personal workspace.
    Workspace signedBy(std::optional<TeamSigner> signer) const;

    // Queries.
    bool isPersonal() const { return id.personal; }
    std::vector<std::int64_t> keyVersions() const;
    // Versions ascending, within a version in the order added.
    std::vector<std::pair<std::int64_t, SymmetricKey>> readOnlyKeys() const;
    // A version below 1 is read as 1; `vaults` first, then the first
    // read-only vault of the version.
    std::optional<Vault> vaultForKeyVersion(std::int64_t keyVersion) const;
    // "workspaces/<id>/" for a team, "" for the personal workspace.
    std::string prefix() const;
    std::string objectKey(const UUID& contentId) const;
    std::string objectKey(const SyncItem& item) const;
    std::string listKey() const;
    std::string membersKey() const;
    std::string manifestKey(const UUID& driveId) const;
    DriveClient client(const DriveInfo& drive, SyncDevice device,
                       std::optional<HTTPSession> rangeSession = std::nullopt) const;

    // Re-encryption groundwork (defined in TarnuCore/Reencryption/).
    // The listed drive with the same id as `drive`, as the list now has it,
    // recently deleted or not; WorkspaceError noSuchDrive (the given drive's
    // name) when none has it.
    DriveInfo current(const DriveInfo& drive) const;
    // The first step of making a drive private: the live record gets its own
    // id as access id and the being-made-private mark (a record that already
    // has an access id is left as it is), then the catalogue is resealed
    // under the drive's key. DriveAccessError mainDrive for the main drive
    // (nothing read), WorkspaceError noSuchDrive without a live record.
    // Answers the record as stored after the change.
    DriveInfo beginRestricting(const DriveInfo& drive, std::stop_token stop = {},
                               const ObjectStore::Sleeper& sleep = {}) const;
    // Seals the drive's catalogue again, its JSON byte for byte, under the
    // vault that seals the drive now; a missing one is made empty, one
    // already under that vault is not written. DriveAccessError notOnDrive
    // without a sealing vault (nothing read); the opener's error when no held
    // vault opens it.
    void resealManifest(const DriveInfo& drive, std::stop_token stop = {},
                        const ObjectStore::Sleeper& sleep = {}) const;
    // For a restricted drive whose catalogue (as just written or merged)
    // names content under any scope but the drive's own restricted keys:
    // sets the record's being-made-private mark. True exactly when this call
    // set it. Reads nothing for a drive without access id.
    bool flagOpenContent(const DriveInfo& drive, const SyncManifest& manifest, std::stop_token stop = {},
                         const ObjectStore::Sleeper& sleep = {}) const;
    // Raises (never lowers) the key recorded for each named content in the
    // drive's catalogue, current contents and kept versions alike; writes
    // nothing when nothing rises or there is no catalogue. DriveAccessError
    // notOnDrive without a sealing vault (nothing read).
    void recordKeys(const std::map<UUID, ContentKey>& keys, const DriveInfo& drive, std::stop_token stop = {},
                    const ObjectStore::Sleeper& sleep = {}) const;
    // Writes the whole plaintext of one stored content object, opened with
    // `opener`, into `destination` (replaced; never through a symbolic link;
    // 0600). Objects of up to 32 MiB stored bytes come in one read;
    // larger ones in ranged requests of 4 chunks, 3 in flight, written in
    // chunk order. A stop cancels the requests in flight and leaves what was
    // written. Throws DriveClientError notFound for a missing object,
    // TarnuCryptoError authenticationFailed with the chunk (noChunk for a
    // whole object of the wrong length), ReencryptionError badContent for a
    // reference that describes no stored object, the fetch's and the file
    // system's errors, CancellationError.
    void downloadPlaintext(const ContentRef& ref, const Vault& opener, const std::string& objectKey,
                           const std::filesystem::path& destination,
                           std::optional<HTTPSession> rangeSession = std::nullopt, std::stop_token stop = {}) const;
    // `logSigners` when present, else the stored member list (maybe none).
    // The stored list is sealed, not signed: any holder of a team key can
    // rewrite it, so only a team without signed history may take signers
    // from it. A team with a signed log gets `logSigners` from the verified
    // log, and then this never reads the stored list.
    std::optional<MemberList> signers() const;
    // Reads, opens and checks the stored member list; none when missing.
    std::optional<MemberList> memberList() const;
    // Opens a sealed member list with the key search of openWithVaults.
    // Throws otherVault when no held key opens it, otherWorkspace when it
    // names another workspace, and the JSON error when it does not decode.
    MemberList openMemberList(ByteView sealed) const;
    // Sealed with the current vault: sorted, compact JSON.
    Bytes sealMemberList(const MemberList& list) const;
    // A change of the stored member list by a conditional read-modify-write,
    // as updateList does for the drive list: `change` may run several times,
    // each on the list as then stored (a new empty list when there is none),
    // and must be expressed against the list it is given (put an entry, keep
    // a set of members), never as a list computed beforehand, so that a
    // change another computer made at the same time is not lost. A change
    // that changes nothing writes only to bring a list sealed under an
    // older key version under the current one. Answers the list the last run
    // produced. An error of reading or of the change leaves the stored list
    // as it was.
    MemberList changeMembers(const std::function<void(MemberList&)>& change, std::stop_token stop = {},
                             const ObjectStore::Sleeper& sleep = {}) const;
    // Brings the drive list, the member list and the catalogues of the drives
    // that are not restricted (deleted ones included) under the current key
    // version, in that order, stopping at the first error. Objects already
    // under it are not written again, so running it again after a failure
    // finishes what is left. Restricted drives' catalogues are sealed with
    // drive keys and are left alone.
    void resealLists(std::stop_token stop = {}, const ObjectStore::Sleeper& sleep = {}) const;

    // Sealed objects.
    // Runs `step` with `vaults` (highest version first), then
    // `fallbackVaults`, then `readOnlyVaults` (highest version first, each
    // version's in order), answering the first success; otherwise rethrows
    // the last failure, or otherVault when there was no vault to try.
    template <class Value, class Step>
    Value openWithVaults(const Step& step) const;
    // Opened, checked (it must name this workspace or none), normalised, with
    // the pinned access ids applied.
    DriveList openList(ByteView sealed) const;
    Bytes sealList(const DriveList& list) const;
    // The stored list, or the normalised initial list when none is stored.
    DriveList list() const;
    // A change of the list made by a conditional read-modify-write: `change`
    // may run several times, each on the list as then stored, and must
    // depend on nothing else. Answers the list the last run produced.
    // `sleep` replaces the back-off wait between attempts (tests).
    DriveList updateList(const std::function<void(DriveList&)>& change, std::stop_token stop = {},
                         const ObjectStore::Sleeper& sleep = {}) const;
    // The drive's catalogue; none when it has no catalogue object yet.
    std::optional<SyncManifest> manifest(const DriveInfo& drive) const;

    // Referenced content (the object sweep). The content ids this workspace's
    // drives reference in one object space; none when it cannot tell (the
    // drive list does not open, a young fork has no catalogue yet, a drive
    // being made private or of the space asked for is under a key this
    // computer does not hold), and the caller must then delete nothing. A
    // settled private drive this computer is not on is left out. Throws what
    // the store throws, and WorkspaceError::unreadableCatalog naming a drive
    // whose catalogue exists but does not read or open here although this
    // computer holds its keys.
    // `sightings` remembers, on this computer, which workspaces were ever
    // seen with a drive list, so that a list reported missing afterwards is
    // not mistaken for "main drive only".
    std::optional<std::set<UUID>> keptObjects(const ObjectSpace& space, Date now, DriveListSightings& sightings) const;
    std::optional<std::set<UUID>> keptObjects(Date now, DriveListSightings& sightings) const;

    // Drive list operations. Names are checked, compared and shown; never
    // used as paths or keys.
    // Trimmed of white space; badName when empty, over 64 characters as
    // people count them, containing "/" or ":", or "." or "..".
    static std::string checkedName(const std::string& name);
    // nameTaken when a live drive with another id has a clashing name.
    static void checkNameFree(const DriveInfo& drive, const std::vector<DriveInfo>& drives);
    static std::string uniqueDriveName(const std::string& base, const std::vector<DriveInfo>& drives);
    static std::string forkName(const DriveInfo& drive, const DriveList& list);
    // The main drive for no text; else a live drive by name, then by id text.
    static DriveInfo find(const std::optional<std::string>& text, const DriveList& list);
    DriveInfo drive(const std::optional<std::string>& named) const;
    DriveInfo create(const std::string& name, Date now) const;
    DriveInfo fork(const DriveInfo& source, const std::string& name, Date now) const;
    DriveInfo rename(const DriveInfo& drive, const std::string& name, Date now) const;
    DriveInfo restyle(const DriveInfo& drive, std::optional<std::string> icon, std::optional<std::string> color,
                      Date now) const;
    void deleteDrive(const DriveInfo& drive, Date now) const;
    DriveInfo restore(const DriveInfo& drive, Date now) const;
    // Removes drives deleted more than 30 days before `now` and their
    // catalogues; answers the content ids those catalogues referenced.
    std::set<UUID> purgeExpired(Date now) const;
    // The event a drive change leaves in the team's activity, with the view
    // that writes it; none when nothing is to be written.
    std::optional<std::pair<Workspace, ActivityEvent>> driveEvent(ActivityEvent::Kind kind, const DriveInfo& drive,
                                                                  const std::optional<DriveInfo>& source,
                                                                  Date now) const;
    // Writes driveEvent's event; never fails.
    void recordDriveEvent(ActivityEvent::Kind kind, const DriveInfo& drive, const std::optional<DriveInfo>& source,
                          Date now) const noexcept;

    // Team activity. Each batch is sealed with `vault` (a restricted drive's
    // view seals under its access) and signed by `signer`, and written
    // create-only, so no batch is ever overwritten.
    // The signer's own events, grouped by UTC day, one day after another in
    // day order: the keys written. Nothing is written, and nothing fails, for
    // the personal workspace, without a signer or without events of the
    // signer. The first day that fails ends it with its error; the earlier
    // days stay written. `device`: the signer's own when none.
    std::vector<std::string> recordActivity(const std::vector<ActivityEvent>& events,
                                            const std::optional<SyncDevice>& device, Date now) const;
    // One day's events (none: a batch that only carries the signer's heads),
    // in time order, as batches of at most ActivityBatch::maxEvents; each
    // batch draws its seq from `now` and takes up to 3 attempts, a new seq
    // each, when its key is taken (the third WriteConflict is thrown). The
    // keys written. Throws ActivityError (userId) before writing for a user
    // id a key cannot carry, std::logic_error without a signer, and what the
    // store and sealing throw.
    std::vector<std::string> writeActivity(const std::vector<ActivityEvent>& events, const std::string& day,
                                           const SyncDevice& device, Date now) const;
    struct ActivityRead {
        // By event time, then id text.
        std::vector<ActivityEntry> entries;
        // From the verified batches that were not re-sealed or relayed, in
        // key order: each batch's team head, then its drive head.
        std::vector<HeardHead> heads;
    };
    // Reads the batches of the keys in order, checked against `members`
    // (none: `signers()`, resolved once before any read). A key that is no
    // batch key, a missing object, a batch no vault opens, one that does not
    // decode or is larger than any writer makes, and one whose fields
    // disagree with its key are skipped. Throws what the store throws.
    ActivityRead readActivityAndHeads(const std::vector<std::string>& keys,
                                      const std::optional<MemberList>& members = std::nullopt) const;
    // The same reading, one result per key in key order and not sorted:
    // each batch's entries in the order of its events, then its heads (none
    // for a key that is skipped), for a caller that keeps batches apart.
    std::vector<ActivityRead> readActivityBatches(const std::vector<std::string>& keys,
                                                  const std::optional<MemberList>& members = std::nullopt) const;
    std::vector<ActivityEntry> readActivity(const std::vector<std::string>& keys,
                                            const std::optional<MemberList>& members = std::nullopt) const;
    // Moves the events of `drives` out of the team's batches of `keys`
    // (restricted drives' keys are skipped) into new relayed batches sealed
    // with `target`'s vault under its access, and seals what is left under
    // the current key, signed by this signer. Each source is checked as a
    // reader checks it: every event of the drives leaves it, but only the
    // events a reader would take are relayed, and the signer's own only from
    // batches that verify as its own. A source is rewritten only under the
    // entity tag it was read with; a lost race reads it again and redoes it.
    // Throws ReencryptionIncomplete without a signer (before any read), and
    // after the last key when some batches did not open or decode here; the
    // store's, the encoder's and sealing errors at once.
    void resealActivity(const std::vector<std::string>& keys, const std::set<UUID>& drives, const Workspace& target,
                        std::stop_token stop = {}) const;

    // Comments and reactions. Each object is sealed with `vault` and signed
    // by the signer under a context naming this workspace, the drive, the
    // file, the comment and, for reactions, the person, so a copy placed
    // elsewhere neither opens nor verifies there.
    Bytes sealComment(const Comment& comment, const TeamSigner& signer) const;
    Bytes sealReactions(const std::vector<Reaction>& reactions, const Comment& on, const TeamSigner& signer,
                        Date at) const;
    // The person's reactions when the object opens, decodes, names this
    // workspace, the comment and the person, and verifies under the
    // person's signing key; otherwise none. Never throws.
    std::vector<Reaction> openReactions(ByteView sealed, const Comment& on, const std::string& by,
                                        const std::optional<MemberList>& members) const noexcept;
    struct OpenedComment {
        Comment comment;  // unconfirmed or verified; no reactions
        // Of a verified comment only: its team head, then its drive head.
        std::vector<HeardHead> heads;
    };
    // A comment object judged against the listed id and author and the file
    // it was read for; none when it is unreadable. Never throws.
    std::optional<OpenedComment> openComment(ByteView sealed, const std::string& id, const std::string& author,
                                             const UUID& drive, const UUID& item,
                                             const std::optional<MemberList>& members) const noexcept;
    // Brings the objects of `keys` under the current vault, keeping their
    // bodies and signatures: the number rewritten. Keys that do not parse,
    // missing objects, objects already current and objects no held vault
    // opens are skipped. Each is written under the entity tag it was read
    // with and read again after a lost race (at most 5 attempts), so an edit
    // stored meanwhile is never overwritten. Stops at the first store or
    // sealing error.
    int resealComments(const std::vector<std::string>& keys, std::stop_token stop = {}) const;
    // The keys, in order, whose objects exist but do not open with `vault`.
    std::vector<std::string> unopenedComments(const std::vector<std::string>& keys, std::stop_token stop = {}) const;

    // Drive keys and restricted-drive views.
    DriveKeys keys(const DriveInfo& drive) const;
    std::optional<TeamError> waitReason(const DriveInfo& drive) const;
    // The view that seals and opens this drive's sealed objects.
    std::optional<Workspace> sealing(const DriveInfo& drive) const;
    std::optional<Workspace> sealingForAccess(const UUID& access) const;
    Workspace adding(const SymmetricKey& driveKey, std::int64_t version, const UUID& access) const;
    // A copy that also holds a team key version (replacing a key already held
    // for it), so the current version is the highest held. It keeps the
    // restricted-drive keys, signer, registry, drive floors, pinned accesses
    // and log signers; read-only keys, fallback vaults and drive waits start
    // empty, as in a freshly made team workspace. Throws
    // std::invalid_argument for a version below 1.
    Workspace adding(const SymmetricKey& key, std::int64_t version) const;
    Workspace trusting(std::map<UUID, std::int64_t> floors, std::map<UUID, UUID> pinned) const;
    Workspace waiting(std::map<UUID, TeamError> waits) const;
    Workspace registering(std::shared_ptr<DriveRegistry> registry) const;
    // The newest restricted key held for the drive's access, unless below
    // the access's floor; none for a drive without access.
    std::optional<std::pair<std::int64_t, Vault>> newestDriveKey(const DriveInfo& drive) const;

    // A restricted drive's sealed list of people, named by its access id and
    // sealed with the newest drive key held. "drives/<access>/access.enc"
    // under the prefix.
    std::string accessListKey(const UUID& accessId) const;
    // None for a drive without access or without a stored list. Throws
    // DriveAccessError notOnDrive without a drive key, AccessListError stale
    // for a list of another key version, WorkspaceError otherWorkspace for a
    // list of another workspace or access, and what opening, decoding and the
    // store throw.
    std::optional<DriveAccessList> accessList(const DriveInfo& drive, std::stop_token stop = {}) const;
    // A conditional read-modify-write of the drive's list (5 attempts), resealed
    // with the newest drive key; a change that alters nothing writes nothing.
    // `change` may run several times, each on the list as then stored, so it
    // must be a pure edit of the list it is given. Answers the list as last
    // written or found; throws what accessList throws, the change's own error
    // (nothing written) and WriteConflict after the fifth lost race.
    DriveAccessList changeAccessList(const DriveInfo& drive, const std::function<void(DriveAccessList&)>& change,
                                     std::stop_token stop = {}, const ObjectStore::Sleeper& sleep = {}) const;
};

template <class Value, class Step>
Value Workspace::openWithVaults(const Step& step) const {
    std::exception_ptr last;
    auto attempt = [&](const Vault& each) -> std::optional<Value> {
        try {
            return std::optional<Value>(step(each));
        } catch (...) {
            last = std::current_exception();
            return std::nullopt;
        }
    };
    for (auto it = vaults.rbegin(); it != vaults.rend(); ++it) {
        if (auto value = attempt(it->second)) return std::move(*value);
    }
    for (auto it = fallbackVaults.rbegin(); it != fallbackVaults.rend(); ++it) {
        if (auto value = attempt(it->second)) return std::move(*value);
    }
    for (auto it = readOnlyVaults.rbegin(); it != readOnlyVaults.rend(); ++it) {
        for (const auto& each : it->second) {
            if (auto value = attempt(each)) return std::move(*value);
        }
    }
    if (last) std::rethrow_exception(last);
    throw WorkspaceError::otherVault();
}

}  // namespace tarnu
