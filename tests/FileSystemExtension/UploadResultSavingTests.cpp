#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <utility>

#include "Tarnu/Store/DriveResult.h"
#include "tests/FileSystemExtension/VolumeTestSupport.h"

namespace tarnu::test {
namespace {

using State = DriveEntry::State;
using Kind = DriveResult::Kind;
using Mode = TarnuVolume::OpenMode;

class UploadResultSavingTest : public VolumeOperationsTest {
  protected:
    DriveEntry original = uploadedEntry("doc.txt", 11);

    // A stored file edited and closed here: pending at the version answered.
    std::int64_t editAndClose() {
        stored[original.fileId] = std::make_shared<InMemorySource>(bytesOf("hello world"));
        seed({original});
        load();
        auto item = find("doc.txt");
        EXPECT_TRUE(volume->openItem(item, Mode::read | Mode::write));
        EXPECT_TRUE(write(item, "HELLO"));
        volume->closeItem(item, 0);
        auto entry = *savedEntry("doc.txt");
        EXPECT_EQ(entry.state, State::pending);
        return entry.version;
    }

    DriveResult uploadedResult(std::int64_t version) const {
        return DriveResult{.fileId = original.fileId,
                           .kind = Kind::uploaded,
                           .version = version,
                           .url = "https://objects.example/v/new",
                           .keyVersion = 2,
                           .keyScope = "drive"};
    }

    // The application has uploaded the edit: the object is in the store
    // (when `inStore`) and its result record is written.
    void uploadEdit(std::int64_t version, bool inStore) {
        stored.erase(original.fileId);
        if (inStore) stored[original.fileId] = std::make_shared<InMemorySource>(bytesOf("HELLO world"));
        uploadedResult(version).write(scope);
    }

    std::filesystem::path staged() const { return *scope.stagingFile(original.fileId); }
};

// The program dies right after it took in an upload result and before
// catalog.json is saved (the fault hook aborts it there). At the next start
// the edit is still the file's content, and once the result is taken in
// again the file reads from the stored object: nothing was dropped, and so
// no delete of the edit can reach the other computers.
TEST_F(UploadResultSavingTest, DeathBeforeTheCatalogueIsSavedLosesNoEdit) {
    for (bool inStore : {true, false}) {
        SCOPED_TRACE(inStore ? "object in the store" : "object not reachable");
        volume.reset();
        std::filesystem::remove_all(*scope.resultsFolder());
        auto version = editAndClose();
        uploadEdit(version, inStore);

        GTEST_FLAG_SET(death_test_style, "fast");
        EXPECT_EXIT(
            {
                ::setenv("TARNU_FAULT_POINT", "results-before-save", 1);
                volume->applyResults();
                ::_exit(0);
            },
            ::testing::KilledBySignal(SIGABRT), "");

        volume.reset();
        load();
        auto item = find("doc.txt");
        ASSERT_TRUE(item) << "the edit was dropped at the restart";
        EXPECT_TRUE(std::filesystem::exists(staged())) << "the copy went before the catalogue was saved";
        EXPECT_EQ(textOf(*read(item, 0, 100)), "HELLO world");
        volume->applyResults();
        auto entry = *savedEntry("doc.txt");
        EXPECT_EQ(entry.state, State::uploaded);
        EXPECT_EQ(entry.version, version);
        EXPECT_EQ(entry.url, "https://objects.example/v/new");
        EXPECT_TRUE(std::filesystem::is_empty(*scope.resultsFolder()));
        EXPECT_EQ(textOf(*read(item, 0, 100)), "HELLO world");
        if (inStore) {
            volume->seedQueued();
            EXPECT_FALSE(std::filesystem::exists(staged())) << "the copy goes once the catalogue is saved";
            EXPECT_EQ(item->source(), stored[original.fileId]);
        }
    }
}

// A write opens the file just as the result of its last upload is taken in:
// the edit starts from the entry shown uploaded while the intake saves
// without the lock, and the intake lets the uploaded copy go while the edit's
// new copy is ready but not yet the file's. The new copy keeps its name, the
// edit uploads and survives a restart, and the cache is seeded from the
// copy that was uploaded, not from the edit's.
TEST_F(UploadResultSavingTest, AnEditStartedWhileItsUploadIsTakenInKeepsItsCopy) {
    auto version = editAndClose();
    struct stat uploadedCopy {};
    ASSERT_EQ(::stat(staged().c_str(), &uploadedCopy), 0);
    std::vector<ino_t> seededFrom;
    volume.reset();
    seedCache = [&](const DriveEntry&, int copy, std::optional<ByteRange>, std::stop_token) {
        struct stat info {};
        ::fstat(copy, &info);
        seededFrom.push_back(info.st_ino);
    };
    load();
    auto item = find("doc.txt");
    ASSERT_TRUE(item);
    uploadEdit(version, true);

    std::promise<void> copied, letGo;
    auto proceed = letGo.get_future().share();
    editCopied = [&] {
        copied.set_value();
        proceed.wait();
    };
    std::future<VolumeResult<std::size_t>> appended;
    bool started = false;
    savingUnlocked = [&] {
        if (std::exchange(started, true)) return;
        appended = std::async(std::launch::async, [&] {
            EXPECT_TRUE(volume->openItem(item, Mode::read | Mode::write));
            return write(item, "!", 11);
        });
        copied.get_future().wait();
    };
    volume->applyResults();
    letGo.set_value();
    auto written = appended.get();
    ASSERT_TRUE(written) << written.error();
    volume->closeItem(item, 0);
    editCopied = nullptr;

    EXPECT_EQ(seededFrom, std::vector<ino_t>{uploadedCopy.st_ino}) << "seeded from another copy than the uploaded one";
    ASSERT_TRUE(std::filesystem::exists(staged())) << "the edit's copy lost its name";
    std::ifstream copy(staged(), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copy), {}), "HELLO world!");
    auto entry = *savedEntry("doc.txt");
    EXPECT_EQ(entry.state, State::pending);
    EXPECT_GT(entry.version, version);

    volume.reset();
    load();
    item = find("doc.txt");
    ASSERT_TRUE(item) << "the edit was dropped at the restart";
    EXPECT_EQ(textOf(*read(item, 0, 100)), "HELLO world!");
    EXPECT_FALSE(logged("staged data missing"));
}

// A file waiting for upload whose staged copy lost its name while open here
// (the upload and the next start go by that name alone) is staged again at
// its close, or at the unmount, and says so: nothing is dropped at the start.
TEST_F(UploadResultSavingTest, AStagedCopyThatLostItsNameIsStagedAgain) {
    for (std::string name : {"closed.txt", "unmounted.txt"}) {
        SCOPED_TRACE(name);
        const bool atUnmount = name == "unmounted.txt";
        volume.reset();
        load();
        auto item = create(name);
        ASSERT_TRUE(volume->openItem(item, Mode::write));
        ASSERT_TRUE(write(item, "kept"));
        auto copy = *scope.stagingFile(*item->entryID);
        if (atUnmount) volume->closeItem(item, 0);
        std::filesystem::remove(copy);
        if (atUnmount) {
            volume->unmount();
        } else {
            volume->closeItem(item, 0);
        }
        std::ifstream again(copy, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(again), {}), "kept");
        EXPECT_TRUE(logged("drive: " + name + ": its staged copy had lost its name; staged it again (4 bytes)"));
        // What is written from now on goes to the copy of that name.
        ASSERT_TRUE(write(item, "KEPT"));
        volume.reset();
        load();
        auto back = find(name);
        ASSERT_TRUE(back) << "dropped at the restart";
        EXPECT_EQ(textOf(*read(back, 0, 100)), "KEPT");
    }
}

// A staged copy already gone at load (an older program removed it before it
// saved): the entry is taken up from the record not yet applied, or from the
// stored object, and dropped only when neither is there.
TEST_F(UploadResultSavingTest, PendingEntryWithoutItsStagedCopyIsRecoveredFromTheUpload) {
    struct Case {
        const char* what;
        bool record;
        bool claimed;
        bool staleRecord;
        bool inStore;
        bool kept;
    };
    for (auto c : std::vector<Case>{{"record", true, false, false, false, true},
                                    {"claimed record", true, true, false, false, true},
                                    {"stored object", false, false, false, true, true},
                                    {"record of an older version", true, false, true, false, false},
                                    {"nothing", false, false, false, false, false}}) {
        SCOPED_TRACE(c.what);
        volume.reset();
        std::filesystem::remove_all(*scope.resultsFolder());
        auto version = editAndClose();
        volume.reset();
        std::filesystem::remove(staged());
        uploadEdit(c.staleRecord ? version - 1 : version, c.inStore);
        if (!c.record) std::filesystem::remove(*scope.resultURL(original.fileId));
        if (c.claimed) {
            auto record = *scope.resultURL(original.fileId);
            std::filesystem::rename(record, record.parent_path() / ("." + record.filename().string() + ".claimed"));
        }

        load();
        auto entry = savedEntry("doc.txt");
        if (!c.kept) {
            EXPECT_FALSE(entry);
            EXPECT_TRUE(logged("drive: dropping doc.txt: staged data missing"));
            continue;
        }
        ASSERT_TRUE(entry) << "dropped";
        EXPECT_EQ(entry->state, State::uploaded);
        EXPECT_EQ(entry->version, version);
        EXPECT_FALSE(entry->replacedContentIds);
        if (c.record) EXPECT_EQ(entry->url, "https://objects.example/v/new");
        if (c.inStore) EXPECT_EQ(textOf(*read(find("doc.txt"), 0, 100)), "HELLO world");
        volume->applyResults();
        EXPECT_EQ(savedEntry("doc.txt")->state, State::uploaded) << "the record, taken in again, changes nothing";
    }
}

}  // namespace
}  // namespace tarnu::test
