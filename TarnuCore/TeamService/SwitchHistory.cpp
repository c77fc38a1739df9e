// Moving this computer onto the history a team's admins kept when its own
// was resolved away. What this computer trusts moves with it (the team's
// anchor, its restricted drives' anchors, the kept copy of the log), and two
// things of the left history stay: the team keys only it vouches for, so
// content sealed under them still opens, and its entries from the split on,
// listed to be made again.
//
// A moved anchor that the key store refuses to save stops the switch before
// it is recorded: reported as done, the next start would hold the team's
// stored anchor (still on the left history) against the kept one and block
// the team.

#include <algorithm>
#include <chrono>

#include "TarnuCore/Platform/Cancellation.h"
#include "TarnuCore/TeamService/TarnuTeamService.h"
#include "TarnuCore/Teams/ForkError.h"
#include "TarnuCore/Teams/ForkRules.h"

namespace tarnu {

namespace {

std::int64_t secondsOf(Date date) {
    return std::chrono::duration_cast<std::chrono::seconds>(date.time_since_epoch()).count();
}

// The drive's whole log as the service pages it; nothing when a page fails.
std::optional<std::vector<LogObject>> driveLogObjects(TarnuAPI& service, const std::string& team,
                                                      const std::string& access, std::stop_token stop) {
    try {
        return pagedDriveLog(service, team, access, stop);
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

Anchor::Team TarnuTeamService::movedTeamAnchor(const Anchor::Team& anchor, const TeamLog& kept, std::int64_t forkSeq) {
    const TeamState& last = kept.states().back();
    const std::int64_t cap = std::max<std::int64_t>(forkSeq - 1, 1);
    const TeamState* base = kept.stateRef(cap);

    Anchor::Team moved = anchor;
    Anchor::Basis basis;
    std::optional<std::int64_t> sealable;
    const std::int64_t oldSealable = anchor.sealable.value_or(0);
    for (const auto& [version, hash] : last.k) {
        const Bytes* before = base ? base->k.find(version) : nullptr;
        const bool common = before && *before == hash;
        basis[std::to_string(version)] = common ? std::min(cap, anchor.basisOf(version).value_or(cap)) : cap;
        if (common && version <= oldSealable && (!sealable || version > *sealable)) sealable = version;
    }
    moved.basis = std::move(basis);
    moved.sealable = sealable;
    if (moved.made) {
        const Bytes* hash = last.k.find(moved.made->version);
        if (!hash || *hash != moved.made->hash) moved.made.reset();
    }
    if (moved.check && !TeamLog::contains(moved.check->seq, moved.check->hash, kept.entries())) moved.check.reset();
    moved.head = AnchorHead(last.head);
    return moved;
}

std::optional<Anchor::Drive> TarnuTeamService::movedDriveAnchor(const Anchor::Drive& anchor, const DriveLog& replayed) {
    if (replayed.states().empty()) return std::nullopt;
    const auto genesis = LogSignature::hash(replayed.entries().front().bytes);
    if (!std::equal(genesis.begin(), genesis.end(), anchor.genesis.begin(), anchor.genesis.end())) return std::nullopt;
    if (const auto hash = replayed.hash(anchor.head.seq); hash && *hash == anchor.head.hash) return std::nullopt;

    Anchor::Drive moved = anchor;
    moved.head = AnchorHead(replayed.states().back().head);
    Anchor::Basis basis;
    for (const auto& [version, hash] : replayed.states().back().d) basis[std::to_string(version)] = 1;
    moved.basis = std::move(basis);
    moved.sealable.reset();
    moved.made.reset();
    moved.check.reset();
    return moved;
}

std::vector<RedoItem> TarnuTeamService::switchHistory(const TeamWorkspace& team, std::stop_token stop) {
    const auto view = teamLog(team, stop);
    if (!view || !view->finding || view->finding->kind != ForkFinding::Kind::fork) throw ForkError::noOffer(team.name);
    Forked analysed = forked(*view, team, stop);
    // An offer nobody but the resolvers vouched for is not taken: they alone
    // could have written a history for this computer only.
    if (!analysed.offer || !analysed.offer->confirmedBy || !analysed.winning) throw ForkError::noOffer(team.name);
    return switchTo(*analysed.winning, view->log, analysed.offer->forkSeq, team, stop);
}

std::vector<RedoItem> TarnuTeamService::switchTo(const TeamLog& kept, const TeamLog& mine, std::int64_t forkSeq,
                                                 const TeamWorkspace& team, std::stop_token stop) {
    const User me = signedInUser();
    const ForkStore store = forkStore();

    if (!mine.states().empty() && !kept.states().empty()) {
        std::map<std::int64_t, SymmetricKey> keys;
        try {
            keys = teamKeys(team.id, mine.states().back(), stop);
        } catch (const CancellationError&) {
            throw;
        } catch (const std::exception&) {
            // Keys that cannot be had now cannot be kept; the switch goes on.
        }
        std::vector<ForkStore::Key> losing;
        for (auto& [version, key] : keys)
            if (!teamKeyVouched(version, key, kept.states().back())) losing.emplace_back(version, std::move(key));
        store.saveLosingKeys(losing, team.id);
    }

    // Every drive is fetched and replayed before anything is saved, and the
    // team's move and the drives' go to the key store as one anchor: a
    // refused save leaves the team on the left history whole.
    const auto gate = anchorGate(false, stop);
    if (!kept.states().empty()) {
        if (const auto before = gate->team(kept.workspaceId())) {
            std::map<std::string, Anchor::Drive> movedDrives;
            for (const auto& access : gate->anchoredDrives(kept.workspaceId())) {
                throwIfCancelled(stop);
                const auto drive = before->drives.find(access);
                if (drive == before->drives.end()) continue;
                const auto objects = driveLogObjects(*api_, kept.workspaceId(), access, stop);
                if (!objects) continue;
                DriveLog replayed(kept, access);
                for (const auto& object : *objects) {
                    try {
                        replayed.append(object);
                    } catch (const LogError&) {
                        break;
                    }
                }
                if (auto moved = movedDriveAnchor(drive->second, replayed)) movedDrives.emplace(access, *moved);
            }
            // Read again: the team's anchor may have changed while the logs
            // were fetched.
            if (const auto current = gate->team(kept.workspaceId())) {
                Anchor::Team moved = movedTeamAnchor(*current, kept, forkSeq);
                for (auto& [access, drive] : movedDrives) moved.drives.insert_or_assign(access, std::move(drive));
                gate->putTeam(kept.workspaceId(), moved);
            }
        }
    }

    keepLocalLog(kept);
    auto redo = ForkRules::redo(mine, forkSeq, me.id);
    const std::int64_t at = secondsOf(now());
    const std::string bannerPrefix = team.id + "|";
    store.update([&](ForkStore::Record& record) {
        record.redo.insert_or_assign(team.id, redo);
        if (!mine.states().empty() && !kept.states().empty())
            record.switched.insert_or_assign(team.id,
                                             ForkStore::Switched{AnchorHead(mine.states().back().head),
                                                                 AnchorHead(kept.states().back().head), forkSeq, at});
        std::erase_if(record.banners, [&](const auto& entry) { return entry.first.starts_with(bannerPrefix); });
    });
    // The head announced last named the left history, perhaps at the very
    // seq of the kept head, and would not be announced again for a day:
    // members would go on hearing this computer on the left history. Noting
    // an announcement of no head makes this one due.
    gate->announced(kept.workspaceId(), std::nullopt, 0);
    announceHead(kept, std::nullopt, stop);
    return redo;
}

std::vector<RedoItem> TarnuTeamService::redoList(const TeamWorkspace& team) const {
    auto record = forkStore().record();
    auto found = record.redo.find(team.id);
    return found == record.redo.end() ? std::vector<RedoItem>{} : std::move(found->second);
}

void TarnuTeamService::clearRedoList(const TeamWorkspace& team) {
    forkStore().update([&](ForkStore::Record& record) { record.redo.erase(team.id); });
}

}  // namespace tarnu
