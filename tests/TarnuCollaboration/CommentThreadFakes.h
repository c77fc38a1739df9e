/*
 * Lets a test drive a real comment thread against an in-memory service. ThreadApp builds the team
 * model, the collaboration model over it and the host that leads to both, waiting for the team
 * listing on the way. The test then installs a ThreadService as the collaboration model's
 * override, before load() makes a thread over the host and runs the main thread until it has
 * loaded. The service's state sits behind one mutex, since calls may come from other threads while
 * the test reads or changes it. A held answer stays held until release() is called.
 */
#pragma once

// Stand-ins around one file's comment thread: a comment service that keeps
// a thread in memory and can be told to refuse, to cancel or to hold its
// answers, and the application as the thread model reaches it.

#include <fmt/format.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "Tarnu/Collaboration/CommentsModel.h"
#include "Tarnu/Teams/TeamsModel.h"
#include "TarnuCollaboration/CollabFakes.h"
#include "TarnuCore/Service/TarnuAPI.h"
#include "support/MainThread.h"

namespace tarnu::test {

// Three services in one object, so a single list shows the order of calls across them. The calls
// that can be held or can fail note themselves first, so they are listed even while they wait or
// when they are refused.
class ThreadService final : public ActivityService, public CommentService, public NotificationService {
  public:
    // `refuse` throws a CommentError and `cancel` a service error that says "cancelled"; see
    // fail().
    enum class Failure { none, refuse, cancel };

    std::vector<ActivityEntry> activity(const TeamWorkspace&, Date, const std::optional<UUID>&,
                                        std::stop_token) override {
        return {};
    }
    std::vector<ActivityEntry> history(const UUID& item, const UUID&, const TeamWorkspace&, Date,
                                       std::stop_token) override {
        std::unique_lock guard(lock);
        asked.push_back("history:" + item.uppercased());
        // Waiting gives up the lock, so calls() and release() work meanwhile. The stop token is
        // ignored: a stop does not end the hold, so a test must release it before it waits for the
        // caller to finish.
        released.wait(guard, [&] { return !holdHistory; });
        return historyEntries;
    }

    // Fails after noting the call and its target. Otherwise it returns the comments whose item id
    // matches; the target's drive is not compared.
    std::vector<Comment> comments(const CommentTarget& target, const TeamWorkspace&, std::stop_token) override {
        std::lock_guard guard(lock);
        asked.push_back("comments:" + target.itemId.uppercased());
        targets.push_back(target);
        fail(threadFailure);
        std::vector<Comment> on;
        for (const auto& c : thread)
            if (c.itemId == target.itemId) on.push_back(c);
        return on;
    }
    Comment post(const std::string& text, const CommentTarget& target, const std::optional<Comment>& replyingTo,
                 const TeamWorkspace&, std::stop_token) override {
        std::unique_lock guard(lock);
        asked.push_back("post:" + std::string(replyingTo ? "reply" : "new"));
        released.wait(guard, [&] { return !holdWrites; });
        // Read after the hold ends, so a test can choose the failure while the call waits. A
        // failed post leaves the thread as it was and uses up no id.
        fail(writeFailure);
        Comment made;
        // The number is padded to 32 hexadecimal digits: the first id is 31 zeros and a 1, and the
        // tenth ends in "a".
        made.id = fmt::format("{:032x}", ++made_);
        made.driveId = target.driveId;
        made.itemId = target.itemId;
        made.author = author;
        // A fixed time, so results do not depend on the clock. Edits carry one 100 seconds later.
        made.created = Date(std::chrono::seconds(1'736'942'400));
        made.replyTo = replyingTo ? std::optional(replyingTo->id) : std::nullopt;
        made.version = target.version;
        made.text = text;
        made.trust = Trust::verified;
        thread.push_back(made);
        return made;
    }
    // The result is the caller's copy with new text and an edit time, and it replaces the stored
    // comment whole. With an id that is not in the thread, the copy is still returned and nothing
    // is stored.
    Comment edit(const Comment& comment, const std::string& text, const TeamWorkspace&, std::stop_token) override {
        std::unique_lock guard(lock);
        asked.push_back("edit");
        released.wait(guard, [&] { return !holdWrites; });
        fail(writeFailure);
        Comment changed = comment;
        changed.text = text;
        changed.edited = Date(std::chrono::seconds(1'736'942'500));
        for (auto& c : thread)
            if (c.id == comment.id) c = changed;
        return changed;
    }
    // Can fail but is not held by holdWrites. An id that is not in the thread removes nothing.
    void remove(const Comment& comment, const TeamWorkspace&, std::stop_token) override {
        std::lock_guard guard(lock);
        asked.push_back("delete");
        fail(writeFailure);
        std::erase_if(thread, [&](const Comment& c) { return c.id == comment.id; });
    }
    Comment react(Reaction reaction, bool on, const Comment& comment, const TeamWorkspace&, std::stop_token) override {
        std::unique_lock guard(lock);
        // The flag is written as a word: "react:true" or "react:false".
        asked.push_back(fmt::format("react:{}", on));
        released.wait(guard, [&] { return !holdWrites; });
        fail(writeFailure);
        for (auto& c : thread)
            if (c.id == comment.id) {
                // The author is taken out first and then added if wanted, so reacting twice still
                // lists them once. A reaction that nobody has left is erased, including the empty
                // list this lookup creates when one that was never there is switched off.
                auto& people = c.reactions[reaction];
                std::erase(people, author);
                if (on) people.push_back(author);
                if (people.empty()) c.reactions.erase(reaction);
                return c;
            }
        throw CommentError(CommentError::Case::notFound);
    }
    void markRead(const CommentTarget& target, const TeamWorkspace&, std::stop_token) override {
        std::lock_guard guard(lock);
        asked.push_back("markRead:" + target.itemId.uppercased());
    }
    std::vector<CommentCount> counts(const TeamWorkspace&, std::stop_token) override { return {}; }
    NotificationPage notifications(const std::optional<Date>&, std::stop_token) override { return {}; }
    void markRead(const std::optional<std::vector<std::string>>&, std::stop_token) override {}
    EmailDigest emailDigest(std::stop_token) override { return EmailDigest::mentions; }
    void setEmailDigest(EmailDigest, std::stop_token) override {}

    // Lifts both holds until a test sets them again. The flags change under the lock, so a waiter
    // cannot test its condition and then miss the wake-up. All waiters are woken because history
    // and writes share one condition variable.
    void release() {
        {
            std::lock_guard guard(lock);
            holdWrites = false;
            holdHistory = false;
        }
        released.notify_all();
    }
    std::vector<std::string> calls() {
        std::lock_guard guard(lock);
        return asked;
    }
    // Matches the start of a line only: "post" finds both "post:new" and "post:reply". It takes
    // the lock through calls(), so it must not be called with the lock held.
    bool called(const std::string& prefix) {
        for (const auto& line : calls())
            if (line.rfind(prefix, 0) == 0) return true;
        return false;
    }

    std::mutex lock;
    std::condition_variable released;
    std::vector<Comment> thread;                   // guarded by lock
    std::vector<ActivityEntry> historyEntries;     // guarded by lock
    std::vector<std::string> asked;                // guarded by lock
    std::vector<CommentTarget> targets;            // guarded by lock
    Failure threadFailure = Failure::none;         // guarded by lock
    Failure writeFailure = Failure::none;          // guarded by lock
    bool holdWrites = false, holdHistory = false;  // guarded by lock
    // Signs new posts and owns the reactions that react() changes. A test that sets another id
    // acts as another person.
    std::string author = "u-me";                   // guarded by lock

  private:
    // Called with the lock held; the caller's guard lets go of it when this throws.
    static void fail(Failure failure) {
        if (failure == Failure::refuse) throw CommentError(CommentError::Case::slowDown);
        if (failure == Failure::cancel) throw TarnuAPI::ServiceError::unreachable("cancelled");
    }
    int made_ = 0;
};

// The application as the thread reaches it: its team and collaboration
// models, the connected drives, where drives are mounted and which have a
// live sync.
class TestCommentsHost final : public CommentsHost {
  public:
    TestCommentsHost(TeamsModel& teams, CollabModel& collab, std::shared_ptr<const CollabMounts> mounts)
        : teams_(teams), collab_(collab), mounts_(std::move(mounts)) {}
    TeamsModel& teams() override { return teams_; }
    CollabModel& collab() override { return collab_; }
    std::shared_ptr<const CollabMounts> mounts() override { return mounts_; }
    std::optional<std::filesystem::path> mountURL(const UUID& drive) override {
        auto found = mounted.find(drive);
        return found == mounted.end() ? std::nullopt : std::optional(found->second);
    }
    bool hasLiveSync(const DriveScope& drive) override { return synced.count(drive.id) > 0; }

    std::map<UUID, std::filesystem::path> mounted;
    std::set<UUID> synced;

  private:
    TeamsModel& teams_;
    CollabModel& collab_;
    std::shared_ptr<const CollabMounts> mounts_;
};

// One computer's team and collaboration models over the given team service,
// with their folders under `files` and the key store in `keychain`, and the
// host a thread reaches them through.
struct ThreadApp {
    // Returns once the teams are listed, so a test can load a thread at once. The person is set
    // before the refresh starts.
    ThreadApp(const std::filesystem::path& files, const std::filesystem::path& keychain, Mounter& mounter,
              std::shared_ptr<TeamService> teamService, std::shared_ptr<const CollabMounts> mounts,
              std::optional<TeamsModel::Me> me, std::function<Date()> now = {}) {
        for (const char* made : {"shared", "own"}) std::filesystem::create_directories(files / made);
        TeamsModel::Places places;
        places.defaults = files / "shared";
        places.ownDefaults = files / "own";
        places.keychain = SharedKeychain(keychain, std::string(SharedKeychain::fileKeysService), nullptr);
        places.arguments = {"tarnu"};
        teams = std::make_unique<TeamsModel>(mounter, std::move(teamService), std::move(places));
        teams->setMe(std::move(me));
        bool listed = false;
        teams->refresh([&] { listed = true; });
        // The completion is awaited by running the main thread. A timeout throws, since a fatal
        // test assertion cannot be used in a constructor.
        if (!runUntil([&] { return listed; }, std::chrono::seconds(120)))
            throw std::runtime_error("the teams were not listed");
        CollabModel::Options options;
        options.commentsURL = std::nullopt;
        // An empty function leaves the model's own clock in place.
        if (now) options.now = std::move(now);
        collab = std::make_unique<CollabModel>(*teams, options);
        host = std::make_shared<TestCommentsHost>(*teams, *collab, std::move(mounts));
    }
    // Taken down from the top: the host refers to both models and the collaboration model to the
    // team model, which goes last as a member. A thread from load() must not be used after this.
    ~ThreadApp() {
        host.reset();
        collab.reset();
    }
    // A loaded thread of the file (icons only, unless `options` say otherwise).
    std::shared_ptr<CommentsModel> load(const DriveFile& file, std::optional<CommentsModel::Options> options = {}) {
        // Only a call without options turns the thumbnailer off. Options that are passed in are
        // used as they are.
        if (!options) {
            options.emplace();
            options->thumbnailer = nullptr;
        }
        auto model = CommentsModel::make(file, host, *options);
        bool done = false;
        model->load([&] { done = true; });
        if (!runUntil([&] { return done; }, std::chrono::seconds(120)))
            throw std::runtime_error("the thread did not load");
        return model;
    }

    std::unique_ptr<TeamsModel> teams;
    std::unique_ptr<CollabModel> collab;
    std::shared_ptr<TestCommentsHost> host;
};

}  // namespace tarnu::test
