/*
 * Runs OfferWatcher against an in-memory computer and checks when the offer card comes up, for
 * which drive, and what an answer leaves behind. A test fills the Computer table, makes a watcher
 * over it and runs a check, which pumps Qt events until the answer is back on the main thread.
 * Results are then read from the panel, the hooks' records, the settings saved in a temporary
 * folder and Proxier::openClips(). Watchers made in one test share that folder, which is how a
 * restart is played.
 */
#include <QTemporaryDir>
#include <map>

#include "DesignTest.h"
#include "Tarnu/Design/Compositing.h"
#include "Tarnu/Design/Controls.h"
#include "Tarnu/Design/ElidedLine.h"
#include "Tarnu/Proxies/Offer/ProxyOfferWatcher.h"
#include "Tarnu/Proxies/Proxier.h"
#include "TarnuCore/Drive/ProxyRules.h"
#include "TarnuCore/Platform/SharedDefaults.h"

namespace tarnu::test {
namespace {

namespace fs = std::filesystem;

// driveA must sort before driveB: the tie case and the expected order of the saved answers both
// rest on it.
const UUID driveA = *UUID::parse("AAAAAAAA-0000-4000-8000-000000000001");
const UUID driveB = *UUID::parse("BBBBBBBB-0000-4000-8000-000000000002");
constexpr std::uint64_t big = 400ull << 20;

// The process and file layer of one computer, as a table the test fills.
struct Computer {
    std::vector<std::string> running{"DaVinci Resolve"};
    std::vector<OfferWatcher::Mount> mounts{{driveA, "/media/me/Shoots"}, {driveB, "/media/me/Archive"}};
    std::vector<OfferWatcher::OpenFile> open;
    std::map<std::string, std::uint64_t> sizes;
    std::map<std::string, bool> needs;
    // Counts the needsProxy calls per path, so a test can tell a remembered result from a new
    // probe.
    std::map<std::string, int> probes;

    // Adds an open file together with the size and the proxy need that the watcher will ask for.
    // Opening a path again lists it twice but overwrites both facts.
    void opens(const std::string& app, const std::string& path, std::uint64_t size = big, bool needsProxy = true) {
        open.push_back({app, path});
        sizes[path] = size;
        needs[path] = needsProxy;
    }

    // The lambdas hold this Computer's address, so a change to the table after make() is seen by
    // the next check. The table must outlive the watcher.
    OfferWatcher::System system() {
        OfferWatcher::System system;
        system.runningApps = [this] { return running; };
        // Ignores the folders asked for and returns the whole list, which leaves it to the watcher
        // to drop files outside the mounts.
        system.openFiles = [this](const std::vector<std::string>&) { return open; };
        system.mounts = [this] { return mounts; };
        system.fileSize = [this](const fs::path& file) { return sizes.count(file) ? sizes.at(file) : 0; };
        system.needsProxy = [this](const fs::path& file) {
            ++probes[file];
            return needs.count(file) && needs.at(file);
        };
        system.thumbnail = [](const fs::path&) { return std::optional<QImage>(); };
        // In line: the answer still comes back through the main queue.
        system.background = [](std::function<void()> job) { job(); };
        return system;
    }
};

class ProxyOfferWatcherTest : public DesignTest {
  protected:
    void SetUp() override {
        DesignTest::SetUp();
        // openClips() is shared state that outlives a watcher, so clips listed by an earlier test
        // would otherwise show up in this one.
        Proxier::openClips().clear();
    }

    std::unique_ptr<OfferWatcher> make() {
        OfferWatcher::Hooks hooks;
        hooks.enabledDrives = [this] { return enabled; };
        hooks.setEnabled = [this](const UUID& drive, bool on) {
            // Recorded even when `on` is false, so an unchanged turnedOn proves that the hook was
            // not called at all.
            turnedOn.push_back(drive);
            if (on) enabled.insert(drive);
        };
        hooks.log = [this](const std::string& line) { log.push_back(line); };
        return std::make_unique<OfferWatcher>(std::move(hooks), folder.path().toStdString(), computer.system());
    }

    // One check, until its answer is back on the main thread.
    void check(OfferWatcher& watcher) {
        watcher.check();
        // The answer arrives as a queued event. The limit of 50 rounds turns an answer that never
        // comes into a failure instead of a hang.
        for (int i = 0; i < 50 && watcher.checking(); ++i) QCoreApplication::processEvents();
        ASSERT_FALSE(watcher.checking());
    }

    std::string clipLine(OfferWatcher& watcher) {
        auto* line = watcher.panel()->findChild<ElidedLine*>(QStringLiteral("clipLine"));
        return line ? line->text().toStdString() : std::string();
    }

    // Reads the folder anew through its own SharedDefaults, so it sees what the watcher saved;
    // nullopt means that no answer was stored.
    std::optional<nlohmann::json> offeredSetting() const {
        return SharedDefaults(folder.path().toStdString()).getValue("proxyOffered");
    }

    QTemporaryDir folder;
    Computer computer;
    std::set<UUID> enabled;
    std::vector<UUID> turnedOn;
    std::vector<std::string> log;
};

TEST_F(ProxyOfferWatcherTest, WithoutAnEditorRunningTheOpenClipsEmptyAndNothingIsScanned) {
    Proxier::openClips()[driveA] = {"old.mov"};
    // Near misses on purpose: a shortened and a lengthened editor name must not count as an
    // editor. The open file below does name a real one, so the empty result comes from the running
    // list alone.
    computer.running = {"Firefox", "Adobe Premiere", "DaVinci Resolve Studio Beta"};
    computer.opens("DaVinci Resolve", "/media/me/Shoots/A001.mov");
    auto watcher = make();
    check(*watcher);
    EXPECT_TRUE(Proxier::openClips().empty());
    EXPECT_FALSE(watcher->panel());
    EXPECT_TRUE(computer.probes.empty());
}

TEST_F(ProxyOfferWatcherTest, OpenClipsAreListedPerDriveAndAnEnabledDriveIsNeverOffered) {
    enabled = {driveA};
    computer.opens("DaVinci Resolve", "/media/me/Shoots/Day 1/A001.mov");
    computer.opens("DaVinci Resolve", "/media/me/Shoots/notes.txt");
    // This app is not in `running`, yet its clip is expected: once one editor runs, the open files
    // decide by their own app name. The upper-case extension counts too, while notes.txt and the
    // VLC clip are dropped.
    computer.opens("Adobe Premiere Pro 2025", "/media/me/Shoots/A002.MP4");
    computer.opens("VLC media player", "/media/me/Shoots/A003.mov");
    // A longer mount point that begins with the other one's is a drive of its own.
    computer.opens("DaVinci Resolve", "/media/me/Shoots2/B001.mov");
    auto watcher = make();
    check(*watcher);
    EXPECT_EQ(Proxier::openClips(), (std::map<UUID, std::set<std::string>>{{driveA, {"A002.MP4", "Day 1/A001.mov"}}}));
    EXPECT_FALSE(watcher->panel());
    EXPECT_TRUE(computer.probes.empty());
    EXPECT_TRUE(log.empty());
}

TEST_F(ProxyOfferWatcherTest, TheSmallestClipOfferedIsExactly20MiBAndProxyFoldersNever) {
    struct Case {
        std::string path;
        std::uint64_t size;
        bool offered;
    };
    for (const auto& [path, size, offered] : {
             Case{"/media/me/Shoots/A.mov", ProxyRules::minSize, true},
             Case{"/media/me/Shoots/A.mov", ProxyRules::minSize - 1, false},
             Case{"/media/me/Shoots/Proxy/A.mov", big, false},
             Case{"/media/me/Shoots/Day/pRoXy/A.mov", big, false},
             Case{"/media/me/Shoots/Proxy.mov", big, true},
         }) {
        // Starts each case with a single open file. Assigning keeps the object's address, which
        // the system's lambdas rely on.
        computer = Computer();
        computer.opens("DaVinci Resolve", path, size);
        auto watcher = make();
        check(*watcher);
        // The last case expects a card for a drive already offered in the first, so destroying a
        // watcher with its card up must not be saved as an answer.
        EXPECT_EQ(watcher->panel() != nullptr, offered) << path << " " << size;
        // Listed for the pass either way.
        EXPECT_EQ(Proxier::openClips()[driveA].size(), 1u) << path;
        watcher.reset();
    }
}

TEST_F(ProxyOfferWatcherTest, TheDriveWithMoreClipsNeedingProxiesWinsAndTiesGoByID) {
    struct Case {
        int onA;
        int onB;
        UUID drive;
    };
    // In the first case A has 1 clip needing a proxy and 2 that do not, against B's 2: counting
    // all would give A the win by 3 to 2. The tie goes to driveA although the mount table lists
    // driveB first.
    for (auto [onA, onB, drive] : {Case{1, 2, driveB}, Case{3, 1, driveA}, Case{2, 2, driveA}}) {
        computer = Computer();
        // The main drive's mount is listed after the others in the table.
        computer.mounts = {{driveB, "/media/me/Archive"}, {driveA, "/media/me/Shoots"}};
        for (int i = 0; i < onA; ++i)
            computer.opens("Final Cut Pro", "/media/me/Shoots/A" + std::to_string(i) + ".mov");
        for (int i = 0; i < onB; ++i)
            computer.opens("Final Cut Pro", "/media/me/Archive/B" + std::to_string(i) + ".mov");
        // Clips that need no proxy do not count.
        computer.opens("Final Cut Pro", "/media/me/Shoots/small.mov", big, false);
        computer.opens("Final Cut Pro", "/media/me/Shoots/other.mov", big, false);
        // The log belongs to the fixture and is not reset with the table; without this the size
        // check below would count earlier cases' lines.
        log.clear();
        auto watcher = make();
        check(*watcher);
        ASSERT_TRUE(watcher->panel());
        EXPECT_EQ(watcher->shown(), drive);
        const int count = drive == driveA ? onA : onB;
        const std::string name = drive == driveA ? "Shoots" : "Archive";
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0], "proxy: offering proxies for " + name + " (Final Cut Pro has " + std::to_string(count) +
                              " clip(s) open)");
        const std::string first = drive == driveA ? "A0.mov" : "B0.mov";
        // The line names the first clip and counts the rest: 3 clips on driveA read "A0.mov and 2
        // more", a single one just "B0.mov".
        EXPECT_EQ(clipLine(*watcher), count == 1 ? first : first + " and " + std::to_string(count - 1) + " more");
        watcher.reset();
    }
}

TEST_F(ProxyOfferWatcherTest, MakeProxiesTurnsThemOnAndAnAnsweredDriveIsNeverAskedAgain) {
    computer.opens("DaVinci Resolve", "/media/me/Shoots/A001.mov");
    auto watcher = make();
    check(*watcher);
    ASSERT_TRUE(watcher->panel());
    // While the card is up, checks refresh the open clips but probe nothing new.
    computer.opens("DaVinci Resolve", "/media/me/Archive/B001.mov");
    // The second drive's clip is listed at once, giving two drives in openClips(), but its probe
    // waits until the card is gone.
    check(*watcher);
    EXPECT_EQ(computer.probes.count("/media/me/Archive/B001.mov"), 0u);
    EXPECT_EQ(Proxier::openClips().size(), 2u);

    watcher->panel()->card()->acceptButton()->click();
    EXPECT_EQ(turnedOn, std::vector<UUID>{driveA});
    EXPECT_EQ(offeredSetting(), nlohmann::json({driveA.uppercased()}));
    EXPECT_EQ(log.back(), "proxy: offer accepted for Shoots");
    EXPECT_FALSE(watcher->panel());

    // Proxies off again: the answer still stands, after a restart too; the
    // other drive is offered, and declining it keeps the list sorted.
    enabled.clear();
    watcher = make();
    check(*watcher);
    ASSERT_TRUE(watcher->panel());
    EXPECT_EQ(watcher->shown(), driveB);
    watcher->panel()->card()->dismissButton()->click();
    EXPECT_EQ(log.back(), "proxy: offer declined for Archive");
    EXPECT_EQ(turnedOn.size(), 1u);
    EXPECT_EQ(offeredSetting(), nlohmann::json({driveA.uppercased(), driveB.uppercased()}));
    watcher = make();
    check(*watcher);
    EXPECT_FALSE(watcher->panel());
}

// Without a compositor the clear corners would show black: the card's
// window fills its own surface instead.
TEST_F(ProxyOfferWatcherTest, TheCardIsOpaqueWhereNoCompositorRuns) {
    computer.opens("DaVinci Resolve", "/media/me/Shoots/A001.mov");
    for (bool translucent : {true, false}) {
        SCOPED_TRACE(translucent);
        overrideTranslucentWindows(translucent);
        auto watcher = make();
        check(*watcher);
        ASSERT_TRUE(watcher->panel());
        // Clear corners where translucent, the filled surface elsewhere.
        EXPECT_EQ(test::cornerAlpha(watcher->panel()) == 255, !translucent);
    }
    // The override is not part of the fixture, so it is dropped here to keep it from reaching
    // later tests.
    overrideTranslucentWindows(std::nullopt);
}

TEST_F(ProxyOfferWatcherTest, ProxiesTurnedOnElsewhereCloseTheCardWithoutAnAnswer) {
    computer.opens("DaVinci Resolve", "/media/me/Shoots/A001.mov");
    auto watcher = make();
    check(*watcher);
    ASSERT_TRUE(watcher->panel());
    // The watcher lets go of the panel at once, while the widget itself lives on until its fade
    // ends. The QPointer follows it past that point and turns null when it is deleted.
    QPointer<OfferPanel> panel = watcher->panel();
    enabled.insert(driveA);
    check(*watcher);
    EXPECT_FALSE(watcher->panel());
    EXPECT_FALSE(watcher->shown());
    clock().advance(0.2);
    // No event loop runs here, and processEvents() leaves deferred deletes queued, so they are
    // sent by hand.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(panel);
    EXPECT_FALSE(offeredSetting());
    // Only the line for the offer itself: closing this way logs neither an acceptance nor a
    // refusal.
    EXPECT_EQ(log.size(), 1u);
}

TEST_F(ProxyOfferWatcherTest, AClipIsProbedOncePerPathAndSize) {
    // The clip must need no proxy. Otherwise the first check would raise the card, and with a card
    // up nothing is probed, so the count would stay at 1 even if no result were remembered.
    computer.opens("DaVinci Resolve", "/media/me/Shoots/A001.mov", big, false);
    auto watcher = make();
    for (int i = 0; i < 3; ++i) check(*watcher);
    EXPECT_EQ(computer.probes["/media/me/Shoots/A001.mov"], 1);
    computer.sizes["/media/me/Shoots/A001.mov"] = big + 1;
    check(*watcher);
    EXPECT_EQ(computer.probes["/media/me/Shoots/A001.mov"], 2);
    EXPECT_FALSE(watcher->panel());
}

// Differs from the case without an editor, which empties the map: with an editor running but no
// drive mounted, the earlier list is kept.
TEST_F(ProxyOfferWatcherTest, NoMountedDriveLeavesTheOpenClipsAsTheyWere) {
    Proxier::openClips()[driveA] = {"kept.mov"};
    computer.mounts.clear();
    auto watcher = make();
    EXPECT_FALSE(watcher->started());
    check(*watcher);
    EXPECT_EQ(Proxier::openClips()[driveA], std::set<std::string>{"kept.mov"});
}

TEST_F(ProxyOfferWatcherTest, TheCardComesUpAtTheTopRightAsAToolWindowShownWithoutActivationAndFadesIn) {
    computer.opens("DaVinci Resolve", "/media/me/Shoots/A001.mov");
    auto watcher = make();
    check(*watcher);
    OfferPanel* panel = watcher->panel();
    ASSERT_TRUE(panel);
    EXPECT_TRUE(panel->windowFlags() & Qt::Tool);
    EXPECT_TRUE(panel->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_TRUE(panel->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(panel->testAttribute(Qt::WA_ShowWithoutActivating));
    EXPECT_TRUE(panel->testAttribute(Qt::WA_TranslucentBackground));
    // Time comes from the test's clock, so the fade stands at its start until the clock is
    // advanced.
    EXPECT_EQ(panel->windowOpacity(), 0);
    clock().advance(0.3);
    EXPECT_EQ(panel->windowOpacity(), 1);
    // The card's edge: 12 from the right of the available area, 8 below its top.
    const QRect area(0, 30, 1280, 770);
    // placement() gives the window's corner, and the window is larger than the card by the
    // padding, which is added back below. With this area, right() is 1279, so the card must end at
    // x 1267 and begin at y 38. The top of 30 shows that the offset is taken from the area and not
    // from the screen's edge.
    const QPoint at = OfferPanel::placement(area, panel->size());
    const QRect card(at + QPoint(OfferPanel::padding, OfferPanel::padding), panel->card()->size());
    EXPECT_EQ(area.right() - card.right(), 12);
    EXPECT_EQ(card.top() - area.top(), 8);
}

}  // namespace
}  // namespace tarnu::test
