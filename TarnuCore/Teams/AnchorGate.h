#pragma once

// The one holder of a signed-in person's identity record while the team
// service runs: the identity key, this computer's anchor device id and the
// anchors (for every team and restricted drive the history it follows, the
// last verified head, the code comparisons, the trust choices, the key
// versions that may seal new data, and the teams still without signed
// history). Every change is saved at once: sealed with the vault into the
// anchor keychain and merged into the account store's copy "identity.enc".
//
// Beside the record it keeps the heads other members reported and when this
// computer last announced its own (HeardHeadsFile), and answers from both how
// fresh a team's view is and whether a key version may seal new data.
//
// Safe from any thread. One state mutex guards the fields and is never held
// across the key store, the object store or the heard-heads file. Saves pass a
// save gate of their own, so the key store sees records in counter order; the
// object-store update runs outside it, so two saves may overlap there, and
// the larger counter wins at the end. No operation throws: a save that fails
// is logged (never a key or a record byte) and the record in memory keeps the
// change for the next save, whose counter is higher.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "TarnuCore/ObjectStore/ObjectStore.h"
#include "TarnuCore/Platform/ContinuousClock.h"
#include "TarnuCore/Teams/Anchor.h"
#include "TarnuCore/Teams/AnchorKeychain.h"
#include "TarnuCore/Teams/HeardHeadsFile.h"
#include "TarnuCore/Teams/IdentityRecord.h"
#include "TarnuCore/Teams/TrustGate.h"
#include "TarnuCrypto/Vault.h"

namespace tarnu {

class AnchorGate final : public TrustGate {
  public:
    using Announced = HeardHeadsFile::Announced;
    // The current date; the gate keeps and compares whole seconds of it.
    using DateClock = std::function<Date()>;

    // The account store's copy of the record.
    static constexpr const char* storeKey = "identity.enc";
    // Tries of the store copy's conditional update before a save gives up.
    static constexpr int storeAttempts = 5;

    // Takes over the opened record. `store` may be null (no store copy is
    // kept); the heard-heads file is read from `stateDirectory` (a missing or
    // damaged one gives empty tables). Writes nothing.
    AnchorGate(IdentityRecord record, std::string userId, std::shared_ptr<AnchorKeychain> keychain,
               std::shared_ptr<const Vault> vault, std::shared_ptr<ObjectStore> store, std::string device,
               const std::filesystem::path& stateDirectory, std::set<std::string> forks, DateClock clock);

    const std::string& userId() const { return userId_; }
    const std::string& device() const { return device_; }
    // The heard-heads file; nothing when the user id makes no file name.
    const std::optional<std::filesystem::path>& heardURL() const { return heardURL_; }

    // Copies of the current state.
    IdentityRecord record() const;
    IdentityKey identity() const;
    Anchor anchor() const;
    // Teams whose stored copies disagreed when the record was loaded; the
    // gate's own rules never read it.
    std::set<std::string> forks() const;
    void setForks(std::set<std::string> forks);

    std::optional<Anchor::Team> team(const std::string& team) const;
    std::optional<Anchor::Legacy> legacy(const std::string& team) const;
    // The team anchor's sealable version, or with an access id (any case)
    // that drive's; nothing without anchor or version.
    std::optional<std::int64_t> sealable(const std::string& team, const std::optional<std::string>& access) const;

    // Notes teams still without signed history (new ones only).
    void noteLegacy(const std::vector<std::string>& teams);
    // When the person first put off the team's upgrade, noting now as that
    // time on the first call; now, and nothing recorded, for a team not noted.
    std::int64_t notYet(const std::string& team);
    // Each changes only an existing anchor and saves only when it changed.
    void checkedTeamCode(const std::string& team);
    void checkedHistory(const std::string& team, const std::optional<std::string>& access, const LogHead& head);
    void setTrustService(const std::string& team, bool on);
    // Drops the team's anchor; with a log, anchors it afresh as read (and
    // saves). Without one the removal reaches the stores with the next save.
    // Also forgets the heads heard of the team.
    void replaceTeam(const std::string& team, const TeamLog* log);
    // Puts back in memory an anchor replaceTeam dropped without a log (the
    // saved record still holds it); saves nothing.
    void restoreTeam(const std::string& team, const Anchor::Team& anchor);
    // Puts `anchor` in place of the team's and saves the record, for a
    // caller that must not go on from a change only memory holds: memory
    // takes the anchor only once the key store has taken the record; when it
    // refuses, nothing changes and the key store's error is thrown. The store copy follows as
    // `save` writes it. An unchanged anchor saves nothing.
    void putTeam(const std::string& team, const Anchor::Team& anchor);

    // Whether to announce this computer's head at `seq` (again): never
    // announced, announced at another seq, or more than a day ago.
    bool announceDue(const std::string& team, const std::optional<std::string>& access, std::int64_t seq);
    void announced(const std::string& team, const std::optional<std::string>& access, std::int64_t seq);

    // TrustGate.
    std::optional<LogHead> anchoredTeam(const std::string& team) override;
    std::optional<LogHead> anchoredDrive(const std::string& team, const std::string& access) override;
    std::vector<std::string> anchoredDrives(const std::string& team) override;
    // A log whose first entry names another history than the anchor's, or
    // that holds another entry at the anchored seq, changes nothing: the
    // anchor never moves onto another history. A shorter log of the same
    // history keeps the anchored head.
    void verifiedTeam(const TeamLog& log, Anchoring how) override;
    void verifiedDrive(const DriveLog& log, Anchoring how) override;
    // Keeps the newest head per member, device, drive and source.
    void heard(const std::string& team, const std::vector<HeardHead>& heads) override;
    std::vector<HeardHead> heard(const std::string& team) override;
    TrustRules::Freshness freshness(const TeamLog& log, const std::string& me,
                                    std::optional<std::int64_t> serviceKeyVersion) override;
    SealVerdict maySeal(const TeamLog& log, std::int64_t version, const std::string& me) override;
    SealVerdict maySeal(const DriveLog& log, std::int64_t version, const std::string& me) override;

    // Writes the record: one more on the counter, this computer's device id,
    // the key store, then the store copy as `saveStoreCopy` does. The loading
    // of the record calls it for a record that changed while loading; every
    // other caller is the gate itself. Never throws.
    void save();
    // Only the store copy's part of `save`: the record, united with a copy of
    // the same keys, goes to the account store; the key store is written only
    // when that moved the counter. For a loaded record that did not change
    // but whose store copy is missing or behind. Never throws.
    void saveStoreCopy();

  private:
    std::int64_t now() const;
    // Seals `record` and writes it to the key store; throws its error.
    void sealAndWrite(const IdentityRecord& record);
    void writeKeychain(const IdentityRecord& record);
    // Writes the heard heads and announcements as they are now.
    void writeHeard();
    // Applies `change` to the team's anchor, if there is one, and saves when
    // it changed the anchor.
    void changeTeam(const std::string& team, const std::function<void(Anchor::Team&)>& change);

    const std::string userId_;
    const std::shared_ptr<AnchorKeychain> keychain_;
    const std::shared_ptr<const Vault> vault_;
    const std::shared_ptr<ObjectStore> store_;
    const std::string device_;
    const std::optional<std::filesystem::path> heardURL_;
    const DateClock clock_;

    // Lock order: saveGate_ or heardGate_ before state_; the two gates are
    // never held together.
    mutable std::mutex state_;
    IdentityRecord record_;                                      // guarded by state_
    std::map<std::string, std::vector<HeardHead>> heardByTeam_;  // guarded by state_
    std::map<std::string, Announced> announced_;                 // guarded by state_
    std::set<std::string> forks_;                                // guarded by state_

    std::mutex saveGate_;   // held across the key store's writes
    std::mutex heardGate_;  // held across the heard-heads file's writes
};

}  // namespace tarnu
