#pragma once

// Scripted stand-ins around the collaboration model: a collaboration service
// answering what the test sets, a team service listing teams, people and
// former members, the desktop's notifications recorded, and connected drives
// with their records in a folder.

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "Tarnu/Collaboration/CollabModel.h"
#include "Tarnu/Store/DriveMounts.h"
#include "TarnuCore/Platform/DesktopNotifications.h"
#include "TarnuCore/Workspace/Workspace.h"
#include "support/InMemoryObjectStore.h"
#include "support/UnaskedTeamService.h"

namespace tarnu::test {

// What the fakes were asked, in order, across both services.
struct Journal {
    void add(std::string line) {
        std::lock_guard guard(lock);
        lines.push_back(std::move(line));
    }
    std::vector<std::string> read() {
        std::lock_guard guard(lock);
        return lines;
    }
    std::mutex lock;
    std::vector<std::string> lines;  // guarded by lock
};

class ScriptedCollab final : public ActivityService, public CommentService, public NotificationService {
  public:
    // The feed the test sets per team; a failing feed throws.
    std::vector<ActivityEntry> activity(const TeamWorkspace& team, Date since, const std::optional<UUID>&,
                                        std::stop_token) override {
        std::unique_lock guard(lock);
        feedAsks.push_back(since);
        if (activityFails) throw std::runtime_error("offline");
        // The feed as it was when asked, answered once let go when held.
        auto answer = feed[team.id];
        const bool held = std::exchange(holdNextFeed, false);
        released.wait(guard, [&] { return !held || !feedHeld; });
        return answer;
    }
    std::vector<ActivityEntry> history(const UUID&, const UUID&, const TeamWorkspace&, Date, std::stop_token) override {
        return {};
    }

    std::vector<Comment> comments(const CommentTarget& target, const TeamWorkspace&, std::stop_token) override {
        std::lock_guard guard(lock);
        if (commentsFail) throw std::runtime_error("offline");
        std::vector<Comment> on;
        for (const auto& c : thread)
            if (c.driveId == target.driveId && c.itemId == target.itemId) on.push_back(c);
        return on;
    }
    Comment post(const std::string&, const CommentTarget&, const std::optional<Comment>&, const TeamWorkspace&,
                 std::stop_token) override {
        throw std::logic_error("not asked");
    }
    Comment edit(const Comment&, const std::string&, const TeamWorkspace&, std::stop_token) override {
        throw std::logic_error("not asked");
    }
    void remove(const Comment&, const TeamWorkspace&, std::stop_token) override { throw std::logic_error("not asked"); }
    Comment react(Reaction, bool, const Comment&, const TeamWorkspace&, std::stop_token) override {
        throw std::logic_error("not asked");
    }
    void markRead(const CommentTarget& target, const TeamWorkspace&, std::stop_token) override {
        journal->add("commentRead:" + target.itemId.uppercased());
    }
    std::vector<CommentCount> counts(const TeamWorkspace& team, std::stop_token) override {
        journal->add("counts:" + team.id);
        std::unique_lock guard(lock);
        released.wait(guard, [&] { return !holdCounts; });
        auto found = teamCounts.find(team.id);
        if (found == teamCounts.end()) throw std::runtime_error("no counts");
        return found->second;
    }

    NotificationPage notifications(const std::optional<Date>&, std::stop_token) override {
        std::lock_guard guard(lock);
        ++fetches;
        if (notificationsFail) throw std::runtime_error("offline");
        return {list, 0};
    }
    void markRead(const std::optional<std::vector<std::string>>& ids, std::stop_token) override {
        std::string line = "markRead:";
        for (const auto& id : ids.value_or(std::vector<std::string>{"all"})) line += id + ",";
        journal->add(line);
        std::lock_guard guard(lock);
        if (ids) markedRead.insert(markedRead.end(), ids->begin(), ids->end());
    }
    EmailDigest emailDigest(std::stop_token) override {
        std::lock_guard guard(lock);
        return storedDigest;
    }
    void setEmailDigest(EmailDigest digest, std::stop_token) override {
        std::lock_guard guard(lock);
        if (refuseDigest) throw std::runtime_error("refused");
        storedDigest = digest;
    }

    void hold(bool on) {
        {
            std::lock_guard guard(lock);
            holdCounts = on;
        }
        released.notify_all();
    }
    int fetchCount() {
        std::lock_guard guard(lock);
        return fetches;
    }

    std::mutex lock;
    std::condition_variable released;
    bool holdCounts = false;                                      // guarded by lock
    std::map<std::string, std::vector<CommentCount>> teamCounts;  // guarded by lock
    std::vector<TeamNotification> list;                           // guarded by lock
    std::vector<Comment> thread;                                  // guarded by lock
    bool notificationsFail = false, commentsFail = false;         // guarded by lock
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    std::vector<std::string> markedRead;  // guarded by lock
    int fetches = 0;                      // guarded by lock

    std::map<std::string, std::vector<ActivityEntry>> feed;  // guarded by lock
    std::vector<Date> feedAsks;                              // guarded by lock; each feed's start
    bool activityFails = false;                              // guarded by lock
    // The next feed asked waits while `feedHeld`.
    bool holdNextFeed = false, feedHeld = false;  // guarded by lock
    EmailDigest storedDigest = EmailDigest::mentions;        // guarded by lock
    bool refuseDigest = false;                               // guarded by lock
};

// Lists the teams and people the test sets; opens a team with a stored
// member list naming its former members.
class PeopleService final : public UnaskedTeamService {
  public:
    std::vector<TeamWorkspace> workspaces() override {
        std::lock_guard guard(lock);
        return teams;
    }
    std::vector<TeamMember> members(const TeamWorkspace& team) override {
        journal->add("members:" + team.id);
        std::lock_guard guard(lock);
        return people[team.id];
    }
    std::vector<TeamInvite> invites(const TeamWorkspace&) override { return {}; }
    std::vector<TeamApproval> approvals(const TeamWorkspace&) override { return {}; }
    Workspace open(const TeamWorkspace& team) override {
        std::lock_guard guard(lock);
        ++openings;
        std::map<std::int64_t, Bytes> keys{{1, Bytes(32, 7)}};
        Workspace workspace = Workspace::shared(team.id, std::make_shared<InMemoryObjectStore>(), keys);
        MemberList list = MemberList::make(team.id);
        list.former = formerEntries;
        workspace.store->putObject(workspace.membersKey(), workspace.sealMemberList(list));
        return workspace;
    }

    std::mutex lock;
    std::vector<TeamWorkspace> teams;                       // guarded by lock
    std::map<std::string, std::vector<TeamMember>> people;  // guarded by lock
    std::vector<MemberList::Entry> formerEntries;           // guarded by lock
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    int openings = 0;  // guarded by lock
};

class RecordingDesktop final : public DesktopNotifications {
  public:
    void post(DesktopNotification) override {}
    void postKeyed(KeyedNotification notification) override {
        std::lock_guard guard(lock);
        keyed.push_back(std::move(notification));
    }
    void setKeyedClickHandler(std::function<void(const KeyedNotification::UserInfo&)> handler) override {
        std::lock_guard guard(lock);
        click = std::move(handler);
    }
    std::vector<KeyedNotification> shown() {
        std::lock_guard guard(lock);
        return keyed;
    }

    std::mutex lock;
    std::vector<KeyedNotification> keyed;
    std::function<void(const KeyedNotification::UserInfo&)> click;
};

class FolderMounts final : public CollabMounts {
  public:
    explicit FolderMounts(std::filesystem::path source) : source_(std::move(source)) {}
    std::vector<UUID> connectedDrives() const override { return connected; }
    std::filesystem::path sourceDir() const override { return source_; }
    // Connects a drive whose record names the team and the drive inside it.
    void connect(const UUID& local, std::optional<std::string> team, std::optional<UUID> drive) {
        MountedDrive record;
        record.id = local;
        record.name = "Drive";
        record.workspaceId = std::move(team);
        record.driveId = drive;
        record.write(source_ / "Drives" / local.lowercased() / "drive.json");
        connected.push_back(local);
    }
    std::vector<UUID> connected;

  private:
    std::filesystem::path source_;
};

}  // namespace tarnu::test
