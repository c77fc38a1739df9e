/*
 * Replays log objects one by one through step and keeps each accepted entry beside the state it
 * produced, so entries_ and states_ grow in pairs and share an index. The first failure is
 * recorded and ends the replay, while the verified prefix stays readable. Lookups turn 1-based
 * sequence numbers into indexes through logIndex, and history walks the pairs backwards to
 * describe each entry.
 */
#include "TarnuCore/Teams/TeamLog.h"

#include <algorithm>
#include <stdexcept>

#include "TarnuCore/Teams/ForkRules.h"
#include "TarnuCrypto/Digest.h"

namespace tarnu {

TeamLog::TeamLog(std::string workspaceId) : workspaceId_(std::move(workspaceId)) {}

TeamLog TeamLog::check(std::span<const LogObject> objects, std::string workspaceId, LosingBranch losingBranch,
                       const std::optional<LogHead>& anchor) {
    TeamLog log(std::move(workspaceId));
    for (const auto& object : objects) {
        try {
            // step is const and returns entry and state together, so when it throws both vectors
            // still end at the last good entry.
            auto next = log.step(object, losingBranch);
            log.entries_.push_back(std::move(next.entry));
            log.states_.push_back(std::move(next.state));
        } catch (const LogError& error) {
            // With three entries accepted, the object that failed is number 4.
            log.failure_ = LogFailure{static_cast<std::int64_t>(log.entries_.size()) + 1, error};
            break;
        }
    }
    if (anchor) {
        // The sign is tested before the cast to unsigned. With 5 entries an anchor at 7 is
        // missing; an anchor at 0 or below goes on to contains, which finds nothing, and so counts
        // as a fork.
        if (anchor->seq > 0 && static_cast<std::uint64_t>(anchor->seq) > log.entries_.size()) {
            if (!log.failure_) log.failure_ = LogFailure{anchor->seq, LogError(LogError::Case::anchorMissing)};
        } else if (!contains(anchor->seq, anchor->hash, log.entries_)) {
            log.failure_ = LogFailure{anchor->seq, LogError(LogError::Case::anchorFork)};
        }
    }
    return log;
}

void TeamLog::append(const LogObject& object, LosingBranch losingBranch) {
    if (failure_) throw failure_->error;
    try {
        auto next = step(object, losingBranch);
        entries_.push_back(std::move(next.entry));
        states_.push_back(std::move(next.state));
    } catch (const LogError& error) {
        failure_ = LogFailure{static_cast<std::int64_t>(entries_.size()) + 1, error};
        throw;
    }
}

TeamLog TeamLog::prefix(std::int64_t n) const {
    if (n < 0) throw std::invalid_argument("a log prefix cannot have a negative length");
    // The smaller value is picked in 64 bits before narrowing to size_t, so a huge n cannot be cut
    // down to a wrong small count.
    auto count = static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(n), entries_.size()));
    TeamLog cut(workspaceId_);
    cut.entries_.assign(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(count));
    cut.states_.assign(states_.begin(), states_.begin() + static_cast<std::ptrdiff_t>(count));
    return cut;
}

std::optional<TeamState> TeamLog::state() const {
    if (states_.empty()) return std::nullopt;
    return states_.back();
}

std::optional<TeamState> TeamLog::state(std::int64_t seq) const {
    if (const auto* found = stateRef(seq)) return *found;
    return std::nullopt;
}

const TeamState* TeamLog::stateRef(std::int64_t seq) const {
    auto index = logIndex(seq, states_.size());
    return index ? &states_[*index] : nullptr;
}

std::optional<Bytes> TeamLog::hash(std::int64_t seq) const {
    auto index = logIndex(seq, entries_.size());
    if (!index) return std::nullopt;
    return entries_[*index].hash();
}

std::optional<LogHead> TeamLog::head() const {
    if (states_.empty()) return std::nullopt;
    return states_.back().head;
}

bool TeamLog::contains(std::int64_t seq, ByteView hash, std::span<const SignedEntry<TeamLogEntry>> entries) {
    auto index = logIndex(seq, entries.size());
    if (!index) return false;
    auto digest = LogSignature::hash(entries[*index].bytes);
    // The four-iterator form compares lengths too, so a hash that is too short or too long is
    // simply unequal.
    return std::equal(digest.begin(), digest.end(), hash.begin(), hash.end());
}

std::string TeamLog::workspaceId(ByteView genesis) {
    auto digest = LogSignature::hash(genesis);
    // 16 bytes of the digest give the 32 hex digits.
    return hexLower(ByteView(digest.data(), 16));
}

namespace {

// Entry times are other computers' numbers: held inside what a date holds.
Date dateOf(std::int64_t at) {
    // The limit is Date's largest duration rounded down to whole seconds, so converting a clamped
    // value to Date's own tick cannot overflow.
    constexpr std::int64_t limit = std::chrono::duration_cast<std::chrono::seconds>(Date::duration::max()).count();
    return Date(std::chrono::seconds(std::clamp(at, -limit, limit)));
}

}  // namespace

std::vector<TeamHistoryEntry> TeamLog::history() const {
    // Returns a pointer into the state rather than a copy; it stays valid here because history
    // changes nothing in states_.
    const auto emailIn = [](const TeamState* state, const std::string& userId) -> const std::string* {
        if (!state) return nullptr;
        const auto* member = state->members.find(userId);
        // A member listed without an address is named by their id.
        return member && !member->email.empty() ? &member->email : nullptr;
    };
    std::vector<TeamHistoryEntry> lines;
    lines.reserve(entries_.size());
    // The test comes before the decrement, so three entries are visited as 2, 1, 0 and the
    // unsigned index is never used after wrapping.
    for (std::size_t i = entries_.size(); i-- > 0;) {
        const TeamLogEntry& entry = entries_[i].content;
        // The first entry has no earlier state, so before is null there and its writer is looked
        // up in the state after it.
        const TeamState* before = i > 0 && i - 1 < states_.size() ? &states_[i - 1] : nullptr;
        const TeamState* after = i < states_.size() ? &states_[i] : nullptr;
        const std::string* email = emailIn(before, entry.by);
        if (!email) email = emailIn(after, entry.by);
        lines.push_back({static_cast<std::int64_t>(i) + 1, dateOf(entry.at), entry.by, email ? *email : entry.by,
                         ForkRules::summary(entry.op, before), std::string(entry.op.name())});
    }
    return lines;
}

}  // namespace tarnu
