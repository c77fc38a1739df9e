#pragma once

// The collaboration features of team drives over one team service: activity
// feeds and a file's history read from verified batches and the service's
// membership events, comment counts and read marks, notifications and the
// e-mail digest choice. It owns no keys, store or client of its own; every
// operation reaches the team through the team service afresh. Its one state
// is the cache of fully verified batches, guarded by `mutex_`, which is never
// held across a call into the team service, the client or the store.

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "TarnuCore/Collaboration/Comment.h"
#include "TarnuCore/CollaborationService/ActivityService.h"
#include "TarnuCore/CollaborationService/BatchCache.h"
#include "TarnuCore/CollaborationService/CommentService.h"
#include "TarnuCore/CollaborationService/NotificationService.h"
#include "TarnuCore/Service/CollaborationRows.h"
#include "TarnuCore/TeamService/TarnuTeamService.h"

namespace tarnu {

class TarnuCollaborationService : public ActivityService, public CommentService, public NotificationService {
  public:
    explicit TarnuCollaborationService(std::shared_ptr<TarnuTeamService> teams,
                                       std::size_t cacheBudget = BatchCache::defaultBudget);

    const std::shared_ptr<TarnuTeamService>& teams() const { return teams_; }
    const std::shared_ptr<TarnuAPI>& api() const { return teams_->api(); }

    // Activity. Errors of the team service, the client and the store reach
    // the caller unchanged, but for the restricted drives' listings, the
    // drive list, the link prefetch and the trust gate, whose failures only
    // leave out what they would have given.
    std::vector<ActivityEntry> activity(const TeamWorkspace& team, Date since, const std::optional<UUID>& drive,
                                        std::stop_token stop = {}) override;
    std::vector<ActivityEntry> history(const UUID& item, const UUID& drive, const TeamWorkspace& team, Date since,
                                       std::stop_token stop = {}) override;

    // Comment bookkeeping: only the team's id goes to the service.
    void markRead(const CommentTarget& target, const TeamWorkspace& team, std::stop_token stop = {}) override;
    // Rows whose drive or item is no UUID are left out; the service's order.
    std::vector<CommentCount> counts(const TeamWorkspace& team, std::stop_token stop = {}) override;

    // Comment threads and writes. Texts, mentions and reaction sets travel
    // only inside sealed, signed objects and never reach a log line.
    // A file's thread by (created, id): every listed row, each as far as it
    // could be checked. A row whose id or author cannot stand in an object
    // key is shown unreadable without a fetch, and a reacting user id that
    // cannot is not fetched.
    std::vector<Comment> comments(const CommentTarget& target, const TeamWorkspace& team,
                                  std::stop_token stop = {}) override;
    Comment post(const std::string& text, const CommentTarget& target, const std::optional<Comment>& replyingTo,
                 const TeamWorkspace& team, std::stop_token stop = {}) override;
    Comment edit(const Comment& comment, const std::string& text, const TeamWorkspace& team,
                 std::stop_token stop = {}) override;
    void remove(const Comment& comment, const TeamWorkspace& team, std::stop_token stop = {}) override;
    Comment react(Reaction reaction, bool on, const Comment& comment, const TeamWorkspace& team,
                  std::stop_token stop = {}) override;

    // The service's refusals of a comment write as CommentError: 403
    // "team_mention", 403 "not_author", 404 "no_comment", 429 with any code;
    // everything else is rethrown unchanged.
    static void translatingRefusals(const std::function<void()>& call);

    // Notifications: rows of unknown kinds are left out, the unread count
    // stays as the service sent it.
    NotificationPage notifications(const std::optional<Date>& since, std::stop_token stop = {}) override;
    void markRead(const std::optional<std::vector<std::string>>& ids, std::stop_token stop = {}) override;
    EmailDigest emailDigest(std::stop_token stop = {}) override;
    void setEmailDigest(EmailDigest digest, std::stop_token stop = {}) override;

    // The service's rows told as entries; other kinds give nothing.
    static std::optional<ActivityEntry> membershipEntry(const api::EventRow& row);
    // The rows told as counts, non-UUID rows left out.
    static std::vector<CommentCount> countsOf(const std::vector<api::CountRow>& rows);

    // How many batches and bytes the cache holds now.
    std::size_t cachedBatches() const;
    std::size_t cachedBytes() const;

  private:
    // The view that seals and opens a drive's comments: the team's own for
    // a drive that is not restricted or not listed; the drive's wait reason
    // or DriveAccessError notOnDrive when this computer cannot seal for it.
    static Workspace commentWorkspace(const Workspace& team, const UUID& drive);

    using Local = std::map<std::string, std::shared_ptr<const CachedBatch>>;
    using Batches = std::vector<std::shared_ptr<const CachedBatch>>;

    // Calls made beside one operation: finish() waits for them all and
    // throws the first one's error; they are waited for, their errors
    // dropped, when the operation ends otherwise.
    class Beside {
      public:
        void start(std::function<void()> work);
        void finish();

      private:
        std::mutex mutex_;
        std::exception_ptr error_;         // guarded by mutex_
        std::vector<std::jthread> calls_;  // last: joined before the rest goes
    };

    // Reads the keys not yet cached, caching the fully verified batches and
    // keeping every batch read in `local`; the heads read reach the team
    // service through `hearing`. `teamMembers`: check against the team's
    // signers (the reader resolves a restricted drive's itself).
    void readKeys(const std::vector<std::string>& keys, const Workspace& workspace, bool teamMembers,
                  const std::string& team, Local& local, Beside& hearing, std::stop_token stop);
    // The batches of `keys` this call read or the cache holds, in key order.
    Batches batchesOf(const std::vector<std::string>& keys, const Local& local);
    // The keys of the listed days from `sinceDay` on that name this team
    // (and access) and parse as batch keys. `failedDay`: a day's failure is
    // thrown when false, the day dropped when true.
    std::vector<std::string> batchKeys(const std::string& team, const std::optional<UUID>& access,
                                       const std::vector<std::string>& days, const std::string& sinceDay,
                                       bool dropFailedDay, std::stop_token stop);

    const std::shared_ptr<TarnuTeamService> teams_;
    mutable std::mutex mutex_;
    BatchCache batches_;  // guarded by mutex_
};

}  // namespace tarnu
