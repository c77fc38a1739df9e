// The workspace's comment and reaction objects: sealing and signing them,
// opening and judging them for a thread, and bringing them under a new key.
#include <chrono>
#include <limits>

#include "TarnuCore/Collaboration/CommentBody.h"
#include "TarnuCore/Collaboration/CommentKeys.h"
#include "TarnuCore/Platform/Cancellation.h"
#include "TarnuCore/Workspace/Workspace.h"
#include "TarnuCrypto/PurposeLabels.h"
#include "TarnuCrypto/Signatures.h"

namespace tarnu {

namespace {

// Attempts of one object's conditional rewrite while re-sealing.
constexpr int resealAttempts = 5;

// Tries the workspace's vaults rather than the current one alone, so an object still sealed under
// another of its keys can be read. Too large, unopenable and malformed all come back as nothing.
// It does not check the signature against a member's key: openReactions and openComment do that
// themselves, and resealComments goes without it.
std::optional<SignedEnvelope> openWith(const Workspace& workspace, ByteView sealed, std::string_view purpose,
                                       const std::vector<std::string>& context) {
    // Tested before any decryption, and for reactions as well as comments, since both come through
    // here.
    if (sealed.size() > CommentBody::maxBytes) return std::nullopt;
    try {
        return workspace.openWithVaults<SignedEnvelope>(
            [&](const Vault& vault) { return SignedEnvelope::open(sealed, purpose, context, vault); });
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Asks only about the workspace's present vault, where openWith asks about its vaults in general.
// An object that openWith can read but this cannot is one that resealComments still has to
// rewrite.
bool opensWithCurrent(const Workspace& workspace, ByteView sealed, std::string_view purpose,
                      const std::vector<std::string>& context) {
    try {
        // The opened envelope is dropped: the answer is whether opening throws.
        SignedEnvelope::open(sealed, purpose, context, workspace.vault);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

// The author comes from the comment but the signature from the signer. openComment checks against
// the author's key, so a comment sealed by anyone else reads back as unconfirmed.
Bytes Workspace::sealComment(const Comment& comment, const TeamSigner& signer) const {
    CommentBody body;
    body.workspaceId = id.id;
    body.driveId = comment.driveId;
    body.itemId = comment.itemId;
    body.id = comment.id;
    body.author = comment.author;
    body.created = comment.created;
    body.edited = comment.edited;
    body.replyTo = comment.replyTo;
    body.version = comment.version;
    body.text = comment.text;
    body.mentions = comment.mentions;
    // Left unset rather than stored as false; openComment reads the missing field as false.
    if (comment.mentionsTeam) body.team = true;
    if (signer.teamHead) body.teamHead = AnchorHead(*signer.teamHead);
    if (sealedFor) {
        if (auto head = signer.driveHeads.find(*sealedFor); head != signer.driveHeads.end())
            body.driveHead = AnchorHead(head->second);
    }
    // openComment rebuilds this context from the same four ids, so the object opens only under the
    // workspace, drive, item and comment it was sealed for.
    const auto context = CommentKeys::commentContext(id.id, comment.driveId, comment.itemId, comment.id);
    return SignedEnvelope::seal(body.encode(), labels::comment, context, signer.identity.signingKey, vault);
}

// One object holds a member's whole list of reactions on a comment, and the member's id is part of
// the context, so one member's object does not open as another's.
Bytes Workspace::sealReactions(const std::vector<Reaction>& reactions, const Comment& on, const TeamSigner& signer,
                               Date at) const {
    ReactionBody body;
    body.workspaceId = id.id;
    body.commentId = on.id;
    body.by = signer.userId;
    body.reactions = reactions;
    body.at = at;
    const auto context = CommentKeys::reactionContext(id.id, on.driveId, on.itemId, on.id, signer.userId);
    return SignedEnvelope::seal(body.encode(), labels::reaction, context, signer.identity.signingKey, vault);
}

// All or nothing: without a member list, a key for the member or a valid signature the result is
// empty, whereas openComment still returns an unconfirmed comment. An empty result therefore does
// not tell a failed check from a member without reactions.
std::vector<Reaction> Workspace::openReactions(ByteView sealed, const Comment& on, const std::string& by,
                                               const std::optional<MemberList>& members) const noexcept {
    try {
        const auto context = CommentKeys::reactionContext(id.id, on.driveId, on.itemId, on.id, by);
        auto envelope = openWith(*this, sealed, labels::reaction, context);
        if (!envelope) return {};
        auto body = ReactionBody::decode(envelope->body);
        if (body.workspaceId != id.id || body.commentId != on.id || body.by != by) return {};
        if (!members) return {};
        auto key = members->signingKey(by);
        if (!key || !envelope->verify(labels::reaction, context, *key)) return {};
        return body.reactions;
    } catch (const std::exception&) {
        return {};
    }
}

std::optional<Workspace::OpenedComment> Workspace::openComment(
    ByteView sealed, const std::string& commentId, const std::string& author, const UUID& drive, const UUID& item,
    const std::optional<MemberList>& members) const noexcept {
    try {
        const auto context = CommentKeys::commentContext(id.id, drive, item, commentId);
        auto envelope = openWith(*this, sealed, labels::comment, context);
        if (!envelope) return std::nullopt;
        const CommentBody body = CommentBody::decode(envelope->body);
        // A wrong id rejects the comment, but a differing author does not: that only keeps it from
        // being verified below.
        if (body.workspaceId != id.id || body.driveId != drive || body.itemId != item || body.id != commentId)
            return std::nullopt;
        bool verified = false;
        if (body.author == author && members) {
            auto key = members->signingKey(author);
            verified = key && envelope->verify(labels::comment, context, *key);
        }
        OpenedComment opened;
        Comment& comment = opened.comment;
        comment.id = commentId;
        comment.driveId = drive;
        comment.itemId = item;
        comment.author = author;
        comment.created = body.created;
        comment.edited = body.edited;
        comment.replyTo = body.replyTo;
        comment.version = body.version;
        comment.text = body.text;
        comment.mentions = body.mentions;
        comment.mentionsTeam = body.team.value_or(false);
        comment.trust = verified ? Trust::verified : Trust::unconfirmed;
        // Heads are taken from verified comments only; an unconfirmed one is returned with none.
        if (!verified) return opened;

        // Whole seconds toward zero; a time point always holds a finite,
        // representable count, so there is no case without heads here.
        const Date at = body.edited ? *body.edited : body.created;
        const std::int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
        if (body.teamHead)
            opened.heads.emplace_back(author, "", std::nullopt, body.teamHead->log(), seconds,
                                      HeardHead::Source::comment);
        // The head is filed under the drive this workspace is sealed for, not the drive id in the
        // body, and is dropped when there is no such drive.
        if (body.driveHead && sealedFor)
            opened.heads.emplace_back(author, "", sealedFor->lowercased(), body.driveHead->log(), seconds,
                                      HeardHead::Source::comment);
        return opened;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Returns how many objects were rewritten. Keys that do not parse, missing objects, those already
// under the current key and those no vault opens are passed over uncounted; unopenedComments finds
// what remains unopened.
int Workspace::resealComments(const std::vector<std::string>& keys, std::stop_token stop) const {
    int count = 0;
    for (const auto& key : keys) {
        throwIfCancelled(stop);
        auto parsed = CommentKeys::parse(key, id.id);
        if (!parsed) continue;
        const std::string_view purpose = CommentKeys::label(parsed->purpose);
        for (int attempt = 1;; ++attempt) {
            auto stored = store->getObject(key, std::nullopt);
            if (stored.kind != StoredObject::Kind::found) break;
            // Makes a repeated run harmless, and ends the retry when the write that won the race
            // was already under the current key.
            if (opensWithCurrent(*this, stored.data, purpose, parsed->context)) break;
            auto envelope = openWith(*this, stored.data, purpose, parsed->context);
            if (!envelope) break;
            // No signing key is passed: the envelope that was read is sealed again as it stands,
            // so a member can re-seal comments written by others.
            const Bytes sealed = envelope->seal(purpose, parsed->context, vault);
            // Under the tag it was read with: an edit stored since the read
            // is sealed under the current key already and must stay.
            std::optional<WriteCondition> condition;
            if (stored.etag) condition = WriteCondition::ifMatch(*stored.etag);
            try {
                const bool vouched = store->putObject(key, sealed, condition);
                // Without a tag the write was unconditional, so there is nothing to vouch for and
                // one put is enough.
                if (!condition || vouched) {
                    ++count;
                    break;
                }
                // A store that does not vouch for conditions: read back.
                auto check = store->getObject(key, std::nullopt);
                if (check.kind == StoredObject::Kind::found && check.data == sealed) {
                    ++count;
                    break;
                }
                // Caught just below, where the same test holds and throws it on.
                if (attempt >= resealAttempts) throw WriteConflict();
            } catch (const WriteConflict&) {
                // Conflicts on attempts 1 to 4 go round again with a fresh read; the fifth leaves
                // the function, with later keys not yet handled.
                if (attempt >= resealAttempts) throw;
            }
        }
    }
    return count;
}

// Lists the objects the current vault alone cannot open, so one readable only through another
// vault counts as unopened. Store errors are not caught, so a failed read is not mistaken for an
// object that opens.
std::vector<std::string> Workspace::unopenedComments(const std::vector<std::string>& keys, std::stop_token stop) const {
    std::vector<std::string> out;
    for (const auto& key : keys) {
        throwIfCancelled(stop);
        auto parsed = CommentKeys::parse(key, id.id);
        if (!parsed) continue;
        auto stored = store->getObject(key, std::nullopt);
        if (stored.kind != StoredObject::Kind::found) continue;
        if (!opensWithCurrent(*this, stored.data, CommentKeys::label(parsed->purpose), parsed->context))
            out.push_back(key);
    }
    return out;
}

}  // namespace tarnu
