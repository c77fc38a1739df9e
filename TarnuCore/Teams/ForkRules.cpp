/*
 * Compares histories by their entry hashes and turns the differences into findings, then decides
 * who may settle a split, whether the settlement counts as confirmed, and what the left side lists
 * for redoing. The rules hold no state: logs, states, heard heads and the current time come in as
 * arguments. eligibleResolvers and resolvingOwner supply the admins and the owner that meets
 * judges approvals by, while switchConfirmation derives its own admins from the kept log and the
 * anchored state. Sequence numbers count from 1, so entry s sits at index s - 1.
 */
#include "TarnuCore/Teams/ForkRules.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "TarnuCore/Teams/AnchorJSON.h"
#include "TarnuCrypto/Digest.h"

namespace tarnu {

namespace {

// The bound is inclusive: a loss at 7 counts for seq 7 but not for seq 8. A user without a record
// has lost nothing.
bool lostSince(const TeamState::LostMap& lost, const std::string& userId, std::int64_t seq) {
    const auto* seqs = lost.find(userId);
    return seqs && std::any_of(seqs->begin(), seqs->end(), [&](std::int64_t at) { return at >= seq; });
}

std::optional<LogHead> lastHead(const TeamLog& log) {
    if (log.states().empty()) return std::nullopt;
    return log.states().back().head;
}

// The four-iterator form compares lengths too, so a hash of another size is unequal instead of
// being read past its end.
bool sameHash(ByteView a, ByteView b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

// Looks in the state before the entry, because a removed member is still listed there. Without a
// state or a member the bare id stands in.
std::string nameOf(const std::string& userId, const TeamState* before) {
    if (before)
        if (const auto* member = before->members.find(userId)) return member->email;
    return userId;
}

std::string roleWords(TeamRole role) {
    const std::string name(rawValue(role));
    const bool vowel = !name.empty() && std::string_view("aeiou").find(name.front()) != std::string_view::npos;
    return (vowel ? "an " : "a ") + name;
}

}  // namespace

std::string hexString(ByteView data) { return hexLower(data); }

// Reduces full log heads to the anchor form a finding stores; a head that is absent stays absent.
ForkFinding ForkFinding::make(Kind kind, Source source, std::optional<std::int64_t> seq, bool exact,
                              const std::optional<LogHead>& mine, const std::optional<LogHead>& theirs,
                              std::optional<std::string> who) {
    ForkFinding finding{kind, source, seq, exact, std::nullopt, std::nullopt, std::move(who)};
    if (mine) finding.mine = AnchorHead(*mine);
    if (theirs) finding.theirs = AnchorHead(*theirs);
    return finding;
}

std::string_view rawValue(ForkFinding::Kind kind) { return kind == ForkFinding::Kind::fork ? "fork" : "withholding"; }

std::string_view rawValue(ForkFinding::Source source) {
    switch (source) {
        case ForkFinding::Source::service:
            return "service";
        case ForkFinding::Source::attestation:
            return "attestation";
        case ForkFinding::Source::otherMac:
            return "otherMac";
    }
    // Reached only by a value outside the enumerators; the switch has no default, so compilers can
    // warn when a new one is not handled.
    return "service";
}

std::optional<ForkFinding::Kind> forkFindingKindFromRawValue(std::string_view text) {
    if (text == "withholding") return ForkFinding::Kind::withholding;
    if (text == "fork") return ForkFinding::Kind::fork;
    return std::nullopt;
}

std::optional<ForkFinding::Source> forkFindingSourceFromRawValue(std::string_view text) {
    // Searching through rawValue keeps both directions in step, but a new source must also be
    // added to this list or its text will not read back.
    for (auto source : {ForkFinding::Source::service, ForkFinding::Source::attestation, ForkFinding::Source::otherMac})
        if (rawValue(source) == text) return source;
    return std::nullopt;
}

void to_json(nlohmann::json& json, const ForkFinding& finding) {
    json = nlohmann::json::object();
    json["kind"] = rawValue(finding.kind);
    json["source"] = rawValue(finding.source);
    json["exact"] = finding.exact;
    if (finding.seq) json["seq"] = *finding.seq;
    if (finding.mine) json["mine"] = *finding.mine;
    if (finding.theirs) json["theirs"] = *finding.theirs;
    if (finding.who) json["who"] = *finding.who;
}

void from_json(const nlohmann::json& json, ForkFinding& finding) {
    using namespace AnchorJSON;
    auto kind = forkFindingKindFromRawValue(string(required(json, "kind"), "kind"));
    auto source = forkFindingSourceFromRawValue(string(required(json, "source"), "source"));
    if (!kind || !source) throw nlohmann::json::other_error::create(501, "unknown finding kind or source", &json);
    // Filled apart from the caller's object, so a bad later key throws and leaves `finding` as it
    // was.
    ForkFinding read{*kind, *source};
    read.exact = boolean(required(json, "exact"), "exact");
    if (const auto* value = optional(json, "seq")) read.seq = integer(*value, "seq");
    if (const auto* value = optional(json, "mine")) read.mine = value->get<AnchorHead>();
    if (const auto* value = optional(json, "theirs")) read.theirs = value->get<AnchorHead>();
    if (const auto* value = optional(json, "who")) read.who = string(*value, "who");
    finding = std::move(read);
}

void to_json(nlohmann::json& json, const RedoItem& item) {
    json = {{"seq", item.seq}, {"by", item.by}, {"op", item.op}, {"summary", item.summary}, {"mine", item.mine}};
}

void from_json(const nlohmann::json& json, RedoItem& item) {
    using namespace AnchorJSON;
    // The values follow the field order of RedoItem. Three neighbouring fields are strings, so
    // swapping two would still compile. A throw comes before the assignment and leaves `item`
    // unchanged.
    item = RedoItem{integer(required(json, "seq"), "seq"), string(required(json, "by"), "by"),
                    string(required(json, "op"), "op"), string(required(json, "summary"), "summary"),
                    boolean(required(json, "mine"), "mine")};
}

namespace ForkRules {

Attested attested(const TeamLog& log, const TrustRules::Conflicts& conflicts) {
    Attested result;
    const auto mine = lastHead(log);
    // A set, because one member can have several heads in a resolved range and should be named
    // once.
    std::set<std::string, LogKeyLess> still;
    for (const auto& head : conflicts.forks) {
        bool resolvedAway = false;
        // The range is half-open: with losing.seq 5 and seq 9, heads at 5 to 8 belong to the
        // history already left, while a head at 9 is reported as a fork.
        if (!log.states().empty())
            for (const auto& r : log.states().back().resolved)
                resolvedAway = resolvedAway || (r.losing.seq <= head.seq && head.seq < r.seq);
        if (resolvedAway) {
            still.insert(head.userId);
            continue;
        }
        // Not exact: a differing head at this seq proves only that the histories parted there or
        // earlier.
        result.findings.push_back(ForkFinding::make(ForkFinding::Kind::fork, ForkFinding::Source::attestation, head.seq,
                                                    false, mine, head.head(), head.userId));
    }
    // The first withheld entry follows directly on this computer's head: 13 after a head at 12, or
    // 1 when the log is empty.
    for (const auto& head : conflicts.ahead)
        result.findings.push_back(ForkFinding::make(ForkFinding::Kind::withholding, ForkFinding::Source::attestation,
                                                    mine ? mine->seq + 1 : 1, true, mine, head.head(), head.userId));
    result.stillOnOther.assign(still.begin(), still.end());
    return result;
}

// Any fork outranks every withholding finding, wherever it stands. Within a kind the input order
// decides, so callers put the finding they prefer first.
std::optional<ForkFinding> worst(std::span<const ForkFinding> findings) {
    auto fork = std::find_if(findings.begin(), findings.end(),
                             [](const ForkFinding& f) { return f.kind == ForkFinding::Kind::fork; });
    if (fork != findings.end()) return *fork;
    if (findings.empty()) return std::nullopt;
    return findings.front();
}

ForkFinding served(const TeamLog* served, const TeamLog& mine) {
    const auto myHead = lastHead(mine);
    if (!served || served->entries().empty())
        return ForkFinding::make(ForkFinding::Kind::withholding, ForkFinding::Source::service, 1, true, myHead,
                                 std::nullopt, std::nullopt);
    const auto theirs = lastHead(*served);
    // Divergence is tested before length, since a served log that is both shorter and different is
    // a fork, not a mere withholding.
    if (auto d = divergence(mine, *served))
        return ForkFinding::make(ForkFinding::Kind::fork, ForkFinding::Source::service, *d, true, myHead, theirs,
                                 std::nullopt);
    // The served log matches as far as it goes, so the gap starts one past its end: 7 entries
    // served against 10 gives seq 8. Lengths are not compared here; the result presumes that the
    // served log is the shorter one.
    return ForkFinding::make(ForkFinding::Kind::withholding, ForkFinding::Source::service,
                             static_cast<std::int64_t>(served->entries().size()) + 1, true, myHead, theirs,
                             std::nullopt);
}

// Walks only the common length, so a pure prefix yields nothing. If indexes 0 to 3 match and index
// 4 differs, the answer is seq 5.
std::optional<std::int64_t> divergence(const TeamLog& a, const TeamLog& b) {
    const auto count = std::min(a.entries().size(), b.entries().size());
    for (std::size_t i = 0; i < count; ++i)
        if (LogSignature::hash(a.entries()[i].bytes) != LogSignature::hash(b.entries()[i].bytes))
            return static_cast<std::int64_t>(i) + 1;
    return std::nullopt;
}

std::set<std::string, LogKeyLess> eligibleResolvers(const TeamState& forkPoint, const TeamState& before,
                                                    std::int64_t losingSeq, const TeamState::LostMap& losingLost) {
    std::set<std::string, LogKeyLess> eligible;
    // Roles are read at the fork point, so a promotion made on either side after the split gives
    // nobody a vote. Losses are looked up on both sides, so one recorded on the departed side
    // disqualifies as well.
    for (const auto& [userId, member] : forkPoint.members) {
        if (member.role != TeamRole::admin || before.provisional.contains(userId)) continue;
        if (lostSince(before.lost, userId, losingSeq) || lostSince(losingLost, userId, losingSeq)) continue;
        eligible.insert(userId);
    }
    return eligible;
}

std::optional<std::string> resolvingOwner(const TeamState& forkPoint, const TeamState& before, std::int64_t losingSeq,
                                          const TeamState::LostMap& losingLost) {
    // If ownership moved on the kept side, neither the old nor the new owner can resolve alone,
    // and meets is left with the admins' majority.
    if (forkPoint.owner != before.owner) return std::nullopt;
    if (lostSince(before.lost, forkPoint.owner, losingSeq) || lostSince(losingLost, forkPoint.owner, losingSeq))
        return std::nullopt;
    return forkPoint.owner;
}

std::optional<std::int64_t> needed(std::int64_t eligibleCount) {
    if (eligibleCount < 2) return std::nullopt;
    // Integer division makes this a strict majority: 2 of 2, 2 of 3, 3 of 4, 3 of 5. It must agree
    // with the last line of meets.
    return eligibleCount / 2 + 1;
}

bool meets(const std::set<std::string, LogKeyLess>& approvals, const std::optional<std::string>& owner,
           const std::set<std::string, LogKeyLess>& eligible) {
    if (approvals.empty()) return false;
    // Runs before the owner's shortcut, so even the owner's approval fails when an outsider's is
    // mixed in.
    for (const auto& by : approvals)
        if (!eligible.contains(by) && !(owner && by == *owner)) return false;
    if (owner && approvals.contains(*owner)) return true;
    // The owner is not among the approvals here and outsiders were refused above, so the size
    // counts eligible admins only. With 4 eligible, 2 approvals fail and 3 pass.
    return eligible.size() >= 2 && approvals.size() > eligible.size() / 2;
}

// Tries the strongest confirmation first: the owner, then an eligible admin who did not sign, and
// last a signer when no such admin exists and the owner has long been silent. The default result
// means that none applies. `resolveSeq` must be at least 1, because heads that pass its check
// index the entries by seq - 1.
TrustRules::Confirmation switchConfirmation(const TeamLog& winning, std::int64_t resolveSeq, std::int64_t forkSeq,
                                            const std::set<std::string, LogKeyLess>& signers, const TeamState& anchored,
                                            std::span<const HeardHead> heard, std::int64_t now) {
    using Kind = TrustRules::Confirmation::Kind;
    if (winning.entries().empty()) return {};
    const TeamState& last = winning.states().back();
    const auto count = static_cast<std::int64_t>(winning.entries().size());

    std::vector<const HeardHead*> confirmations;
    for (const auto& h : heard) {
        // Only team-log heads of present members count, and only from the resolve entry to the
        // log's end: with resolveSeq 9 and 12 entries, seqs 9 to 12. An earlier head says nothing
        // about the resolution.
        if (h.access || !last.members.find(h.userId) || h.seq < resolveSeq || h.seq > count) continue;
        const auto& entry = winning.entries()[static_cast<std::size_t>(h.seq - 1)];
        const auto digest = LogSignature::hash(entry.bytes);
        if (sameHash(h.hash, ByteView(digest.data(), digest.size()))) confirmations.push_back(&h);
    }
    for (const auto* c : confirmations)
        if (c->userId == last.owner) return {Kind::owner, {}};

    // An admin must hold the role in both the kept log's last state and the anchored one, so
    // someone promoted only on the offered history cannot vouch for it.
    std::set<std::string, LogKeyLess> eligible;
    for (const auto& [userId, member] : last.members) {
        const auto* before = anchored.members.find(userId);
        if (member.role != TeamRole::admin || !before || before->role != TeamRole::admin) continue;
        if (last.provisional.contains(userId) || anchored.provisional.contains(userId)) continue;
        if (lostSince(last.lost, userId, forkSeq)) continue;
        eligible.insert(userId);
    }
    std::set<std::string, LogKeyLess> notSigned;
    for (const auto& userId : eligible)
        if (!signers.contains(userId)) notSigned.insert(userId);
    for (const auto* c : confirmations)
        if (notSigned.contains(c->userId)) return {Kind::admin, c->userId};
    // Someone independent could still confirm but has not, so the signers' own word is not
    // accepted in their place.
    if (!notSigned.empty()) return {};

    const HeardHead* candidate = nullptr;
    for (const auto* c : confirmations)
        if (signers.contains(c->userId) && eligible.contains(c->userId)) {
            candidate = c;
            break;
        }
    if (!candidate) return {};

    // Seven days, counted without overflowing on a damaged clock reading.
    constexpr std::int64_t week = 604800;
    // The clamp keeps the subtraction from overflowing. Normally a `now` of 1,000,000 gives
    // 395,200.
    const auto since =
        now < std::numeric_limits<std::int64_t>::min() + week ? std::numeric_limits<std::int64_t>::min() : now - week;
    std::vector<const HeardHead*> ownerHeads;
    for (const auto& h : heard)
        if (h.userId == last.owner) ownerHeads.push_back(&h);
    // Any report from the owner, drive heads included, that is at most a week old blocks the
    // fallback, since the owner can still be expected to answer.
    for (const auto* o : ownerHeads)
        if (o->at >= since) return {};
    const auto demoted = TrustRules::demotions(winning);
    // The fallback also fails if the owner was heard after a demotion, or reported a team head at
    // or past its seq. The seq test skips drive heads, which count in another log. With no owner
    // report, both loops pass.
    for (const auto* o : ownerHeads)
        for (const auto& d : demoted)
            if (d.at < o->at || (!o->access && o->seq >= d.seq)) return {};
    return {Kind::onlyAdmin, candidate->userId};
}

bool shouldShow(std::optional<std::int64_t> lastAt, const std::optional<std::string>& lastState,
                const std::string& state, std::int64_t now) {
    if (!lastAt || !lastState || *lastState != state) return true;
    // A day is 86,400 seconds: last shown at 1,000, the banner is due from 87,400 on, that second
    // included.
    std::int64_t due = 0;
    // A damaged time so late that a day more leaves the range is never due:
    // no time this computer can read lies a day beyond it.
    if (__builtin_add_overflow(*lastAt, std::int64_t{86400}, &due)) return false;
    return now >= due;
}

std::vector<RedoItem> redo(const TeamLog& log, std::int64_t from, const std::string& me) {
    std::vector<RedoItem> items;
    // Must come before the cast to an unsigned type: a `from` of 0 would make s - 1 wrap around.
    if (from <= 0) return items;
    const auto& entries = log.entries();
    for (auto s = static_cast<std::size_t>(from); s <= entries.size(); ++s) {
        const auto& entry = entries[s - 1].content;
        // states()[i] is the state after entry i + 1, so entry 5 applied to states()[3]. The first
        // entry has no state before it.
        const TeamState* before = s >= 2 ? &log.states()[s - 2] : nullptr;
        items.push_back({static_cast<std::int64_t>(s), entry.by, std::string(entry.op.name()),
                         summary(entry.op, before), entry.by == me});
    }
    return items;
}

std::string summary(const TeamOp& op, const TeamState* before) {
    // One overload for each payload type; std::visit does not compile if a type in the variant has
    // none, so a new operation needs its words here.
    struct Words {
        const TeamState* before;
        std::string operator()(const TeamOp::Genesis&) const { return "made the team"; }
        std::string operator()(const TeamOp::Invite& o) const {
            return fmt::format("invited {} as {} ({})", o.email, roleWords(o.role),
                               o.kind == LogInviteKind::email ? "email" : "link");
        }
        std::string operator()(const TeamOp::Join& o) const { return o.person.email + " joined"; }
        std::string operator()(const TeamOp::Add& o) const {
            return fmt::format("added {} as {}", o.person.email, roleWords(o.role));
        }
        std::string operator()(const TeamOp::Role& o) const {
            return fmt::format("made {} {}", nameOf(o.userId, before), roleWords(o.role));
        }
        std::string operator()(const TeamOp::Remove& o) const {
            return fmt::format("took {} out", nameOf(o.userId, before));
        }
        std::string operator()(const TeamOp::Identity& o) const {
            return nameOf(o.userId, before) + " changed their keys";
        }
        std::string operator()(const KeyPendingOp& o) const { return fmt::format("started key version {}", o.version); }
        std::string operator()(const TeamOp::Key& o) const { return fmt::format("made key version {}", o.version); }
        std::string operator()(const TeamOp::Resolve& o) const {
            return fmt::format("kept a history (the other one from change {})", o.losing.seq);
        }
        std::string operator()(const TeamOp::Confirm& o) const {
            return fmt::format("confirmed the migrated history up to change {}", o.upTo.seq);
        }
        std::string operator()(const TeamOp::Owner& o) const {
            return fmt::format("made {} the owner", nameOf(o.userId, before));
        }
    };
    return std::visit(Words{before}, op.payload);
}

}  // namespace ForkRules

}  // namespace tarnu
