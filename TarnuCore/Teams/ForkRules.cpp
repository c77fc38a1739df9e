#include "TarnuCore/Teams/ForkRules.h"

#include <algorithm>

#include "TarnuCrypto/Digest.h"

namespace tarnu {

namespace {

bool lostSince(const TeamState::LostMap& lost, const std::string& userId, std::int64_t seq) {
    const auto* seqs = lost.find(userId);
    return seqs && std::any_of(seqs->begin(), seqs->end(), [&](std::int64_t at) { return at >= seq; });
}

}  // namespace

std::string hexString(ByteView data) { return hexLower(data); }

std::int64_t migrationBlockEnd(std::span<const SignedEntry<TeamLogEntry>> entries) {
    if (entries.empty()) return 0;
    std::int64_t end = 1;
    for (std::size_t i = 1; i < entries.size(); ++i, ++end)
        if (!std::holds_alternative<TeamOp::Add>(entries[i].content.op.payload)) break;
    return end;
}

namespace ForkRules {

std::set<std::string, LogKeyLess> eligibleResolvers(const TeamState& forkPoint, const TeamState& before,
                                                    std::int64_t losingSeq, const TeamState::LostMap& losingLost) {
    std::set<std::string, LogKeyLess> eligible;
    for (const auto& [userId, member] : forkPoint.members) {
        if (member.role != TeamRole::admin || before.provisional.contains(userId)) continue;
        if (lostSince(before.lost, userId, losingSeq) || lostSince(losingLost, userId, losingSeq)) continue;
        eligible.insert(userId);
    }
    return eligible;
}

std::optional<std::string> resolvingOwner(const TeamState& forkPoint, const TeamState& before, std::int64_t losingSeq,
                                          const TeamState::LostMap& losingLost) {
    if (forkPoint.owner != before.owner) return std::nullopt;
    if (lostSince(before.lost, forkPoint.owner, losingSeq) || lostSince(losingLost, forkPoint.owner, losingSeq))
        return std::nullopt;
    return forkPoint.owner;
}

}  // namespace ForkRules

}  // namespace tarnu
