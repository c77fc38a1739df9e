#include <fcntl.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "Tarnu/Proxies/Proxier.h"
#include "Tarnu/Store/ProxyLedgerFile.h"
#include "TarnuProxies/ServedStore.h"
#include "support/MainThread.h"
#include "support/RecordingClock.h"
#include "support/TemporaryFolder.h"

namespace tarnu {
namespace {

namespace fs = std::filesystem;
using test::ServedStore;

constexpr std::uint64_t MiB = 1'048'576;

// The lock lets calls arrive from more than one thread. Tests clear the lines directly, without
// the lock, so they do it only between attempts.
class FakeProxyHost final : public ProxierHost {
  public:
    void log(const std::string& line) override {
        std::lock_guard guard(mutex);
        lines.push_back(line);
    }
    std::string message(const std::exception& error) override {
        std::lock_guard guard(mutex);
        messageThreads.insert(std::this_thread::get_id());
        return error.what();
    }
    bool has(const std::string& text) {
        std::lock_guard guard(mutex);
        for (const auto& line : lines)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
    std::mutex mutex;
    std::vector<std::string> lines;
    std::set<std::thread::id> messageThreads;
};

// A missing file reads as empty text, so a comparison with expected words fails instead of
// throwing.
std::string readText(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A drive mounted at a plain folder: one uploaded 21 MiB clip at
// Clips/a.mov with a whole staged copy, so no attempt downloads.
class ProxierTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("TARNU_CONTAINER", container.path().c_str(), 1);
        DriveScope::main.makeFolders();
        folder = addFolder("Clips", std::nullopt);
        clip = addFile("a.mov", folder, 21 * MiB);
        fs::create_directories(mount.path() / "Clips");
        // Far shorter than the 21 MiB the entry claims; sizes in the expected log lines follow the
        // entry, not this file.
        std::ofstream(mount.path() / "Clips/a.mov") << "the clip as the volume serves it";
        stage(clip);
        make();
        // Set once and not repeated by make(): tests that build a new proxier, even after deleting
        // the ledger file, count on this choice outliving both.
        proxier->setEnabled(DriveScope::main.id, true);
    }
    void TearDown() override {
        // The proxier goes first, while the container variable and the fields its callbacks read
        // are still there. The pending removals are static, so what one test leaves would reach
        // the next.
        proxier.reset();
        Proxier::pendingRemovals().clear();
        ::unsetenv("TARNU_CONTAINER");
    }

    void make() {
        // Assigning the new proxier alone would build it before the old one is destroyed, leaving
        // two over the same container for a moment.
        proxier.reset();
        Proxier::Environment environment;
        environment.container = container.path();
        environment.clock = clock;
        // The callbacks read the fixture's fields when they are called, so a test can change a
        // field after make() and the next pass sees it.
        environment.lastActivity = [this] { return lastUse; };
        environment.freeSpace = [this] { return freeSpace.load(); };
        environment.probe = [this](int) { return need; };
        // Plays three endings: a cancelled run that leaves a partial file and throws, a clip that
        // needs no proxy (nullopt), and a finished proxy whose size is returned. The 11 is the
        // length of "proxy bytes", so change both together.
        environment.maker = [this](int, const fs::path& destination,
                                   std::stop_token stop) -> std::optional<std::uint64_t> {
            if (blockMaker) {
                // Tells the test that the run is under way, then holds it there until a stop is
                // requested. The partial file is written after that, so that the clean-up has
                // something to remove.
                makerStarted = true;
                while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
                std::ofstream(destination) << "half a proxy";
                throw CancellationError();
            }
            if (!proxyNeeded) return std::nullopt;
            std::ofstream(destination) << "proxy bytes";
            return 11;
        };
        proxier = std::make_unique<Proxier>(host, std::move(environment));
    }

    UUID addFolder(const std::string& name, std::optional<UUID> parent) {
        entries.push_back(DriveEntry::newFolder(UUID::random(), name, parent, clock->date()));
        return entries.back().fileId;
    }
    UUID addFile(const std::string& name, std::optional<UUID> parent, std::uint64_t size) {
        DriveEntry entry = DriveEntry::newFile(UUID::random(), name, parent, clock->date());
        // A new entry is filled in by hand to look like a finished upload.
        entry.state = DriveEntry::State::uploaded;
        entry.size = size;
        entry.chunkSize = static_cast<std::int64_t>(MiB);
        entry.contentId = UUID::random();
        entries.push_back(entry);
        return entry.fileId;
    }
    // Writes 21 blocks of 1 MiB, matching the size given to the clip in SetUp; a clip of another
    // size needs another count here.
    void stage(const UUID& id) {
        std::ofstream out(*DriveScope::main.stagingFile(id), std::ios::binary);
        const std::string block(MiB, 'v');
        for (std::uint64_t i = 0; i < 21; ++i) out << block;
    }

    // Built anew from the entries on each call, so changes to the list reach the proxier only
    // through the next context. An unmounted drive is one with no mount path.
    Proxier::Context context(bool mounted = true) {
        Proxier::Context c;
        c.drives.push_back({DriveScope::main, entries, mounted ? std::optional(mount.path()) : std::nullopt, keys});
        c.store = served;
        return c;
    }
    // Ticks once and runs the attempt it starts to its end.
    void attempt() {
        proxier->tick(context());
        // The attempt must already be under way when tick() returns. A failed assertion ends only
        // this helper, and the calling test carries on.
        ASSERT_TRUE(proxier->working());
        ASSERT_TRUE(test::runUntil([&] { return !proxier->working(); }));
    }
    std::optional<ProxyLedger::Record> record() const { return proxier->ledger().record(DriveScope::main.id, clip); }
    fs::path proxyFile() const { return mount.path() / "Clips/Proxy/a.mov"; }
    fs::path markerFile() const { return mount.path() / "Clips/Proxy/.a.mov.tarnu"; }
    fs::path workFolder() const { return *Proxier::proxiesFolder(); }

    test::TemporaryFolder container;
    test::TemporaryFolder mount;
    std::shared_ptr<test::RecordingClock> clock = std::make_shared<test::RecordingClock>();
    std::shared_ptr<ServedStore> served = std::make_shared<ServedStore>();
    Vault vault{SymmetricKey::generate()};
    // Built from the store and the vault, so it must stay declared after them.
    DriveKeys keys{DriveInfo::main("Tarnu"), Workspace(served, vault)};
    std::vector<DriveEntry> entries;
    UUID folder;
    UUID clip;
    std::optional<std::chrono::system_clock::time_point> lastUse;
    // 100 GiB, ample for the tests that aren't about space.
    std::atomic<std::uint64_t> freeSpace{std::uint64_t{100} << 30};
    ClipProbe::Need need = ClipProbe::Need::needed;
    bool proxyNeeded = true;
    bool blockMaker = false;
    std::atomic<bool> makerStarted{false};
    FakeProxyHost host;
    // Declared last, so it is destroyed before the host and the other fields it uses.
    std::unique_ptr<Proxier> proxier;
};

TEST_F(ProxierTest, WaitsUntilTheDrivesAreIdle) {
    struct Case {
        std::optional<std::chrono::seconds> usedAgo;
        std::int64_t uploads;
        std::string waiting;  // empty: starts
    };
    for (const Case& c :
         {Case{std::chrono::seconds(12), 0, "proxy: waiting: drive used 12 s ago"},
          Case{std::nullopt, 1, "proxy: waiting: 1 upload(s) in progress"}, Case{std::chrono::seconds(61), 0, ""}}) {
        // Otherwise a waiting line from an earlier case could satisfy this one.
        host.lines.clear();
        make();
        // Use 12 s ago holds the work back and use 61 s ago doesn't; no recorded use at all
        // doesn't hold it back either, which leaves the upload as the only reason in the second
        // case.
        lastUse = c.usedAgo ? std::optional(clock->date() - *c.usedAgo) : std::nullopt;
        auto ctx = context();
        ctx.uploads = c.uploads;
        proxier->tick(ctx);
        EXPECT_EQ(proxier->working(), c.waiting.empty());
        if (!c.waiting.empty()) {
            EXPECT_TRUE(host.has(c.waiting)) << c.waiting;
        }
        // The last case does start an attempt; it is let finish before the fixture is torn down.
        test::runUntil([&] { return !proxier->working(); });
    }
}

TEST_F(ProxierTest, MakesTheProxyBesideTheClipHiddenAndMarkedMade) {
    attempt();
    EXPECT_TRUE(host.has("proxy: start Clips/a.mov (21 MB)"));
    // 11 bytes against 22,020,096 round down to 0 MB and 0%. The match stops before the elapsed
    // time, which varies.
    EXPECT_TRUE(host.has("proxy: made Clips/Proxy/a.mov (0 MB, 0% of the original) in "));
    EXPECT_EQ(readText(proxyFile()), "proxy bytes");
    // File managers that honour .hidden hide the names listed in it, so the file sits beside the
    // Proxy folder and not inside it.
    EXPECT_EQ(readText(mount.path() / "Clips/.hidden"), "Proxy\n");
    const auto marker = decodeProxyMarker(readText(markerFile()));
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->state, ProxyMarker::State::made);
    EXPECT_EQ(marker->mac, proxier->macID());
    ASSERT_TRUE(record());
    EXPECT_EQ(record()->outcome, ProxyLedger::Outcome::made);
    EXPECT_EQ(record()->proxyPath, "Clips/Proxy/a.mov");
    // The ledger on disk equals the one in memory, so a restart would know of this proxy.
    EXPECT_EQ(loadProxyLedger(), proxier->ledger());
    EXPECT_TRUE(fs::is_empty(workFolder()));
    // Made once: the next pass starts nothing.
    proxier->tick(context());
    EXPECT_FALSE(proxier->working());
}

TEST_F(ProxierTest, OutcomesOfAnAttempt) {
    struct Case {
        std::string name;
        ClipProbe::Need need;
        bool proxyNeeded;
        std::uint64_t freeSpace;
        bool staged;
        std::optional<ProxyLedger::Outcome> outcome;
        std::string line;
        bool markerLeft;
    };
    // In the last case the free space is exactly 4 GiB plus the clip's 21 MiB, and that is still
    // refused: room for the original alone, or with just 4 GiB to spare, is not enough. It applies
    // because the staged copy is removed, so the original would have to be fetched.
    const Case cases[] = {
        {"not needed by the probe", ClipProbe::Need::notNeeded, true, 100ull << 30, true,
         ProxyLedger::Outcome::notNeeded, "Clips/a.mov: no proxy needed (1080p or smaller, or a low bit rate)", false},
        {"not needed by the maker", ClipProbe::Need::needed, false, 100ull << 30, true, ProxyLedger::Outcome::notNeeded,
         "Clips/a.mov: no proxy needed", false},
        // The store was unreachable while the clip was read: looked at again later.
        {"the clip can't be read", ClipProbe::Need::unreadable, true, 100ull << 30, true, ProxyLedger::Outcome::failed,
         "failed Clips/a.mov: the clip couldn't be read", false},
        {"no room for the original", ClipProbe::Need::needed, true, 4 * 1024 * MiB + 21 * MiB, false,
         ProxyLedger::Outcome::failed,
         "failed Clips/a.mov: not enough space on this computer to read the original (21 MB)", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host.lines.clear();
        need = c.need;
        // Both this and the probe's answer are set before the attempt, so each case decides where
        // the attempt ends.
        proxyNeeded = c.proxyNeeded;
        freeSpace = c.freeSpace;
        if (!c.staged) fs::remove(*DriveScope::main.stagingFile(clip));
        // A fresh ledger for each case.
        fs::remove(*proxyLedgerURL());
        // A new proxier is needed once the ledger file is gone, as the old one still holds the
        // last case's record. With it, each case counts its first attempt.
        make();
        attempt();
        ASSERT_TRUE(record());
        EXPECT_EQ(record()->outcome, c.outcome);
        EXPECT_EQ(record()->attempts, 1);
        EXPECT_TRUE(host.has(c.line));
        EXPECT_EQ(fs::exists(markerFile()), c.markerLeft);
        EXPECT_FALSE(fs::exists(proxyFile()));
        EXPECT_TRUE(fs::is_empty(workFolder()));
        // Puts back the copy removed above, so that a case added after this one starts with a
        // staged clip.
        if (!c.staged) stage(clip);
    }
    // The host is asked for its sentences on the main thread only.
    EXPECT_EQ(host.messageThreads, std::set<std::thread::id>{std::this_thread::get_id()});
}

TEST_F(ProxierTest, AClipAnotherComputerClaimedIsLeftToIt) {
    fs::create_directories(mount.path() / "Clips/Proxy");
    // A claim one minute old, still in the making state, under an id that is not this proxier's.
    std::ofstream(markerFile()) << encodeProxyMarker(
        {.mac = "another", .at = clock->date() - std::chrono::seconds(60), .state = ProxyMarker::State::making});
    // The attempt does start, and ends when it meets the claim. It leaves no record, so the clip
    // counts neither as failed nor as done.
    attempt();
    EXPECT_TRUE(host.has("proxy: Clips/a.mov: another computer is making its proxy"));
    EXPECT_FALSE(record());
    EXPECT_EQ(decodeProxyMarker(readText(markerFile()))->mac, "another");
    // Not looked at again for ten minutes.
    proxier->tick(context());
    EXPECT_FALSE(proxier->working());
    // One second past the ten minutes. The test asks only that the clip is looked at again, not
    // what is decided about the other computer's claim.
    clock->advance(std::chrono::seconds(601));
    proxier->tick(context());
    EXPECT_TRUE(proxier->working());
    ASSERT_TRUE(test::runUntil([&] { return !proxier->working(); }));
}

TEST_F(ProxierTest, SwitchingProxiesOffMidTranscodeStopsAndLeavesNoFile) {
    blockMaker = true;
    proxier->tick(context());
    ASSERT_TRUE(test::runUntil([&] { return makerStarted.load(); }));
    // The marker stands while the proxy is being made; that is what tells other computers to leave
    // the clip alone.
    EXPECT_TRUE(fs::exists(markerFile()));
    proxier->setEnabled(DriveScope::main.id, false);
    proxier->tick(context());
    ASSERT_TRUE(test::runUntil([&] { return !proxier->working(); }));
    EXPECT_TRUE(host.has("proxy: stopped Clips/a.mov"));
    // A stop is not an outcome: no record is written, unlike after a failure.
    EXPECT_FALSE(record());
    EXPECT_FALSE(fs::exists(markerFile()));
    EXPECT_FALSE(fs::exists(proxyFile()));
    // The maker left half a proxy when it was cancelled, and it must not stay behind.
    EXPECT_TRUE(fs::is_empty(workFolder()));
}

TEST_F(ProxierTest, AProxyWhoseClipIsGoneIsRemoved) {
    attempt();
    ASSERT_TRUE(fs::exists(proxyFile()));
    // The clip goes; the proxy is still a file of the drive.
    entries.erase(std::find_if(entries.begin(), entries.end(), [&](auto& e) { return e.fileId == clip; }));
    // The attempt wrote the proxy to the mounted folder only, so its entries are added by hand, as
    // the drive would list them.
    const UUID proxyFolder = addFolder("Proxy", folder);
    addFile("a.mov", proxyFolder, 11);
    proxier->tick(context());
    EXPECT_TRUE(host.has("proxy: removed Clips/Proxy/a.mov: its original is gone"));
    // Checked straight after the pass with no waiting, so this removal has to be done within
    // tick() itself.
    EXPECT_FALSE(fs::exists(proxyFile()));
    EXPECT_FALSE(record());
}

TEST_F(ProxierTest, RemovingADrivesProxiesKeepsAPersonsOwnProxyFolderFiles) {
    attempt();
    const UUID proxyFolder = addFolder("Proxy", folder);
    addFile("a.mov", proxyFolder, 11);
    addFile(".a.mov.tarnu", proxyFolder, 40);
    // This file has no marker beside it, which is what sets it apart from a proxy made here.
    addFile("x.mov", proxyFolder, 5);
    std::ofstream(mount.path() / "Clips/Proxy/x.mov") << "mine";
    const auto usage = Proxier::proxyUsage(entries);
    // One proxy of 11 bytes: neither the marker's 40 bytes nor the 5 of x.mov are counted.
    EXPECT_EQ(usage, std::make_pair(std::int64_t{1}, std::uint64_t{11}));

    // Switched off before the removal is asked for, so that no pass makes the proxy again.
    proxier->setEnabled(DriveScope::main.id, false);
    Proxier::pendingRemovals().insert(DriveScope::main.id);
    // Waits while the drive is not mounted.
    proxier->tick(context(false));
    EXPECT_EQ(Proxier::pendingRemovals().size(), 1u);
    bool ended = false;
    // Connected before the pass that does the work, so the signal can't be missed.
    QObject::connect(proxier.get(), &Proxier::removalEnded, [&] { ended = true; });
    proxier->tick(context());
    ASSERT_TRUE(test::runUntil([&] { return ended; }));
    EXPECT_TRUE(Proxier::pendingRemovals().empty());
    EXPECT_TRUE(host.has("proxy: removing 1 proxy (0 MB) on drive " + DriveScope::main.id.uppercased()));
    EXPECT_TRUE(host.has("proxy: removed 1 of 1"));
    EXPECT_FALSE(fs::exists(proxyFile()));
    EXPECT_FALSE(fs::exists(markerFile()));
    EXPECT_EQ(readText(mount.path() / "Clips/Proxy/x.mov"), "mine");
    // The drive's whole entry leaves the ledger, not just the record of this clip.
    EXPECT_FALSE(proxier->ledger().drives.count(DriveScope::main.id));
}

TEST(ProxierNames, TheOriginalsLocalNameKeepsOnlyAPlainExtension) {
    const UUID id = UUID::random();
    const std::string base = id.uppercased() + "-original.";
    // The extension keeps its case. A missing one, one that is too long, or one with other
    // characters becomes mov: in "a./../../x" the text after the last dot is "/x", and its slash
    // must never reach a file name. A leading dot, as in ".hidden", starts a name and not an
    // extension.
    EXPECT_EQ(Proxier::originalName(id, "a.MOV"), base + "MOV");
    EXPECT_EQ(Proxier::originalName(id, "a.mp4"), base + "mp4");
    EXPECT_EQ(Proxier::originalName(id, "noextension"), base + "mov");
    EXPECT_EQ(Proxier::originalName(id, "a./../../x"), base + "mov");
    EXPECT_EQ(Proxier::originalName(id, "a.averyverylongone"), base + "mov");
    EXPECT_EQ(Proxier::originalName(id, ".hidden"), base + "mov");
}

}  // namespace
}  // namespace tarnu
