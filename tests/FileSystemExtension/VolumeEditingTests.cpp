/*
 * Follows a stored file as it becomes editable: the first change fetches its content into a staged
 * copy, gives the entry a new version and records the content it replaces, and the close then
 * marks it for upload. The tests put a byte source behind the entry, load the volume and start the
 * edit by a write or through beginEditing. Sources that fail, stay silent or count their reads
 * show that an edit which cannot get its content leaves the uploaded entry in place.
 */
#include <cerrno>
#include <filesystem>
#include <future>
#include <mutex>
#include <stop_token>

#include "tests/FileSystemExtension/VolumeTestSupport.h"

namespace tarnu::test {
namespace {

using State = DriveEntry::State;
using Mode = TarnuVolume::OpenMode;

// A stored object of any size whose reads fail from `failFrom` on.
class ScriptedSource final : public ByteSource {
  public:
    ScriptedSource(std::uint64_t size, std::uint64_t failFrom) : size_(size), failFrom_(failFrom) {}
    std::uint64_t size() const override { return size_; }
    void read(std::uint64_t offset, std::int64_t length, ReadCompletion completion) override {
        reads += 1;
        if (offset >= failFrom_) return completion(VolumeError{EIO});
        // The end is clipped to the size, and a read starting past it gives no bytes: for size 10
        // and offset 12, `end` is 10, and the comparison keeps 10 - 12 from wrapping to a huge
        // unsigned count.
        auto end = std::min<std::uint64_t>(size_, offset + static_cast<std::uint64_t>(length));
        completion(Bytes(end > offset ? end - offset : 0, 0x5a));
    }
    int reads = 0;

  private:
    std::uint64_t size_;
    std::uint64_t failFrom_;
};

class VolumeEditingTest : public VolumeOperationsTest {
  protected:
    DriveEntry entry = uploadedEntry("doc.txt", 11);

    // The object and the entry must be in place before load(), so a test that alters `entry` does
    // so before calling this.
    ItemPtr loadWith(std::shared_ptr<ByteSource> source) {
        stored[entry.fileId] = std::move(source);
        seed({entry});
        load();
        return find("doc.txt");
    }
};

TEST_F(VolumeEditingTest, WriteIntoStoredFileFetchesItAndStartsANewVersion) {
    auto item = loadWith(std::make_shared<InMemorySource>(bytesOf("hello world")));
    ASSERT_TRUE(volume->openItem(item, Mode::read | Mode::write));
    auto written = write(item, "HELLO");
    ASSERT_TRUE(written) << written.error();
    // The close moves the entry from writing to pending and adds the second of the two version
    // steps checked below.
    volume->closeItem(item, 0);

    EXPECT_EQ(textOf(*read(item, 0, 100)), "HELLO world");
    auto saved = *savedEntry("doc.txt");
    EXPECT_EQ(saved.state, State::pending);
    EXPECT_EQ(saved.size, 11u);
    EXPECT_EQ(saved.version, entry.version + 2) << "one for the new version, one for the written close";
    EXPECT_EQ(saved.replacedContentIds, std::vector<UUID>{*entry.contentId});
    EXPECT_NE(saved.contentId, entry.contentId);
    EXPECT_FALSE(saved.url);
    EXPECT_TRUE(logged("drive: editing doc.txt (downloaded 11 bytes); new version will upload on close"));
}

// After a conflict copy the catalogue's size can describe another version
// than the one the item reads: the fetch follows what is being read.
TEST_F(VolumeEditingTest, FetchFollowsTheSizeOfTheObjectBeingRead) {
    // The catalogue says 4 bytes while the object has 11: a fetch that went by the entry would
    // bring just "hell". The edit also has to correct the entry to 11.
    entry.size = 4;
    auto item = loadWith(std::make_shared<InMemorySource>(bytesOf("hello world")));
    ASSERT_TRUE(volume->beginEditing(item, true));
    EXPECT_EQ(item->source()->size(), 11u);
    EXPECT_EQ(textOf(*read(item, 0, 100)), "hello world");
    EXPECT_EQ(volume->entry(item->entryID)->size, 11u);
}

TEST_F(VolumeEditingTest, FailedFetchLeavesTheStoredFileAsItWas) {
    // Reads that start below 4 MiB succeed and later ones fail, so part of the 9 MiB can arrive
    // before the error; even then no staged copy may remain.
    auto source = std::make_shared<ScriptedSource>(9 * TarnuVolume::MiB, 4 * TarnuVolume::MiB);
    entry.size = source->size();
    auto item = loadWith(source);
    auto before = saved();
    EXPECT_EQ(volume->beginEditing(item, true).error(), EIO);
    EXPECT_EQ(saved(), before);
    EXPECT_EQ(volume->entry(item->entryID)->state, State::uploaded);
    EXPECT_EQ(item->source(), source);
    EXPECT_FALSE(std::filesystem::exists(*scope.stagingFile(entry.fileId)));
    EXPECT_TRUE(logged("drive: couldn't download doc.txt"));
}

// A store that does not answer: the writer's interrupt (a kill) ends the
// fetch its first write started, the file staying as it was; the read the
// fetch left behind may still answer later.
TEST_F(VolumeEditingTest, AnInterruptedWriterEndsTheFetchOfItsFirstWrite) {
    struct SilentSource final : ByteSource {
        std::uint64_t size() const override { return 11; }
        void read(std::uint64_t, std::int64_t, ReadCompletion completion) override {
            std::lock_guard guard(mutex);
            held.push_back(std::move(completion));
        }
        std::mutex mutex;
        std::vector<ReadCompletion> held;
    };
    auto source = std::make_shared<SilentSource>();
    auto item = loadWith(source);
    ASSERT_TRUE(volume->openItem(item, Mode::write));
    std::stop_source interrupt;
    std::promise<VolumeResult<std::size_t>> done;
    volume->write(
        bytesOf("HELLO"), item, 0, [&](VolumeResult<std::size_t> result) { done.set_value(result); },
        interrupt.get_token());
    auto answer = done.get_future();
    // The timeout shows that the write is waiting on the store, so the EINTR below comes from the
    // interrupt and not from an early failure.
    EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    interrupt.request_stop();
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the writer cannot be killed";
    auto result = answer.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), EINTR);
    EXPECT_EQ(volume->entry(item->entryID)->state, State::uploaded);
    EXPECT_FALSE(std::filesystem::exists(*scope.stagingFile(entry.fileId)));
    // Answering the held reads now, after the write has ended, checks that a completion may
    // outlive the fetch that issued it.
    std::lock_guard guard(source->mutex);
    for (auto& late : source->held) late(Bytes(11, 0x5a));
}

TEST_F(VolumeEditingTest, FetchLimitAppliesOnlyWhenContentIsNeeded) {
    struct Case {
        std::uint64_t size;
        bool download;
        int expected;
    };
    // The limit plus one is the smallest size refused. 3 GiB is refused with a download and
    // accepted without one, so the fetch is limited and not the file. The source would fail from
    // offset 0 with EIO, so EFBIG and 0 reads mean the size was checked before anything was asked
    // of the store.
    for (auto c : std::vector<Case>{{3 * 1024 * TarnuVolume::MiB, true, EFBIG},
                                    {TarnuVolume::rewriteFetchLimit + 1, true, EFBIG},
                                    {3 * 1024 * TarnuVolume::MiB, false, 0}}) {
        entry = uploadedEntry("doc.txt", c.size);
        auto source = std::make_shared<ScriptedSource>(c.size, 0);
        auto item = loadWith(source);
        EXPECT_EQ(volume->beginEditing(item, c.download).error(), c.expected) << c.size;
        EXPECT_EQ(source->reads, 0) << c.size;
        if (c.expected == 0) {
            EXPECT_EQ(volume->entry(item->entryID)->state, State::writing);
            EXPECT_EQ(item->source()->size(), 0u);
            EXPECT_TRUE(logged("drive: editing doc.txt (rewritten from empty)"));
        }
    }
}

TEST_F(VolumeEditingTest, StoredFileWithoutContentIdRecordsItsFileId) {
    entry.contentId.reset();
    entry.url.reset();
    auto item = loadWith(std::make_shared<InMemorySource>(bytesOf("hello world")));
    ASSERT_TRUE(volume->beginEditing(item, false));
    // With no content id to name what is replaced, the file id takes its place in the list.
    EXPECT_EQ(volume->entry(item->entryID)->replacedContentIds, std::vector<UUID>{entry.fileId});
    // A second preparation finds it staged and does nothing.
    ASSERT_TRUE(volume->beginEditing(item, true));
    // One step, from the first call: the second added none, and no close has added its own.
    EXPECT_EQ(volume->entry(item->entryID)->version, entry.version + 1);
}

}  // namespace
}  // namespace tarnu::test
