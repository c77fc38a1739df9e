#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Tarnu/Store/DriveCatalog.h"
#include "Tarnu/Versions/VersionCopy.h"
#include "Tarnu/Versions/VersionsModel.h"
#include "TarnuCrypto/ChunkCipher.h"
#include "TarnuCrypto/Vault.h"
#include "support/InMemoryObjectStore.h"
#include "support/TemporaryFolder.h"

namespace tarnu::test {

// Runs queued main-thread work until `done` holds; false when it does not
// within a few seconds of real time (copies and head checks run on workers).
bool runUntil(const std::function<bool()>& done);

// Seals `plaintext` in chunks of `chunkSize` with `sealer` as a new version
// saved on 4 March 2025 at 15:04 UTC from "Studio", and stores it under the
// drive's object key for it.
SyncVersion sealVersion(ObjectStore& store, const DriveKeys& keys, const Vault& sealer, const Bytes& plaintext,
                        std::int64_t chunkSize);

// A drive's store holding sealed versions, and the ranged reads of them: each
// GET is answered from the stored bytes, and the test may change the answer.
struct VersionStore {
    VersionStore();

    // Seals `plaintext` as a version of the main drive with `vault` (the
    // drive's own vault by default) and stores it; the version's object key
    // is the drive's for its content id.
    SyncVersion add(const Bytes& plaintext, std::int64_t chunkSize, std::optional<Vault> sealer = std::nullopt);
    std::string objectKey(const SyncVersion& version) const;

    // The environment of a copy into `folder`: fetches answered here, opens recorded.
    VersionCopy::Environment environment(const std::filesystem::path& folder);

    std::shared_ptr<InMemoryObjectStore> store = std::make_shared<InMemoryObjectStore>();
    Vault vault{SymmetricKey::generate()};
    DriveKeys keys;
    // The Range header of each GET, in order.
    std::vector<std::string> ranges;
    std::vector<std::filesystem::path> opened;
    // Replaces the answer of the n-th GET (from 0), given the honest one.
    std::function<HTTPResponse(std::size_t index, HTTPResponse honest, std::uint64_t lower)> tamper;
};

// The panel's view of the upload engine, scripted by the test.
class FakeUploader final : public VersionsUploader {
  public:
    explicit FakeUploader(std::optional<DriveKeys> keys) : keys_(std::move(keys)) {}

    bool hasLiveSync(const DriveScope& drive) override { return syncs.count(drive.id) > 0; }
    void changeRequests(const DriveScope& drive, const std::function<void(SyncRequests&)>& change) override {
        change(stored[drive.id]);
    }
    std::optional<DriveKeys> keys(const UUID&) override { return keys_; }
    void setDriveDirty(const DriveScope& drive) override { journal.push_back("dirty " + drive.id.lowercased()); }
    void tick() override { journal.push_back("tick"); }

    std::set<UUID> syncs;
    std::map<UUID, SyncRequests> stored;
    std::vector<std::string> journal;

  private:
    std::optional<DriveKeys> keys_;
};

// The shared container of a test with one file of the main drive, a store
// holding its versions and the uploader that reaches them; the main drive has
// a live sync.
struct PanelFiles {
    PanelFiles();
    ~PanelFiles();
    // A panel model for the file.
    std::unique_ptr<VersionsModel> model();
    // Holds every download until releaseDownloads(), so a job stays running.
    std::shared_future<void> holdDownloads();
    void releaseDownloads();

    TemporaryFolder container;
    VersionStore store;
    std::shared_ptr<FakeUploader> uploader = std::make_shared<FakeUploader>(store.keys);
    UUID fileId = UUID::random();

  private:
    std::shared_ptr<std::promise<void>> release_;
};

// Bytes 0, 1, 2, ... of the given length.
Bytes counting(std::size_t length);

// Lays out a main-drive file "report.pdf": its local catalogue entry in
// `state` (none: no entry) and, when `merged`, its item in the last merged
// catalogue (deleted or not) with `history` as its kept versions.
void layFile(const UUID& fileId, std::optional<DriveEntry::State> state, const std::vector<SyncVersion>& history,
             bool merged = true, bool deleted = false);

}  // namespace tarnu::test
