/*
 * Builds what the version tests run on: sealed versions in an in-memory store, ranged reads
 * answered from it, and the catalogue files a panel loads. sealVersion() stores an object under a
 * key made from its content id, and the fetch from environment() finds it again through the
 * request URL. layFile() writes a file's local and merged entries and has to run before model().
 * The environment's lambdas hold a plain `this`, so the VersionStore must outlive the panels built
 * on it.
 */
#include "VersionsTest.h"

#include <QElapsedTimer>
#include <QThread>
#include <cstdlib>
#include <fstream>
#include <memory>

namespace tarnu::test {

// The variable belongs to the whole process, so two PanelFiles must not be alive at once: the
// first one destroyed would unset it for the other.
PanelFiles::PanelFiles() {
    ::setenv("TARNU_CONTAINER", container.path().c_str(), 1);
    uploader->syncs.insert(DriveScope::main.id);
}

PanelFiles::~PanelFiles() { ::unsetenv("TARNU_CONTAINER"); }

std::unique_ptr<VersionsModel> PanelFiles::model() {
    return std::make_unique<VersionsModel>(DriveFile{DriveScope::main, fileId}, uploader,
                                           store.environment(container.path() / "Tarnu Versions"));
}

std::shared_future<void> PanelFiles::holdDownloads() {
    auto release = std::make_shared<std::promise<void>>();
    auto released = release->get_future().share();
    // Each fetch waits here on its worker with its answer already read from the store, so deleting
    // the object meanwhile does not change that answer. The hook stays set after the release, when
    // wait() returns at once.
    store.tamper = [released](std::size_t, HTTPResponse honest, std::uint64_t) {
        released.wait();
        return honest;
    };
    release_ = release;
    return released;
}

void PanelFiles::releaseDownloads() {
    // A promise can be set only once; the reset below makes a second call do nothing.
    if (release_) release_->set_value();
    release_.reset();
}

bool runUntil(const std::function<bool()>& done) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > 10'000) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}

Bytes counting(std::size_t length) {
    Bytes bytes(length);
    // Gives 3, 10, 17 and so on, wrapping at 256: byte 37 is 262 - 256 = 6.
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return bytes;
}

VersionStore::VersionStore() : keys{DriveInfo::main(std::string(Workspace::mainDriveName)), Workspace(store, vault)} {}

SyncVersion sealVersion(ObjectStore& store, const DriveKeys& keys, const Vault& sealer, const Bytes& plaintext,
                        std::int64_t chunkSize) {
    SyncVersion version;
    version.contentId = UUID::random();
    version.size = plaintext.size();
    version.chunkSize = chunkSize;
    version.saved = CatalogClock::fromSys(std::chrono::sys_days(std::chrono::year(2025) / 3 / 4) +
                                          std::chrono::hours(15) + std::chrono::minutes(4));
    version.deviceName = "Studio";
    const ChunkLayout layout(plaintext.size(), chunkSize);
    // The sealer decides only the encryption; the object key comes from `keys`. A version sealed
    // with another vault is therefore stored where the drive looks for it, but under a different
    // file key.
    const ChunkCipher cipher(sealer.fileKey(version.contentId), version.contentId, layout);
    Bytes sealed;
    for (std::uint64_t chunk = 0; chunk < layout.chunkCount(); ++chunk) {
        const auto from = chunk * static_cast<std::uint64_t>(chunkSize);
        auto piece = cipher.seal(ByteView(plaintext.data() + from, layout.plaintextLength(chunk)), chunk);
        sealed.insert(sealed.end(), piece.begin(), piece.end());
    }
    store.putObject(keys.objectKey(version.contentId, version.contentKey()), sealed);
    return version;
}

SyncVersion VersionStore::add(const Bytes& plaintext, std::int64_t chunkSize, std::optional<Vault> sealer) {
    return sealVersion(*store, keys, sealer.value_or(vault), plaintext, chunkSize);
}

std::string VersionStore::objectKey(const SyncVersion& version) const {
    return keys.objectKey(version.contentId, version.contentKey());
}

VersionCopy::Environment VersionStore::environment(const std::filesystem::path& folder) {
    VersionCopy::Environment environment;
    environment.folder = folder;
    environment.dateStyle = {"en_US", "UTC", false};
    environment.openFile = [this](const std::filesystem::path& file) { opened.push_back(file); };
    environment.fetch = [this](HTTPRequest request, std::stop_token) {
        const auto range = headerValue(request.headers, "Range").value_or("");
        ranges.push_back(range);
        const auto key = request.url.substr(std::string("memory:///").size());
        // A deleted object reads as empty and still answers 206, with no body.
        const auto data = store->contents(key).value_or(Bytes{});
        const auto dash = range.find('-');
        // For "bytes=10-25" the dash is at 8, so `lower` is 10, and the inclusive 25 becomes the
        // exclusive end 26. With 20 bytes stored, the clamping below returns bytes 10 to 19.
        const auto lower = std::stoull(range.substr(6, dash - 6));
        const auto upper = std::stoull(range.substr(dash + 1)) + 1;
        HTTPResponse answer;
        answer.status = 206;
        answer.body.assign(data.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(lower, data.size())),
                           data.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(upper, data.size())));
        if (tamper) return tamper(ranges.size() - 1, answer, lower);
        return answer;
    };
    return environment;
}

void layFile(const UUID& fileId, std::optional<DriveEntry::State> state, const std::vector<SyncVersion>& history,
             bool merged, bool deleted) {
    DriveCatalog catalog;
    if (state) {
        auto entry = DriveEntry::newFile(fileId, "report.pdf", std::nullopt, std::chrono::system_clock::now());
        entry.state = *state;
        catalog.entries.push_back(entry);
    }
    catalog.save(DriveScope::main);
    const auto base = *DriveScope::main.syncBaseURL();
    // Drops the merged catalogue of an earlier call, so that `merged` false leaves none behind.
    std::error_code ignored;
    std::filesystem::remove(base, ignored);
    if (!merged) return;
    SyncItem item;
    item.id = fileId;
    item.name = "Report (merged).pdf";
    item.contentId = UUID::random();
    item.size = 40;
    item.chunkSize = 10;
    item.deleted = deleted;
    item.deviceName = "Laptop";
    item.modified =
        CatalogClock::fromSys(std::chrono::sys_days(std::chrono::year(2025) / 3 / 5) + std::chrono::hours(9));
    item.history = history;
    SyncManifest manifest;
    manifest.items[fileId] = item;
    const auto bytes = manifest.encode();
    // The temporary stream closes at the end of this statement, so the file is complete before a
    // model reads it.
    std::ofstream(base, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace tarnu::test
