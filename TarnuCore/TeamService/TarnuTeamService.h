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
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "TarnuCore/Catalog/SyncManifest.h"
#include "TarnuCore/ObjectStore/ObjectStore.h"
#include "TarnuCore/Platform/ContinuousClock.h"
#include "TarnuCore/Service/TarnuAPI.h"
#include "TarnuCore/Teams/Anchor.h"
#include "TarnuCore/Teams/AnchorGate.h"
#include "TarnuCore/Teams/AnchorKeychain.h"
#include "TarnuCore/Teams/IdentityRecord.h"
#include "TarnuCore/Teams/TeamLog.h"
#include "TarnuCrypto/Teams/IdentityKey.h"
#include "TarnuCrypto/Vault.h"

namespace tarnu {

class TarnuTeamService {
  public:
    using DateClock = std::function<Date()>;
    // Whether this computer keeps any local trace of team use; of one team.
    // Called from any thread.
    using TeamsTrace = std::function<bool()>;
    using TeamTrace = std::function<bool(const std::string& team)>;

    struct User {
        std::string id;
        std::string email;  // empty when the session has none
        bool operator==(const User&) const = default;
    };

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

  private:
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
};

}  // namespace tarnu
