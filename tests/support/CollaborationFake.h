#pragma once

// The service's collaboration endpoints for the several accounts of a
// TeamFake, as the service answers them: the index of comments (rows with
// their reaction flags; registration, listing, editing, deleting and the
// reaction flag), read marks and unread counts, the notifications those
// writes raise for the people concerned and the e-mail digest choice, the
// activity days and batches of a team and of its restricted drives, listed
// from what the bucket holds under the team's prefix (the service indexes
// what members store; it cannot read the batches), and the team's
// membership events.
//
// Only members of a team reach its routes (403 "forbidden" otherwise); a
// restricted drive's activity listing is refused to a member outside
// `driveMembers` when the drive has an entry there. Tests read and change
// the state through the public members under `mutex`.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "TarnuCore/ObjectStore/R2Client.h"
#include "support/TeamFake.h"

namespace tarnu::test {

class CollaborationFake {
  public:
    // Serves the collaboration routes of every team `teams` has now or makes
    // later; `bucket` is the one the TeamFake brokers.
    CollaborationFake(TeamFake& teams, const R2Credentials& bucket);
    CollaborationFake(const CollaborationFake&) = delete;
    CollaborationFake& operator=(const CollaborationFake&) = delete;

    struct CommentEntry {
        std::string id, drive, item, author;  // drive and item as sent (lower case)
        std::int64_t createdAt = 0, updatedAt = 0;
        bool deleted = false;
        std::optional<std::string> replyTo, itemBy;
        std::vector<std::string> mentions;
        bool team = false;
        std::vector<std::string> reactions;  // user ids with a reaction object, in order
        std::uint64_t number = 0;            // order of registration within the team
    };
    struct Notification {
        std::string id, kind, workspaceId, actorId;
        std::optional<std::string> actorEmail, drive, item, commentId;
        std::int64_t createdAt = 0;
        std::optional<std::int64_t> readAt;
    };

    // A membership event of `team` at the clock's time: "join", "leave",
    // "role" or any other kind the service records.
    void recordEvent(const std::string& team, const std::string& kind, const std::string& userId,
                     const std::optional<std::string>& actorId = std::nullopt,
                     const std::optional<std::string>& role = std::nullopt);
    // Routes of a comment id the service does not know, so that writes to it
    // answer 404 "no_comment" as the service does (paths are exact here).
    void serveCommentId(const std::string& team, const std::string& id);

    // The bucket's keys under `prefix`, in key order.
    std::vector<std::string> listed(const std::string& prefix) const;

    std::mutex mutex;
    // Guarded by mutex:
    std::map<std::string, std::vector<CommentEntry>> comments;  // by team, in registration order
    // By team, user, drive and item: the comment number read up to.
    std::map<std::tuple<std::string, std::string, std::string, std::string>, std::uint64_t> readMarks;
    std::map<std::string, std::vector<Notification>> notifications;  // by the notified user, oldest first
    std::map<std::string, std::string> emailDigest;                  // by user; "mentions" when absent
    std::map<std::string, std::vector<nlohmann::json>> events;       // by team: rows of GET /events
    // By lower-case access id: who may list the restricted drive's activity.
    std::map<std::string, std::set<std::string>> driveMembers;
    // Days whose batch listing answers 503: the day for the team's own, or
    // the lower-case access id, "/" and the day for a restricted drive's.
    std::set<std::string> failingDays;
    // Days listed newest first (the service's order is its own); oldest first otherwise.
    bool daysNewestFirst = false;
    // Seconds since 1970 for rows made now.
    std::function<std::int64_t()> clock;

  private:
    void addTeamRoutes(const std::string& team);
    void addCommentRoutes(const std::string& team, const std::string& id);
    // Raises a notification for `user` unless it is the actor (mutex held).
    void notifyLocked(const std::string& user, const std::string& kind, const std::string& team,
                      const std::string& actor, const CommentEntry& comment);

    TeamFake& teams_;
    R2Client bucket_;
    std::uint64_t made_ = 0;  // guarded by mutex: comments and notifications made
};

}  // namespace tarnu::test
