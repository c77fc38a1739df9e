// The built program run with the developer probes that reach the object
// store, against the S3 test server: their reports in app-probe.log, and a
// damaged object refused when the file is read through a mounted tarnu-fs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "FileSystemExtension/R2Signer.h"
#include "Tarnu/Store/DriveCatalog.h"
#include "Tarnu/Store/WorkspaceKeyItems.h"
#include "TarnuCore/Catalog/SyncManifest.h"
#include "TarnuCore/Platform/SharedKeychain.h"
#include "TarnuCore/Platform/UniqueFd.h"
#include "TarnuCrypto/Vault.h"
#include "support/ChildProcess.h"
#include "support/S3TestServer.h"
#include "tests/FileSystemExtension/MountFixture.h"

namespace tarnu::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* noTrayHost = "no tray host: Tarnu keeps running without its tray icon";

// A home whose container holds the master key and, when asked, the
// object-store credentials; the program runs off screen in it.
class ProgramServerTest : public MountFixture {
  protected:
    void SetUp() override {
        MountFixture::SetUp();
        fs::create_directories(container);
        fs::create_directories(folder.path() / "runtime");
        ::chmod((folder.path() / "runtime").c_str(), 0700);
        ASSERT_EQ(keychain.write(master.bytes(), personalKeyAccount), 0);
    }
    void storeCredentials(const R2Credentials& credentials) {
        const auto text = nlohmann::json(credentials).dump();
        ASSERT_EQ(keychain.write(asBytes(text), R2Signer::credentialsAccount), 0);
    }

    std::map<std::string, std::optional<std::string>> environment() const {
        const auto root = folder.path().string();
        return {{"HOME", root},
                {"TARNU_CONTAINER", container.string()},
                {"XDG_RUNTIME_DIR", root + "/runtime"},
                {"XDG_DATA_HOME", root + "/data"},
                {"XDG_CONFIG_HOME", root + "/config"},
                {"QT_QPA_PLATFORM", "offscreen"},
                {"DISPLAY", std::nullopt},
                {"WAYLAND_DISPLAY", std::nullopt},
                {"ASAN_OPTIONS", "detect_leaks=0"}};
    }

    fs::path probeLog() const { return container / "app-probe.log"; }
    // Runs the program with the flags until the developer log holds a whole
    // report (after the start-up, the probes run on their own).
    std::string probeReport(const std::vector<std::string>& flags) {
        fs::remove(probeLog());
        Child app(TARNU_APP_PROGRAM, flags, environment());
        EXPECT_TRUE(app.waitFor(noTrayHost)) << app.output();
        const auto deadline = std::chrono::steady_clock::now() + 4 * patience;
        while (!fs::exists(probeLog()) && std::chrono::steady_clock::now() < deadline) ::usleep(20'000);
        EXPECT_TRUE(app.running()) << app.output();
        std::ifstream in(probeLog());
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    SharedKeychain keychain{container};
    SymmetricKey master = SymmetricKey::generate();
};

TEST_F(ProgramServerTest, ListsTheStoredCatalogueAndChecksTheStoredKeys) {
    const auto credentials = S3TestServer::get().presignCredentialsInNewBucket();
    SyncManifest manifest;
    SyncItem clip;
    clip.id = UUID::random();
    clip.name = "clip.mov";
    clip.size = 1000;
    clip.contentId = UUID::random();
    manifest.items[clip.id] = clip;
    R2Client(credentials).putObject("manifest.enc", manifest.seal(Vault(master)));

    // Without keys the key check does not run: only the listing reports.
    EXPECT_EQ(probeReport({"--check-r2-keys", "--list-manifest"}), "list-manifest:\n  no credentials or vault\n");

    storeCredentials(credentials);
    EXPECT_EQ(probeReport({"--list-manifest"}), "list-manifest:\n  clip.mov  1000\n");

    // The signature-checking server tells good keys from spoiled ones.
    storeCredentials(S3TestServer::get().credentials());
    const auto report = probeReport({"--check-r2-keys"});
    EXPECT_TRUE(report.starts_with("check-r2-keys: stored keys accepted; corrupted copy rejected (")) << report;
}

TEST_F(ProgramServerTest, AFlippedByteIsRefusedWhenTheFileIsRead) {
    storeCredentials(S3TestServer::get().presignCredentials());
    // One uploaded file of the main drive, sealed with the vault's key.
    const StoreDate now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    auto entry = DriveEntry::newFile(UUID::random(), "notes.txt", std::nullopt, now);
    entry.state = DriveEntry::State::uploaded;
    entry.contentId = UUID::random();
    entry.size = 1000;
    entry.chunkSize = ChunkLayout::defaultChunkSize;
    const Bytes plaintext(1000, 0x42);
    const auto cipher = Vault(master).cipher(*entry.contentId, entry.size, entry.chunkSize);
    R2Client(S3TestServer::get().presignCredentials())
        .putObject(entry.objectKey(std::nullopt), cipher.seal(plaintext, 0));
    DriveCatalog{{entry}}.save(DriveScope::main);

    const auto readThroughMount = [&](Bytes& into) {
        mount();
        UniqueFd file(::open((mountPoint / "notes.txt").c_str(), O_RDONLY | O_CLOEXEC));
        EXPECT_GE(file.get(), 0) << std::strerror(errno);
        into.assign(2000, 0);
        const auto count = ::pread(file.get(), into.data(), into.size(), 0);
        const int error = errno;
        if (count >= 0) into.resize(static_cast<std::size_t>(count));
        file = UniqueFd();
        unmount();
        return count < 0 ? error : 0;
    };
    // Read once, so the chunk sits in the chunk cache.
    Bytes read;
    ASSERT_EQ(readThroughMount(read), 0);
    EXPECT_EQ(read, plaintext);

    // The probe damages the stored object and has the running program free
    // the cached copy, so the next read can only fetch the damaged bytes.
    const std::string flipped = "flip-byte notes.txt @100: flipped byte of " + entry.objectKey(std::nullopt) + " (" +
                                std::to_string(cipher.layout().ciphertextSize()) + " bytes); cache freed\n";
    {
        fs::remove(probeLog());
        Child app(TARNU_APP_PROGRAM, {"--flip-byte", "notes.txt", "100"}, environment());
        const auto requests = container / "Drive" / "Requests";
        const auto deadline = std::chrono::steady_clock::now() + 4 * patience;
        const auto settled = [&] {
            std::error_code ignored;
            return fs::exists(probeLog()) && fs::is_empty(requests, ignored);
        };
        while (!settled() && std::chrono::steady_clock::now() < deadline) ::usleep(20'000);
        std::ifstream in(probeLog());
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), flipped) << app.output();
        EXPECT_TRUE(settled()) << "the free-up request was not carried out";
    }
    EXPECT_EQ(readThroughMount(read), EIO);

    // The same byte again repairs the object, and the file reads again.
    EXPECT_EQ(probeReport({"--flip-byte", "notes.txt", "100"}), flipped);
    ASSERT_EQ(readThroughMount(read), 0);
    EXPECT_EQ(read, plaintext);
}

}  // namespace
}  // namespace tarnu::test
