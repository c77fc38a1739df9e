// Comment threads and comment writes of the collaboration service. The
// service is told only ids, the reply link, whom a comment mentions and who
// reacted; texts and reaction sets live in sealed, signed objects of the
// team's store, and are never written to a log.
#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "TarnuCore/Collaboration/CommentKeys.h"
#include "TarnuCore/Collaboration/Mentions.h"
#include "TarnuCore/CollaborationService/TarnuCollaborationService.h"
#include "TarnuCore/Platform/Cancellation.h"
#include "TarnuCore/Platform/InOrderWorkers.h"
#include "TarnuCore/Workspace/DriveRegistry.h"

namespace tarnu {

namespace {

// Rows read at once: the store client's connection limit per host, so the
// fetches keep its connections busy while the signature checks run beside
// them.
constexpr std::size_t readWorkers = 8;

constexpr std::array<Reaction, 4> reactionOrder{Reaction::thumbsUp, Reaction::done, Reaction::looking, Reaction::love};

// Stored dates keep milliseconds: a comment returned to its writer carries
// the time every reader of its object will see.
Date toMilliseconds(Date at) { return std::chrono::floor<std::chrono::milliseconds>(at); }

// What the service alone says of a row: a deleted comment, or one whose
// object could not be read.
Comment rowComment(const api::CommentRow& row, const CommentTarget& target, Trust trust) {
    Comment comment;
    comment.id = row.id;
    comment.driveId = target.driveId;
    comment.itemId = target.itemId;
    comment.author = row.author;
    comment.created = Date(std::chrono::seconds(row.createdAt));
    comment.replyTo = row.replyTo;
    comment.deleted = trust == Trust::service;
    comment.trust = trust;
    return comment;
}

// The keys of a comment's reaction objects that can be fetched at all.
std::vector<std::string> reactors(const api::CommentRow& row) {
    std::vector<std::string> out;
    if (!row.reactions) return out;
    for (const auto& user : *row.reactions)
        if (CommentKeys::isKeyPart(user)) out.push_back(user);
    return out;
}

// A write needs a comment id and a user id that make exactly its own key.
void checkKeyParts(const std::string& commentId, const std::string& userId) {
    if (!CommentKeys::isKeyPart(commentId) || !CommentKeys::isKeyPart(userId))
        throw std::invalid_argument("This comment can't be written: its id doesn't name a place in the team's store.");
}

// The context, refusing writes it blocks.
TeamContext writingContext(TarnuTeamService& teams, const TeamWorkspace& team, std::stop_token stop) {
    TeamContext context = teams.context(team, stop);
    if (context.blocked) throw *context.blocked;
    return context;
}

const TeamSigner& signerOf(const Workspace& workspace) {
    if (!workspace.signer) throw TeamError::notSignedIn();
    return *workspace.signer;
}

}  // namespace

void TarnuCollaborationService::translatingRefusals(const std::function<void()>& call) {
    try {
        call();
    } catch (const TarnuAPI::ServiceError& error) {
        if (error.errorCase() != TarnuAPI::ServiceError::Case::refused) throw;
        if (error.status() == 429) throw CommentError(CommentError::Case::slowDown);
        if (error.isRefused(403, "team_mention")) throw CommentError(CommentError::Case::teamMention);
        if (error.isRefused(403, "not_author")) throw CommentError(CommentError::Case::notYours);
        if (error.isRefused(404, "no_comment")) throw CommentError(CommentError::Case::notFound);
        throw;
    }
}

Workspace TarnuCollaborationService::commentWorkspace(const Workspace& team, const UUID& drive) {
    const DriveList list = team.list();
    auto found =
        std::find_if(list.drives.begin(), list.drives.end(), [&](const DriveInfo& d) { return d.id == drive; });
    if (found == list.drives.end() || !found->isRestricted()) return team;
    if (auto wait = team.waitReason(*found)) throw *wait;
    auto sealing = team.sealing(*found);
    if (!sealing) throw DriveAccessError::notOnDrive(found->name);
    return *sealing;
}

// ---- Reading ---------------------------------------------------------------------------

std::vector<Comment> TarnuCollaborationService::comments(const CommentTarget& target, const TeamWorkspace& team,
                                                         std::stop_token stop) {
    const std::vector<api::CommentRow> rows = api()->comments(team.id, target.driveId, target.itemId, stop);
    const Workspace teamWorkspace = teams_->open(team, stop);

    Workspace workspace = teamWorkspace;
    const DriveList list = teamWorkspace.list();
    auto drive = std::find_if(list.drives.begin(), list.drives.end(),
                              [&](const DriveInfo& d) { return d.id == target.driveId; });
    if (drive != list.drives.end() && drive->isRestricted()) {
        auto sealing = teamWorkspace.sealing(*drive);
        if (!sealing) throw DriveAccessError::notOnDrive(drive->name);
        workspace = std::move(*sealing);
    }
    const std::optional<MemberList> members = workspace.logSigners ? workspace.logSigners : workspace.memberList();

    // Rows whose id or author cannot stand in a key are shown unreadable
    // and never fetched: their key would name another object, or none.
    auto readable = [](const api::CommentRow& row) {
        return !row.deleted && CommentKeys::isKeyPart(row.id) && CommentKeys::isKeyPart(row.author);
    };
    std::vector<std::string> links;
    for (const auto& row : rows) {
        if (!readable(row)) continue;
        links.push_back(CommentKeys::key(team.id, target.driveId, target.itemId, row.id));
        for (const auto& user : reactors(row))
            links.push_back(CommentKeys::reactionKey(team.id, target.driveId, target.itemId, row.id, user));
    }
    try {
        api()->prefetchLinks(links, stop);
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception&) {
        // The objects are fetched without cached links.
    }

    struct Slot {
        Comment comment;
        std::vector<HeardHead> heads;
    };
    std::vector<Slot> slots(rows.size());
    auto readRow = [&](std::size_t i) {
        const api::CommentRow& row = rows[i];
        Slot& slot = slots[i];
        if (row.deleted) {
            slot.comment = rowComment(row, target, Trust::service);
            return;
        }
        slot.comment = rowComment(row, target, Trust::unreadable);
        if (!readable(row)) return;
        auto stored =
            workspace.store->getObject(CommentKeys::key(team.id, target.driveId, target.itemId, row.id), std::nullopt);
        if (stored.kind == StoredObject::Kind::found) {
            if (auto opened =
                    workspace.openComment(stored.data, row.id, row.author, target.driveId, target.itemId, members)) {
                slot.comment = std::move(opened->comment);
                slot.heads = std::move(opened->heads);
            }
        }
        if (slot.comment.trust != Trust::verified && !slot.comment.replyTo) slot.comment.replyTo = row.replyTo;
        for (const auto& user : reactors(row)) {
            auto object = workspace.store->getObject(
                CommentKeys::reactionKey(team.id, target.driveId, target.itemId, row.id, user), std::nullopt);
            if (object.kind != StoredObject::Kind::found) continue;
            for (auto reaction : workspace.openReactions(object.data, slot.comment, user, members))
                slot.comment.reactions[reaction].push_back(user);
        }
    };

    // A few workers take the rows in order, each reading one row at a time;
    // the results are put together in row order, so the thread is what
    // reading them one after another gives. After a failure no further row
    // is started, so the first failure in row order is the one thrown.
    const auto errors = forEachInOrder(rows.size(), readWorkers, [&](std::size_t i) {
        if (stop.stop_requested()) throw CancellationError();
        readRow(i);
    });

    std::vector<Comment> thread;
    std::vector<HeardHead> heads;
    thread.reserve(rows.size());
    for (std::size_t i = 0; i < slots.size(); ++i) {
        if (errors[i]) std::rethrow_exception(errors[i]);
        Slot& slot = slots[i];
        thread.push_back(std::move(slot.comment));
        heads.insert(heads.end(), slot.heads.begin(), slot.heads.end());
    }
    teams_->heard(team.id, heads, stop);
    std::stable_sort(thread.begin(), thread.end(), [](const Comment& a, const Comment& b) {
        if (a.created != b.created) return a.created < b.created;
        return a.id < b.id;
    });
    return thread;
}

// ---- Writing ---------------------------------------------------------------------------

Comment TarnuCollaborationService::post(const std::string& text, const CommentTarget& target,
                                        const std::optional<Comment>& replyingTo, const TeamWorkspace& team,
                                        std::stop_token stop) {
    const std::string trimmed = Mentions::check(text);
    const auto mentions = Mentions::resolve(trimmed, teams_->members(team, stop));
    if (mentions.team && !canManage(team.role)) throw CommentError(CommentError::Case::teamMention);
    const TeamContext context = writingContext(*teams_, team, stop);
    const Workspace workspace = commentWorkspace(context.workspace, target.driveId);
    const TeamSigner& signer = signerOf(workspace);

    Comment comment;
    comment.id = CommentKeys::newId();
    checkKeyParts(comment.id, signer.userId);
    comment.driveId = target.driveId;
    comment.itemId = target.itemId;
    comment.author = signer.userId;
    comment.created = toMilliseconds(teams_->now());
    if (replyingTo) comment.replyTo = replyingTo->id;
    comment.version = target.version;
    comment.text = trimmed;
    comment.mentions = mentions.userIds;
    comment.mentionsTeam = mentions.team;
    comment.trust = Trust::verified;
    const Bytes sealed = workspace.sealComment(comment, signer);

    translatingRefusals([&] {
        api()->postComment(team.id, comment.id, comment.driveId, comment.itemId, comment.replyTo, comment.mentions,
                           comment.mentionsTeam, target.createdBy, stop);
    });
    try {
        workspace.store->putObject(CommentKeys::key(team.id, comment.driveId, comment.itemId, comment.id), sealed);
    } catch (...) {
        // The service would list a comment whose object never came.
        try {
            api()->deleteComment(team.id, comment.id, stop);
        } catch (const std::exception&) {
        }
        throw;
    }
    return comment;
}

Comment TarnuCollaborationService::edit(const Comment& comment, const std::string& text, const TeamWorkspace& team,
                                        std::stop_token stop) {
    const TeamContext context = writingContext(*teams_, team, stop);
    const Workspace workspace = commentWorkspace(context.workspace, comment.driveId);
    const TeamSigner& signer = signerOf(workspace);
    if (comment.author != signer.userId) throw CommentError(CommentError::Case::notYours);
    const std::string trimmed = Mentions::check(text);
    const auto mentions = Mentions::resolve(trimmed, teams_->members(team, stop));
    if (mentions.team && !canManage(team.role)) throw CommentError(CommentError::Case::teamMention);
    checkKeyParts(comment.id, signer.userId);

    Comment edited = comment;
    edited.text = trimmed;
    edited.mentions = mentions.userIds;
    edited.mentionsTeam = mentions.team;
    edited.edited = toMilliseconds(teams_->now());
    edited.trust = Trust::verified;
    const Bytes sealed = workspace.sealComment(edited, signer);

    translatingRefusals([&] { api()->editComment(team.id, edited.id, edited.mentions, edited.mentionsTeam, stop); });
    workspace.store->putObject(CommentKeys::key(team.id, edited.driveId, edited.itemId, edited.id), sealed);
    return edited;
}

void TarnuCollaborationService::remove(const Comment& comment, const TeamWorkspace& team, std::stop_token stop) {
    translatingRefusals([&] { api()->deleteComment(team.id, comment.id, stop); });
}

Comment TarnuCollaborationService::react(Reaction reaction, bool on, const Comment& comment, const TeamWorkspace& team,
                                         std::stop_token stop) {
    const TeamContext context = writingContext(*teams_, team, stop);
    const Workspace workspace = commentWorkspace(context.workspace, comment.driveId);
    const TeamSigner& signer = signerOf(workspace);
    const std::string& me = signer.userId;
    checkKeyParts(comment.id, me);

    std::vector<Reaction> set;
    for (auto kind : reactionOrder) {
        auto list = comment.reactions.find(kind);
        if (list != comment.reactions.end() &&
            std::find(list->second.begin(), list->second.end(), me) != list->second.end())
            set.push_back(kind);
    }
    std::erase(set, reaction);
    if (on) set.push_back(reaction);

    if (set.empty()) {
        translatingRefusals([&] { api()->setReactions(team.id, comment.id, false, stop); });
    } else {
        translatingRefusals([&] { api()->setReactions(team.id, comment.id, true, stop); });
        const Bytes sealed = workspace.sealReactions(set, comment, signer, toMilliseconds(teams_->now()));
        workspace.store->putObject(CommentKeys::reactionKey(team.id, comment.driveId, comment.itemId, comment.id, me),
                                   sealed);
    }

    Comment updated = comment;
    for (auto kind : reactionOrder) {
        auto list = updated.reactions.find(kind);
        if (list != updated.reactions.end()) std::erase(list->second, me);
        if (std::find(set.begin(), set.end(), kind) != set.end()) updated.reactions[kind].push_back(me);
        list = updated.reactions.find(kind);
        if (list != updated.reactions.end() && list->second.empty()) updated.reactions.erase(list);
    }
    return updated;
}

}  // namespace tarnu
