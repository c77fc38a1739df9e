// The heads this computer announces and the ones it hears. Computers never
// talk to each other, so a computer learns which history the others verified
// only from what they leave with the service: signed attestations of the team
// head at the heads endpoint, and the team and drive heads every activity
// batch carries. All of it is side work of building a context or writing an
// entry: nothing here ever fails its caller.

#include <algorithm>
#include <cctype>

#include "TarnuCore/Collaboration/ActivityEvent.h"
#include "TarnuCore/Platform/Cancellation.h"
#include "TarnuCore/TeamService/TarnuTeamService.h"
#include "TarnuCore/Teams/HeadAttestation.h"
#include "TarnuCore/Teams/LogKeys.h"

namespace tarnu {

namespace {

// How long an announcement of an unchanged head stands before it is made
// again, and how far back a harvest reaches when the newest key's entry
// cannot be found.
constexpr std::int64_t harvestWindow = 604'800;

std::int64_t seconds(Date at) {
    return std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
}

// A listed day is used in a request only in the form the service writes.
bool isDayText(const std::string& day) {
    if (day.size() != 10 || day[4] != '-' || day[7] != '-') return false;
    for (std::size_t i = 0; i < day.size(); ++i)
        if (i != 4 && i != 7 && !std::isdigit(static_cast<unsigned char>(day[i]))) return false;
    return true;
}

// The highest key version of a version table; `fallback` for an empty one.
template <class Table>
std::int64_t highest(const Table& table, std::int64_t fallback) {
    std::int64_t version = fallback;
    bool any = false;
    for (const auto& [each, hash] : table) {
        version = any ? std::max(version, each) : each;
        any = true;
    }
    return version;
}

template <class Log>
Date sinceTime(const Log& log, std::int64_t version, Date now) {
    if (auto intro = TrustRules::intro(version, log))
        if (intro->keySeq >= 1 && static_cast<std::size_t>(intro->keySeq) <= log.entries().size())
            return Date(std::chrono::seconds(log.entries()[intro->keySeq - 1].content.at));
    return Date(std::chrono::seconds(seconds(now) - harvestWindow));
}

}  // namespace

void TarnuTeamService::heard(const std::string& team, const std::vector<HeardHead>& heads, std::stop_token stop) {
    if (heads.empty()) return;
    try {
        anchorGate(false, stop)->heard(team, heads);
    } catch (const std::exception&) {
        // Heard again the next time they are read.
    }
}

void TarnuTeamService::announceHead(const TeamLog& log, const std::optional<std::string>& access,
                                    std::stop_token stop) {
    // Only the team log is announced this way; drive heads travel in the
    // drives' activity.
    if (access) return;
    auto gate = loadedGate();
    std::optional<IdentityKey> identity;
    {
        std::lock_guard lock(state_);
        identity = identity_;
    }
    if (!gate || !identity || log.states().empty()) return;
    try {
        const User me = signedInUser();
        const TeamState& newest = log.states().back();
        if (!newest.members.find(me.id)) return;
        if (!gate->announceDue(log.workspaceId(), std::nullopt, newest.head.seq)) return;
        const std::int64_t at = seconds(now());
        const HeadAttestation attestation{log.workspaceId(), newest.head, at, gate->device()};
        api_->putHead(log.workspaceId(), attestation.signedWith(identity->signingKey), stop);
        gate->announced(log.workspaceId(), std::nullopt, newest.head.seq);
        gate->heard(log.workspaceId(),
                    {HeardHead(me.id, gate->device(), std::nullopt, newest.head, at, HeardHead::Source::heads)});
    } catch (const std::exception&) {
        // Nothing recorded, so the next call tries again: an announcement is
        // a courtesy to the other members, never a condition of this
        // computer's work.
    }
}

void TarnuTeamService::announceHeads(const TeamView& view, const std::map<UUID, DriveView>& drives,
                                     const Workspace& workspace, std::stop_token stop) {
    auto gate = loadedGate();
    const TeamLog& log = view.log;
    if (!gate || log.states().empty()) return;
    User me;
    try {
        me = signedInUser();
    } catch (const std::exception&) {
        return;
    }
    const TeamState& newest = log.states().back();
    if (!newest.members.find(me.id)) return;
    announceHead(log, std::nullopt, stop);

    // A drive head goes out sealed in the drive's own activity, which every
    // member of the drive reads: only once the person vouched for the team's
    // history here, or trusts the service for it.
    const auto anchor = gate->team(log.workspaceId());
    if (!anchor || !(anchor->checked || anchor->trustService)) return;

    for (const auto& [access, drive] : drives) {
        try {
            throwIfCancelled(stop);
            const DriveState* state = drive.newest();
            if (drive.trouble || !state) continue;
            const auto people = state->members(newest);
            if (std::find(people.begin(), people.end(), me.id) == people.end()) continue;
            const std::string accessText = access.lowercased();
            if (!gate->announceDue(log.workspaceId(), accessText, state->head.seq)) continue;

            const auto held = workspace.driveVaults.find(access);
            if (held == workspace.driveVaults.end() || held->second.empty()) continue;
            const std::int64_t limit = gate->sealable(log.workspaceId(), accessText).value_or(0);
            std::int64_t chosen = held->second.rbegin()->first;
            for (auto it = held->second.rbegin(); it != held->second.rend(); ++it)
                if (it->first <= limit) {
                    chosen = it->first;
                    break;
                }
            Workspace copy = workspace;
            auto& versions = copy.driveVaults[access];
            versions.erase(versions.upper_bound(chosen), versions.end());
            copy.driveFloors.erase(access);
            const auto sealing = copy.sealingForAccess(access);
            if (!sealing) continue;
            // Only a batch that was stored announces anything: recorded
            // without one, the head would not be announced again for a day.
            if (sealing->isPersonal() || !sealing->signer) continue;
            const Date at = now();
            sealing->writeActivity({}, ActivityKeys::day(at), sealing->signer->device, at);
            gate->announced(log.workspaceId(), accessText, state->head.seq);
        } catch (const CancellationError&) {
            return;
        } catch (const std::exception&) {
            // Not recorded: due again at the next context.
        }
    }
}

void TarnuTeamService::hearConfirmations(const TeamWorkspace& team, const TeamView& view,
                                         const std::map<UUID, DriveView>& drives, const Workspace& workspace,
                                         std::stop_token stop) {
    harvestHeads(team, view.log, drives, workspace, stop);
}

void TarnuTeamService::harvestHeads(const TeamWorkspace& team, const TeamLog& log,
                                    const std::map<UUID, DriveView>& drives, const Workspace& workspace,
                                    std::stop_token stop) {
    auto gate = loadedGate();
    if (!gate || log.states().empty()) return;
    const auto members = LogKeys::memberList(log);
    if (!members) return;
    const Date at = now();

    const TeamState& newest = log.states().back();
    const std::int64_t version = highest(newest.k, 1);
    harvestActivity(team, std::nullopt, ActivityKeys::day(sinceTime(log, version, at)), workspace, *members, *gate,
                    stop);

    for (const auto& [access, drive] : drives) {
        const DriveState* state = drive.newest();
        if (drive.trouble || !state || state->d.empty()) continue;
        if (!workspace.driveVaults.contains(access)) continue;
        const std::int64_t driveVersion = highest(state->d, 0);
        Workspace copy = workspace;
        copy.driveFloors.erase(access);
        const auto sealing = copy.sealingForAccess(access);
        if (!sealing) continue;
        harvestActivity(team, access, ActivityKeys::day(sinceTime(drive.log, driveVersion, at)), *sealing, *members,
                        *gate, stop);
    }
}

void TarnuTeamService::harvestActivity(const TeamWorkspace& team, const std::optional<UUID>& access,
                                       const std::string& since, const Workspace& workspace, const MemberList& members,
                                       AnchorGate& gate, std::stop_token stop) {
    auto quietly = [](auto&& call) {
        try {
            call();
            return true;
        } catch (const CancellationError&) {
            throw;
        } catch (const std::exception&) {
            return false;
        }
    };
    std::vector<std::string> days;
    quietly([&] { days = access ? api_->activityDays(team.id, *access, stop) : api_->activityDays(team.id, stop); });

    std::vector<std::string> keys;
    std::set<std::string> listed;
    for (const auto& day : days) {
        if (!isDayText(day) || day < since) continue;
        std::vector<api::BatchRow> rows;
        quietly([&] {
            rows =
                access ? api_->activityBatches(team.id, *access, day, stop) : api_->activityBatches(team.id, day, stop);
        });
        for (const auto& row : rows)
            if (listed.insert(row.key).second) keys.push_back(row.key);
    }
    {
        std::lock_guard lock(state_);
        std::erase_if(keys, [&](const std::string& key) { return harvested_.contains(key); });
    }
    if (keys.empty()) return;
    quietly([&] { api_->prefetchLinks(keys, stop); });
    Workspace::ActivityRead read;
    if (!quietly([&] { read = workspace.readActivityAndHeads(keys, members); })) return;
    {
        std::lock_guard lock(state_);
        harvested_.insert(keys.begin(), keys.end());
    }
    if (!read.heads.empty()) gate.heard(team.id, read.heads);
}

std::vector<HeardHead> TarnuTeamService::verifiedAttestations(const std::vector<api::HeadRow>& heads,
                                                              const std::string& team,
                                                              const std::vector<TeamState>& states) {
    std::vector<HeardHead> heard;
    if (states.empty()) return heard;
    const TeamState& head = states.back();
    for (const auto& row : heads) {
        const TeamState::Member* member = head.members.find(row.userId);
        if (!member) continue;
        try {
            // The device is the one the member signed, not the service's word.
            const auto attestation = HeadAttestation::verify(LogObject{row.entry, row.sig}, team, member->ed25519);
            heard.emplace_back(row.userId, attestation.device, std::nullopt, attestation.head, attestation.at,
                               HeardHead::Source::heads);
        } catch (const LogError&) {
        }
    }
    return heard;
}

}  // namespace tarnu
