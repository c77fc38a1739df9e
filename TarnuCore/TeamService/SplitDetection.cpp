// Noticing that a team's signed history split: the view of a verified log
// with what members' heads and this person's other computers say against
// it, the copy of each verified log this computer keeps to hold against the
// service, the view built from that copy when the served log no longer
// reaches the anchored head, and the keys read around a split.

#include <algorithm>

#include "TarnuCore/Platform/Cancellation.h"
#include "TarnuCore/TeamService/TarnuTeamService.h"
#include "TarnuCore/Teams/ForkRules.h"
#include "TarnuCrypto/Base64.h"
#include "TarnuCrypto/DriveKey.h"
#include "TarnuCrypto/JCS.h"
#include "TarnuCrypto/Teams/WorkspaceKey.h"

namespace tarnu {

namespace {

// The longest texts a log object may carry: the base64 of the largest
// canonical entry, and of a signature. Objects come from the service or from
// a file: anything longer fails at its position without being decoded.
constexpr std::size_t maxEntryText = ((JCS::maxBytes + 2) / 3) * 4;
constexpr std::size_t maxSigText = ((Ed25519PrivateKey::signatureSize + 2) / 3) * 4;

bool withinBounds(const std::string& entry, const std::string& sig) {
    return entry.size() <= maxEntryText && sig.size() <= maxSigText;
}

// The objects as a replay may see them: an oversized one becomes an empty
// object, which fails its step without anything being decoded.
std::vector<LogObject> bounded(const std::vector<LogObject>& objects) {
    std::vector<LogObject> out;
    out.reserve(objects.size());
    for (const auto& object : objects) {
        if (!withinBounds(object.entry, object.sig)) {
            out.push_back(LogObject{});
            break;
        }
        out.push_back(object);
    }
    return out;
}

std::vector<api::HeadRow> boundedHeads(const std::vector<api::HeadRow>& heads) {
    std::vector<api::HeadRow> out;
    for (const auto& row : heads)
        if (withinBounds(row.entry, row.sig)) out.push_back(row);
    return out;
}

bool allWithinBounds(const std::vector<LogObject>& objects) {
    return std::all_of(objects.begin(), objects.end(),
                       [](const LogObject& object) { return withinBounds(object.entry, object.sig); });
}

// The replay from empty of `objects`, as TeamLog::check gives it. The
// objects `known` was replayed from that they begin with (the same texts)
// take its steps: a step's outcome depends only on the log before it and
// the object, so only the objects after the shared part are stepped.
TeamLog replaySharing(std::span<const LogObject> objects, const std::string& team, const TeamLog* known,
                      std::span<const LogObject> knownObjects) {
    std::size_t shared = 0;
    if (known && known->workspaceId() == team) {
        const std::size_t limit = std::min({objects.size(), knownObjects.size(), known->entries().size()});
        while (shared < limit && objects[shared].entry == knownObjects[shared].entry &&
               objects[shared].sig == knownObjects[shared].sig)
            ++shared;
    }
    if (shared == 0) return TeamLog::check(objects, team);
    TeamLog log = known->prefix(static_cast<std::int64_t>(shared));
    for (std::size_t i = shared; i < objects.size(); ++i) {
        try {
            log.append(objects[i]);
        } catch (const LogError&) {
            break;
        }
    }
    return log;
}

SHA256Digest keyHashOf(ByteView bytes) { return TeamKeyGrant::keyHash(SymmetricKey(bytes)); }

}  // namespace

void TarnuTeamService::keepLocalLog(const TeamLog& log) {
    if (log.states().empty()) return;
    try {
        const ForkStore store = forkStore();
        const auto kept = store.localLog(log.workspaceId());
        const auto& entries = log.entries();
        // The copy follows the history, not its signatures: rewriting it for
        // a signature alone would only cost a write.
        const bool same = kept && kept->size() == entries.size() && !entries.empty() &&
                          kept->back().entry == base64Encode(entries.back().bytes);
        if (!same) store.saveLocalLog(entries, log.workspaceId());
    } catch (const std::exception&) {
        // Without a signed-in user there is no store; a copy not kept only
        // means a later withheld history cannot be shown from it.
    }
}

std::optional<TeamLog> TarnuTeamService::keptLog(const std::string& team, const LogHead& head, const TeamLog* known,
                                                 std::span<const LogObject> knownObjects) const {
    std::optional<std::vector<LogObject>> objects;
    try {
        objects = forkStore().localLog(team);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!objects || objects->empty()) return std::nullopt;
    // A copy that no longer replays from its first entry was changed or
    // damaged: it is never used, whatever it holds.
    TeamLog log = replaySharing(bounded(*objects), team, known, knownObjects);
    if (log.failure() || log.states().empty() || static_cast<std::int64_t>(log.entries().size()) < head.seq ||
        !log.contains(head))
        return std::nullopt;
    return log;
}

TeamView TarnuTeamService::servedView(const TeamWorkspace& team, const std::vector<LogObject>& served,
                                      const std::vector<api::HeadRow>& heads, const LogHead& anchor,
                                      std::optional<TeamLog> replayed) {
    const std::vector<LogObject> objects = bounded(served);
    std::optional<TeamLog> servedLog;
    if (!objects.empty()) {
        // The caller's replay is this one when no object was cut for its size.
        if (replayed && replayed->workspaceId() == team.id && allWithinBounds(served))
            servedLog = std::move(replayed);
        else
            servedLog = TeamLog::check(objects, team.id);
    }

    std::optional<TeamLog> mine = keptLog(team.id, anchor, servedLog ? &*servedLog : nullptr, objects);
    if (!mine) throw TeamError::serviceTrouble(team.name);
    auto gate = anchorGate(false);

    const ForkFinding finding = ForkRules::served(servedLog ? &*servedLog : nullptr, *mine);
    const bool fork = finding.kind == ForkFinding::Kind::fork;

    const auto rows = boundedHeads(heads);
    if (auto heard = verifiedAttestations(rows, team.id, mine->states()); !heard.empty()) gate->heard(team.id, heard);
    if (fork && servedLog && !servedLog->states().empty())
        if (auto heard = verifiedAttestations(rows, team.id, servedLog->states()); !heard.empty())
            gate->heard(team.id, heard);

    // The served objects go with a fork only: what follows replays the other
    // history from them.
    return TeamView{std::move(*mine), true, finding, {}, fork ? objects : std::vector<LogObject>{}};
}

TeamView TarnuTeamService::teamView(TeamLog log, const TrustRules::Conflicts& conflicts, bool forked) {
    keepLocalLog(log);
    ForkRules::Attested attested = ForkRules::attested(log, conflicts);
    if (forked) {
        std::optional<LogHead> mine;
        if (!log.states().empty()) mine = log.states().back().head;
        attested.findings.push_back(ForkFinding::make(ForkFinding::Kind::fork, ForkFinding::Source::otherMac,
                                                      std::nullopt, false, mine, std::nullopt, std::nullopt));
    }
    std::optional<ForkFinding> finding = ForkRules::worst(attested.findings);
    const bool conflict = finding.has_value();
    return TeamView{std::move(log), conflict, std::move(finding), std::move(attested.stillOnOther), {}};
}

std::vector<std::pair<std::int64_t, Bytes>> TarnuTeamService::losingKeys(
    const std::string& team, const std::map<std::int64_t, Bytes>& besides) const {
    std::vector<std::pair<std::int64_t, Bytes>> keys;
    std::vector<ForkStore::Key> kept;
    try {
        kept = forkStore().losingKeys(team);
    } catch (const std::exception&) {
        return keys;
    }
    for (const auto& [version, key] : kept) {
        const auto current = besides.find(version);
        const bool held = current != besides.end() && current->second.size() == SymmetricKey::size &&
                          keyHashOf(current->second) == TeamKeyGrant::keyHash(key);
        if (!held) keys.emplace_back(version, Bytes(key.bytes().begin(), key.bytes().end()));
    }
    return keys;
}

std::map<std::int64_t, SymmetricKey> TarnuTeamService::teamKeys(const std::string& team, const TeamState& state,
                                                                std::stop_token stop) {
    const IdentityKey identity = identityKey(false, stop);
    std::map<std::int64_t, SymmetricKey> keys;
    for (const auto& wrapped : api_->teamKeys(team, stop).second) {
        if (wrapped.keyVersion <= 0) continue;
        const auto bytes = base64Decode(wrapped.wrapped);
        if (!bytes) continue;
        try {
            keys.insert_or_assign(wrapped.keyVersion, WorkspaceKey::unwrap(*bytes, team, wrapped.keyVersion, identity));
        } catch (const CancellationError&) {
            throw;
        } catch (const std::exception&) {
        }
    }
    std::erase_if(keys, [&](const auto& entry) { return !teamKeyVouched(entry.first, entry.second, state); });
    return keys;
}

}  // namespace tarnu
