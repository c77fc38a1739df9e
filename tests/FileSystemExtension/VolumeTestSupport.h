#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "FileSystemExtension/LocalSources.h"
#include "FileSystemExtension/TarnuVolume.h"
#include "Tarnu/Store/DriveCatalog.h"
#include "TarnuCore/Catalog/CatalogTime.h"
#include "TarnuCore/Catalog/SyncManifest.h"
#include "TarnuCore/Platform/ContinuousClock.h"
#include "support/LogCapture.h"
#include "support/TemporaryFolder.h"

namespace tarnu::test {

inline Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }
inline std::string textOf(ByteView bytes) { return std::string(bytes.begin(), bytes.end()); }

// The item as another computer's merged catalogue has an entry.
inline SyncItem syncItemOf(const DriveEntry& entry, std::string deviceName = "Laptop") {
    SyncItem item;
    item.id = entry.fileId;
    item.parentId = entry.parentId;
    item.name = entry.name;
    item.folder = entry.state == DriveEntry::State::folder;
    if (!item.folder) item.contentId = entry.contentIdentifier();
    item.size = entry.size;
    item.chunkSize = entry.chunkSize;
    item.modified = CatalogClock::fromSys(entry.modified);
    item.device = deviceName + "-id";
    item.deviceName = std::move(deviceName);
    return item;
}

// A volume over a private container: the drive's catalogue can be seeded
// before the volume is made, stored files read from memory, and catalog.json
// is read back after each step.
class VolumeOperationsTest : public ::testing::Test {
  protected:
    TemporaryFolder folder;
    LogCapture logs;
    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
    DriveScope scope{*UUID::parse("6F1D3C55-1B7A-4C2E-9A41-2D0E5B7C9A10")};
    // What makeRemote serves for uploaded entries, by file id; an uploaded
    // entry without content here gets no source (it reads as unavailable).
    std::map<UUID, std::shared_ptr<ByteSource>> stored;
    // The cache seeder the volume gets; nothing seeds nothing.
    SeedCache seedCache;
    std::shared_ptr<TarnuVolume> volume;

    void SetUp() override { ::setenv("TARNU_CONTAINER", (folder.path() / "container").c_str(), 1); }
    void TearDown() override {
        volume.reset();
        ::unsetenv("TARNU_CONTAINER");
    }

    void seed(const std::vector<DriveEntry>& entries) { DriveCatalog{entries}.save(scope); }

    std::shared_ptr<TarnuVolume> load(bool readOnly = false) {
        MountedDrive drive;
        drive.id = scope.id;
        drive.name = "Test";
        if (readOnly) drive.readOnly = true;
        TarnuVolume::Options options;
        options.drive = drive;
        options.scope = scope;
        options.clock = clock;
        options.makeRemote = [this](const DriveEntry& entry) -> std::shared_ptr<ByteSource> {
            auto found = stored.find(entry.fileId);
            return found == stored.end() ? nullptr : found->second;
        };
        options.seedCache =
            seedCache ? seedCache : [](const DriveEntry&, int, std::optional<ByteRange>, std::stop_token) {};
        std::filesystem::create_directories(folder.path() / "source");
        options.log = std::make_shared<RangeLog>(folder.path() / "source" / "ranges.log");
        options.savingUnlocked = [this] {
            if (savingUnlocked) savingUnlocked();
        };
        options.editCopied = [this] {
            if (editCopied) editCopied();
        };
        volume = TarnuVolume::make(std::move(options));
        return volume;
    }
    // Runs while a save without the volume lock has let go of it.
    std::function<void()> savingUnlocked;
    // Runs when an edit's new copy is ready, before the edit takes the lock.
    std::function<void()> editCopied;

    static DriveEntry uploadedEntry(std::string name, std::uint64_t size, std::optional<UUID> parent = {}) {
        DriveEntry entry;
        entry.fileId = UUID::random();
        entry.name = std::move(name);
        entry.parentId = parent;
        entry.size = size;
        entry.version = 3;
        entry.state = DriveEntry::State::uploaded;
        entry.chunkSize = DriveEntry::newFileChunkSize;
        entry.contentId = UUID::random();
        entry.url = "https://objects.example/v/" + entry.contentId->lowercased();
        return entry;
    }

    // The drive's catalogue as the application reads it now.
    std::vector<DriveEntry> saved() const {
        auto catalog = DriveCatalog::load(scope);
        return catalog ? catalog->entries : std::vector<DriveEntry>{};
    }
    std::optional<DriveEntry> savedEntry(std::string_view name) const {
        for (const auto& entry : saved()) {
            if (entry.name == name) return entry;
        }
        return std::nullopt;
    }

    ItemPtr create(std::string_view name, ItemType type = ItemType::file, ItemPtr directory = nullptr) {
        auto made = volume->createItem(std::string(name), type, directory ? directory : volume->root);
        EXPECT_TRUE(made) << name << ": errno " << made.error();
        return made ? *made : nullptr;
    }

    ItemPtr find(std::string_view name, ItemPtr directory = nullptr) {
        auto found = volume->lookup(directory ? directory : volume->root, std::string(name));
        return found ? *found : nullptr;
    }

    VolumeResult<std::size_t> write(const ItemPtr& item, std::string_view text, std::int64_t offset = 0) {
        std::promise<VolumeResult<std::size_t>> done;
        volume->write(bytesOf(text), item, offset, [&](VolumeResult<std::size_t> result) { done.set_value(result); });
        return done.get_future().get();
    }

    ReadResult read(const ItemPtr& item, std::int64_t offset, std::size_t length) {
        std::promise<ReadResult> done;
        volume->read(item, offset, length, [&](ReadResult result) { done.set_value(std::move(result)); });
        return done.get_future().get();
    }

    // Writes a whole new file and closes it, as `cp` would.
    ItemPtr writeFile(std::string_view name, std::string_view text, ItemPtr directory = nullptr) {
        auto item = create(name, ItemType::file, directory);
        EXPECT_TRUE(volume->openItem(item, TarnuVolume::OpenMode::write));
        EXPECT_TRUE(write(item, text));
        volume->closeItem(item, 0);
        return item;
    }

    bool isOpen(const ItemPtr& item) {
        std::lock_guard guard(volume->lock);
        return volume->openFiles.contains(*item->entryID);
    }

    bool logged(std::string_view text) const {
        for (const auto& line : logs.lines()) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }
};

}  // namespace tarnu::test
