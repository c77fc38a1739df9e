// The heads this computer announces and the ones it hears: its signed
// attestation of the newest verified team head, and the attestations other
// members' computers posted, each used only after it verified under its
// signer's key in the verified history.

#include "TarnuCore/Platform/Cancellation.h"
#include "TarnuCore/TeamService/TarnuTeamService.h"
#include "TarnuCore/Teams/HeadAttestation.h"

namespace tarnu {

void TarnuTeamService::announceHead(const TeamLog& log, const std::optional<std::string>& access,
                                    std::stop_token stop) {
    // Only the team log itself is announced this way; drive heads travel in
    // the drives' activity.
    if (access) return;
    auto gate = loadedGate();
    const auto head = log.head();
    if (!gate || !head) return;
    try {
        if (!gate->announceDue(log.workspaceId(), std::nullopt, head->seq)) return;
        const HeadAttestation attestation{log.workspaceId(), *head, TeamLogEntry::atNow(now()), gate->device()};
        api_->putHead(log.workspaceId(), attestation.signedWith(gate->identity().signingKey), stop);
        gate->announced(log.workspaceId(), std::nullopt, head->seq);
    } catch (const std::exception&) {
        // Announced again on the next read: an announcement is a courtesy to
        // the other members, never a condition of this computer's work.
    }
}

void TarnuTeamService::announceHeads(const TeamView& view, const std::map<UUID, DriveView>&, const Workspace& workspace,
                                     std::stop_token stop) {
    if (!loadedGate() || view.log.states().empty() || !workspace.signer) return;
    if (view.log.states().back().members.contains(workspace.signer->userId)) announceHead(view.log, std::nullopt, stop);
}

void TarnuTeamService::hearConfirmations(const TeamWorkspace&, const TeamView&, const std::map<UUID, DriveView>&,
                                         const Workspace&, std::stop_token) {
    // Confirmations ride in the activity the collaboration service reads;
    // until it gathers them, nothing is heard here and the verdicts stand.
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
            const auto attestation = HeadAttestation::verify(LogObject{row.entry, row.sig}, team, member->ed25519);
            heard.emplace_back(row.userId, attestation.device, std::nullopt, attestation.head, attestation.at,
                               HeardHead::Source::heads);
        } catch (const LogError&) {
        }
    }
    return heard;
}

}  // namespace tarnu
