// The team's resolve thread: requests to keep one side of a split history
// and their approvals, carried as sealed comments on a channel item that no
// drive holds. Every row comes from the service and every message from
// another member: a message is only a claim until its author is the row's
// author, a draft's signer is its drafter, and its signature verifies under
// the key a verified state holds for that person. One bad row skips only
// itself.

#include <algorithm>
#include <set>

#include "TarnuCore/Collaboration/CommentKeys.h"
#include "TarnuCore/Platform/Cancellation.h"
#include "TarnuCore/TeamService/ResolveChannel.h"
#include "TarnuCore/TeamService/TarnuTeamService.h"
#include "TarnuCore/Teams/ForkRules.h"

namespace tarnu {

namespace {

// A resolve message's comment holds a short sentence and the encoded message,
// a few kilobytes; anything far larger is refused before it is opened.
constexpr std::size_t maxSealedMessage = 256 * 1024;

Bytes raw(const SymmetricKey& key) { return Bytes(key.bytes().begin(), key.bytes().end()); }

std::map<std::int64_t, Bytes> rawKeys(const std::map<std::int64_t, SymmetricKey>& keys) {
    std::map<std::int64_t, Bytes> raws;
    for (const auto& [version, key] : keys) raws.emplace(version, raw(key));
    return raws;
}

// Whether the message's signature is its signer's over the draft, under the
// key `state` holds for them.
bool verifies(const ResolveMessage& message, const TeamState& state) {
    const TeamState::Member* member = state.members.find(message.by);
    return member && message.draft.verify(message.approval(), member->ed25519);
}

}  // namespace

void TarnuTeamService::postResolveMessage(const ResolveMessage& message, const TeamWorkspace& team, const TeamLog& log,
                                          std::int64_t seq, const std::vector<std::string>& mentions,
                                          const std::optional<std::string>& replyTo, std::stop_token stop) {
    const User user = signedInUser();
    const IdentityKey identity = identityKey(false, stop);
    if (log.states().empty()) throw TeamError::noKey(team.name);

    // The keys of the history the draft builds on seal it, so the members of
    // that history can read it whichever side they are on now.
    const auto n = std::max<std::int64_t>(1, seq - 1);
    const auto count = static_cast<std::int64_t>(log.states().size());
    const TeamState& state = log.states()[static_cast<std::size_t>(std::min(n, count) - 1)];
    const auto keys = rawKeys(teamKeys(team.id, state, stop));
    if (keys.empty()) throw TeamError::noKey(team.name);
    const auto& [version, key] = *keys.rbegin();
    const Workspace workspace = Workspace::shared(team.id, store_, {{version, key}});

    const TeamSigner signer{user.id, identity, device_, log.head(), {}};
    Comment comment;
    comment.id = CommentKeys::newId();
    comment.driveId = ResolveChannel::driveId();
    comment.itemId = ResolveChannel::itemId(team.id);
    comment.author = user.id;
    comment.created = now();
    comment.replyTo = replyTo;
    comment.text = message.text(team.name);
    for (const auto& id : mentions)
        if (id != user.id) comment.mentions.push_back(id);
    const Bytes sealed = workspace.sealComment(comment, signer);

    api_->postComment(team.id, comment.id, comment.driveId, comment.itemId, replyTo, comment.mentions, false,
                      std::nullopt, stop);
    try {
        throwIfCancelled(stop);
        store_->putObject(CommentKeys::key(team.id, comment.driveId, comment.itemId, comment.id), sealed);
    } catch (...) {
        // The service would list a message whose object never came.
        try {
            api_->deleteComment(team.id, comment.id);  // also after a cancel
        } catch (const std::exception&) {
        }
        throw;
    }
}

std::vector<TarnuTeamService::ResolveThreadEntry> TarnuTeamService::resolveThread(const TeamWorkspace& team,
                                                                                  const TeamLog& log,
                                                                                  std::stop_token stop) {
    const UUID drive = ResolveChannel::driveId();
    const UUID item = ResolveChannel::itemId(team.id);
    if (log.states().empty()) return {};

    std::vector<api::CommentRow> rows;
    std::map<std::int64_t, Bytes> keys;
    try {
        rows = api_->comments(team.id, drive, item, stop);
        keys = rawKeys(teamKeys(team.id, log.states().back(), stop));
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception&) {
        return {};
    }
    const auto losing = losingKeys(team.id, keys);
    if (keys.empty()) {
        if (losing.empty()) return {};
        keys.emplace(losing.front());
    }
    std::optional<Workspace> opening;
    try {
        opening = Workspace::shared(team.id, store_, keys).readingAlso(losing);
    } catch (const std::exception&) {
        return {};  // no usable key
    }
    const Workspace& workspace = *opening;

    // An id or author that cannot stand in a key would name another object,
    // or none: such a row is never fetched.
    std::erase_if(rows, [](const api::CommentRow& row) {
        return row.deleted || !CommentKeys::isKeyPart(row.id) || !CommentKeys::isKeyPart(row.author);
    });
    std::sort(rows.begin(), rows.end(), [](const api::CommentRow& a, const api::CommentRow& b) {
        return a.createdAt != b.createdAt ? a.createdAt < b.createdAt : a.id < b.id;
    });
    std::vector<std::string> objectKeys;
    objectKeys.reserve(rows.size());
    for (const auto& row : rows) objectKeys.push_back(CommentKeys::key(team.id, drive, item, row.id));
    try {
        api_->prefetchLinks(objectKeys, stop);
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception&) {
        // The objects are fetched without cached links.
    }

    std::vector<ResolveThreadEntry> thread;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        throwIfCancelled(stop);
        const api::CommentRow& row = rows[i];
        StoredObject stored;
        try {
            stored = store_->getObject(objectKeys[i], std::nullopt);
        } catch (const CancellationError&) {
            throw;
        } catch (const std::exception&) {
            continue;
        }
        if (stored.kind != StoredObject::Kind::found || stored.data.size() > maxSealedMessage) continue;
        const auto opened = workspace.openComment(stored.data, row.id, row.author, drive, item, std::nullopt);
        if (!opened) continue;
        auto message = ResolveMessage::fromText(opened->comment.text);
        if (!message || message->v != 1 || message->draft.team != team.id || message->by != row.author) continue;
        // A draft names its drafter; a draft signed by someone else would
        // pass itself off as that person's own request.
        if (message->kind == ResolveMessage::Kind::draft && message->by != message->draft.by) continue;
        thread.push_back({row.id, std::move(*message)});
    }
    return thread;
}

std::map<std::string, Bytes> TarnuTeamService::approvals(const ResolveDraft& draft, const TeamWorkspace& team,
                                                         const TeamLog& log, const std::vector<TeamState>& base,
                                                         std::stop_token stop) {
    const auto thread = resolveThread(team, log, stop);
    std::map<std::string, Bytes> approvers;
    if (base.empty()) return approvers;
    const TeamState& state = base.back();
    for (const auto& entry : thread) {
        if (entry.message.draft != draft || !verifies(entry.message, state)) continue;
        approvers.insert_or_assign(entry.message.by, entry.message.sig);
    }
    return approvers;
}

bool TarnuTeamService::draftSigned(const ResolveThreadEntry& entry, const TeamLog& mine, const TeamLog* served) {
    const ResolveDraft& draft = entry.message.draft;
    if (entry.message.kind != ResolveMessage::Kind::draft || entry.message.by != draft.by) return false;
    auto buildsOn = [&](const TeamLog& log) {
        const auto& entries = log.entries();
        return static_cast<std::int64_t>(entries.size()) == draft.seq - 1 && !entries.empty() &&
               entries.back().hash() == draft.prev;
    };
    const TeamLog& base = buildsOn(mine) || !served || !buildsOn(*served) ? mine : *served;
    return !base.states().empty() && verifies(entry.message, base.states().back());
}

ResolveRequest TarnuTeamService::resolveRequest(const ResolveDraft& draft, const TeamLog& mine, const TeamLog* served,
                                                const std::vector<ResolveOption>& options,
                                                const std::vector<ResolveThreadEntry>& thread, const std::string& me) {
    auto buildsOn = [&](const TeamLog& log) {
        const auto& entries = log.entries();
        return static_cast<std::int64_t>(entries.size()) == draft.seq - 1 && !entries.empty() &&
               entries.back().hash() == draft.prev;
    };
    const TeamLog* base = buildsOn(mine) ? &mine : (served && buildsOn(*served) ? served : nullptr);
    const ResolveOption* option = nullptr;
    for (const auto& candidate : options) {
        if (candidate.keep.seq == draft.seq - 1 && candidate.keep.hash == draft.prev &&
            candidate.losing == draft.losing.log()) {
            option = &candidate;
            break;
        }
    }

    std::set<std::string, LogKeyLess> valid;
    if (base && !base->states().empty()) {
        const TeamState& state = base->states().back();
        for (const auto& entry : thread)
            if (entry.message.draft == draft && verifies(entry.message, state)) valid.insert(entry.message.by);
    }

    ResolveRequest request;
    request.draft = draft;
    request.iApproved = valid.contains(me);
    request.stale = !(base && option);
    if (!option) return request;
    const std::set<std::string, LogKeyLess> eligible(option->eligible.begin(), option->eligible.end());
    std::set<std::string, LogKeyLess> counted;
    for (const auto& by : valid)
        if (eligible.contains(by) || (option->owner && *option->owner == by)) counted.insert(by);
    request.approvals.assign(counted.begin(), counted.end());
    request.needed = option->needed;
    request.complete = ForkRules::meets(counted, option->owner, eligible);
    return request;
}

}  // namespace tarnu
