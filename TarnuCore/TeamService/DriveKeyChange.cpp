// A restricted drive's next key after someone was taken off: a keyPending
// entry naming everyone still on the drive, their wrapped copies stored with
// the service, then the key entry that completes the change and the drive's
// catalogue and comments re-sealed under it. A change left half done on one
// computer is completed by any editor among its recipients, or replaced by
// one once it has waited a day. Drive keys are handed to people on the drive
// who lack them, remembered in the grant record so a steady drive costs no
// wrapping at all.
//
// The re-sealing after the key entry is remembered in the state folder until
// it succeeded: no change is due any more once the key entry is in, so
// without that record a failed re-seal would leave the catalogue and the
// comments under a key the removed person holds.

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <limits>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "TarnuCore/Platform/AtomicFile.h"
#include "TarnuCore/Platform/Cancellation.h"
#include "TarnuCore/Platform/PathSafety.h"
#include "TarnuCore/RestrictedDrives/DriveAccessError.h"
#include "TarnuCore/TeamService/MakingPrivateKeys.h"
#include "TarnuCore/TeamService/TarnuTeamService.h"
#include "TarnuCore/TeamService/TeamLogLoading.h"
#include "TarnuCore/Teams/DriveLogEntry.h"
#include "TarnuCore/Teams/LogKeys.h"
#include "TarnuCore/Teams/TeamError.h"
#include "TarnuCore/Teams/TeamLogEntry.h"
#include "TarnuCrypto/Base64.h"
#include "TarnuCrypto/DriveKey.h"
#include "TarnuCrypto/SecureRandom.h"

namespace tarnu {

namespace {

constexpr const char* applyFolderName = "drive-key-apply";

// This person edits the drive, is still a team member, and both logs have
// something to act on.
bool acts(const TeamContext& context, const DriveView& drive) {
    if (!context.view || context.view->log.states().empty()) return false;
    const DriveState* newest = drive.newest();
    return newest && !drive.trouble && TarnuTeamService::isDriveEditor(*newest, context);
}

bool fitForKeyWork(const TeamContext& context) {
    return context.view && !context.view->log.failure() && !context.view->conflict;
}

std::vector<const DriveView*> inAccessOrder(const TeamContext& context) {
    std::vector<const DriveView*> views;
    for (const auto& [access, view] : context.drives) views.push_back(&view);
    std::sort(views.begin(), views.end(),
              [](const DriveView* a, const DriveView* b) { return a->access.lowercased() < b->access.lowercased(); });
    return views;
}

// Runs a step whose failure only skips one drive; a cancelled pass ends.
template <class Step>
void skipping(Step&& step) {
    try {
        step();
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception&) {
    }
}

// This person's own copy of the open change, when it is exactly that
// change's key: the reply's own version and id are held against the log,
// and the key against the log's hash.
std::optional<SymmetricKey> ownCopy(const api::PendingReply& reply, const TeamState::Pending& open,
                                    const std::string& team, const UUID& access, const IdentityKey& identity) {
    if (!reply.pending || !reply.wrapped) return std::nullopt;
    if (reply.pending->version != open.key.version) return std::nullopt;
    if (reply.pending->pendingId != base64Encode(open.key.pendingId)) return std::nullopt;
    auto wrapped = base64Decode(*reply.wrapped);
    if (!wrapped) return std::nullopt;
    try {
        SymmetricKey key = DriveKey::unwrap(*wrapped, team, access, open.key.version, identity);
        const auto hash = DriveKeyGrant::keyHash(key);
        if (Bytes(hash.begin(), hash.end()) != open.key.hash) return std::nullopt;
        return key;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string grantMark(const std::string& team, const UUID& access, const std::string& userId, std::int64_t version,
                      ByteView x25519) {
    return team + "/" + access.lowercased() + "|" + userId + "|" + std::to_string(version) + "|" + base64Encode(x25519);
}

std::optional<std::int64_t> readVersion(const std::filesystem::path& file) {
    std::error_code error;
    auto bytes = readFile(file, error);
    if (!bytes || bytes->empty() || bytes->size() > 20) return std::nullopt;
    std::int64_t version = 0;
    const char* first = reinterpret_cast<const char*>(bytes->data());
    const char* last = first + bytes->size();
    auto [end, failure] = std::from_chars(first, last, version);
    if (failure != std::errc() || end != last || version < 1) return std::nullopt;
    return version;
}

}  // namespace

// ---- The record of applies still to finish -----------------------------------------

namespace {

// "<state folder>/drive-key-apply/<team id>.<access>": the team id comes from
// the service and names one file in the folder or none at all.
std::optional<std::filesystem::path> applyRecord(const std::filesystem::path& state, const std::string& team,
                                                 const UUID& access) {
    const std::string name = team + "." + access.lowercased();
    if (!isSafePathComponent(team) || !isSafePathComponent(name)) return std::nullopt;
    return containedJoin(state / applyFolderName, name);
}

// Best effort: a record that cannot be written leaves only this try.
void recordApply(const std::filesystem::path& state, const std::string& team, const UUID& access,
                 std::int64_t version) {
    auto file = applyRecord(state, team, access);
    if (!file || makePrivateFolders(file->parent_path())) return;
    const std::string text = std::to_string(version);
    (void)writeFileAtomically(*file, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), 0600);
}

void forgetApply(const std::filesystem::path& state, const std::string& team, const UUID& access) {
    if (auto file = applyRecord(state, team, access)) {
        std::error_code ignored;
        std::filesystem::remove(*file, ignored);
    }
}

}  // namespace

// ---- The pass -------------------------------------------------------------------------

bool TarnuTeamService::finishDriveRotations(const TeamContext& context, std::stop_token stop) {
    if (!fitForKeyWork(context)) return false;

    bool changed = false;
    for (const DriveView* view : inAccessOrder(context)) {
        if (!acts(context, *view) || !needsNewDriveKey(*view->newest(), context)) continue;
        skipping([&] {
            if (rotateDriveKey(view->access, context.team, false, stop)) changed = true;
        });
    }

    std::optional<TeamContext> rebuilt;
    if (changed) rebuilt = this->context(context.team, stop);
    const TeamContext* current = rebuilt ? &*rebuilt : &context;
    skipping([&] { retryDriveKeyApplies(*current, stop); });
    for (const DriveView* view : inAccessOrder(*current)) {
        if (!acts(*current, *view)) continue;
        skipping([&] { (void)grantDriveKeys(*view, *current, stop); });
    }
    return changed;
}

std::optional<TarnuTeamService::Rotation> TarnuTeamService::finishDriveRotation(const DriveInfo& drive,
                                                                                const TeamWorkspace& team,
                                                                                std::stop_token stop) {
    const TeamContext context = this->context(team, stop);
    const DriveInfo record = context.workspace.current(drive);
    if (!record.access) throw DriveAccessError::notOnDrive(drive.name);
    return rotateDriveKey(*record.access, team, true, stop);
}

// ---- One drive's key change -------------------------------------------------------------

std::optional<TarnuTeamService::Rotation> TarnuTeamService::rotateDriveKey(const UUID& access,
                                                                           const TeamWorkspace& team, bool force,
                                                                           std::stop_token stop) {
    for (int attempt = 1;; ++attempt) {
        try {
            const TeamContext context = this->context(team, stop);
            if (!context.view) throw TeamError::notSigned(context.team.name);
            if (!fitForKeyWork(context)) throw TeamError::serviceTrouble(context.team.name);
            const auto found = context.drives.find(access);
            if (found == context.drives.end() || !acts(context, found->second))
                throw DriveAccessError::notOnDrive(access.uppercased());
            const DriveView& drive = found->second;
            const DriveState& newest = *drive.newest();
            if (!force && !needsNewDriveKey(newest, context)) return std::nullopt;
            if (!TrustRules::mayGrant(
                    anchorGate(false, stop)->freshness(context.view->log, context.me.id, context.serviceKeyVersion)))
                return std::nullopt;

            std::optional<SymmetricKey> key;
            std::int64_t version = 0;
            Bytes pendingId;
            DriveView settled = drive;
            if (newest.pending) {
                const TeamState::Pending& open = *newest.pending;
                key =
                    ownCopy(api_->pending(team.id, access.lowercased(), stop), open, team.id, access, context.identity);
                if (key) {
                    version = open.key.version;
                    pendingId = open.key.pendingId;
                } else {
                    // Nobody can complete a change whose copies never reached
                    // the service; it is left to its author for a day. A
                    // change dated so late that its day ends past the
                    // integer's range waits on.
                    const std::int64_t nowSeconds = TeamLogEntry::atNow(now());
                    if (open.at > std::numeric_limits<std::int64_t>::max() - driveKeyChangeWait ||
                        std::max(nowSeconds, newest.at) < open.at + driveKeyChangeWait)
                        return std::nullopt;
                }
            }
            if (!key) {
                BegunDriveRotation begun = beginDriveRotation(drive, *context.view, context.identity, stop);
                settled = std::move(begun.view);
                key = std::move(begun.key);
                version = begun.version;
                pendingId = std::move(begun.pendingId);
            }
            (void)appendDriveEntry(DriveOp{DriveOp::Key{version, pendingId}}, settled, *context.view, context.identity,
                                   stop);

            // The change is done from here on; the re-sealing is remembered
            // until it succeeded, so a failure is taken up again by the next
            // pass rather than forgotten.
            recordApply(stateDirectory_, team.id, access, version);
            applyDriveKey(*key, version, access, team, stop);
            forgetApply(stateDirectory_, team.id, access);
            return Rotation{version, {}};
        } catch (const LogMoved&) {
            if (attempt >= teamWriteAttempts) throw TeamError::serviceTrouble(team.name);
        }
    }
}

TarnuTeamService::BegunDriveRotation TarnuTeamService::beginDriveRotation(const DriveView& drive, const TeamView& view,
                                                                          const IdentityKey& identity,
                                                                          std::stop_token stop) {
    const std::string& team = view.log.workspaceId();
    const DriveState* newest = drive.newest();
    if (!newest) throw TeamError::serviceTrouble(team);
    const TeamState& teamState = view.headState(team);

    // A change replacing an abandoned one gets the same version: only key
    // entries add to `d`.
    std::int64_t version = 1;
    for (const auto& [held, hash] : newest->d) version = std::max(version, held + 1);
    SymmetricKey key = SymmetricKey::generate();
    const auto hash = DriveKeyGrant::keyHash(key);
    std::vector<std::string> recipients = newest->members(teamState);
    Bytes pendingId = SecureRandom::bytes(16);

    DriveView after =
        appendDriveEntry(DriveOp{KeyPendingOp{version, Bytes(hash.begin(), hash.end()), recipients, pendingId}}, drive,
                         view, identity, stop);

    std::vector<api::PendingWrap> copies;
    copies.reserve(recipients.size());
    for (const std::string& recipient : recipients) {
        const TeamState::Member* member = teamState.members.find(recipient);
        if (!member) throw TeamError::serviceTrouble(team);
        copies.emplace_back(recipient, DriveKey::wrap(key, team, drive.access, version, member->x25519));
    }
    api_->putPending(team, drive.access.lowercased(), pendingId, copies, stop);
    return BegunDriveRotation{version, std::move(pendingId), std::move(after), std::move(key)};
}

void TarnuTeamService::applyDriveKey(const SymmetricKey& key, std::int64_t version, const UUID& access,
                                     const TeamWorkspace& team, std::stop_token stop) {
    const TeamContext context = this->context(team, stop);
    Workspace workspace = context.workspace;
    workspace.driveFloors[access] = version;
    auto& held = workspace.driveVaults[access];
    if (held.empty() || held.rbegin()->first < version) held.insert_or_assign(version, Vault(key));

    // A fork that kept its source's access shares the key: every drive of
    // the access is re-sealed.
    for (const DriveInfo& drive : workspace.list().drives) {
        if (drive.access != access) continue;
        throwIfCancelled(stop);
        workspace.resealManifest(drive, stop);
        const auto comments = ownCommentKeys(api_->commentKeys(team.id, drive.id, stop), team.id);
        if (comments.empty()) continue;
        if (auto sealing = workspace.sealing(drive)) (void)sealing->resealComments(comments, stop);
    }
}

void TarnuTeamService::retryDriveKeyApplies(const TeamContext& context, std::stop_token stop) {
    const std::string& team = context.team.id;
    for (const DriveView* view : inAccessOrder(context)) {
        auto file = applyRecord(stateDirectory_, team, view->access);
        if (!file) return;
        std::error_code error;
        if (!std::filesystem::exists(*file, error)) continue;
        const auto version = readVersion(*file);
        // Only an editor re-seals; a record of someone no longer editing the
        // drive, or one that does not read, is of no use any more.
        if (!version || !acts(context, *view)) {
            forgetApply(stateDirectory_, team, view->access);
            continue;
        }
        // The key comes back with the service's drive keys; until it does,
        // the record waits.
        const auto vaults = context.workspace.driveVaults.find(view->access);
        if (vaults == context.workspace.driveVaults.end()) continue;
        const auto vault = vaults->second.find(*version);
        if (vault == vaults->second.end()) continue;
        skipping([&] {
            applyDriveKey(vault->second.masterKey(), *version, view->access, context.team, stop);
            forgetApply(stateDirectory_, team, view->access);
        });
    }
}

int TarnuTeamService::grantDriveKeys(const DriveView& drive, const TeamContext& context, std::stop_token stop) {
    if (!context.view || !acts(context, drive)) return 0;
    const TeamLog& log = context.view->log;
    if (!TrustRules::mayGrant(anchorGate(false, stop)->freshness(log, context.me.id, context.serviceKeyVersion)))
        return 0;

    static const std::map<std::int64_t, Vault> none;
    const auto found = context.workspace.driveVaults.find(drive.access);
    const auto& held = found == context.workspace.driveVaults.end() ? none : found->second;
    std::set<std::string> marks = readWrapped();
    const TeamState& teamState = log.states().back();
    const std::string& team = log.workspaceId();

    std::vector<api::DriveKey> grants;
    std::set<std::string> added;
    for (const auto& [userId, versions] : LogKeys::driveRecipients(drive.log, teamState)) {
        if (userId == context.me.id) continue;
        const TeamState::Member* member = teamState.members.find(userId);
        if (!member) continue;
        for (std::int64_t version : versions) {  // ascending: a std::set
            std::string mark = grantMark(team, drive.access, userId, version, member->x25519);
            if (marks.contains(mark) || added.contains(mark)) continue;
            const auto vault = held.find(version);
            if (vault == held.end()) continue;
            grants.emplace_back(userId, version,
                                DriveKey::wrap(vault->second.masterKey(), team, drive.access, version, member->x25519));
            added.insert(std::move(mark));
        }
    }
    if (grants.empty()) return 0;
    api_->putDriveKeys(team, drive.access, grants, stop);
    marks.merge(added);
    saveWrapped(marks);
    return static_cast<int>(grants.size());
}

}  // namespace tarnu
