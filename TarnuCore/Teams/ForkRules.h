#pragma once

// The pure rules behind history splits: findings from heard and served heads,
// where two histories part, who may approve keeping a history and how many
// approvals suffice, when a switch counts as confirmed by someone other than
// the resolvers, when a trust banner shows again, and what of a left history
// is listed for redoing. The log replay checks resolve entries with the same
// resolvers and majority, so both sides agree on one rule.

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "TarnuCore/Teams/ForkFinding.h"
#include "TarnuCore/Teams/HeardHead.h"
#include "TarnuCore/Teams/TeamLog.h"
#include "TarnuCore/Teams/TeamLogEntry.h"
#include "TarnuCore/Teams/TeamState.h"
#include "TarnuCore/Teams/TrustRules.h"
#include "TarnuCrypto/Bytes.h"

namespace tarnu {

// Lower-case hexadecimal, two digits per byte, in order.
std::string hexString(ByteView data);

namespace ForkRules {

struct Attested {
    std::vector<ForkFinding> findings;      // fork findings first, then withholding ones
    std::vector<std::string> stillOnOther;  // each once, ascending by UTF-16 code units

    bool operator==(const Attested&) const = default;
};

// Findings from the heads that contradict `log` or run beyond it; a
// contradicting head inside a range this log already resolved away only says
// its member has not switched yet.
Attested attested(const TeamLog& log, const TrustRules::Conflicts& conflicts);

// The first fork finding, else the first finding.
std::optional<ForkFinding> worst(std::span<const ForkFinding> findings);

// What the history the service served (none: it served nothing) says against
// this computer's verified one.
ForkFinding served(const TeamLog* served, const TeamLog& mine);

// The first seq at which the two logs hold different entries; nothing when
// they are equal or one is a prefix of the other.
std::optional<std::int64_t> divergence(const TeamLog& a, const TeamLog& b);

// The admins (exactly admin, not owner) at the fork point who are not
// provisional on the kept side (`before`) and lost no standing at or after
// `losingSeq` on either side: only they may outvote a departed history.
std::set<std::string, LogKeyLess> eligibleResolvers(const TeamState& forkPoint, const TeamState& before,
                                                    std::int64_t losingSeq, const TeamState::LostMap& losingLost);

// The fork point's owner when still the kept side's owner and without a loss
// at or after `losingSeq` on either side; their approval alone resolves.
std::optional<std::string> resolvingOwner(const TeamState& forkPoint, const TeamState& before, std::int64_t losingSeq,
                                          const TeamState::LostMap& losingLost);

// A strict majority of the eligible admins; nothing below two of them.
std::optional<std::int64_t> needed(std::int64_t eligibleCount);

// Whether these approvers are enough to keep a history: the owner alone is,
// a single eligible admin never is, and any approver who is neither makes it
// fail.
bool meets(const std::set<std::string, LogKeyLess>& approvals, const std::optional<std::string>& owner,
           const std::set<std::string, LogKeyLess>& eligible);

// Who, besides the resolvers, confirmed the kept history this computer is
// offered to switch to.
TrustRules::Confirmation switchConfirmation(const TeamLog& winning, std::int64_t resolveSeq, std::int64_t forkSeq,
                                            const std::set<std::string, LogKeyLess>& signers, const TeamState& anchored,
                                            std::span<const HeardHead> heard, std::int64_t now);

// Whether a trust banner in `state` is shown again: at once when never shown
// or in another state, else a day after it was last shown.
bool shouldShow(std::optional<std::int64_t> lastAt, const std::optional<std::string>& lastState,
                const std::string& state, std::int64_t now);

// The entries from seq `from` on, each author's listed, `me`'s marked.
std::vector<RedoItem> redo(const TeamLog& log, std::int64_t from, const std::string& me);

// One readable line of an entry's operation; names come from `before` (the
// state the entry applied to) when it knows the user.
std::string summary(const TeamOp& op, const TeamState* before);

}  // namespace ForkRules

}  // namespace tarnu
