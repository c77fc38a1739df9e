/*
 * Keeps one identity record in memory, moves its anchors forward as logs are verified and carries
 * the result to two stores. Verified logs are held against the anchored genesis and head before
 * anything is adopted. A change is made under state_, and the writing starts only after that lock
 * is released. From there save() raises the counter and writes the key store under saveGate_, then
 * saveStoreCopy() unites the record with the account store's copy and may bring a higher counter
 * back. Both mutexes are non-recursive, so save(), saveStoreCopy() and putTeam() must be entered
 * with neither held.
 */
#include "TarnuCore/Teams/AnchorGate.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "TarnuCore/Net/HTTPClient.h"
#include "TarnuCore/Platform/UnifiedLog.h"

namespace tarnu {
namespace {

// Built on first use and shared afterwards; C++ makes the initialisation of a local static safe
// when several threads arrive at once.
const UnifiedLog& anchorLog() {
    static const UnifiedLog value("anchors");
    return value;
}

// Changes ASCII letters only, whatever the locale, and leaves other bytes alone. Drive anchors are
// keyed by lower-case access id, so each lookup or insertion by access id has to pass through
// here, or "AB1" would miss the entry stored under "ab1".
std::string lowercased(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Stays at the largest 64-bit value instead of overflowing, which would be undefined for a signed
// integer. Below that limit each save gets a strictly larger counter.
std::int64_t plusOne(std::int64_t counter) {
    return counter == std::numeric_limits<std::int64_t>::max() ? counter : counter + 1;
}

// The key versions of a state's key table, ascending.
template <class Table>
std::vector<std::int64_t> versionsOf(const Table& table) {
    // Keeps the table's own iteration order. Callers take back() as the highest version, which
    // holds only while the table iterates in ascending order.
    std::vector<std::int64_t> versions;
    for (const auto& [version, hash] : table) versions.push_back(version);
    return versions;
}

// Gives each version first seen after the old head the old head's seq as the
// seq its confirmation counts from; versions the old state had, and entries
// already there, stay as they are.
template <class Table>
void extendBasis(std::optional<Anchor::Basis>& basis, const std::vector<std::int64_t>& versions, const Table* oldKeys,
                 std::int64_t oldSeq) {
    // Example: the anchor stood at seq 5 with versions 1 and 2, and the log now ends at seq 9 with
    // versions 1, 2 and 3. Version 3 gets basis "3" = 5, the others are skipped. When oldKeys is
    // null, each version without a basis entry gets the old seq.
    for (auto version : versions) {
        if (oldKeys && oldKeys->contains(version)) continue;
        auto key = std::to_string(version);
        if (basis && basis->contains(key)) continue;
        // Created only when there is an entry to add, so a basis that was absent stays absent if
        // nothing is new. Otherwise the anchor would compare as changed and cause a needless save.
        if (!basis) basis.emplace();
        (*basis)[key] = oldSeq;
    }
}

// Used for a log anchored for the first time, where no older head exists to count from: versions 1
// and 2 at head seq 8 give {"1": 8, "2": 8}. std::to_string yields the canonical decimal text that
// basisOf looks up.
Anchor::Basis basisAt(const std::vector<std::int64_t>& versions, std::int64_t seq) {
    Anchor::Basis basis;
    for (auto version : versions) basis[std::to_string(version)] = seq;
    return basis;
}

// Why an anchored log was refused: text for the log, naming no key.
std::string otherHistory(const std::string& what, const std::string& id, bool genesis) {
    return fmt::format("a verified log of {} {} {}; its anchor stays where it was", what, id,
                       genesis ? "starts another history" : "differs at the anchored entry");
}

// The store's error, as the log may show it: transport failures by kind
// only, since their details may carry the request.
std::string storeFailure(const std::exception& error) {
    if (auto* transport = dynamic_cast<const HTTPError*>(&error))
        return fmt::format("the connection failed (kind {})", static_cast<int>(transport->code()));
    return error.what();
}

}  // namespace

// The heard-heads path is built from the member userId_, since the parameter has been moved from
// by then. This relies on userId_ being declared before heardURL_ in the class, because members
// are initialised in declaration order.
AnchorGate::AnchorGate(IdentityRecord record, std::string userId, std::shared_ptr<AnchorKeychain> keychain,
                       std::shared_ptr<const Vault> vault, std::shared_ptr<ObjectStore> store, std::string device,
                       const std::filesystem::path& stateDirectory, std::set<std::string> forks, DateClock clock)
    : userId_(std::move(userId)),
      keychain_(std::move(keychain)),
      vault_(std::move(vault)),
      store_(std::move(store)),
      device_(std::move(device)),
      heardURL_(HeardHeadsFile::path(stateDirectory, userId_)),
      clock_(std::move(clock)),
      record_(std::move(record)),
      forks_(std::move(forks)) {
    // Needs no lock, as no other thread can reach the object during construction. Without a path
    // both tables start empty.
    if (heardURL_) {
        auto saved = HeardHeadsFile::load(*heardURL_);
        heardByTeam_ = std::move(saved.heard);
        announced_ = std::move(saved.announced);
    }
}

// Cuts the clock's time to whole seconds. Callers read it before taking state_, so the supplied
// clock function never runs under the lock.
std::int64_t AnchorGate::now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_().time_since_epoch()).count();
}

IdentityRecord AnchorGate::record() const {
    std::lock_guard lock(state_);
    return record_;
}

IdentityKey AnchorGate::identity() const {
    std::lock_guard lock(state_);
    return record_.identity;
}

Anchor AnchorGate::anchor() const {
    std::lock_guard lock(state_);
    return record_.anchor;
}

std::set<std::string> AnchorGate::forks() const {
    std::lock_guard lock(state_);
    return forks_;
}

void AnchorGate::setForks(std::set<std::string> forks) {
    std::lock_guard lock(state_);
    forks_ = std::move(forks);
}

std::optional<Anchor::Team> AnchorGate::team(const std::string& team) const {
    std::lock_guard lock(state_);
    auto found = record_.anchor.teams.find(team);
    if (found == record_.anchor.teams.end()) return std::nullopt;
    return found->second;
}

std::optional<Anchor::Legacy> AnchorGate::legacy(const std::string& team) const {
    std::lock_guard lock(state_);
    if (!record_.anchor.legacy) return std::nullopt;
    auto found = record_.anchor.legacy->find(team);
    if (found == record_.anchor.legacy->end()) return std::nullopt;
    return found->second;
}

// The access id is lowered before the lookup, while the team id must match exactly as given.
std::optional<std::int64_t> AnchorGate::sealable(const std::string& team,
                                                 const std::optional<std::string>& access) const {
    std::lock_guard lock(state_);
    auto found = record_.anchor.teams.find(team);
    if (found == record_.anchor.teams.end()) return std::nullopt;
    if (!access) return found->second.sealable;
    auto drive = found->second.drives.find(lowercased(*access));
    if (drive == found->second.drives.end()) return std::nullopt;
    return drive->second.sealable;
}

std::optional<LogHead> AnchorGate::anchoredTeam(const std::string& team) {
    std::lock_guard lock(state_);
    auto found = record_.anchor.teams.find(team);
    if (found == record_.anchor.teams.end()) return std::nullopt;
    return found->second.head.log();
}

std::optional<LogHead> AnchorGate::anchoredDrive(const std::string& team, const std::string& access) {
    std::lock_guard lock(state_);
    auto found = record_.anchor.teams.find(team);
    if (found == record_.anchor.teams.end()) return std::nullopt;
    auto drive = found->second.drives.find(lowercased(access));
    if (drive == found->second.drives.end()) return std::nullopt;
    return drive->second.head.log();
}

std::vector<std::string> AnchorGate::anchoredDrives(const std::string& team) {
    std::lock_guard lock(state_);
    std::vector<std::string> drives;
    auto found = record_.anchor.teams.find(team);
    if (found == record_.anchor.teams.end()) return drives;
    for (const auto& [access, drive] : found->second.drives) drives.push_back(access);
    return drives;  // the map keeps them ascending
}

// Anchors a team on first sight, or moves its anchor forward along the same history. The work is
// done on a copy of the anchor, which replaces the stored one only if the log was not refused and
// something differs, so reading the same log again costs no write.
void AnchorGate::verifiedTeam(const TeamLog& log, Anchoring how) {
    if (log.entries().empty() || log.states().empty()) return;
    const TeamState& last = log.states().back();
    const Bytes genesis = log.entries().front().hash();
    const auto versions = versionsOf(last.k);
    // Relies on the ascending order from versionsOf; 0 stands for a log without key versions.
    const std::int64_t highest = versions.empty() ? 0 : versions.back();
    const auto& team = log.workspaceId();

    // Both results are carried out of the locked block: save() locks state_ again, and would
    // deadlock if called from inside it.
    bool changed = false;
    std::optional<std::string> refused;
    {
        std::lock_guard lock(state_);
        auto& teams = record_.anchor.teams;
        std::optional<Anchor::Team> before;
        if (auto found = teams.find(team); found != teams.end()) before = found->second;
        Anchor::Team anchor;
        if (!before) {
            anchor =
                Anchor::Team(genesis, AnchorHead(last.head), how == Anchoring::created || how == Anchoring::joined);
            anchor.basis = basisAt(versions, last.head.seq);
        } else {
            anchor = *before;
            // A caller's slip (a log of another team, a rewritten log) must
            // not carry the anchor onto another history.
            auto atAnchor = log.hash(anchor.head.seq);
            // A log too short to hold the anchored seq gives no hash and is not refused here; with
            // the same genesis it falls through both branches and the head stays. With the anchor
            // at seq 12, a log ending at 9 changes no head, one ending at 15 with the same hash at
            // 12 moves it to 15, and one with another hash at 12 is refused.
            if (anchor.genesis != genesis || (atAnchor && *atAnchor != anchor.head.hash)) {
                refused = otherHistory("the team", team, anchor.genesis != genesis);
            } else if (anchor.head.seq < last.head.seq) {
                // The basis has to be extended before the head is replaced in the next step,
                // because it needs the old head's seq and the keys known there.
                const TeamState* old = log.stateRef(anchor.head.seq);
                extendBasis(anchor.basis, versions, old ? &old->k : nullptr, anchor.head.seq);
                anchor.head = AnchorHead(last.head);
            }
        }
        if (!refused) {
            switch (how) {
                case Anchoring::created:
                case Anchoring::joined:
                    anchor.checked = true;
                    // Takes the larger value so that a shorter log cannot lower the version: 4
                    // held and 3 in the log stays 4. Logs that were merely read or appended to
                    // leave the team's sealable version untouched.
                    anchor.sealable = std::max(anchor.sealable.value_or(0), highest);
                    break;
                case Anchoring::appended: {
                    // Looks at the last entry alone, and only a pending key written under this
                    // user id is noted. After any other last entry an earlier `made` stays.
                    const auto& entry = log.entries().back().content;
                    if (auto* pending = std::get_if<KeyPendingOp>(&entry.op.payload); pending && entry.by == userId_)
                        anchor.made = AnchorMade{pending->version, pending->hash};
                    break;
                }
                case Anchoring::read:
                    break;
            }
            changed = !before || *before != anchor;
            if (changed) teams[team] = std::move(anchor);
        }
    }
    if (refused) anchorLog().error(*refused);
    if (changed) save();
}

// Works as verifiedTeam does, with the drive's anchor nested inside its team's, so the whole team
// anchor is copied, compared and put back.
void AnchorGate::verifiedDrive(const DriveLog& log, Anchoring how) {
    if (log.entries().empty() || log.states().empty()) return;
    const DriveState& last = log.states().back();
    const Bytes genesis = log.entries().front().hash();
    const auto versions = versionsOf(last.d);
    const std::int64_t highest = versions.empty() ? 0 : versions.back();
    const auto& team = log.team().workspaceId();
    const auto access = lowercased(log.accessId());

    bool changed = false;
    std::optional<std::string> refused;
    {
        std::lock_guard lock(state_);
        auto& teams = record_.anchor.teams;
        auto found = teams.find(team);
        // A drive anchor has no place to live without its team's, so the team's log must have been
        // verified first; otherwise the drive's log is passed over.
        if (found == teams.end()) return;
        const Anchor::Team before = found->second;
        Anchor::Team teamAnchor = before;
        Anchor::Drive drive;
        if (auto held = teamAnchor.drives.find(access); held == teamAnchor.drives.end()) {
            drive = Anchor::Drive(genesis, AnchorHead(last.head));
            drive.basis = basisAt(versions, last.head.seq);
            // On first sight the drive's highest version becomes sealable if this call reports the
            // drive as created, or if the team's identity is already vouched for. A drive first
            // read under an unchecked team gets a head and a basis but no sealable version.
            if (!versions.empty() && (how == Anchoring::created || teamAnchor.checked)) drive.sealable = highest;
        } else {
            drive = held->second;
            auto atAnchor = log.hash(drive.head.seq);
            if (drive.genesis != genesis || (atAnchor && *atAnchor != drive.head.hash)) {
                refused = otherHistory("the drive", team + "/" + access, drive.genesis != genesis);
            } else if (drive.head.seq < last.head.seq) {
                // Seqs count from 1 and states from 0, hence the conversion. Without an index
                // there are no old keys to compare, and extendBasis then goes by the existing
                // basis entries alone.
                auto index = logIndex(drive.head.seq, log.states().size());
                const auto* oldKeys = index ? &log.states()[*index].d : nullptr;
                extendBasis(drive.basis, versions, oldKeys, drive.head.seq);
                drive.head = AnchorHead(last.head);
            }
        }
        if (!refused) {
            if (how == Anchoring::appended) {
                const auto& entry = log.entries().back().content;
                if (auto* pending = std::get_if<KeyPendingOp>(&entry.op.payload); pending && entry.by == userId_)
                    drive.made = AnchorMade{pending->version, pending->hash};
            } else if (how == Anchoring::created) {
                drive.sealable = std::max(drive.sealable.value_or(0), highest);
            }
            teamAnchor.drives[access] = std::move(drive);
            changed = teamAnchor != before;
            if (changed) found->second = std::move(teamAnchor);
        }
    }
    if (refused) anchorLog().error(*refused);
    if (changed) save();
}

// Teams noted before keep their first time, and a team listed twice is added once. All additions
// share one timestamp and one save; if nothing is new, nothing is written.
void AnchorGate::noteLegacy(const std::vector<std::string>& teams) {
    const auto at = now();
    bool added = false;
    {
        std::lock_guard lock(state_);
        auto& legacy = record_.anchor.legacy;
        for (const auto& team : teams) {
            if (legacy && legacy->contains(team)) continue;
            if (!legacy) legacy.emplace();
            (*legacy)[team] = Anchor::Legacy{at, std::nullopt};
            added = true;
        }
    }
    if (added) save();
}

std::int64_t AnchorGate::notYet(const std::string& team) {
    const auto at = now();
    {
        std::lock_guard lock(state_);
        auto& legacy = record_.anchor.legacy;
        if (!legacy) return at;
        auto found = legacy->find(team);
        if (found == legacy->end()) return at;
        // Later calls give the first time back and write nothing: put off at 1000 and asked again
        // at 5000, the answer is still 1000.
        if (found->second.notYetSince) return *found->second.notYetSince;
        found->second.notYetSince = at;
    }
    save();
    return at;
}

// `change` runs on a copy while state_ is held, so it must not call the gate's locking methods,
// now least of all save(). An unknown team is ignored, and a change that leaves the anchor equal
// is not saved.
void AnchorGate::changeTeam(const std::string& team, const std::function<void(Anchor::Team&)>& change) {
    bool changed = false;
    {
        std::lock_guard lock(state_);
        auto found = record_.anchor.teams.find(team);
        if (found == record_.anchor.teams.end()) return;
        Anchor::Team anchor = found->second;
        change(anchor);
        changed = anchor != found->second;
        if (changed) found->second = std::move(anchor);
    }
    if (changed) save();
}

void AnchorGate::checkedTeamCode(const std::string& team) {
    changeTeam(team, [](Anchor::Team& anchor) { anchor.checked = true; });
}

void AnchorGate::checkedHistory(const std::string& team, const std::optional<std::string>& access,
                                const LogHead& head) {
    const AnchorCheck check{head.seq, head.hash, now()};
    changeTeam(team, [&](Anchor::Team& anchor) {
        if (!access) {
            anchor.check = check;
            return;
        }
        // A drive without an anchor is skipped: the check is not recorded and no anchor is created
        // for it.
        auto drive = anchor.drives.find(lowercased(*access));
        if (drive != anchor.drives.end()) drive->second.check = check;
    });
}

void AnchorGate::setTrustService(const std::string& team, bool on) {
    changeTeam(team, [on](Anchor::Team& anchor) { anchor.trustService = on; });
}

void AnchorGate::replaceTeam(const std::string& team, const TeamLog* log) {
    bool hadHeads = false;
    {
        std::lock_guard lock(state_);
        record_.anchor.teams.erase(team);
        // Heads heard of the history given up say nothing of the next one:
        // kept, they would read as a split of it.
        hadHeads = heardByTeam_.erase(team) > 0;
    }
    // Written after state_ is released, as the file must not be touched under that lock, and only
    // if there were heads to forget.
    if (hadHeads) writeHeard();
    // With the old anchor erased, verifiedTeam takes its first-sight path. Since the log counts as
    // read, the new anchor starts unchecked, without drives or a sealable version, and with the
    // trust service off.
    if (log) verifiedTeam(*log, Anchoring::read);
}

void AnchorGate::restoreTeam(const std::string& team, const Anchor::Team& anchor) {
    std::lock_guard lock(state_);
    record_.anchor.teams.insert_or_assign(team, anchor);
}

void AnchorGate::putTeam(const std::string& team, const Anchor::Team& anchor) {
    {
        // Held from the snapshot to the update of memory. Counters change only under this gate, so
        // the value computed for the snapshot is still the next one when memory takes it.
        std::lock_guard gate(saveGate_);
        std::optional<IdentityRecord> snapshot;
        {
            std::lock_guard lock(state_);
            auto found = record_.anchor.teams.find(team);
            if (found != record_.anchor.teams.end() && found->second == anchor) return;
            snapshot = record_;
        }
        snapshot->anchor.teams.insert_or_assign(team, anchor);
        snapshot->deviceId = device_;
        snapshot->anchor.counter = plusOne(snapshot->anchor.counter);
        // Memory takes the anchor only once the key store holds it: a save
        // meanwhile never copies an unsaved anchor to the account store.
        sealAndWrite(*snapshot);
        // Only the team, device id and counter are copied back rather than the whole snapshot,
        // which would wipe out changes other threads made to the record during the key store
        // write.
        std::lock_guard lock(state_);
        record_.anchor.teams.insert_or_assign(team, anchor);
        record_.deviceId = device_;
        record_.anchor.counter = snapshot->anchor.counter;
    }
    // Stands outside the block above because saveStoreCopy takes saveGate_ itself.
    saveStoreCopy();
}

void AnchorGate::sealAndWrite(const IdentityRecord& record) {
    keychain_->write(record.seal(*vault_, IdentityRecord::keychainPurpose), anchorAccount(userId_));
}

// Logs the failure instead of passing it on, so the store copy is still attempted after a failed
// key store write. putTeam calls sealAndWrite directly because its caller needs the error.
void AnchorGate::writeKeychain(const IdentityRecord& record) {
    try {
        sealAndWrite(record);
    } catch (const std::exception& error) {
        anchorLog().error(
            fmt::format("the anchors of this computer were not saved to the key store: {}", error.what()));
    }
}

void AnchorGate::save() {
    {
        // Counter and key-store write in one pass of the gate: the key store
        // sees the records in the order of their counters.
        std::lock_guard gate(saveGate_);
        // The copy lets the slow sealing and writing go on without state_, so readers are not held
        // up.
        IdentityRecord snapshot = [&] {
            std::lock_guard lock(state_);
            record_.deviceId = device_;
            record_.anchor.counter = plusOne(record_.anchor.counter);
            return record_;
        }();
        writeKeychain(snapshot);
    }
    saveStoreCopy();
}

void AnchorGate::saveStoreCopy() {
    if (!store_) return;

    std::optional<std::int64_t> stored;
    try {
        // The update may call this function once per attempt, so the record is read afresh inside
        // it and `stored` ends up with the counter of the last copy built.
        store_->update(storeKey, storeAttempts, [&](const std::optional<Bytes>& current) -> std::optional<Bytes> {
            IdentityRecord copy = [&] {
                std::lock_guard lock(state_);
                return record_;
            }();
            copy.deviceId = device_;
            // With no stored object, or one that holds other keys, this computer's record goes up
            // as it is.
            if (current) {
                try {
                    auto theirs = IdentityRecord::open(*current, *vault_, IdentityRecord::storePurpose);
                    // Another computer of the person: keep what it anchored.
                    if (copy.sameKeys(theirs.identity)) copy.anchor = copy.anchor.unionWith(theirs.anchor);
                } catch (const std::exception&) {
                    // Not this vault's, or damaged: this computer's record
                    // takes its place.
                }
            }
            stored = copy.anchor.counter;
            return copy.seal(*vault_, IdentityRecord::storePurpose);
        });
    } catch (const std::exception& error) {
        anchorLog().error(
            fmt::format("the anchors of this computer were not saved to the account store: {}", storeFailure(error)));
        return;
    }

    // The store copy went above this record's counter: so does the record,
    // and the key store learns it.
    std::lock_guard gate(saveGate_);
    std::optional<IdentityRecord> snapshot;
    {
        std::lock_guard lock(state_);
        // Example: memory stands at 7 and the united copy went up with 10, so memory rises to 10
        // and the key store is written again. If another save has meanwhile reached 11, nothing is
        // done. Only the counter is taken over; teams that the other copy added do not enter
        // memory here.
        if (stored && *stored > record_.anchor.counter) {
            record_.anchor.counter = *stored;
            snapshot = record_;
        }
    }
    // Still under saveGate_, so no other save can put a record with a higher counter into the key
    // store before this one.
    if (snapshot) writeKeychain(*snapshot);
}

}  // namespace tarnu
