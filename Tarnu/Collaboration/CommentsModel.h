#pragma once

// The comment thread of one file of a team drive, as the comments panel shows
// it: the file's name, place and picture, the team and item the comments
// belong to, the thread, the team's people, the file's recent activity and
// the composer (draft, reply, edit, highlighted mention suggestion).
//
// A main-thread QObject, always held by a shared_ptr: the work it starts
// (file reads, service calls) runs on the collaboration model's jobs and
// holds the model, not a view, so it may end after the panel closed and
// still lands here; it is stopped and joined with the collaboration model. Each
// field has a change signal sent only when the value really changes. The
// model keeps nothing on disk. Names, e-mail addresses and comment texts are
// plain text and never logged.

#include <QImage>
#include <QObject>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "Tarnu/Collaboration/CollabModel.h"
#include "Tarnu/Collaboration/CollabRules.h"
#include "Tarnu/Collaboration/Thumbnailer.h"
#include "Tarnu/Store/DriveCatalog.h"
#include "Tarnu/Store/DriveIndex.h"
#include "Tarnu/Store/DriveMounts.h"
#include "TarnuCore/Catalog/SyncManifest.h"
#include "TarnuCore/Collaboration/Comment.h"
#include "TarnuCore/Teams/TeamTypes.h"

namespace tarnu {

class TeamsModel;

// What the thread needs of the application; the shell implements it over
// its root model.
class CommentsHost {
  public:
    virtual ~CommentsHost() = default;
    virtual TeamsModel& teams() = 0;
    virtual CollabModel& collab() = 0;
    // The connected drives and their records: which team a file belongs to,
    // and the badges a read mark rewrites.
    virtual std::shared_ptr<const CollabMounts> mounts() = 0;
    // Where the drive (by local id) is mounted now; none when it is not.
    virtual std::optional<std::filesystem::path> mountURL(const UUID& drive) = 0;
    // Whether live sync keeps this drive here, so its sync-base.json holds
    // the last-synced catalogue.
    virtual bool hasLiveSync(const DriveScope& drive) = 0;
};

class CommentsModel final : public QObject, public std::enable_shared_from_this<CommentsModel> {
    Q_OBJECT

  public:
    struct Options {
        // Whether every chunk of the entry's content is on this computer, so
        // a thumbnail starts no download. Called on a worker.
        std::function<bool(const DriveEntry&)> fullyCached = isFullyCached;
        // Makes thumbnails of cached files; none: icons only.
        std::shared_ptr<Thumbnailer> thumbnailer = std::make_shared<BusThumbnailer>();
        std::function<Date()> now = [] { return std::chrono::system_clock::now(); };
    };

    static constexpr const char* personalDriveText = "Comments are for files in a team's drives.";
    static constexpr const char* noServiceText = "Comments arrive with the next update of Tarnu's service.";
    static constexpr const char* accessText =
        "Who can open this drive couldn't be confirmed, so your comment wasn't sent. Try again in a moment.";
    static constexpr std::size_t activityLimit = 3;
    // The picture's side in pixels: 88 points at scale 2.
    static constexpr int pictureSide = 176;

    // The host is held weakly: once it is gone the operations do nothing.
    static std::shared_ptr<CommentsModel> make(DriveFile file, std::weak_ptr<CommentsHost> host, Options options);
    static std::shared_ptr<CommentsModel> make(DriveFile file, std::weak_ptr<CommentsHost> host) {
        return make(std::move(file), std::move(host), Options());
    }
    ~CommentsModel() override;

    // Fills the model for its file; returns at once. `done` runs on the main
    // thread once the load has ended (also when it stopped early).
    void load(std::function<void()> done = {});

    // A thread shown as given, without a load: a still picture of the panel
    // (the render harness). The model then reads as loaded and asks no host
    // or service for anything.
    struct Shown {
        TeamWorkspace ws;
        CommentItem item;
        std::string name;
        std::string place;
        std::optional<QImage> preview;
        std::optional<UUID> currentVersion;
        std::vector<Comment> comments;
        std::vector<TeamMember> members;
        std::vector<CollabRules::ActivityLine> activity;
        std::string me;
        CollabRules::Former former;
    };
    void show(Shown shown);

    // ---- Fields ---------------------------------------------------------------
    const DriveFile& file() const { return file_; }
    const std::optional<TeamWorkspace>& ws() const { return ws_; }
    const std::optional<CommentItem>& item() const { return item_; }
    const std::string& name() const { return name_; }
    const std::string& place() const { return place_; }
    const std::optional<QImage>& preview() const { return preview_; }
    const std::optional<UUID>& currentVersion() const { return currentVersion_; }
    const std::vector<Comment>& comments() const { return comments_; }
    const std::vector<TeamMember>& members() const { return members_; }
    const std::vector<CollabRules::ActivityLine>& activity() const { return activity_; }
    const std::optional<std::string>& createdBy() const { return createdBy_; }
    const CollabRules::Former& former() const { return former_; }
    const std::optional<std::string>& me() const { return me_; }
    const std::optional<std::string>& refusal() const { return refusal_; }
    const std::optional<std::string>& error() const { return error_; }
    bool sending() const { return sending_; }
    bool loading() const { return loading_; }
    const std::set<std::string>& pending() const { return pending_; }
    const std::string& draft() const { return draft_; }
    const std::optional<Comment>& replyingTo() const { return replyingTo_; }
    const std::optional<Comment>& editing() const { return editing_; }
    int highlighted() const { return highlighted_; }

    // Set by the views: the comment field, and the Reply and Edit actions.
    void setDraft(std::string value);
    void setReplyingTo(std::optional<Comment> value);
    void setEditing(std::optional<Comment> value);
    void setError(std::optional<std::string> value);
    // Reply: answers the comment and leaves editing. Edit: edits the
    // comment, leaves replying and puts its text in the draft.
    void reply(const Comment& comment);
    void edit(const Comment& comment);

    // ---- Derived --------------------------------------------------------------
    // What every service call for this thread addresses, computed afresh.
    CommentTarget target() const;
    // The mention suggestions for the draft's open "@" query; empty without one.
    std::vector<CollabRules::Suggestion> suggestions() const;
    // Moves the highlight over the suggestions, wrapping around.
    void moveHighlight(int step);
    // "You", a member's name, a former member's name from the address, else
    // "Someone".
    std::string nameOf(const std::string& userId) const;
    bool isMember(const std::string& userId) const;
    std::optional<Comment> parent(const Comment& comment) const;

    // ---- Changing the thread ----------------------------------------------------
    // Each returns at once; the service call runs on a worker and its answer
    // (or failure) is applied here on the main thread. `done`, when given,
    // runs once that has happened, or at once when nothing was started.
    void send(std::function<void()> done = {});
    void cancelCompose();
    void deleteComment(const Comment& comment, std::function<void()> done = {});
    void react(Reaction reaction, const Comment& comment, std::function<void()> done = {});
    bool hasReacted(Reaction reaction, const Comment& comment) const;
    // Whether the people who can open the file's drive are confirmed; sets
    // `error` and refreshes a stale drive list when they are not.
    bool canPost(const TeamWorkspace& team);

    // The creator of a synced item: the author of its last kept version,
    // else its own author.
    static std::optional<std::string> creator(const SyncItem& item);

  signals:
    void wsChanged();
    void itemChanged();
    void nameChanged();
    void placeChanged();
    void previewChanged();
    void currentVersionChanged();
    void commentsChanged();
    void membersChanged();
    void activityChanged();
    void createdByChanged();
    void formerChanged();
    void meChanged();
    void refusalChanged();
    void errorChanged();
    void sendingChanged();
    void loadingChanged();
    void pendingChanged();
    void draftChanged();
    void replyingToChanged();
    void editingChanged();
    void highlightedChanged();

  private:
    CommentsModel(DriveFile file, std::weak_ptr<CommentsHost> host, Options options);

    // Runs `work` on a job of the host's collaboration model, holding this
    // model; what it answers runs here on the main thread, and a throw goes
    // to `failed` here instead (CancellationError when the job was stopped
    // before it began).
    using Then = std::function<void()>;
    void onWorker(std::function<Then(std::stop_token)> work, std::function<void(std::exception_ptr)> failed);

    struct Load;
    void applyFacts(std::optional<DriveEntry> entry, std::optional<std::string> path, std::optional<SyncItem> synced,
                    std::shared_ptr<Load> load);
    void loadThread(std::shared_ptr<Load> load);
    void advance(std::shared_ptr<Load> load);
    void failed(const std::exception_ptr& error);
    std::optional<CollabService> service();
    std::optional<std::string> driveName(const TeamWorkspace& team, const UUID& drive);

    template <typename T>
    void set(T& field, T value, void (CommentsModel::*changed)());
    void setComments(std::vector<Comment> value);
    void setPending(std::set<std::string> value);
    // Replaces the first comment with the answer's id; false when none has it.
    bool replace(const Comment& answer);

    DriveFile file_;
    std::weak_ptr<CommentsHost> host_;
    Options options_;
    std::optional<TeamWorkspace> ws_;
    std::optional<CommentItem> item_;
    std::string name_;
    std::string place_;
    std::optional<QImage> preview_;
    std::optional<UUID> currentVersion_;
    std::vector<Comment> comments_;
    std::vector<TeamMember> members_;
    std::vector<CollabRules::ActivityLine> activity_;
    std::optional<std::string> createdBy_;
    CollabRules::Former former_;
    std::optional<std::string> me_;
    std::optional<std::string> refusal_;
    std::optional<std::string> error_;
    bool sending_ = false;
    bool loading_ = true;
    std::set<std::string> pending_;
    std::string draft_;
    std::optional<Comment> replyingTo_;
    std::optional<Comment> editing_;
    int highlighted_ = 0;
    // How often each comment was replaced by an answer of the service (and
    // the whole thread by a load): a failed reaction puts its toggle back
    // only while no newer answer replaced the comment.
    std::map<std::string, std::uint64_t> answers_;
    std::uint64_t threadLoads_ = 0;
};

}  // namespace tarnu
