// A new user's first runs, in a clean home: scripts/start (what scripts/run
// starts once it has built) with the built tarnu and tarnu-fs, off screen,
// the vault's passphrase in a private file. Once with this computer's store
// (tarnu-store) the script starts itself, once with the keys of a store this
// test started.
// Every run must end with nothing mounted and nothing of it left running.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "Tarnu/Store/DriveCatalog.h"
#include "Tarnu/Store/WorkspaceKeyItems.h"
#include "Tarnu/Uploads/UploadRules.h"
#include "TarnuCore/ObjectStore/R2Client.h"
#include "TarnuCore/Platform/SharedKeychain.h"
#include "TarnuCore/Reader/DiskChunkCache.h"
#include "TarnuCrypto/ChunkCipher.h"
#include "TarnuCrypto/Vault.h"
#include "support/ChildProcess.h"
#include "support/TemporaryFolder.h"
#include "support/TestMounts.h"

namespace tarnu::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous for sanitizer builds on a shared machine; a healthy run takes a
// few seconds per step.
constexpr auto stepLimit = 120s;

std::string quoted(const fs::path& path) {
    std::string text = "'";
    for (char c : path.string()) text += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return text + "'";
}

std::string readText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

Bytes randomBytes(std::size_t size, unsigned seed) {
    Bytes bytes(size);
    std::mt19937 random(seed);
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
    return bytes;
}

Bytes textBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

void writeBytes(const fs::path& file, const Bytes& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

bool isMounted(const fs::path& mountPoint) {
    return readText("/proc/self/mountinfo").find(" " + mountPoint.string() + " ") != std::string::npos;
}

bool acceptsConnections(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

class FirstRun : public ::testing::Test {
  protected:
    void SetUp() override {
        if (auto why = whyNoMounts(TARNU_FS_PROGRAM)) GTEST_SKIP() << *why;
        fs::create_directories(home);
        fs::create_directories(folder.path() / "tmp");
        fs::create_directories(folder.path() / "runtime");
        ::chmod((folder.path() / "runtime").c_str(), 0700);
        std::ofstream(passphraseFile) << "a long passphrase\n";
        ::chmod(passphraseFile.c_str(), 0600);
    }

    void TearDown() override {
        // Whatever a failed step left behind: the scripts first (they stop
        // Tarnu, which unmounts, and then their demo store), then by force.
        for (auto& run : runs) {
            if (!run->running()) continue;
            run->signal(SIGTERM);
            if (!run->exitStatus(stepLimit)) ::kill(-run->pid(), SIGKILL);
        }
        unmountAndWait({mountPoint});
        // This computer's store leads a session of its own.
        for (const auto& process : processesOfHome())
            if (process.find(" tarnu-store") != std::string::npos) ::kill(std::stoi(process), SIGKILL);
        if (!fs::exists(folder.path() / "tmp")) return;
        const std::string stop =
            std::string(TARNU_PYTHON) + " " + quoted(fs::path(TARNU_SOURCE_DIR) / "scripts/demo-store") + " stop ";
        for (const auto& entry : fs::directory_iterator(folder.path() / "tmp"))
            if (entry.path().filename().string().rfind("tarnu-run.", 0) == 0)
                std::system((stop + quoted(entry.path() / "demo")).c_str());
        if (fs::exists(storeFolder)) std::system((stop + quoted(storeFolder)).c_str());
    }

    // A clean home, no display, no mount helper.
    std::map<std::string, std::optional<std::string>> environment() const {
        const auto root = folder.path().string();
        return {{"HOME", home.string()},
                {"TMPDIR", root + "/tmp"},
                {"XDG_RUNTIME_DIR", root + "/runtime"},
                {"TARNU_HELPER_ROOT", root + "/media"},
                {"TARNU_HELPER_SOCKET", root + "/no-helper.sock"},
                {"TARNU_CONTAINER", std::nullopt},
                {"TARNU_FS_PROGRAM", std::nullopt},
                {"XDG_DATA_HOME", std::nullopt},
                {"XDG_CONFIG_HOME", std::nullopt},
                {"DISPLAY", std::nullopt},
                {"WAYLAND_DISPLAY", std::nullopt},
                {"QT_QPA_PLATFORM", std::nullopt},
                {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                // Qt's and the font libraries' process-lifetime caches are not leaks.
                {"ASAN_OPTIONS", "detect_leaks=0"}};
    }

    Child& start(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {(fs::path(TARNU_SOURCE_DIR) / "scripts/start").string(), TARNU_BUILD_DIR});
        runs.push_back(std::make_unique<Child>("/bin/bash", arguments, environment(), true));
        return *runs.back();
    }

    // The run mounts the drive in the home folder and says so.
    void expectMounted(Child& run) {
        ASSERT_TRUE(run.waitFor("your drive is mounted at " + mountPoint.string(), stepLimit)) << run.output();
        ASSERT_TRUE(isMounted(mountPoint));
    }

    // SIGTERM ends the run with status 0, nothing mounted and no process of
    // this home left.
    void stopCleanly(Child& run) {
        run.signal(SIGTERM);
        EXPECT_EQ(run.exitStatus(stepLimit), 0) << run.output();
        EXPECT_NE(run.output().find("tarnu: stopped"), std::string::npos) << run.output();
        EXPECT_FALSE(isMounted(mountPoint));
        EXPECT_EQ(processesOfHome(), std::vector<std::string>{});
    }

    // The programs whose environment names this test's home.
    std::vector<std::string> processesOfHome() const {
        const std::string marker = "HOME=" + home.string() + std::string(1, '\0');
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const auto name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            const std::string environ = std::string(1, '\0') + readText(entry.path() / "environ");
            if (environ.find(std::string(1, '\0') + marker) != std::string::npos)
                found.push_back(name + " " + readText(entry.path() / "comm"));
        }
        return found;
    }

    // The catalogue's files once every one of `names` is uploaded; nothing
    // when that does not happen in time.
    std::optional<std::vector<DriveEntry>> uploaded(const std::set<std::string>& names) {
        ScopedEnvironment containerVariable("TARNU_CONTAINER", container.string());
        const auto deadline = std::chrono::steady_clock::now() + stepLimit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto catalog = DriveCatalog::load(DriveScope::main)) {
                std::vector<DriveEntry> files;
                for (const auto& entry : catalog->entries)
                    if (names.count(entry.name) && entry.state == DriveEntry::State::uploaded) files.push_back(entry);
                if (files.size() == names.size()) return files;
            }
            ::usleep(100'000);
        }
        return std::nullopt;
    }

    TemporaryFolder folder;
    // What the volume stages and caches depends on the disk's free space.
    ScopedTmpfs roomy{folder.path(), "size=64g"};
    const fs::path home = folder.path() / "home";
    const fs::path container = home / ".local/share/tarnu";
    const fs::path mountPoint = home / "Tarnu";
    const fs::path passphraseFile = folder.path() / "passphrase";
    const fs::path storeFolder = folder.path() / "store";
    std::vector<std::unique_ptr<Child>> runs;
};

// What the program says of the stored keys: "own", "local", "demo" or "none".
std::string storedKeysKind(const fs::path& home, const fs::path& output) {
    const std::string command =
        "env -u TARNU_CONTAINER -u XDG_DATA_HOME -u XDG_CONFIG_HOME -u DBUS_SESSION_BUS_ADDRESS "
        "ASAN_OPTIONS=detect_leaks=0 HOME=" +
        quoted(home) + " " + quoted(fs::path(TARNU_BUILD_DIR) / "Tarnu/tarnu") + " --stored-store-keys > " +
        quoted(output);
    if (std::system(command.c_str()) != 0) return "failed";
    std::string text = readText(output);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

bool sameBytes(const std::string& read, const Bytes& bytes) {
    return read.size() == bytes.size() &&
           std::equal(read.begin(), read.end(), bytes.begin(),
                      [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

// A new user's store: scripts/start makes it with keys of its own (replacing
// an earlier demo store's), and it keeps the files across runs, also when it
// was killed in the middle of an upload.
TEST_F(FirstRun, ThisComputersStoreKeepsTheFilesAcrossRunsAndAKilledStore) {
    // Keys of an earlier demo store, long gone: replaced, not used.
    const fs::path demoKeys = folder.path() / "demo.env";
    std::ofstream(demoKeys)
        << "R2_ACCOUNT_ID=tarnu-demo-store\nR2_ACCESS_KEY_ID=demo0\nR2_SECRET_ACCESS_KEY=demo-secret\n"
           "R2_BUCKET=tarnu-demo\nR2_ENDPOINT=http://127.0.0.1:9\n";
    ::chmod(demoKeys.c_str(), 0600);
    Child import("/bin/bash",
                 {"-c", quoted(fs::path(TARNU_BUILD_DIR) / "Tarnu/tarnu") + " --import-store-keys " + quoted(demoKeys)},
                 environment());
    ASSERT_EQ(import.exitStatus(stepLimit), 0) << import.output();
    ASSERT_EQ(storedKeysKind(home, folder.path() / "kind"), "demo");

    auto& run = start({"--email", "ada@example.com", "--passphrase-file", passphraseFile.string()});
    expectMounted(run);
    EXPECT_EQ(run.count("Tarnu keeps your files in a store on this computer"), 1u) << run.output();
    EXPECT_NE(run.output().find("this is not a backup"), std::string::npos);
    EXPECT_NE(run.output().find("scripts/run --import-r2-env FILE"), std::string::npos);
    EXPECT_EQ(run.output().find("demo store"), std::string::npos) << run.output();
    EXPECT_NE(run.output().find("running off screen, so the tray icon is not shown"), std::string::npos);
    // The recovery key goes to the terminal alone, never with the messages.
    EXPECT_EQ(run.output().find("TARNU-"), std::string::npos);
    const std::string loopback = "(http://127.0.0.1:";
    const auto at = run.output().find(loopback);
    ASSERT_NE(at, std::string::npos);
    const int port = std::atoi(run.output().c_str() + at + loopback.size());
    EXPECT_EQ(storedKeysKind(home, folder.path() / "kind"), "local");

    // The store's keys and objects: made once, only this user's.
    const fs::path keysFile = home / ".config/tarnu-store/keys";
    const fs::path storeData = home / ".local/share/tarnu-store";
    struct stat info {};
    ASSERT_EQ(::stat(keysFile.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(storeData.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    const std::string keys = readText(keysFile);
    std::istringstream keyLines(keys);
    std::string keyId, secret;
    std::getline(keyLines, keyId);
    std::getline(keyLines, secret);
    EXPECT_EQ(keyId.size(), 20u);
    EXPECT_EQ(secret.size(), 40u);
    EXPECT_EQ(run.output().find(secret), std::string::npos) << "the secret was shown";

    const fs::path photos = folder.path() / "Photos";
    const std::map<std::string, Bytes> files = {{"beach.raw", randomBytes(1'500'000, 1)},
                                                {"list.txt", textBytes("sand, sea\n")},
                                                {"film.raw", randomBytes(40 * 1'048'576 + 321, 3)}};
    writeBytes(photos / "trip" / "beach.raw", files.at("beach.raw"));
    writeBytes(photos / "list.txt", files.at("list.txt"));
    ASSERT_EQ(std::system(("cp -r " + quoted(photos) + " " + quoted(mountPoint)).c_str()), 0);
    ASSERT_TRUE(uploaded({"beach.raw", "list.txt"})) << run.output();

    ASSERT_TRUE(run.waitFor("All files are uploaded.", stepLimit)) << run.output();
    const std::size_t uploadedEarlier = run.output().size();

    // The store is killed as the next upload begins. It is held still from
    // the moment the copy is closed, so the upload cannot finish before the
    // terminal says it began.
    pid_t storeProcess = 0;
    for (const auto& process : processesOfHome())
        if (process.find(" tarnu-store") != std::string::npos) storeProcess = std::stoi(process);
    ASSERT_GT(storeProcess, 0) << "no tarnu-store ran";
    writeBytes(folder.path() / "out" / "film.raw", files.at("film.raw"));
    ASSERT_EQ(std::system(("cp " + quoted(folder.path() / "out" / "film.raw") + " " + quoted(mountPoint)).c_str()), 0);
    ASSERT_EQ(::kill(storeProcess, SIGSTOP), 0);
    // The earlier files' upload said the same words.
    ASSERT_TRUE(run.waitFor("Uploading 1 file, ", stepLimit, uploadedEarlier)) << run.output();
    ASSERT_EQ(::kill(storeProcess, SIGKILL), 0);
    stopCleanly(run);
    EXPECT_NE(run.output().find("stopping: 1 file is not uploaded yet"), std::string::npos) << run.output();
    EXPECT_FALSE(acceptsConnections(port)) << "a store outlived Tarnu";

    // Again, with no cached chunks: the same store, keys and port, the
    // upload carries on, and the bytes come back from the store.
    fs::remove_all(DiskChunkCache::folderIn(container));
    // The service's owner was named at the first run, as whom the people
    // invited read; a later --email changes nothing and says so.
    {
        std::ifstream owner(home / ".config/tarnu-service/owner");
        std::string line;
        std::getline(owner, line);
        EXPECT_EQ(line, "ada@example.com");
    }
    auto& again = start({"--email", "bo@example.com", "--passphrase-file", passphraseFile.string()});
    expectMounted(again);
    EXPECT_NE(again.output().find("service is ada@example.com's; --email counts only at its first run"),
              std::string::npos)
        << again.output();
    EXPECT_NE(again.output().find(loopback + std::to_string(port) + ")"), std::string::npos) << again.output();
    EXPECT_EQ(readText(keysFile), keys);
    const auto entries = uploaded({"beach.raw", "list.txt", "film.raw"});
    ASSERT_TRUE(entries) << again.output();
    EXPECT_TRUE(sameBytes(readText(mountPoint / "Photos" / "trip" / "beach.raw"), files.at("beach.raw")));
    EXPECT_TRUE(sameBytes(readText(mountPoint / "Photos" / "list.txt"), files.at("list.txt")));
    EXPECT_TRUE(sameBytes(readText(mountPoint / "film.raw"), files.at("film.raw")));

    // Nothing torn is stored: every chunk of every object opens whole.
    const auto master = SharedKeychain(container).read(personalKeyAccount);
    ASSERT_TRUE(master.data && master.data->size() == SymmetricKey::size);
    const Vault vault{SymmetricKey(ByteView(master.data->data(), master.data->size()))};
    R2Client store(R2Credentials{"local", keyId, secret, "tarnu", R2Endpoint{"http", "127.0.0.1", port}});
    for (const auto& entry : *entries) {
        SCOPED_TRACE(entry.name);
        const UUID content = entry.contentIdentifier();
        const auto stored = store.getObject("v/" + content.lowercased(), std::nullopt);
        ASSERT_EQ(stored.kind, StoredObject::Kind::found);
        const ChunkLayout layout(entry.size, entry.chunkSize);
        const ChunkCipher cipher(vault.fileKey(content), content, layout);
        Bytes plain;
        for (std::uint64_t i = 0; i < layout.chunkCount(); ++i) {
            const auto range = layout.ciphertextRange(i);
            ASSERT_GE(stored.data.size(), range.upper);
            const Bytes opened = cipher.open(ByteView(stored.data.data() + range.lower, range.upper - range.lower), i);
            plain.insert(plain.end(), opened.begin(), opened.end());
        }
        EXPECT_EQ(plain, files.at(entry.name));
    }

    // Another computer takes the printed keys file as it is (this store is
    // on its loopback here, as through the tunnel the file names) and
    // opens the same drive.
    const fs::path printed = folder.path() / "store-keys.env";
    Child print("/bin/bash",
                {"-c", quoted(fs::path(TARNU_SOURCE_DIR) / "scripts/start") + " " + quoted(TARNU_BUILD_DIR) +
                           " --print-store-keys > " + quoted(printed)},
                environment());
    ASSERT_EQ(print.exitStatus(stepLimit), 0) << print.output();
    ASSERT_EQ(::stat(printed.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const std::string printedKeys = readText(printed);
    EXPECT_EQ(printedKeys.find("R2_ACCOUNT_ID"), std::string::npos) << printedKeys;
    EXPECT_NE(printedKeys.find("ssh -N -L " + std::to_string(port) + ":127.0.0.1:" + std::to_string(port)),
              std::string::npos)
        << printedKeys;
    const auto printedCredentials = UploadRules::parseCredentials(printedKeys);
    ASSERT_TRUE(printedCredentials);
    EXPECT_EQ(printedCredentials->secretAccessKey, secret);
    EXPECT_EQ(printedCredentials->explicitEndpoint, (R2Endpoint{"http", "127.0.0.1", port}));
    const fs::path otherHome = folder.path() / "other" / "home";
    fs::create_directories(otherHome);
    fs::create_directories(folder.path() / "other" / "runtime");
    ::chmod((folder.path() / "other" / "runtime").c_str(), 0700);
    auto otherEnvironment = environment();
    otherEnvironment["HOME"] = otherHome.string();
    otherEnvironment["XDG_RUNTIME_DIR"] = (folder.path() / "other" / "runtime").string();
    runs.push_back(std::make_unique<Child>(
        "/bin/bash",
        std::vector<std::string>{(fs::path(TARNU_SOURCE_DIR) / "scripts/start").string(), TARNU_BUILD_DIR,
                                 "--import-r2-env", printed.string(), "--passphrase-file", passphraseFile.string()},
        otherEnvironment, true));
    auto& other = *runs.back();
    ASSERT_TRUE(other.waitFor("your drive is mounted at " + (otherHome / "Tarnu").string(), stepLimit))
        << other.output();
    EXPECT_NE(other.output().find("this store already holds a Tarnu drive made on another computer"), std::string::npos)
        << other.output();
    EXPECT_EQ(other.output().find("Tarnu keeps your files in a store on this computer"), std::string::npos)
        << other.output();
    const auto deadline = std::chrono::steady_clock::now() + stepLimit;
    while (!fs::exists(otherHome / "Tarnu" / "Photos" / "list.txt") && std::chrono::steady_clock::now() < deadline)
        ::usleep(200'000);
    EXPECT_TRUE(sameBytes(readText(otherHome / "Tarnu" / "Photos" / "list.txt"), files.at("list.txt")));
    other.signal(SIGTERM);
    EXPECT_EQ(other.exitStatus(stepLimit), 0) << other.output();
    EXPECT_FALSE(isMounted(otherHome / "Tarnu"));
    stopCleanly(again);
}

TEST_F(FirstRun, OwnStoreKeepsFilesOnlyTheVaultOpensAndReadsThemBackAfterAnUnlock) {
    // The store: moto on loopback, with keys that are this person's own.
    ASSERT_EQ(std::system((std::string(TARNU_PYTHON) + " " + quoted(fs::path(TARNU_SOURCE_DIR) / "scripts/demo-store") +
                           " start " + quoted(storeFolder) + " > /dev/null")
                              .c_str()),
              0);
    std::string keys;
    std::istringstream lines(readText(storeFolder / "store.env"));
    for (std::string line; std::getline(lines, line);)
        keys += (line.rfind("R2_ACCOUNT_ID=", 0) == 0 ? "R2_ACCOUNT_ID=first-run-tests" : line) + "\n";
    const fs::path keysFile = folder.path() / "store.env";
    std::ofstream(keysFile) << keys;
    ::chmod(keysFile.c_str(), 0600);
    const auto credentials = UploadRules::parseCredentials(keys);
    ASSERT_TRUE(credentials && credentials->explicitEndpoint);

    auto& first = start({"--import-r2-env", keysFile.string(), "--passphrase-file", passphraseFile.string()});
    expectMounted(first);
    EXPECT_EQ(first.output().find("demo store"), std::string::npos) << first.output();

    // Several chunks with a ragged end, and a small file.
    const std::map<std::string, Bytes> files = {{"film.raw", randomBytes(3 * 1'048'576 + 4321, 2)},
                                                {"note.txt", textBytes("kept only as ciphertext\n")}};
    for (const auto& [name, bytes] : files) writeBytes(folder.path() / "out" / name, bytes);
    for (const auto& [name, bytes] : files)
        ASSERT_EQ(std::system(("cp " + quoted(folder.path() / "out" / name) + " " + quoted(mountPoint)).c_str()), 0);
    const auto entries = uploaded({"film.raw", "note.txt"});
    ASSERT_TRUE(entries) << first.output();

    // Each stored object opens with the vault's key and with no other.
    const auto master = SharedKeychain(container).read(personalKeyAccount);
    ASSERT_TRUE(master.data && master.data->size() == SymmetricKey::size);
    const Vault vault{SymmetricKey(ByteView(master.data->data(), master.data->size()))};
    const Vault stranger{SymmetricKey::generate()};
    R2Client store(*credentials);
    for (const auto& entry : *entries) {
        SCOPED_TRACE(entry.name);
        const UUID content = entry.contentIdentifier();
        const auto stored = store.getObject("v/" + content.lowercased(), std::nullopt);
        ASSERT_EQ(stored.kind, StoredObject::Kind::found);
        const ChunkLayout layout(entry.size, entry.chunkSize);
        const auto range = layout.ciphertextRange(0);
        ASSERT_GE(stored.data.size(), range.upper);
        const ByteView sealed(stored.data.data() + range.lower, range.upper - range.lower);
        const Bytes& plain = files.at(entry.name);
        const Bytes opened = ChunkCipher(vault.fileKey(content), content, layout).open(sealed, 0);
        EXPECT_TRUE(std::equal(opened.begin(), opened.end(), plain.begin()));
        EXPECT_ANY_THROW(ChunkCipher(stranger.fileKey(content), content, layout).open(sealed, 0));
        EXPECT_EQ(std::search(stored.data.begin(), stored.data.end(), plain.begin(), plain.begin() + 16),
                  stored.data.end());
    }
    stopCleanly(first);

    // With no cached chunks, the bytes can only come from the store, with
    // the keys the first run stored. The vault is locked (its key is no
    // longer stored), so the passphrase unlocks it first.
    fs::remove_all(DiskChunkCache::folderIn(container));
    SharedKeychain keychain(container);
    ASSERT_EQ(keychain.remove(keychain.query(personalKeyAccount)), KeychainStatusCode::success);
    auto& second = start({"--passphrase-file", passphraseFile.string()});
    expectMounted(second);
    // The passphrase file is tried before the drive mounts: mounted once,
    // after the unlock, and never mounted again.
    const auto unlockedAt = second.output().find("the vault is unlocked");
    ASSERT_NE(unlockedAt, std::string::npos) << second.output();
    EXPECT_LT(unlockedAt, second.output().find("your drive is mounted at")) << second.output();
    EXPECT_EQ(second.output().find("mounting the drive again"), std::string::npos) << second.output();
    auto readsBack = [&](const std::string& name, const Bytes& bytes) {
        const std::string read = readText(mountPoint / name);
        return read.size() == bytes.size() &&
               std::equal(read.begin(), read.end(), bytes.begin(),
                          [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
    };
    const auto deadline = std::chrono::steady_clock::now() + stepLimit;
    auto allRead = [&] {
        return std::all_of(files.begin(), files.end(),
                           [&](const auto& file) { return readsBack(file.first, file.second); });
    };
    while (!allRead() && std::chrono::steady_clock::now() < deadline) second.waitFor("\x01never", 1s);
    for (const auto& [name, bytes] : files) EXPECT_TRUE(readsBack(name, bytes)) << name << second.output();
    EXPECT_EQ(second.count("your drive is mounted at"), 1u) << second.output();
    EXPECT_EQ(second.output().find("demo store"), std::string::npos) << second.output();
    stopCleanly(second);
}

}  // namespace
}  // namespace tarnu::test
