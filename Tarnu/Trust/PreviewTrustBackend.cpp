/*
 * Plays the trust backend from values kept in maps by team id, which the setters fill and the
 * actions edit. Nearly all actions run through change(), which locks the mutex, finds or creates
 * the team's state and lets a small function edit it, so the next state() shows the result. The
 * checks compare nothing: they drop the waits or set the flags that a passed check would.
 * Histories and plans are only read back, apart from their setters.
 */
#include "Tarnu/Trust/PreviewTrustBackend.h"

#include "TarnuCrypto/Base64.h"

namespace tarnu {

namespace {

// Demo bytes, never a real genesis hash or signature.
const Bytes demoGenesis(32, 7);
// Parentheses give 64 bytes of value 1; braces would give two bytes, 64 and 1.
const Bytes demoSignature(64, 1);

// Lets a check end only the wait it answers; with no wait stored it is false and nothing is
// dereferenced.
bool waitsFor(const TeamTrustState& state, const TeamError& error) { return state.waiting && *state.waiting == error; }

}  // namespace

PreviewTrustBackend::PreviewTrustBackend(std::string demoUser) : demoUser_(std::move(demoUser)) {}

template <class F>
void PreviewTrustBackend::change(const TeamWorkspace& team, F&& f) {
    // Held while f runs. std::mutex is not recursive, so f must not call setState, storedState or
    // any other method that locks.
    std::lock_guard lock(mutex_);
    // The default is stored even if f then changes nothing, so after any action storedState finds
    // an entry for the team.
    f(states_[team.id]);  // a team without a stored state starts from the default
}

void PreviewTrustBackend::setState(const std::string& team, TeamTrustState state) {
    std::lock_guard lock(mutex_);
    // Replaces the whole state, including whatever earlier actions changed in it.
    states_[team] = std::move(state);
}
void PreviewTrustBackend::setHistory(const std::string& team, std::vector<TeamHistoryEntry> history) {
    std::lock_guard lock(mutex_);
    histories_[team] = std::move(history);
}
void PreviewTrustBackend::setPlan(const std::string& team, UpgradePlan plan) {
    std::lock_guard lock(mutex_);
    plans_[team] = std::move(plan);
}
void PreviewTrustBackend::setRecordsState(RecordsState records) {
    std::lock_guard lock(mutex_);
    records_ = records;
}
std::optional<TeamTrustState> PreviewTrustBackend::storedState(const std::string& team) const {
    std::lock_guard lock(mutex_);
    auto it = states_.find(team);
    if (it == states_.end()) return std::nullopt;
    // A copy made under the lock, so later actions do not change what the caller holds.
    return it->second;
}

TeamTrustState PreviewTrustBackend::state(const TeamWorkspace& team, std::stop_token) {
    // Takes no lock of its own because storedState does; locking here as well would lock the mutex
    // twice. Unlike change(), it does not store the default for an unknown team.
    return storedState(team.id).value_or(TeamTrustState{});
}

std::vector<TeamHistoryEntry> PreviewTrustBackend::history(const TeamWorkspace& team, std::stop_token) {
    std::lock_guard lock(mutex_);
    auto it = histories_.find(team.id);
    return it == histories_.end() ? std::vector<TeamHistoryEntry>{} : it->second;
}

void PreviewTrustBackend::checkTeamCode(const TeamWorkspace& team, std::stop_token) {
    change(team, [&](TeamTrustState& s) {
        s.checked = true;
        // A wait for some other reason stays, so uploads can still be held after this check.
        if (waitsFor(s, TeamError::waitingForCheck(team.name))) s.waiting.reset();
    });
}

void PreviewTrustBackend::checkHistoryCode(const TeamWorkspace& team, std::int64_t, std::stop_token) {
    change(team, [&](TeamTrustState& s) {
        s.freshness = TrustRules::Freshness::fresh;
        // Ends only the wait for confirmation; checked is left alone, as that belongs to
        // checkTeamCode and checkUpgrade.
        if (waitsFor(s, TeamError::waitingForConfirmation(team.name))) s.waiting.reset();
    });
}

void PreviewTrustBackend::checkDriveCode(const TeamWorkspace& team, const UUID& drive, std::int64_t, std::stop_token) {
    change(team, [&](TeamTrustState& s) {
        // Removes every wait with this drive id. Once the list is empty, drives no longer hold
        // back sendWaiting.
        std::erase_if(s.drives, [&](const TeamTrustState::DriveWait& wait) { return wait.driveId == drive; });
    });
}

void PreviewTrustBackend::checkUpgrade(const TeamWorkspace& team, std::int64_t, std::stop_token) {
    change(team, [&](TeamTrustState& s) {
        if (s.migration) s.migration->checked = true;
        s.checked = true;
        // Clears the wait whatever its reason, unlike the two code checks above.
        s.waiting.reset();
    });
}

void PreviewTrustBackend::setTrustsService(bool on, const TeamWorkspace& team, std::stop_token) {
    change(team, [&](TeamTrustState& s) { s.trustsService = on; });
}

UpgradePlan PreviewTrustBackend::upgradePlan(const TeamWorkspace& team, std::stop_token) {
    std::lock_guard lock(mutex_);
    auto it = plans_.find(team.id);
    // Only a plan set beforehand can be shown; a team without one is reported as not signed.
    if (it == plans_.end()) throw TeamError::notSigned(team.name);
    return it->second;
}

void PreviewTrustBackend::upgrade(const TeamWorkspace& team, const UpgradePlan& plan, std::stop_token) {
    change(team, [&](TeamTrustState& s) {
        s.signed_ = true;
        // Built from scratch, so a missing key, a redone mark or differences from an earlier
        // migration are gone afterwards.
        TeamTrustState::Migration migration;
        migration.migrated = true;
        // When someone other than the owner writes the upgrade, it stays unconfirmed until
        // confirmUpgrade is called.
        migration.confirmed = plan.writerIsOwner;
        migration.ownerEmail = team.ownerEmail;
        migration.checked = true;
        s.migration = std::move(migration);
    });
}

TeamTrustBackend::UpgradeList PreviewTrustBackend::upgradeList(const TeamWorkspace& team, std::stop_token) {
    // One lock covers both lookups, so people and differences come from the same moment. They are
    // independent: a team with a plan but no migration gives people and no differences.
    std::lock_guard lock(mutex_);
    UpgradeList list;
    if (auto plan = plans_.find(team.id); plan != plans_.end()) list.people = plan->second.people;
    if (auto state = states_.find(team.id); state != states_.end() && state->second.migration)
        list.differences = state->second.migration->differences;
    return list;
}

void PreviewTrustBackend::confirmUpgrade(const TeamWorkspace& team, bool, std::stop_token) {
    change(team, [&](TeamTrustState& s) {
        // Without a migration there is nothing to confirm, and none is made up.
        if (!s.migration) return;
        s.migration->confirmed = true;
        s.migration->ownerShouldConfirm = false;
    });
}

void PreviewTrustBackend::redoUpgrade(const TeamWorkspace& team, const std::optional<std::string>&,
                                      const std::vector<LogApproval>&, const KeyHashes&, std::stop_token) {
    change(team, [&](TeamTrustState& s) {
        // The token, approvals and key hashes are ignored; a redo here simply means the key is no
        // longer missing.
        if (s.migration) s.migration->missingKey.reset();
    });
}

std::string PreviewTrustBackend::proposeAbandon(const TeamWorkspace& team, const std::string& reason, std::stop_token) {
    // Genesis and time are fixed, so the same team, reason and demo user give the same token in
    // every run. No lock is needed, as demoUser_ is const.
    return AbandonTokens::encode(
        TeamTrust::AbandonToken{team.id, base64Encode(demoGenesis), reason, demoAbandonTime, demoUser_});
}

std::string PreviewTrustBackend::approveAbandon(const std::string& token, const TeamWorkspace& team, std::stop_token) {
    // Reads the token and compares the team as the engine does, but does not look up the
    // proposer's role, since there is no log here.
    const Abandon abandon = AbandonTokens::read(token);
    if (abandon.team != team.id) throw TrustBackendError::otherTeam();
    return approvalLine(LogApproval{demoUser_, demoSignature});
}

void PreviewTrustBackend::switchToRedoneUpgrade(const TeamWorkspace& team, std::stop_token) {
    change(team, [&](TeamTrustState& s) {
        if (s.migration) s.migration->redone = false;
    });
}

bool PreviewTrustBackend::resolve(const TeamWorkspace& team, const LogHead&, const std::string&, std::stop_token) {
    // Resets the whole fork, redo list included; switchHistory is the one that keeps that list.
    change(team, [&](TeamTrustState& s) { s.fork = {}; });
    return true;
}

void PreviewTrustBackend::approveResolve(const TeamWorkspace& team, const std::string& request, std::stop_token) {
    change(team, [&](TeamTrustState& s) {
        // Marks only the user's own approval. The approvals list and the complete flag stay as
        // they were, and an unknown id changes nothing.
        for (auto& r : s.fork.requests)
            if (r.id == request) r.iApproved = true;
    });
}

void PreviewTrustBackend::switchHistory(const TeamWorkspace& team, std::stop_token) {
    change(team, [&](TeamTrustState& s) {
        // Moved out first because resetting the fork would empty the list, and the redo items must
        // outlast the switch until clearRedoList.
        auto redo = std::move(s.fork.redo);
        s.fork = {};
        s.fork.redo = std::move(redo);
    });
}

void PreviewTrustBackend::clearRedoList(const TeamWorkspace& team) {
    change(team, [&](TeamTrustState& s) { s.fork.redo.clear(); });
}

void PreviewTrustBackend::bannerShown(const TrustBanner&, const TeamWorkspace& team) noexcept {
    try {
        change(team, [&](TeamTrustState& s) {
            // Only hides the banner; its other contents stay in the state.
            if (s.fork.banner) s.fork.banner->show = false;
        });
    } catch (...) {
        // Only an allocation can fail here; the banner then shows again.
    }
}

RecordsState PreviewTrustBackend::recordsState(std::stop_token) {
    std::lock_guard lock(mutex_);
    return records_;
}

Bytes PreviewTrustBackend::exportRecords(std::stop_token) {
    const std::string text = "preview records";
    return Bytes(text.begin(), text.end());
}

// setRecordsState takes the lock itself, so neither this method nor the next may hold it.
void PreviewTrustBackend::restoreRecords(const Bytes&, std::stop_token) { setRecordsState(RecordsState::ok); }
void PreviewTrustBackend::startOverWithNewKeys(std::stop_token) { setRecordsState(RecordsState::ok); }

std::int64_t PreviewTrustBackend::sendWaiting(const TeamWorkspace& team, std::stop_token) {
    std::int64_t sent = 0;
    change(team, [&](TeamTrustState& s) {
        // Held uploads stay held while the team, one of its drives or the
        // service's history is in question: the engine's pass ends at the
        // first upload still refused, and the demo's queue is one drive's.
        if (s.waiting || !s.drives.empty() || s.fork.finding) return;
        // Read before it is cleared: with 4 queued and nothing in question the call returns 4, and
        // a second call returns 0. The return above leaves only the lambda, so a held queue gives
        // 0 and keeps its count.
        sent = s.queued;
        s.queued = 0;
    });
    return sent;
}

}  // namespace tarnu
