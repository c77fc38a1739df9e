#pragma once

// The application's one model of team collaboration: every team's comment
// counts, the comment marks the file-manager extension badges
// (comments.json), the team notifications and their desktop announcements,
// and the e-mail addresses of people who left a team. It owns no network code:
// it reaches the collaboration service through one service value that it
// picks (an override) or makes over the production team service, and it
// reads team state from the team model.
//
// A main-thread QObject: every service call runs on a worker thread and its
// answer comes back through the model's queue, which drops it once the model
// is gone. Failures of the service are silent: the last loaded values stay
// and the next poll tries again.

#include <QObject>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Tarnu/Collaboration/CollabRules.h"
#include "Tarnu/MainThread/Completion.h"
#include "Tarnu/MainThread/MainQueue.h"
#include "Tarnu/Store/CommentBadges.h"
#include "Tarnu/Store/DriveMounts.h"
#include "TarnuCore/CollaborationService/ActivityService.h"
#include "TarnuCore/CollaborationService/CommentService.h"
#include "TarnuCore/CollaborationService/NotificationService.h"
#include "TarnuCore/Platform/ContinuousClock.h"
#include "TarnuCore/Platform/SharedDefaults.h"
#include "TarnuCrypto/UUID.h"

namespace tarnu {

class TeamService;
class TeamsModel;

// The key of one commented file within its team: the drive's id inside the
// team (not the local drive id) and the file's id.
struct CommentItem {
    UUID driveId;
    UUID itemId;
    bool operator==(const CommentItem&) const = default;
    auto operator<=>(const CommentItem&) const = default;
};
void to_json(nlohmann::json& out, const CommentItem& item);
void from_json(const nlohmann::json& in, CommentItem& item);

// One collaboration service: the three faces of the same object.
struct CollabService {
    std::shared_ptr<ActivityService> activity;
    std::shared_ptr<CommentService> comments;
    std::shared_ptr<NotificationService> notifications;

    template <typename Service>
    static CollabService of(const std::shared_ptr<Service>& service) {
        return {service, service, service};
    }
    explicit operator bool() const { return activity && comments && notifications; }
};

// The connected drives as the model asks them; the shell implements it over
// its mounter.
class CollabMounts {
  public:
    virtual ~CollabMounts() = default;
    // The local ids of the connected additional drives (never the main drive).
    virtual std::vector<UUID> connectedDrives() const = 0;
    // The volume source folder, whose Drives/<lower-case id>/drive.json are
    // the drive records.
    virtual std::filesystem::path sourceDir() const = 0;
};

class CollabModel final : public QObject {
    Q_OBJECT

  public:
    using Counts = std::map<std::string, std::map<CommentItem, CommentCount>>;
    using Line = CollabRules::Line;

    // The notification settings live in the team model's shared defaults.
    struct Options {
        // A developer launch: settings kept in memory, no comments.json.
        bool launchedWithFlags = false;
        // Where comments.json goes; nothing: it is not written.
        std::optional<std::filesystem::path> commentsURL = CommentBadges::url();
        // The wall clock of polls and of the notified-up-to time.
        std::function<Date()> now = [] { return std::chrono::system_clock::now(); };
    };

    static constexpr auto pollInterval = std::chrono::seconds(30);
    static constexpr std::size_t notificationLimit = 20;
    // Lines kept beyond those of the listed notifications.
    static constexpr std::size_t formerLineLimit = 200;
    // The personal main drive, which has no comments.
    static const UUID mainDrive;

    CollabModel(TeamsModel& teams, Options options, QObject* parent = nullptr);
    ~CollabModel() override;

    // ---- The service -------------------------------------------------------------
    const std::optional<CollabService>& override() const { return override_; }
    void setOverride(std::optional<CollabService> service);
    // The override, else one made over the production team service (made
    // again when the team model's service is another object), else none.
    std::optional<CollabService> service();

    // ---- Polling and comment counts --------------------------------------------------
    // Starts a poll when one is due: more than 30 seconds since the last one
    // started and none running.
    void tick(std::shared_ptr<const CollabMounts> mounts);
    // One poll: members before counts, team by team; then comments.json and
    // the notifications.
    void poll(std::shared_ptr<const CollabMounts> mounts, Completion done = {});
    void writeBadges(const CollabMounts& mounts);
    // What comments.json says for these counts and connected drives: each
    // team's counts are indexed by drive once, not scanned per drive.
    struct BadgePlan {
        std::map<UUID, std::map<UUID, CommentBadges::Mark>> marks;
        std::set<UUID> commentable;
    };
    static BadgePlan badgePlan(const Counts& counts, const CollabMounts& mounts);
    // Which team and commented item a file of a connected drive is.
    std::optional<std::pair<TeamWorkspace, CommentItem>> commentItem(const DriveFile& file, const CollabMounts& mounts);
    std::optional<CommentCount> count(const TeamWorkspace& team, const CommentItem& item) const;
    std::vector<TeamMember> members(const std::string& team) const;
    void loadFormer(const TeamWorkspace& team, Completion done = {});
    void setFormer(std::map<std::string, std::string> former, const std::string& team);

    // ---- Notifications --------------------------------------------------------------
    void refreshNotifications(Completion done = {});
    void line(const TeamNotification& notification, std::function<void(Line)> done);
    std::optional<Date> notifiedUpTo() const;
    void setNotifiedUpTo(std::optional<Date> value);
    bool mentions(const TeamWorkspace& team) const;
    void setMentions(bool on, const TeamWorkspace& team);
    bool hasUnread() const;
    // Marks it read and refreshes; opens its file's comments, or its team.
    void open(const TeamNotification& notification);
    static std::optional<std::string> catalogName(const CommentItem& item, const std::string& team);

    // ---- State ------------------------------------------------------------------------
    const Counts& counts() const { return counts_; }
    const std::vector<TeamNotification>& notifications() const { return notifications_; }
    const std::map<std::string, Line>& lines() const { return lines_; }
    const std::map<std::string, std::map<std::string, std::string>>& former() const { return former_; }
    Date lastPoll() const { return lastPoll_; }
    bool polling() const { return polling_; }
    const std::optional<Date>& debugNotifiedUpTo() const { return debugNotifiedUpTo_; }

    // What opening a team-wide notification does.
    std::function<void(const TeamWorkspace&)> onOpenTeam;
    // What opening a file's notification does: the comments panel on it.
    std::function<void(const DriveFile&)> onOpenComments;

  signals:
    void overrideChanged();
    void countsChanged();
    void notificationsChanged();
    void linesChanged();
    void formerChanged();
    void lastPollChanged();
    void pollingChanged();
    void debugNotifiedUpToChanged();

  private:
    // Runs `work` on a worker; what it answers runs on the main thread, a
    // throw goes to `failed` there instead.
    using Then = std::function<void()>;
    void onWorker(std::function<Then()> work, std::function<void()> failed);
    void setPolling(bool value);
    const TeamWorkspace* findTeam(const std::string& id) const;
    std::optional<DriveFile> fileOf(const TeamNotification& notification) const;
    void countFrom(std::vector<TeamWorkspace> teams, std::size_t index, CollabService service, Completion done);
    void wordFrom(std::shared_ptr<std::vector<TeamNotification>> kept, std::size_t index, Completion done);
    void announce(const std::vector<TeamNotification>& kept, std::optional<Date> upTo);
    void trimLines();

    TeamsModel& teams_;
    Options options_;
    SharedDefaults defaults_;
    std::optional<CollabService> override_;
    struct Made {
        CollabService service;
        std::weak_ptr<TeamService> madeFor;
        const TeamService* identity = nullptr;
    };
    std::optional<Made> made_;
    Counts counts_;
    std::vector<TeamNotification> notifications_;
    std::map<std::string, Line> lines_;
    // Ids of lines of notifications no longer listed, oldest first.
    std::vector<std::string> unlisted_;
    std::map<std::string, std::map<std::string, std::string>> former_;
    Date lastPoll_ = Date::min();
    bool polling_ = false;
    std::optional<Date> debugNotifiedUpTo_;
    std::map<std::string, bool> debugMentions_;
    // Announced while dated after the recorded time (the service's clock ran
    // ahead): the recorded time never passes now, so these are kept apart.
    std::set<std::string> announcedAhead_;
    MainQueue queue_;
};

}  // namespace tarnu
