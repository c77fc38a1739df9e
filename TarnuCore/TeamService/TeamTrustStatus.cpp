// The team service's operations behind a team's trust screen: the snapshot
// of the team's trust state, the codes people compare, and recording what
// they compared and whether they trust the service for the team.
//
// A comparison is recorded only for the head that was shown: when the
// history moved on in between, the person compared a code that no longer
// stands for the newest head, and nothing is recorded.

#include <algorithm>
#include <set>

#include "TarnuCore/Platform/Cancellation.h"
#include "TarnuCore/TeamService/TarnuTeamService.h"
#include "TarnuCore/TeamService/WaitingDrives.h"
#include "TarnuCore/Workspace/DriveRegistry.h"

namespace tarnu {

namespace {

// The verified drive log of a drive record, or nothing.
const DriveView* verifiedDrive(const TeamContext& context, const DriveInfo& record) {
    if (!record.access) return nullptr;
    const auto found = context.drives.find(*record.access);
    if (found == context.drives.end() || !found->second.newest()) return nullptr;
    return &found->second;
}

}  // namespace

std::vector<TeamTrustStatus::DriveWait> waitingDrives(const std::map<UUID, TeamError>& waits,
                                                      const std::map<UUID, UUID>& pinned,
                                                      const std::optional<DriveList>& list,
                                                      const std::vector<api::DriveRow>& rows) {
    std::vector<TeamTrustStatus::DriveWait> out;
    for (const auto& [access, reason] : waits) {
        std::set<UUID> ids;
        if (list)
            for (const auto& drive : list->drives) {
                if (drive.deleted) continue;
                const auto held = pinned.find(drive.id);
                if ((held != pinned.end() ? std::optional<UUID>(held->second) : drive.access) == access)
                    ids.insert(drive.id);
            }
        if (ids.empty())
            for (const auto& row : rows)
                if (UUID::parse(row.accessId) == access)
                    if (auto id = UUID::parse(row.driveId)) ids.insert(*id);
        if (ids.empty()) ids.insert(access);
        for (const auto& id : ids) {
            std::string name;
            if (list)
                for (const auto& drive : list->drives)
                    if (drive.id == id) {
                        name = drive.name;
                        break;
                    }
            out.push_back({id, std::move(name), reason});
        }
    }
    std::sort(out.begin(), out.end(),
              [](const auto& a, const auto& b) { return a.driveId.uppercased() < b.driveId.uppercased(); });
    return out;
}

TeamTrustStatus TarnuTeamService::trustStatus(const TeamWorkspace& team, std::stop_token stop) {
    const TeamContext context = this->context(team, stop);
    if (!context.view) throw TeamError::notSigned(team.name);
    const TeamLog& log = context.view->log;
    auto gate = anchorGate(false, stop);
    const auto anchor = gate->team(team.id);

    std::optional<DriveList> list;
    try {
        list = context.workspace.list();
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception&) {
        // Shown without names.
    }

    TeamTrustStatus status;
    status.drives =
        waitingDrives(context.workspace.driveWaits, context.workspace.pinnedAccess, list, context.driveRows);
    if (context.role != TeamWorkspace::Role::viewer) status.waiting = context.blocked;
    status.freshness = gate->freshness(log, context.me.id, context.serviceKeyVersion);

    // A verified view always holds its genesis and a state; one without is
    // the service answering wrongly, never a read past an end.
    if (log.entries().empty() || log.states().empty()) throw TeamError::serviceTrouble(team.name);
    const TeamState& newest = log.states().back();
    const auto genesisHash = LogSignature::hash(log.entries().front().bytes);
    const TeamState::Member* owner = newest.members.find(newest.owner);
    status.teamCode = TrustCodes::team(genesisHash, owner ? ByteView(owner->ed25519) : ByteView());
    status.historyCode = TrustCodes::history(team.id, newest.head.seq, newest.head.hash);
    status.seq = newest.head.seq;
    status.checked = anchor && anchor->checked;
    status.trustsService = anchor && anchor->trustService;
    status.waitingUploads = static_cast<std::int64_t>(waitingUploads(team).size());
    return status;
}

void TarnuTeamService::checkedTeamCode(const TeamWorkspace& team, std::stop_token stop) {
    if (!teamLog(team, stop)) throw TeamError::notSigned(team.name);
    anchorGate(false, stop)->checkedTeamCode(team.id);
}

void TarnuTeamService::checkedHistoryCode(const TeamWorkspace& team, const std::optional<DriveInfo>& drive,
                                          std::int64_t seq, std::stop_token stop) {
    const TeamContext context = this->context(team, stop);
    if (!context.view) throw TeamError::notSigned(team.name);
    if (!drive) {
        const TeamState& newest = context.view->headState(team.name);
        if (newest.head.seq != seq) throw TeamError::serviceTrouble(team.name);
        anchorGate(false, stop)->checkedHistory(team.id, std::nullopt, newest.head);
        return;
    }
    const DriveInfo record = context.workspace.current(*drive);
    const DriveView* view = verifiedDrive(context, record);
    if (!view || view->newest()->head.seq != seq) throw TeamError::serviceTrouble(team.name);
    anchorGate(false, stop)->checkedHistory(team.id, record.access->lowercased(), view->newest()->head);
}

TarnuTeamService::DriveHistoryCode TarnuTeamService::driveHistoryCode(const DriveInfo& drive, const TeamWorkspace& team,
                                                                      std::stop_token stop) {
    const TeamContext context = this->context(team, stop);
    const DriveInfo record = context.workspace.current(drive);
    const DriveView* view = verifiedDrive(context, record);
    if (!view) throw DriveAccessError::notOnDrive(drive.name);
    const LogHead& head = view->newest()->head;
    return {TrustCodes::driveHistory(team.id, *record.access, head.seq, head.hash), head.seq};
}

void TarnuTeamService::setTrustsService(bool on, const TeamWorkspace& team, std::stop_token stop) {
    if (!teamLog(team, stop)) throw TeamError::notSigned(team.name);
    try {
        api_->setTrustsService(team.id, on, stop);
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception&) {
        // Trusting the service less never waits for the service's consent.
        if (on) throw;
    }
    anchorGate(false, stop)->setTrustService(team.id, on);
}

}  // namespace tarnu
