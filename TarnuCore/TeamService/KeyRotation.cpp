// The next team key after a removal or a lost admin right: a keyPending
// entry announcing it to every member, their wrapped copies stored with the
// service, then the key entry that completes the change, and the lists
// re-sealed under it. Files keep the version they were sealed with.

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include "TarnuCore/Platform/Cancellation.h"
#include "TarnuCore/TeamService/TarnuTeamService.h"
#include "TarnuCore/Teams/TeamError.h"
#include "TarnuCore/Teams/TeamLogEntry.h"
#include "TarnuCrypto/Base64.h"
#include "TarnuCrypto/DriveKey.h"
#include "TarnuCrypto/SecureRandom.h"
#include "TarnuCrypto/Teams/WorkspaceKey.h"

namespace tarnu {

namespace {

Bytes digestBytes(const SHA256Digest& digest) { return Bytes(digest.begin(), digest.end()); }

// The caller's own copy of the open change, when it is exactly that change's
// key: the reply's own hash and recipients are never trusted.
std::optional<SymmetricKey> ownCopy(const api::PendingReply& reply, const TeamState::Pending& open,
                                    const std::string& team, const IdentityKey& identity) {
    if (!reply.pending || !reply.wrapped) return std::nullopt;
    if (reply.pending->version != open.key.version) return std::nullopt;
    if (reply.pending->pendingId != base64Encode(open.key.pendingId)) return std::nullopt;
    auto wrapped = base64Decode(*reply.wrapped);
    if (!wrapped) return std::nullopt;
    try {
        SymmetricKey key = WorkspaceKey::unwrap(*wrapped, team, open.key.version, identity);
        if (digestBytes(TeamKeyGrant::keyHash(key)) != open.key.hash) return std::nullopt;
        return key;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

std::optional<TarnuTeamService::Rotation> TarnuTeamService::finishRotation(const std::string& team,
                                                                           std::stop_token stop) {
    for (const api::TeamRow& row : api_->teams(stop))
        if (row.id == team) return finishRotation(row.workspace(), stop);
    return std::nullopt;
}

std::optional<TarnuTeamService::Rotation> TarnuTeamService::finishRotation(const TeamWorkspace& team,
                                                                           std::stop_token stop) {
    for (int attempt = 1;; ++attempt) {
        try {
            const TeamContext context = this->context(team, stop);
            if (!context.view) throw TeamError::notSigned(team.name);
            if (context.view->log.failure() || context.view->conflict) throw TeamError::serviceTrouble(team.name);
            const TeamState& last = context.view->headState(team.name);
            if (context.role == TeamWorkspace::Role::member || context.role == TeamWorkspace::Role::viewer)
                return std::nullopt;
            if (!last.rotationDue && !last.pending) return std::nullopt;
            switch (anchorGate(false, stop)->freshness(context.view->log, context.me.id, context.serviceKeyVersion)) {
                case TrustRules::Freshness::fresh:
                case TrustRules::Freshness::alone:
                    break;
                default:
                    return std::nullopt;
            }

            TeamView view = *context.view;
            std::optional<SymmetricKey> key;
            std::int64_t version = 0;
            Bytes pendingId;
            if (last.pending) {
                const api::PendingReply reply = api_->pending(team.id, std::nullopt, stop);
                key = ownCopy(reply, *last.pending, team.id, context.identity);
                if (key) {
                    version = last.pending->key.version;
                    pendingId = last.pending->key.pendingId;
                } else {
                    const std::int64_t nowSeconds = TeamLogEntry::atNow(now());
                    // A change dated so late that the day's end is past the
                    // integer's range has not waited its day: it waits on.
                    if (last.pending->at > std::numeric_limits<std::int64_t>::max() - keyChangeWait ||
                        std::max(nowSeconds, last.at) < last.pending->at + keyChangeWait)
                        return std::nullopt;
                }
            }
            if (!key) {
                BegunRotation begun = beginRotation(view, context.identity, stop);
                view = std::move(begun.view);
                key = std::move(begun.key);
                version = begun.version;
                pendingId = std::move(begun.pendingId);
            }

            const TeamLogEntry entry = nextTeamEntry(TeamOp{TeamOp::Key{version, pendingId}}, view.log, context.me.id);
            appendTeamEntry(signEntry(entry, context.identity), view, Anchoring::appended, stop);

            // The key entry is in: the rotation happened whatever re-sealing
            // does, and lists left under an older version are re-sealed by
            // the refresh pass.
            try {
                addKeyVersion(team, *key, version, stop);
            } catch (const CancellationError&) {
                throw;
            } catch (const std::exception&) {
            }
            return Rotation{version, {}};
        } catch (const LogMoved&) {
            if (attempt >= teamWriteAttempts) throw TeamError::serviceTrouble(team.name);
        }
    }
}

TarnuTeamService::BegunRotation TarnuTeamService::beginRotation(const TeamView& view, const IdentityKey& identity,
                                                                std::stop_token stop) {
    const std::string& team = view.log.workspaceId();
    const TeamState& last = view.headState(team);
    std::int64_t version = 1;
    for (const auto& [held, hash] : last.k) version = std::max(version, held + 1);
    SymmetricKey key = SymmetricKey::generate();
    // The log's own order of user ids (UTF-16 units), which the replay
    // demands of recipients: a byte order would refuse some teams' every
    // rotation.
    std::vector<std::string> recipients = last.memberIds();
    Bytes pendingId = SecureRandom::bytes(16);

    const User author = signedInUser();
    KeyPendingOp op{version, digestBytes(TeamKeyGrant::keyHash(key)), recipients, pendingId};
    const TeamLogEntry entry = nextTeamEntry(TeamOp{std::move(op)}, view.log, author.id);
    TeamView after = appendTeamEntry(signEntry(entry, identity), view, Anchoring::appended, stop);

    std::vector<api::PendingWrap> copies;
    copies.reserve(recipients.size());
    for (const std::string& recipient : recipients) {
        const TeamState::Member* member = last.members.find(recipient);
        copies.emplace_back(recipient, WorkspaceKey::wrap(key, team, version, member->x25519));
    }
    api_->putPending(team, std::nullopt, pendingId, copies, stop);
    return BegunRotation{std::move(after), version, std::move(pendingId), std::move(key)};
}

void TarnuTeamService::addKeyVersion(const TeamWorkspace& team, const SymmetricKey& key, std::int64_t version,
                                     std::stop_token stop) {
    const TeamContext context = this->context(team, stop);
    Workspace workspace = context.workspace;
    if (workspace.keyVersion < version) workspace = workspace.adding(key, version);

    if (context.view && !context.view->log.states().empty()) {
        const TeamState& last = context.view->log.states().back();
        const Date added = now();
        try {
            workspace.changeMembers(
                [&](MemberList& list) {
                    std::set<std::string> ids;
                    for (const auto& [id, member] : last.members) ids.insert(id);
                    list.keepOnly(ids);
                    for (const auto& [id, member] : last.members) {
                        if (auto held = list.entry(id)) {
                            auto stored = base64Decode(held->publicKey);
                            if (stored && *stored == member.x25519) continue;
                        }
                        list.put(MemberList::Entry{id, member.email, base64Encode(member.x25519),
                                                   base64Encode(member.ed25519), added});
                    }
                },
                stop);
        } catch (const CancellationError&) {
            throw;
        } catch (const std::exception&) {
            // The list is brought up to date by the next change of it.
        }
    }

    workspace.resealLists(stop);

    std::vector<std::string> comments;
    try {
        comments = api_->commentKeys(team.id, stop);
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception&) {
        return;
    }
    // Under the new key, so that a person the change left out opens none of
    // them; those of private drives are under their drives' keys and stay.
    (void)workspace.resealComments(comments, stop);
}

void TarnuTeamService::resealLists(const TeamContext& context, std::stop_token stop) {
    // Objects already under the newest version are not written again.
    context.workspace.resealLists(stop);
}

void TarnuTeamService::sortByDrive(std::vector<std::pair<UUID, TeamError>>& drives) {
    std::stable_sort(drives.begin(), drives.end(),
                     [](const auto& a, const auto& b) { return a.first.uppercased() < b.first.uppercased(); });
}

}  // namespace tarnu
