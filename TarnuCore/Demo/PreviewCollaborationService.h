#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "TarnuCore/Collaboration/ActivityEvent.h"
#include "TarnuCore/Collaboration/Comment.h"
#include "TarnuCore/Collaboration/Mentions.h"
#include "TarnuCore/Collaboration/TeamNotification.h"
#include "TarnuCore/CollaborationService/ActivityService.h"
#include "TarnuCore/CollaborationService/CommentService.h"
#include "TarnuCore/CollaborationService/NotificationService.h"
#include "TarnuCore/Platform/ContinuousClock.h"
#include "TarnuCore/Teams/TeamTypes.h"

namespace tarnu {

class PreviewTeamService;

// Comments, reactions, activity and notifications without a service: the
// real service's refusals, sentences and orders over state that lives only
// in the instance. Nothing is sealed, signed, uploaded or fetched. Filled by
// the seeding operations (the render harness) or by `sample` from the demo
// team service.
//
// One mutex guards all state and every operation runs under it to the end
// without calling out, so operations never interleave and the posting limit
// and comment updates are exact under concurrent callers. Safe from any
// thread.
class PreviewCollaborationService : public ActivityService, public CommentService, public NotificationService {
  public:
    // The most comments `me` may post in any 60 seconds.
    static constexpr int perMinute = 60;
    static constexpr std::chrono::seconds postingWindow{60};
    // The device every entry names except the service's own; a neutral name
    // rather than any maker's model.
    static constexpr std::string_view deviceName = "Demo Laptop";
    // The sample spreadsheet and the sample video, both in the main drive.
    static const CommentTarget& budget();
    static const CommentTarget& cut();

    explicit PreviewCollaborationService(std::string me, std::shared_ptr<Clock> clock = Clock::system());

    // A service for the demo team service's user, its first sample team
    // holding the sample's activity, comments and notifications; empty when
    // that team is not there.
    static std::shared_ptr<PreviewCollaborationService> sample(PreviewTeamService& teams,
                                                               std::shared_ptr<Clock> clock = Clock::system());

    const std::string& me() const { return me_; }

    // Seeding.
    // Replaces the member list mentions resolve against in the team.
    void seed(const TeamWorkspace& team, std::vector<TeamMember> members);
    void addActivity(const std::vector<std::pair<ActivityEvent, Trust>>& events, const TeamWorkspace& team);
    // Each comment goes, unchanged, to the thread of its own drive and item.
    void addComments(const std::vector<Comment>& comments, const TeamWorkspace& team);
    void notify(const TeamNotification& notification);

    // ActivityService.
    std::vector<ActivityEntry> activity(const TeamWorkspace& team, Date since, const std::optional<UUID>& drive,
                                        std::stop_token stop = {}) override;
    std::vector<ActivityEntry> history(const UUID& item, const UUID& drive, const TeamWorkspace& team, Date since,
                                       std::stop_token stop = {}) override;

    // CommentService.
    std::vector<Comment> comments(const CommentTarget& target, const TeamWorkspace& team,
                                  std::stop_token stop = {}) override;
    Comment post(const std::string& text, const CommentTarget& target, const std::optional<Comment>& replyingTo,
                 const TeamWorkspace& team, std::stop_token stop = {}) override;
    Comment edit(const Comment& comment, const std::string& text, const TeamWorkspace& team,
                 std::stop_token stop = {}) override;
    void remove(const Comment& comment, const TeamWorkspace& team, std::stop_token stop = {}) override;
    Comment react(Reaction reaction, bool on, const Comment& comment, const TeamWorkspace& team,
                  std::stop_token stop = {}) override;
    void markRead(const CommentTarget& target, const TeamWorkspace& team, std::stop_token stop = {}) override;
    std::vector<CommentCount> counts(const TeamWorkspace& team, std::stop_token stop = {}) override;

    // NotificationService.
    // Without `since` the 20 newest; `unread` counts the whole inbox.
    NotificationPage notifications(const std::optional<Date>& since, std::stop_token stop = {}) override;
    void markRead(const std::optional<std::vector<std::string>>& ids, std::stop_token stop = {}) override;
    EmailDigest emailDigest(std::stop_token stop = {}) override;
    void setEmailDigest(EmailDigest digest, std::stop_token stop = {}) override;

    static constexpr std::size_t pageSize = 20;

  private:
    // "<team>|<DRIVE>|<ITEM>", UUIDs upper case.
    static std::string threadKey(const std::string& team, const UUID& drive, const UUID& item);
    // The first live comment with the given one's id in its thread, changed
    // in place by `change`; CommentError notFound when there is none.
    template <typename Change>
    Comment updateLocked(const Comment& comment, const TeamWorkspace& team, Change&& change);
    // The trimmed text and its mentions; teamMention for a team mention by
    // someone who can't manage.
    std::pair<std::string, MentionResolution> checkedTextLocked(const std::string& text,
                                                                const TeamWorkspace& team) const;

    const std::string me_;
    const std::shared_ptr<Clock> clock_;

    mutable std::mutex mutex_;
    std::map<std::string, std::vector<TeamMember>> members_;     // guarded by mutex_; by team id
    std::map<std::string, std::vector<ActivityEntry>> entries_;  // guarded by mutex_; by team id, as added
    std::map<std::string, std::vector<Comment>> threads_;        // guarded by mutex_; by thread key, as added
    std::map<std::string, Date> readAt_;                         // guarded by mutex_; by thread key
    std::vector<TeamNotification> inbox_;                        // guarded by mutex_; newest first
    EmailDigest digest_ = EmailDigest::all;                      // guarded by mutex_
    std::vector<Instant> posted_;                                // guarded by mutex_; recent posts by me
};

}  // namespace tarnu
