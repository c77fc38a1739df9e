// Building a team's context: what its verified signed history says joined
// with what the service holds. A team or drive key from the service is used
// only when the verified history records exactly that key's hash for its
// version; only a team without any signed log takes keys by version alone,
// and such a team stays held back unless this computer knows it as unsigned.

#include "TarnuCore/TeamService/TeamContext.h"

#include <algorithm>

#include "TarnuCore/Platform/Cancellation.h"
#include "TarnuCore/TeamService/LegacyScan.h"
#include "TarnuCore/TeamService/TarnuTeamService.h"
#include "TarnuCore/Teams/LogKeys.h"
#include "TarnuCrypto/Base64.h"
#include "TarnuCrypto/DriveKey.h"
#include "TarnuCrypto/Teams/WorkspaceKey.h"

namespace tarnu {

// The reference points into this view's own log, so it must not outlive the view or be used after
// the view is moved. Calling this on a temporary, as driveView does, is fine within that one
// expression.
const TeamState& TeamView::headState(const std::string& teamName) const {
    if (log.states().empty()) throw TeamError::serviceTrouble(teamName);
    return log.states().back();
}

namespace {

// The three latest days of activity a scan reads.
constexpr std::size_t scannedDays = 3;

// The keys that open, by version: versions below 1, text that is not base64
// and wraps that do not open are skipped; a later wrap of a version that
// opens replaces an earlier one, so it is the one held against the history.
template <class Wrapped, class Open>
std::map<std::int64_t, SymmetricKey> openKeys(const std::vector<Wrapped>& wrapped, const Open& open) {
    std::map<std::int64_t, SymmetricKey> keys;
    for (const auto& key : wrapped) {
        if (key.keyVersion <= 0) continue;
        auto bytes = base64Decode(key.wrapped);
        if (!bytes) continue;
        try {
            // open runs before the map is touched, so a throwing wrap leaves an earlier key of
            // that version in place. With wraps 1, 2a and 2b, the result holds 2b if it opens,
            // else 2a.
            keys.insert_or_assign(key.keyVersion, open(*bytes, key.keyVersion));
        } catch (const std::exception&) {
        }
    }
    return keys;
}

Bytes raw(const SymmetricKey& key) { return Bytes(key.bytes().begin(), key.bytes().end()); }

// What failing to read an optional part of a team means: that part is left
// out. Cancellation still ends the build.
template <class Read>
bool readOptional(const Read& read) {
    // Callers assign to a variable inside read, so a throw leaves that variable at its initial
    // value. That is why a failed request shows up as an empty list or an empty optional and the
    // result can be ignored.
    try {
        read();
        // This handler stands before the general one so that a cancellation which is also a
        // std::exception is not mistaken for a failed read.
        return true;
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

// Joins the signed history with the service's keys and drives. The history comes first because the
// checks on membership, team keys and drive keys all read its newest state; without a usable
// history the work goes to legacyContext. Failures inside readOptional leave a part empty, while
// failures of the other calls end the build.
TeamContext TarnuTeamService::context(const TeamWorkspace& team, std::stop_token stop) {
    const User me = signedInUser();
    const IdentityKey identity = identityKey(false, stop);

    std::optional<TeamView> view;
    try {
        view = teamLog(team, stop);
    } catch (const WithheldHistory&) {
        // Withheld history still yields a context, but the last flag makes legacyContext set
        // blocked, whatever this computer knows of the team.
        return legacyContext(team, me, identity, false, true, stop);
    }
    // No view means either that nothing signed was served or heard, or that an upgrade is still
    // being written. legacyContext tells the two apart through upgradeBeingWritten.
    if (!view) {
        auto gate = anchorGate(false, stop);
        return legacyContext(team, me, identity, gate->legacy(team.id).has_value(), false, stop);
    }

    const TeamState& head = view->headState(team.name);
    const TeamState::Member* member = head.members.find(me.id);
    if (!member) throw TeamError::noKey(team.name);
    // Both the encryption key and the signing key in the history must be this computer's. If just
    // one differs, the member has to rejoin.
    if (member->x25519 != identity.publicKey() || member->ed25519 != identity.signingPublicKey())
        throw TeamError::rejoinNeeded(team.name);

    anchorGate(false, stop);
    announceHead(view->log, std::nullopt, stop);

    const auto [serviceKeyVersion, wrapped] = api_->teamKeys(team.id, stop);
    // accepted and versions grow together: the bytes go to the workspace, the version numbers to
    // blocking. If versions 1 to 3 open but 2 is not vouched for, both hold 1 and 3.
    std::map<std::int64_t, Bytes> accepted;
    std::set<std::int64_t> versions;
    for (const auto& [version, key] : openKeys(wrapped, [&, id = team.id](ByteView bytes, std::int64_t v) {
             return WorkspaceKey::unwrap(bytes, id, v, identity);
         })) {
        if (!teamKeyVouched(version, key, head)) continue;
        accepted.emplace(version, raw(key));
        versions.insert(version);
    }
    if (accepted.empty()) throw TeamError::waitingForNewestKey(team.name);

    // The sealed list can be read only with the accepted team keys, so it comes after them. If
    // that fails, list stays empty and drives are found from the two other sources below.
    std::optional<DriveList> list;
    readOptional([&] { list = Workspace::shared(team.id, store_, accepted).list(); });
    std::vector<api::DriveRow> rows;
    readOptional([&] { rows = api_->drives(team.id, stop); });

    // The union of the service's rows, the sealed list and the anchored drives. A drive missing
    // from the service's rows is therefore still looked at when either other source names it. Ids
    // that do not parse are skipped.
    std::set<UUID> accessIds;
    for (const auto& row : rows)
        if (auto access = UUID::parse(row.accessId)) accessIds.insert(*access);
    if (list)
        for (const auto& drive : list->drives)
            if (drive.access) accessIds.insert(*drive.access);
    for (const auto& text : anchorGate(false, stop)->anchoredDrives(team.id))
        if (auto access = UUID::parse(text)) accessIds.insert(*access);

    // An id with neither verified entries nor an anchor gives no view and is dropped. Reading a
    // drive's log is not optional here: an error from the service ends the whole build.
    std::map<UUID, DriveView> drives;
    for (const auto& access : accessIds)
        if (auto drive = driveView(access, team, view->log, stop)) drives.emplace(access, std::move(*drive));

    std::vector<api::DriveKeysRow> driveKeyRows;
    if (!drives.empty()) readOptional([&] { driveKeyRows = api_->driveKeys(team.id, stop); });

    // Maps each id a drive goes by to the access id whose log governs it. For drive A with fork B,
    // both A and B lead to A.
    std::map<UUID, UUID> pinned;
    std::map<UUID, std::map<std::int64_t, Bytes>> driveKeys;
    std::map<UUID, LogHead> driveHeads;
    for (const auto& [access, drive] : drives) {
        pinned[access] = access;
        const DriveState* newest = drive.newest();
        // A drive without a verified state stays pinned to itself but gets no head and no keys,
        // since there is nothing to hold them against.
        if (!newest) continue;
        for (const auto& fork : newest->forks)
            if (auto forked = UUID::parse(fork)) pinned[*forked] = access;
        // A drive in trouble gets no head for the signer, though its vouched keys are still
        // collected below.
        if (!drive.trouble) driveHeads[access] = newest->head;
        const auto row = std::find_if(driveKeyRows.begin(), driveKeyRows.end(), [access = access](const auto& r) {
            auto id = UUID::parse(r.accessId);
            return id && *id == access;
        });
        if (row == driveKeyRows.end()) continue;
        std::map<std::int64_t, Bytes> kept;
        for (const auto& [version, key] :
             openKeys(row->keys, [&, id = team.id, access = access](ByteView bytes, std::int64_t v) {
                 return DriveKey::unwrap(bytes, id, access, v, identity);
             }))
            if (driveKeyVouched(version, key, *newest)) kept.emplace(version, raw(key));
        // A drive with no vouched key gets no entry at all, rather than an empty one.
        if (!kept.empty()) driveKeys.emplace(access, std::move(kept));
    }

    std::map<UUID, std::string> names;
    if (list)
        for (const auto& drive : list->drives) names.emplace(drive.id, drive.name);

    Workspace workspace =
        Workspace::shared(team.id, store_, accepted, driveKeys).readingAlso(losingKeys(team.id, accepted));
    // Floors stay empty until the verdicts are in; the final ones are set further down, after any
    // confirmations were heard.
    workspace.driveFloors.clear();
    workspace.pinnedAccess = std::move(pinned);
    // The registry gets a weak pointer, so a context does not keep the team service alive. The
    // service must itself be owned by a shared_ptr for that pointer to lead anywhere.
    workspace.registry = std::make_shared<LogDriveRegistry>(weak_from_this(), team);
    // The verified prefix names the signers, also when the log failed later:
    // the sealed member list is writable by any key holder and never counts.
    workspace.logSigners = LogKeys::memberList(view->log);
    workspace.signer = TeamSigner{me.id, identity, device_, head.head, std::move(driveHeads)};

    announceHeads(*view, drives, workspace, stop);

    // The first verdicts decide whether confirmations need to be fetched at all. Only when the
    // team or a drive waits for one is hearConfirmations called, and the verdicts are then worked
    // out anew.
    WritingVerdicts verdicts = blocking(team, *view, drives, names, me.id, versions);
    auto waitsForConfirmation = [](const WritingVerdicts& v) {
        auto confirming = [](const TeamError& error) {
            return error.kind() == TeamError::Case::waitingForConfirmation;
        };
        if (v.team && confirming(*v.team)) return true;
        return std::any_of(v.waits.begin(), v.waits.end(), [&](const auto& wait) { return confirming(wait.second); });
    };
    if (waitsForConfirmation(verdicts)) {
        hearConfirmations(team, *view, drives, workspace, stop);
        verdicts = blocking(team, *view, drives, names, me.id, versions);
    }
    workspace.driveFloors = verdicts.floors;
    workspace.driveWaits = verdicts.waits;

    // The role comes from the signed history, not from the caller's team. It is read before the
    // return moves view, because member points into it.
    const TeamWorkspace::Role role = workspaceRole(member->role);
    return TeamContext{team,
                       me,
                       identity,
                       std::move(view),
                       std::move(drives),
                       std::move(rows),
                       std::move(workspace),
                       std::move(verdicts.team),
                       role,
                       serviceKeyVersion};
}

std::vector<LogObject> pagedDriveLog(TarnuAPI& service, const std::string& team, const std::string& access,
                                     std::stop_token stop) {
    // Rows are added before the end is tested, so the last page counts too. With a head at 250 and
    // pages of 100, the requests go out after 0, 100 and 200, and 250 ends the loop.
    std::vector<LogObject> objects;
    std::int64_t after = 0;
    while (true) {
        throwIfCancelled(stop);
        const TarnuAPI::LogPage page = service.driveLog(team, access, after, stop);
        for (const auto& row : page.entries) objects.push_back(LogObject{row.entry, row.sig});
        if (page.entries.empty()) break;
        const std::int64_t last = page.entries.back().seq;
        // A page that does not advance past after also ends the reading; without that test, a
        // service repeating one page would keep the loop running.
        if (!(last > after && last < page.head.seq)) break;
        after = last;
    }
    return objects;
}

std::optional<DriveView> TarnuTeamService::driveView(const UUID& access, const TeamWorkspace& team, const TeamLog& log,
                                                     std::stop_token stop) {
    const std::string text = access.lowercased();
    const std::vector<LogObject> objects = pagedDriveLog(*api_, team.id, text, stop);

    auto gate = anchorGate(false, stop);
    const std::optional<LogHead> anchor = gate->anchoredDrive(team.id, text);
    DriveLog drive = DriveLog::check(objects, log, text, anchor);
    // Nothing verified and no anchor means there is no drive to show. With an anchor, the drive is
    // known here, so it is kept as troubled, with no newest state.
    if (drive.states().empty()) {
        if (!anchor) return std::nullopt;
        return DriveView{access, std::move(drive), true};
    }

    // Trouble means an anchor that is missing or forked, fewer verified entries than the anchor (5
    // against an anchor at 7), or a fork against heard heads. Other failures do not count by
    // themselves; the verified entries remain usable.
    bool trouble = false;
    if (drive.failure() && (drive.failure()->error.code() == LogError::Case::anchorMissing ||
                            drive.failure()->error.code() == LogError::Case::anchorFork))
        trouble = true;
    else if (anchor && anchor->seq > static_cast<std::int64_t>(drive.entries().size()))
        trouble = true;
    else if (!TrustRules::conflicts(drive, TeamView{log}.headState(team.name), gate->heard(team.id)).forks.empty())
        trouble = true;
    // The gate is told of the log only when it agrees with the anchor and the heard heads.
    if (!trouble) gate->verifiedDrive(drive, Anchoring::read);
    return DriveView{access, std::move(drive), trouble};
}

TeamContext TarnuTeamService::legacyContext(const TeamWorkspace& team, const User& me, const IdentityKey& identity,
                                            bool knownLegacy, bool withheld, std::stop_token stop) {
    const auto [serviceKeyVersion, wrapped] = api_->teamKeys(team.id, stop);
    // No history to hold the keys against: by version alone, up to the
    // version the service names current (only 1 when it names none).
    std::vector<api::WrappedKey> usable;
    for (const auto& key : wrapped) {
        if (key.keyVersion <= 0) continue;
        // With version 3 named current, 1 to 3 pass and 4 is dropped. With a value below 1, just
        // version 1 passes.
        if (serviceKeyVersion < 1 ? key.keyVersion != 1 : key.keyVersion > serviceKeyVersion) continue;
        usable.push_back(key);
    }
    std::map<std::int64_t, Bytes> keys;
    for (const auto& [version, key] : openKeys(usable, [&, id = team.id](ByteView bytes, std::int64_t v) {
             return WorkspaceKey::unwrap(bytes, id, v, identity);
         }))
        keys.emplace(version, raw(key));
    if (keys.empty()) throw TeamError::noKey(team.name);

    std::vector<api::DriveRow> rows;
    readOptional([&] { rows = api_->drives(team.id, stop); });

    Workspace workspace = Workspace::shared(team.id, store_, keys);
    workspace.signer = TeamSigner{me.id, identity, device_, std::nullopt, {}};

    // The order matters: the first reason that applies is the one reported, and legacyHistoryHeard
    // comes last because it may send requests. The upgrade test relies on teamLog having just
    // refreshed its mark. blocked stays empty only if none of the four applies.
    std::optional<TeamError> blocked;
    if (withheld)
        blocked = TeamError::serviceTrouble(team.name);
    else if (!knownLegacy)
        blocked = TeamError::unverifiedLegacy(team.name);
    else if (upgradeBeingWritten(team.id))
        blocked = TeamError::upgradeInProgress(team.name);
    else if (legacyHistoryHeard(team, workspace, stop))
        blocked = TeamError::serviceTrouble(team.name);

    return TeamContext{team,
                       me,
                       identity,
                       std::nullopt,
                       {},
                       std::move(rows),
                       std::move(workspace),
                       std::move(blocked),
                       team.role,
                       serviceKeyVersion};
}

// Looks for signs that a team known as unsigned has signed history after all. Heads already heard
// answer at once; otherwise recent activity is scanned, at most once per interval for each team.
bool TarnuTeamService::legacyHistoryHeard(const TeamWorkspace& team, const Workspace& workspace, std::stop_token stop) {
    auto gate = loadedGate();
    if (!gate) return false;
    if (!gate->heard(team.id).empty()) return true;
    const Date scanTime = now();
    {
        // The lock covers the check and the stamp together, so two threads cannot both start a
        // scan for one interval, and it is released before any request. The stamp is set
        // beforehand, so a failed scan also uses up the interval. If the clock was set back, the
        // scan runs and the stamp is replaced.
        std::lock_guard lock(state_);
        auto last = legacyScannedAt_.find(team.id);
        if (last != legacyScannedAt_.end() && scanTime >= last->second &&
            scanTime - last->second < std::chrono::seconds(legacyScanInterval))
            return false;
        legacyScannedAt_[team.id] = scanTime;
    }
    std::vector<std::string> days;
    readOptional([&] { days = api_->activityDays(team.id, stop); });
    // Sorting puts the latest days last, provided the day texts sort in date order. Of five days
    // the first two are then erased; the size test keeps the subtraction from reaching before the
    // start.
    std::sort(days.begin(), days.end());
    if (days.size() > scannedDays) days.erase(days.begin(), days.end() - scannedDays);
    return scanActivity(team, workspace, days, stop);
}

}  // namespace tarnu
