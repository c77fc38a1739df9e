// The activity scan for team heads, around teams the service shows without a
// signed history: heads that members' computers wrote into their signed
// activity batches show that a signed history exists, so a service that
// withholds it is noticed. Also the drive registry of team workspaces.

#include "TarnuCore/TeamService/LegacyScan.h"

#include "TarnuCore/Platform/Cancellation.h"
#include "TarnuCore/TeamService/TarnuTeamService.h"
#include "TarnuCrypto/PurposeLabels.h"
#include "TarnuCrypto/Signatures.h"

namespace tarnu {

std::optional<HeardHead> activityHead(const ActivityBatch& batch, const ActivityKeyParts& parts) {
    if (!batch.teamHead) return std::nullopt;
    // The batch's time comes from another computer: a time before 1970 is
    // no time at all, and the rest fits whole seconds.
    if (batch.seq < 0) return std::nullopt;
    return HeardHead(parts.user, parts.device, std::nullopt, LogHead{batch.teamHead->seq, batch.teamHead->hash},
                     batch.seq / 1000, HeardHead::Source::activity);
}

LogDriveRegistry::LogDriveRegistry(std::weak_ptr<TarnuTeamService> service, TeamWorkspace team)
    : service_(std::move(service)), team_(std::move(team)) {}

void LogDriveRegistry::registerFork(const UUID& newDriveId, const DriveInfo& source, const std::string& workspaceId) {
    auto service = service_.lock();
    // The registry speaks for its own team only: a fork recorded in another
    // team's drive log would be written under this team's name.
    if (!service || workspaceId != team_.id) throw TeamError::serviceTrouble(team_.name);
    service->registerFork(newDriveId, source, team_);
}

bool TarnuTeamService::scanActivity(const TeamWorkspace& team, const Workspace& workspace,
                                    const std::vector<std::string>& days, std::stop_token stop) {
    // Without the authors' keys no batch can be told from a forgery.
    std::optional<MemberList> members;
    try {
        members = workspace.memberList();
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception&) {
        return false;
    }
    if (!members) return false;

    std::vector<HeardHead> found;
    for (const auto& day : days) {
        std::vector<api::BatchRow> rows;
        try {
            rows = api_->activityBatches(team.id, day, stop);
        } catch (const CancellationError&) {
            throw;
        } catch (const std::exception&) {
            continue;
        }
        for (const auto& row : rows) {
            throwIfCancelled(stop);
            if (harvested(row.key)) continue;
            const auto parts = ActivityKeys::parse(row.key);
            if (!parts || parts->access) continue;
            StoredObject object;
            try {
                object = workspace.store->getObject(row.key, std::nullopt);
            } catch (const CancellationError&) {
                throw;
            } catch (const std::exception&) {
                continue;  // tried again by a later scan
            }
            if (object.kind != StoredObject::Kind::found) continue;
            {
                std::lock_guard lock(state_);
                harvested_.insert(row.key);
            }
            if (object.data.size() > ActivityBatch::maxBytes) continue;
            const std::vector<std::string> context{workspace.id.id, parts->day, parts->user, parts->device,
                                                   std::to_string(parts->seq)};
            std::optional<SignedEnvelope> envelope;
            try {
                envelope = workspace.openWithVaults<SignedEnvelope>([&](const Vault& vault) {
                    return SignedEnvelope::open(object.data, labels::activity, context, vault);
                });
            } catch (const std::exception&) {
                continue;
            }
            const auto signingKey = members->signingKey(parts->user);
            if (!signingKey || !envelope->verify(labels::activity, context, *signingKey)) continue;
            std::optional<ActivityBatch> batch;
            try {
                batch = ActivityBatch::decode(envelope->body);
            } catch (const std::exception&) {
                continue;
            }
            if (batch->workspaceId != workspace.id.id || batch->userId != parts->user) continue;
            if (auto head = activityHead(*batch, *parts)) found.push_back(std::move(*head));
        }
    }
    if (found.empty()) return false;
    if (auto gate = loadedGate()) gate->heard(team.id, found);
    return true;
}

bool TarnuTeamService::harvested(const std::string& key) const {
    std::lock_guard lock(state_);
    return harvested_.count(key) > 0;
}

void TarnuTeamService::madeWithoutLog(const std::string& team, std::stop_token stop) {
    anchorGate(false, stop)->noteLegacy({team});
}

}  // namespace tarnu
