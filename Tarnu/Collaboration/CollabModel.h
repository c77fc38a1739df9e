#pragma once

// The application's one model of team collaboration: every team's comment
// counts, the comment marks the file-manager extension badges
// (comments.json), the team notifications and their desktop announcements,
// and the e-mail addresses of people who left a team. It owns no network code:
// it reaches the collaboration service through one service value that it
// picks (an override) or makes over the production team service, and it
// reads team state from the team model.
//
// A main-thread QObject: every service call runs on a thread of the model's
// jobs, which it stops and joins as it goes, and its answer comes back
// through the model's queue, which drops it once the model is gone. Failures of the service are silent: the last loaded
// values stay and the next poll tries again.

#include <QObject>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "Tarnu/Collaboration/CollabRules.h"
#include "Tarnu/MainThread/BackgroundJobs.h"
#include "Tarnu/MainThread/Completion.h"
#include "Tarnu/MainThread/MainQueue.h"
#include "Tarnu/Store/CommentBadges.h"
#include "Tarnu/Store/DriveMounts.h"
#include "Tarnu/Store/DriveScope.h"
#include "TarnuCore/CollaborationService/ActivityService.h"
#include "TarnuCore/CollaborationService/CommentService.h"
#include "TarnuCore/CollaborationService/NotificationService.h"
#include "TarnuCore/Platform/ContinuousClock.h"
#include "TarnuCore/Platform/SharedDefaults.h"
#include "TarnuCore/Workspace/DriveList.h"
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
        // Where feed windows and day wordings are counted.
        CollabRules::Calendar calendar = CollabRules::Calendar::current();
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

    // ---- Activity feeds, read marks and the e-mail digest ---------------------------
    using ActivityLine = CollabRules::ActivityLine;
    using Feeds = std::map<std::string, std::vector<ActivityEntry>>;
    static constexpr int feedDays = 14;
    static constexpr int historyDays = 90;
    // Loads the team's last 14 days unless one began less than `minInterval`
    // seconds ago; a failure keeps the feed from before. Nothing at all
    // without a service.
    void loadActivity(const TeamWorkspace& team, double minInterval, Completion done = {});
    // The loaded feed without drives the person may not open, filtered and
    // worded.
    std::vector<ActivityLine> lines(const TeamWorkspace& team, const std::optional<std::string>& person,
                                    const std::optional<UUID>& drive);
    std::vector<ActivityLine> linesFrom(const std::vector<ActivityEntry>& entries, const TeamWorkspace& team);
    // The file's last 90 days; nothing on any failure.
    void history(const CommentItem& file, const TeamWorkspace& team,
                 std::function<void(std::vector<ActivityEntry>)> done);
    // The live drives of the loaded list, else the main drive alone.
    std::vector<DriveInfo> feedDrives(const TeamWorkspace& team);
    CollabRules::DriveNames driveNames(const TeamWorkspace& team);
    // Drives the person has no role on, live or recently deleted.
    std::set<UUID> closedDriveIDs(const TeamWorkspace& team);
    // The last-synced catalogues of the team's drives that have a live sync.
    std::vector<std::filesystem::path> syncBases(const TeamWorkspace& team);
    // Whether one of those catalogues holds an item without author modified
    // after `since`. Reads the disk: loads call it on a worker.
    static bool unreportedIn(const std::vector<std::filesystem::path>& bases, Date since);
    bool hasUnreportedChanges(const TeamWorkspace& team, Date since);
    void setUnreported(bool value, const TeamWorkspace& team);
    void loadDigest(Completion done = {});
    // Shows the choice at once and saves it in the background; after a
    // failed save the service's choice is read again and shown.
    void setDigest(EmailDigest digest, Completion done = {});
    void markAllRead(Completion done = {});
    void markRead(const CommentItem& file, const TeamWorkspace& team, std::shared_ptr<const CollabMounts> mounts,
                  Completion done = {});
    static std::map<CommentItem, CommentCount> countsByItem(const std::vector<CommentCount>& list);
    // Which drives have a live sync; the shell asks its uploader. None: no drive has.
    std::function<bool(const DriveScope&)> hasLiveSync;

    const Feeds& feeds() const { return feeds_; }
    const std::map<std::string, Date>& feedRead() const { return feedRead_; }
    const std::map<std::string, bool>& unreported() const { return unreported_; }
    const std::optional<EmailDigest>& digest() const { return digest_; }
    const CollabRules::Calendar& calendar() const { return options_.calendar; }
    Date now() const { return options_.now(); }

    // ---- State ------------------------------------------------------------------------
    TeamsModel& teams() const { return teams_; }
    // The comment threads' work runs here too: it may outlive a closed
    // panel, never this model.
    BackgroundJobs& jobs() { return jobs_; }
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
    void feedsChanged();
    void unreportedChanged();
    void digestChanged();
    void mentionsChanged();

  private:
    // Runs `work` on one of the model's jobs; what it answers runs on the
    // main thread, a throw goes to `failed` there instead. `work` passes the
    // stop token to its service calls: the model stops its jobs as it goes.
    using Then = std::function<void()>;
    void onWorker(std::function<Then(std::stop_token)> work, std::function<void()> failed);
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
    // The team's members when its former members were read: someone who
    // leaves or is removed later is read again, or his earlier entries would
    // lose his name.
    std::map<std::string, std::set<std::string>> formerReadWith_;
    Date lastPoll_ = Date::min();
    bool polling_ = false;
    std::optional<Date> debugNotifiedUpTo_;
    std::map<std::string, bool> debugMentions_;
    // Announced while dated after the recorded time (the service's clock ran
    // ahead): the recorded time never passes now, so these are kept apart.
    std::set<std::string> announcedAhead_;
    Feeds feeds_;
    std::map<std::string, Date> feedRead_;
    // Rises with each load of a team's feed: only the newest one's answers
    // are published, so an older listing never overwrites a newer one.
    std::map<std::string, std::uint64_t> feedLoads_;
    std::map<std::string, bool> unreported_;
    std::optional<EmailDigest> digest_;
    // Rises with each digest choice, so an older save's answer never
    // overwrites a newer choice.
    std::uint64_t digestChoice_ = 0;
    MainQueue queue_;
    // Stopped and joined first thing on destruction, with the queue closed.
    BackgroundJobs jobs_;
};

}  // namespace tarnu
