/*
 * Checks what a volume does while the first write to a stored file is still fetching that file's
 * content. A source that blocks its reads keeps the fetch open for as long as the test needs, so
 * other operations can be started in the middle of it. Each test starts a write, waits until the
 * fetch has really begun, acts on the volume, then releases the source and checks the results.
 * Waits for results have a time limit, so a volume that blocks wrongly gives a failure and not a
 * hang.
 */
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>

#include "tests/FileSystemExtension/VolumeTestSupport.h"

namespace tarnu::test {
namespace {

using State = DriveEntry::State;
using namespace std::chrono_literals;

// A stored object whose reads are held until the test lets them go, as a
// store that stalls one fetch: `started` is set by the first read.
class HeldSource final : public ByteSource {
  public:
    explicit HeldSource(std::string content) : content_(std::move(content)) {}
    std::uint64_t size() const override { return content_.size(); }
    // Blocks the calling thread until release(). The offset must not lie past the content's size,
    // as substr throws then; a length running over the end is cut, so offset 6 and length 100 of
    // 11 bytes give the last 5.
    void read(std::uint64_t offset, std::int64_t length, ReadCompletion completion) override {
        {
            std::unique_lock guard(mutex_);
            // A promise can be set just once, so later reads must skip this or set_value would
            // throw.
            if (!reading_) {
                reading_ = true;
                started_.set_value();
            }
            released_.wait(guard, [&] { return open_; });
        }
        auto end = std::min<std::uint64_t>(content_.size(), offset + static_cast<std::uint64_t>(length));
        // Called after the lock is given up, so a completion that reads again or calls release()
        // does not deadlock.
        completion(bytesOf(std::string_view(content_).substr(offset, end > offset ? end - offset : 0)));
    }
    std::shared_future<void> started() const { return startedFuture_; }
    // The source stays open from here on: later reads pass straight through, and a second release,
    // as in TearDown, changes nothing.
    void release() {
        std::lock_guard guard(mutex_);
        open_ = true;
        released_.notify_all();
    }

  private:
    std::string content_;
    std::mutex mutex_;
    std::condition_variable released_;
    bool reading_ = false;
    bool open_ = false;
    std::promise<void> started_;
    // Must be declared after started_, which it is made from. It is shared because get_future may
    // be called just once, while started() can be asked any number of times.
    std::shared_future<void> startedFuture_ = started_.get_future().share();
};

// The bytes a write answers, 0 for an error.
std::size_t writtenOf(const VolumeResult<std::size_t>& result) { return result ? *result : 0; }

// What a bounded wait on the volume answers: long enough for any machine,
// and a test that fails here does not hang.
constexpr auto patience = 30s;

class StoredFileFetchTest : public VolumeOperationsTest {
  protected:
    // The sizes must agree with the contents served: "hello world" has 11 bytes and "abcdef" has
    // 6.
    DriveEntry slow = uploadedEntry("slow.bin", 11);
    DriveEntry quick = uploadedEntry("quick.txt", 6);
    std::shared_ptr<HeldSource> held = std::make_shared<HeldSource>("hello world");

    void SetUp() override {
        VolumeOperationsTest::SetUp();
        // Sources are registered by file id before the entries are seeded and the volume loaded,
        // so the content is in place for the first fetch.
        stored[slow.fileId] = held;
        stored[quick.fileId] = std::make_shared<InMemorySource>(bytesOf("abcdef"));
        seed({slow, quick});
        load();
    }
    void TearDown() override {
        held->release();  // never leaves a worker waiting when a check failed
        VolumeOperationsTest::TearDown();
    }

    std::future<VolumeResult<std::size_t>> startWrite(const ItemPtr& item, std::string_view text,
                                                      std::int64_t offset = 0) {
        // The write can finish long after this function has returned, so the completion shares
        // ownership of the promise instead of referring to a local.
        auto done = std::make_shared<std::promise<VolumeResult<std::size_t>>>();
        auto answer = done->get_future();
        volume->write(bytesOf(text), item, offset,
                      [done](VolumeResult<std::size_t> result) { done->set_value(result); });
        return answer;
    }
};

// The first write to a stored file fetches it; meanwhile the volume answers
// everything else, and only that file's writers wait.
TEST_F(StoredFileFetchTest, FetchForAFirstWriteHoldsOnlyThatFilesWriters) {
    auto slowItem = find("slow.bin");
    auto quickItem = find("quick.txt");
    auto first = startWrite(slowItem, "HELLO");
    // Without this wait the following steps could run before the fetch has begun and would prove
    // nothing about it.
    ASSERT_EQ(held->started().wait_for(patience), std::future_status::ready);
    auto second = startWrite(slowItem, "W", 6);

    // Offset 6 is the end of the 6-byte file, so this write appends and the file becomes
    // "abcdefXY". It is also a first write to a stored file, but its own source does not block.
    auto other = startWrite(quickItem, "XY", 6);
    ASSERT_EQ(other.wait_for(patience), std::future_status::ready) << "a write to another file waited for the fetch";
    EXPECT_EQ(writtenOf(other.get()), 2u);
    EXPECT_TRUE(volume->getAttributes(slowItem));
    std::vector<std::string> names;
    EXPECT_TRUE(volume->enumerateDirectory(volume->root, 0, std::nullopt,
                                           [&](const std::string& name, ItemType, ItemID, std::uint64_t, auto*) {
                                               names.push_back(name);
                                               return true;
                                           }));
    EXPECT_NE(std::find(names.begin(), names.end(), "slow.bin"), names.end());
    EXPECT_EQ(textOf(*read(quickItem, 0, 100)), "abcdefXY");
    // A zero wait just looks at the state. The source is still held, so an answer here would mean
    // the write finished without the stored content.
    EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(second.wait_for(0s), std::future_status::timeout) << "the same file's writer goes after its fetch";

    held->release();
    ASSERT_EQ(first.wait_for(patience), std::future_status::ready);
    ASSERT_EQ(second.wait_for(patience), std::future_status::ready);
    EXPECT_EQ(writtenOf(first.get()), 5u);
    EXPECT_EQ(writtenOf(second.get()), 1u);
    // Both writes land on the fetched text: "HELLO" over bytes 0 to 4 and "W" over byte 6, with
    // the rest kept from the store.
    EXPECT_EQ(textOf(*read(slowItem, 0, 100)), "HELLO World");
    EXPECT_EQ(volume->entry(slow.fileId)->version, slow.version + 1) << "one new version for both writes";
    // editGates is read under rewriteLock, since the volume's own threads may still be at work.
    std::lock_guard guard(volume->rewriteLock);
    EXPECT_TRUE(volume->editGates.empty()) << "a gate outlived its fetch";
}

// What happens to the file while its fetch runs decides what the fetch is
// worth: a removed file is not brought back, a renamed one keeps it, and a
// truncation waits for it and then applies to the fetched content.
TEST_F(StoredFileFetchTest, ChangesDuringTheFetchDecideWhatItIsWorth) {
    enum class Change { remove, rename, truncate };
    for (auto change : {Change::remove, Change::rename, Change::truncate}) {
        SCOPED_TRACE(static_cast<int>(change));
        // Each round needs a new source: the one before has been released and would no longer hold
        // a fetch.
        held = std::make_shared<HeldSource>("hello world");
        stored[slow.fileId] = held;
        // The volume of the previous round is let go before the saved entries are seeded again, so
        // the new one starts from the original state and not from the last round's change.
        volume.reset();
        seed({slow, quick});
        load();
        auto item = find("slow.bin");
        auto write = startWrite(item, "XY");
        ASSERT_EQ(held->started().wait_for(patience), std::future_status::ready);

        std::future<VolumeResult<TarnuVolume::ItemAttributes>> truncated;
        switch (change) {
            case Change::remove:
                ASSERT_TRUE(volume->removeItem(item, "slow.bin", volume->root));
                break;
            case Change::rename:
                ASSERT_TRUE(volume->renameItem(item, "slow.bin", "renamed.bin", volume->root, nullptr));
                break;
            case Change::truncate: {
                // setAttributes answers later, after this block has ended, so the promise is
                // shared with its completion.
                auto done = std::make_shared<std::promise<VolumeResult<TarnuVolume::ItemAttributes>>>();
                truncated = done->get_future();
                TarnuVolume::SetAttributesRequest request;
                request.size = 4;
                volume->setAttributes(item, request, [done](auto result) { done->set_value(result); });
                // The truncation must not be answered while the content it applies to is still on
                // its way.
                EXPECT_EQ(truncated.wait_for(0s), std::future_status::timeout);
                break;
            }
        }
        held->release();
        ASSERT_EQ(write.wait_for(patience), std::future_status::ready);
        auto written = write.get();
        auto staged = *scope.stagingFile(slow.fileId);
        switch (change) {
            case Change::remove:
                // The waiting write fails because its file is gone, and the fetched bytes must not
                // leave a staging file behind.
                EXPECT_EQ(written.error(), ENOENT);
                EXPECT_EQ(savedEntry("slow.bin")->state, State::deleting) << "the removal stands";
                EXPECT_FALSE(std::filesystem::exists(staged));
                EXPECT_FALSE(find("slow.bin"));
                break;
            case Change::rename:
                EXPECT_EQ(writtenOf(written), 2u);
                // The write was started through the item under its old name; its bytes are found
                // under the new one.
                EXPECT_EQ(textOf(*read(find("renamed.bin"), 0, 100)), "XYllo world");
                EXPECT_EQ(savedEntry("renamed.bin")->state, State::writing);
                break;
            case Change::truncate:
                ASSERT_EQ(truncated.wait_for(patience), std::future_status::ready);
                EXPECT_TRUE(truncated.get());
                EXPECT_EQ(writtenOf(written), 2u);
                // Cutting "XYllo world" to 4 bytes gives "XYll". Writing "XY" over an already cut
                // "hell" gives the same, so the check does not depend on which of the two goes
                // first.
                EXPECT_EQ(textOf(*read(item, 0, 100)), "XYll");
                break;
        }
    }
}

}  // namespace
}  // namespace tarnu::test
