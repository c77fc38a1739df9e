/*
 * Runs a FinderSync against a temporary container, with a mount table held in memory in place of
 * the kernel's. A test first saves catalogues and mounts, then calls start, which builds the core
 * and waits until it has settled. From then on the tests change files or the table, refresh, and
 * look at the answers, the reported badge changes or the request files. The table and the list of
 * changes are shared with the core's callbacks, so one mutex guards both.
 */
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "Tarnu/Store/CommentBadges.h"
#include "Tarnu/Store/DriveCatalog.h"
#include "Tarnu/Store/DriveMounts.h"
#include "Tarnu/Store/FinderRequest.h"
#include "TarnuFinderSync/FinderSync.h"
#include "tests/Tarnu/Store/StoreFixture.h"

namespace tarnu::test {

// Generous: a loaded machine may be slow to deliver a watcher's event.
inline constexpr std::chrono::seconds patience{20};

inline const DriveScope teamDrive{*UUID::parse("0E984725-C51C-4BF4-9960-E1C80E27ABA0")};
inline const DriveScope otherDrive{*UUID::parse("AE984725-C51C-4BF4-9960-E1C80E27ABA0")};

// The number fills the first eight digits, so 7 gives 00000007-1111-4111-8111-111111111111. It
// must be non-negative and have at most eight digits, or the text no longer parses as a UUID.
inline UUID fileId(int n) { return *UUID::parse(fmt::format("{:08d}-1111-4111-8111-111111111111", n)); }

inline DriveEntry folderEntry(int id, std::string name, std::optional<int> parent = std::nullopt) {
    return DriveEntry::newFolder(fileId(id), std::move(name), parent ? std::optional(fileId(*parent)) : std::nullopt,
                                 {});
}

// Ten bytes in chunks of four make three chunks (4, 4 and 2), so a test that wants the file fully
// cached has to write 0.c, 1.c and 2.c.
inline DriveEntry fileEntry(int id, std::string name, DriveEntry::State state,
                            std::optional<int> parent = std::nullopt) {
    auto entry =
        DriveEntry::newFile(fileId(id), std::move(name), parent ? std::optional(fileId(*parent)) : std::nullopt, {});
    entry.state = state;
    entry.size = 10;
    entry.chunkSize = 4;
    return entry;
}

// A container of its own, a main drive "mounted" (in a fake mount table) at
// <tmp>/media/Tarnu, a second candidate left unmounted, and the badge
// changes the core reports.
class FinderSyncTest : public StoreTest {
  protected:
    void SetUp() override {
        StoreTest::SetUp();
        mainRoot_ = container() / "media" / "Tarnu";
        unmounted_ = container() / "home" / "Tarnu";
        std::filesystem::create_directories(mainRoot_);
        std::filesystem::create_directories(unmounted_);
    }
    void TearDown() override {
        // The callbacks given to the core use lock_ and changes_, which are declared after core_
        // and so destroyed before it. Resetting here ends the core while they and the container
        // still exist.
        core_.reset();
        StoreTest::TearDown();
    }

    FinderSync& start() {
        FinderSyncOptions options;
        options.mainCandidates = {mainRoot_, unmounted_};
        options.mountTable = [this] {
            std::lock_guard guard(lock_);
            return table_;
        };
        // Only the watchers and the tests' own refreshes move anything.
        options.interval = std::chrono::hours(1);
        options.badgeChanged = [this](const std::string& item, const std::string& id) {
            std::lock_guard guard(lock_);
            changes_.emplace_back(item, id);
            changed_.notify_all();
        };
        {
            std::lock_guard guard(lock_);
            // Appended rather than assigned, so drives mounted with mountDrive before start keep
            // their rows.
            table_.push_back({"tarnu", mainRoot_.string(), "fuse.tarnu", 0});
        }
        core_ = std::make_unique<FinderSync>(std::move(options));
        EXPECT_TRUE(core_->settle(patience));
        return *core_;
    }

    // Replaces the whole table, the main drive's row included: a test that still wants the main
    // drive has to list it again.
    void setMountTable(std::vector<MountInfoEntry> table) {
        std::lock_guard guard(lock_);
        table_ = std::move(table);
    }

    // A drive mounted at `folder` in the fake mount table (as of the next
    // refresh once started).
    void mountDrive(const std::filesystem::path& folder) {
        std::lock_guard guard(lock_);
        table_.push_back({"tarnu", folder.string(), "fuse.tarnu", 0});
    }

    // The identifier the core answers for a path (its own name for it).
    std::string ask(const std::filesystem::path& path) {
        // Shared because a std::function must be copyable and a promise is not, and because the
        // callback may still hold it after this call has stopped waiting.
        auto answer = std::make_shared<std::promise<std::string>>();
        auto future = answer->get_future();
        core_->requestBadgeIdentifier(path.string(), path, [answer](const std::string& id) { answer->set_value(id); });
        EXPECT_EQ(future.wait_for(patience), std::future_status::ready);
        return future.get();
    }

    void refresh(bool force = false) {
        core_->refresh(force);
        ASSERT_TRUE(core_->settle(patience));
    }

    // Waits until the item's latest reported identifier is `id`.
    bool waitForChange(const std::filesystem::path& item, const std::string& id) {
        std::unique_lock guard(lock_);
        // Changes recorded before the call count too, so this can return at once. The newest entry
        // for the item decides: after "cloud" and then "", waiting for "cloud" goes on. The wait
        // releases the lock, which lets badgeChanged append.
        return changed_.wait_for(guard, patience, [&] {
            for (auto it = changes_.rbegin(); it != changes_.rend(); ++it)
                if (it->first == item.string()) return it->second == id;
            return false;
        });
    }

    std::vector<std::pair<std::string, std::string>> changes() {
        std::lock_guard guard(lock_);
        return changes_;
    }

    void saveCatalog(const DriveScope& scope, std::vector<DriveEntry> entries) {
        DriveCatalog{std::move(entries)}.save(scope);
    }

    void saveMounts(std::vector<DriveMounts::Mount> mounts) {
        writeText(*DriveMounts::url(), makeJSONEncoder().encode(nlohmann::json(DriveMounts{std::move(mounts)})));
    }

    // The request files written so far, oldest first, then by action.
    std::vector<FinderRequest> requests() {
        // Requests still queued in the core are written before the folder is read.
        EXPECT_TRUE(core_->settle(patience));
        std::vector<FinderRequest> found;
        std::error_code error;
        for (std::filesystem::directory_iterator it(*requestsFolder(), error), end; !error && it != end; ++it)
            found.push_back(nlohmann::json::parse(readText(it->path())).get<FinderRequest>());
        // A directory is listed in no fixed order. An empty drive sorts before one with a value,
        // so for the same action the personal drive's request comes first.
        std::sort(found.begin(), found.end(), [](const FinderRequest& a, const FinderRequest& b) {
            return std::tie(a.action, a.drive) < std::tie(b.action, b.drive);
        });
        return found;
    }

    void clearRequests() {
        // Without settling first, a request still queued could be written after the folder is
        // removed and turn up in the next check.
        ASSERT_TRUE(core_->settle(patience));
        std::filesystem::remove_all(*requestsFolder());
    }

    std::filesystem::path mainRoot_;
    std::filesystem::path unmounted_;
    std::unique_ptr<FinderSync> core_;

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::pair<std::string, std::string>> changes_;
    std::vector<MountInfoEntry> table_;
};

}  // namespace tarnu::test
