/*
 * Drives the controller in two ways: directly, by calls such as hover() and drop(), and through Qt
 * drag, key and mouse events sent to the panel's zone. Either way the checks read the resulting
 * state, the stored defaults and the shared world. Resting, scrolling and fading move only with
 * clock().advance(), while connecting a drive answers through the Qt event loop and needs
 * runUntil. The drops here end in a refusal or a failure, so the file paths they name need not
 * exist.
 */
#include <QDragEnterEvent>
#include <QDragLeaveEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>
#include <fstream>
#include <nlohmann/json.hpp>

#include "Tarnu/Mover/DropPanel.h"
#include "TarnuCore/Platform/SharedDefaults.h"
#include "support/MainThread.h"
#include "tests/TarnuMover/MenuBarDropTest.h"

namespace tarnu::test {
namespace {

namespace fs = std::filesystem;

DropHost::Drive mounted(const UUID& id, const std::string& name, bool readOnly = false) {
    // "Photos" gets the root /media/Photos. It is only a value to compare and carry: no test here
    // reads or writes below it.
    return {id, name, true, readOnly, fs::path("/media") / name};
}

// Fixed rather than random, because a test below spells out the settings key and the value that
// contain this id.
const UUID photosId = *UUID::parse("3E984725-C51C-4BF4-9960-E1C80E27ABA0");
const UUID workId = *UUID::parse("2E984725-C51C-4BF4-9960-E1C80E27ABA0");

// Two drives drop out as read-only and Work as not connected. The rest keep their order, personal
// drives before team drives.
TEST_F(MenuBarDropTest, OnlyConnectedWritableDrivesAreOffered) {
    const UUID music = UUID::random(), viewer = UUID::random(), team = UUID::random(), teamViewer = UUID::random();
    world->personal = {mounted(mainId, "Tarnu"),
                       mounted(viewer, "Shared with me", true),
                       {workId, "Work", false, false, std::nullopt},
                       mounted(music, "Music")};
    world->team = {mounted(teamViewer, "Plans (Acme)", true), mounted(team, "Design (Acme)")};
    auto& drop = make();
    std::vector<std::string> names;
    for (const auto& drive : drop.connectedDrives()) names.push_back(drive.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Tarnu", "Music", "Design (Acme)"}));

    // Nothing connected: the main drive alone, by its listed name, without a root.
    world->personal = {{mainId, "Home", false, false, std::nullopt}, {workId, "Work", false, false, std::nullopt}};
    world->team.clear();
    // Work is not connected either, yet only the main drive is offered in that state. Its empty
    // root tells the drop that it has to be connected first.
    EXPECT_EQ(drop.connectedDrives(), (std::vector<DropDrive>{{mainId, "Home", std::nullopt}}));
    // With no drive listed at all there is no name to take over, and the main drive appears as
    // "Tarnu".
    world->personal.clear();
    EXPECT_EQ(drop.connectedDrives(), (std::vector<DropDrive>{{mainId, "Tarnu", std::nullopt}}));
}

TEST_F(MenuBarDropTest, RemembersTheDriveAndTheLastThreeFoldersMostRecentFirst) {
    world->personal = {mounted(mainId, "Tarnu"), mounted(photosId, "Photos")};
    auto& drop = make();
    drop.show(1);
    // Each call makes a new random id, so the second "A" below can match the first only by its
    // path.
    auto at = [](const std::string& path) { return DropFolder{UUID::random(), path, path, false, false, false}; };
    // The list grows to A, then B A, then C B A. The repeated A moves to the front instead of
    // being added, which gives A C B.
    for (const std::string path : {"A", "B", "C", "A"}) drop.remember(at(path), mainId);
    SharedDefaults defaults(world->defaults);
    // The keys are written out here, not taken from recentKey(), so a change of the stored names,
    // which would lose what users already have, fails the test. The main drive's key has no
    // suffix.
    EXPECT_EQ(defaults.getValue("menuBarDropFolders"), nlohmann::json({"A", "C", "B"}));
    drop.remember(at("D"), mainId);
    // D enters at the front and B, the oldest of four, falls off the end.
    EXPECT_EQ(defaults.getValue("menuBarDropFolders"), nlohmann::json({"D", "A", "C"}));
    drop.remember(at("X/Y"), photosId);
    // No folder means the drive's top: the drive is remembered, but its list of folders stays X/Y.
    drop.remember(std::nullopt, photosId);
    // The folder key holds the id in lower case, while the remembered drive below is stored in
    // upper case.
    EXPECT_EQ(defaults.getValue("menuBarDropFolders.3e984725-c51c-4bf4-9960-e1c80e27aba0"), nlohmann::json({"X/Y"}));
    EXPECT_EQ(defaults.getString("menuBarDropDrive"), "3E984725-C51C-4BF4-9960-E1C80E27ABA0");
    EXPECT_EQ(drop.rememberedDrive()->name, "Photos");
    // A remembered drive that is no longer offered gives way to the first.
    defaults.setString("menuBarDropDrive", workId.uppercased());
    EXPECT_EQ(drop.rememberedDrive()->name, "Tarnu");
    // Text that does not parse as an id is treated like a drive that is gone.
    defaults.setString("menuBarDropDrive", "not an id");
    EXPECT_EQ(drop.rememberedDrive()->name, "Tarnu");
}

// Goes from a settings folder that does not exist yet to one that cannot be made, with the same
// controller throughout.
TEST_F(MenuBarDropTest, AMemoryThatCannotBeKeptNeverStopsADrop) {
    world->personal = {mounted(mainId, "Tarnu")};
    const DropFolder trips{UUID::random(), "Trips", "Trips", false, false, false};
    // The application's own folder is made on the first drop.
    world->defaults = folder.path() / "config" / "tarnu";
    auto& drop = make();
    drop.show(1);
    drop.remember(trips, mainId);
    EXPECT_EQ(SharedDefaults(world->defaults).getValue("menuBarDropFolders"), nlohmann::json({"Trips"}));
    // A file where the folder belongs: nothing is remembered, nothing fails.
    world->defaults = folder.path() / "blocked";
    // The temporary stream closes at the end of the statement, leaving a plain file at the path,
    // so no settings can be stored below it.
    std::ofstream(world->defaults) << "a file";
    EXPECT_NO_THROW(drop.remember(trips, mainId));
    // With nothing readable, the answer falls back to the first drive offered.
    EXPECT_EQ(drop.rememberedDrive()->id, mainId);
    EXPECT_TRUE(drop.recentFolders(mainId).empty());
    world->onboarded = false;
    // A refused drop still tries to remember its drive, so this one passes through the blocked
    // settings and must end with the ordinary sentence.
    EXPECT_FALSE(drop.drop({"/home/ada/a.pdf"}, DropTarget::zone()));
    EXPECT_EQ(drop.state().phase, DropPhase::failed("Finish setting up Tarnu first"));
}

// At most three recent folders are gathered. They are put above the top-level list only if at
// least one of them could not be seen on the first screen, being nested or past the sixth row.
TEST_F(MenuBarDropTest, RecentFoldersComeFirstOnlyWhereTheyAddSomething) {
    world->personal = {mounted(mainId, "Tarnu")};
    SharedDefaults defaults(world->defaults);
    const struct {
        const char* name;
        // Becomes the catalogue. Stored folders and upload folders that are not in it are left out
        // of the rows.
        std::vector<std::string> tree;
        std::vector<std::string> stored;
        // Paths of files: the folder is what precedes the last slash, so "top.txt" gives none. In
        // the fourth case A is stored, B/C is added, A is a repeat and D makes three, so E is no
        // longer taken.
        std::vector<std::string> uploads;
        // Names, not paths: the recent "C/D" shows as D. A is listed twice in the second case,
        // once as recent and once in its ordinary place.
        std::vector<std::string> rows;
    } cases[] = {
        {"top-level recents on the first screen", {"A", "B", "C"}, {"A", "C"}, {}, {"A", "B", "C"}},
        {"one nested recent shows them all", {"A", "B", "C/D"}, {"A", "C/D"}, {}, {"A", "D", "A", "B", "C"}},
        {"past six top-level folders",
         {"F1", "F2", "F3", "F4", "F5", "F6", "F7"},
         {"F7"},
         {},
         {"F7", "F1", "F2", "F3", "F4", "F5", "F6", "F7"}},
        // The uploads' folders fill up to three, each once, after the stored ones.
        {"recent uploads fill to three",
         {"A", "B/C", "D", "E"},
         {"A"},
         {"B/C/x.jpg", "A/y.pdf", "top.txt", "D/z", "E/w"},
         {"A", "C", "D", "A", "B", "D", "E"}},
        {"forgotten folders are skipped", {"A", "B/C"}, {"Gone", "B/C"}, {}, {"C", "A", "B"}},
    };
    for (const auto& c : cases) {
        world->catalogs[mainId] = folderCatalog(c.tree);
        // Overwritten on every turn, since the settings folder is shared by all cases and would
        // otherwise carry the last case's folders into the next.
        defaults.setValue("menuBarDropFolders", nlohmann::json(c.stored));
        world->recentUploads = c.uploads;
        auto& drop = make();
        drop.show(1);
        EXPECT_EQ(rows(), c.rows) << c.name;
        for (const auto& row : drop.state().folders) {
            // The mark for recent rows belongs to folders; a row that stands for a drive must not
            // carry it.
            if (row.recent) {
                EXPECT_FALSE(row.isDrive) << c.name;
            }
        }
    }
}

// Names compare without regard to case and with their numbers as numbers: f1, F2, F10, where plain
// text order would put F10 before F2.
TEST_F(MenuBarDropTest, FolderTreeInNameOrderWithoutHiddenOrUnsafeFolders) {
    world->personal = {mounted(mainId, "Tarnu")};
    auto catalog = folderCatalog({"F10/x", "F2", "f1", ".cache/inner", "Trips/Rome", "Trips/Paris"});
    // Folders another computer named so that their path would leave the drive.
    DriveEntry up;
    up.fileId = UUID::random();
    up.name = "..";
    up.state = DriveEntry::State::folder;
    // The copy takes over the folder state and the missing parent, so only the fields that differ
    // are set.
    DriveEntry below = up;
    below.fileId = UUID::random();
    below.name = "escape";
    // The name "escape" is harmless by itself; the path becomes "../escape" through its parent, so
    // the whole chain has to be checked.
    below.parentId = up.fileId;
    DriveEntry slashed = up;
    slashed.fileId = UUID::random();
    // A single entry whose own name contains slashes, unlike the paths given to folderCatalog,
    // which are split into one entry per part.
    slashed.name = "a/../../b";
    DriveEntry file = up;
    file.fileId = UUID::random();
    file.name = "notes.txt";
    // An uploaded file in the same catalogue, to show that only entries in the folder state become
    // rows.
    file.state = DriveEntry::State::uploaded;
    catalog.entries.insert(catalog.entries.end(), {up, below, slashed, file});
    world->catalogs[mainId] = catalog;
    // Remembered, yet never offered.
    SharedDefaults(world->defaults).setValue("menuBarDropFolders", nlohmann::json({"../escape", "a/../../b"}));

    auto& drop = make();
    drop.show(2);
    // The list begins with f1 straight away: neither remembered path has produced a recent row
    // above it.
    EXPECT_EQ(rows(), (std::vector<std::string>{"f1", "F2", "F10", "Trips"}));
    EXPECT_TRUE(drop.state().folders[*rowIndex("F10")].hasSubfolders);
    EXPECT_FALSE(drop.state().folders[*rowIndex("F2")].hasSubfolders);
    // The whole tree is searched, since the rows show one level and would not reveal an entry kept
    // deeper down.
    for (const auto& [parent, group] : drop.tree())
        for (const auto& folder : group) {
            EXPECT_EQ(folder.path.find(".."), std::string::npos) << folder.path;
            EXPECT_FALSE(folder.name.starts_with(".")) << folder.path;
        }
    drop.openRow(*rowIndex("Trips"));
    EXPECT_EQ(rows(), (std::vector<std::string>{"Paris", "Rome"}));
    // Rows carry their full path inside the drive, while the name is only the last part.
    EXPECT_EQ(drop.state().folders[1].path, "Trips/Rome");
}

TEST_F(MenuBarDropTest, RestingOpensRowsAndGoesBackAfterSixTenths) {
    world->personal = {mounted(mainId, "Tarnu"), mounted(photosId, "Photos")};
    world->catalogs[photosId] = folderCatalog({"Trips/Rome/Day 1", "Trips/Paris", "Cats"});
    auto& drop = make();
    drop.open();
    clock().advance(0.01);
    EXPECT_TRUE(drop.state().presented);
    // With two drives offered the panel starts on the drives. With one, as in the scrolling test,
    // its folders come at once.
    EXPECT_EQ(rows(), (std::vector<std::string>{"Tarnu", "Photos"}));

    // A drive row, then a folder with sub-folders, open after 0.6 s of rest.
    drop.hover(DropTarget::folder(1));
    // 0.59 s and then 0.02 s more put the checks on either side of the 0.6 s limit.
    clock().advance(0.59);
    EXPECT_FALSE(drop.state().drive);
    clock().advance(0.02);
    ASSERT_TRUE(drop.state().drive);
    EXPECT_EQ(drop.state().drive->name, "Photos");
    EXPECT_EQ(rows(), (std::vector<std::string>{"Cats", "Trips"}));
    drop.hover(DropTarget::folder(*rowIndex("Trips")));
    clock().advance(0.3);
    // Moving away before the time is up cancels the opening.
    drop.hover(DropTarget::zone());
    // Longer than a full rest, so an opening that was merely delayed would show up here.
    clock().advance(1);
    EXPECT_EQ(trail(), std::vector<std::string>{});
    drop.hover(DropTarget::folder(*rowIndex("Trips")));
    clock().advance(0.6);
    EXPECT_EQ(trail(), std::vector<std::string>{"Trips"});
    // A row without sub-folders never opens.
    drop.hover(DropTarget::folder(*rowIndex("Paris")));
    clock().advance(2);
    EXPECT_EQ(trail(), std::vector<std::string>{"Trips"});
    drop.hover(DropTarget::folder(*rowIndex("Rome")));
    clock().advance(0.6);
    EXPECT_EQ(trail(), (std::vector<std::string>{"Trips", "Rome"}));
    EXPECT_EQ(rows(), std::vector<std::string>{"Day 1"});

    // Back: a folder to its parent, each 0.6 s, then from the drive's top to
    // the list of drives.
    drop.hover(DropTarget::back());
    clock().advance(0.6);
    EXPECT_EQ(trail(), std::vector<std::string>{"Trips"});
    // Each rest climbs one level. The target is let go in between, so that the next hover over the
    // same back row begins a rest of its own.
    drop.hover(std::nullopt);
    drop.hover(DropTarget::back());
    clock().advance(0.6);
    EXPECT_EQ(trail(), std::vector<std::string>{});
    drop.hover(std::nullopt);
    drop.hover(DropTarget::back());
    clock().advance(0.6);
    EXPECT_FALSE(drop.state().drive);
    EXPECT_EQ(rows(), (std::vector<std::string>{"Tarnu", "Photos"}));
    // Opened to wait, the panel stays while the pointer is away.
    drop.hover(std::nullopt);
    clock().advance(5);
    EXPECT_TRUE(drop.state().presented);
}

// The pace doubles twice: four steps 0.22 s apart up to 0.88 s, seven of 0.11 s up to 1.65 s, then
// 0.055 s each.
TEST_F(MenuBarDropTest, ArrowsScrollFasterTheLongerThePointerRests) {
    world->personal = {mounted(mainId, "Tarnu")};
    std::vector<std::string> many;
    // Numbers from 100 to 139 have equal length, so the folders sort in the order they are made
    // and folder i is row i.
    for (int i = 0; i < 40; ++i) many.push_back("Folder " + std::to_string(100 + i));
    world->catalogs[mainId] = folderCatalog(many);
    auto& drop = make();
    drop.open();
    std::vector<double> steps;
    const double start = clock().now();
    QObject::connect(&drop.state(), &DropState::changed, [&, last = 0]() mutable {
        // The signal also comes for changes other than scrolling, such as the hover itself. Only a
        // new first row counts as a step.
        if (drop.state().firstRow == last) return;
        last = drop.state().firstRow;
        steps.push_back(clock().now() - start);
    });
    drop.hover(DropTarget::down());
    // The thirteenth step falls at 1.76 s and a fourteenth would come at 1.815 s, so the count
    // does not hang on rounding at the edge.
    clock().advance(1.8);
    drop.hover(DropTarget::zone());
    const std::vector<double> expected = {0.22, 0.44, 0.66, 0.88, 0.99,  1.10, 1.21,
                                          1.32, 1.43, 1.54, 1.65, 1.705, 1.76};
    ASSERT_EQ(steps.size(), expected.size());
    for (std::size_t i = 0; i < steps.size(); ++i) EXPECT_NEAR(steps[i], expected[i], 1e-6) << i;
    EXPECT_EQ(drop.state().firstRow, 13);
    // Up goes back one row per step; nothing scrolls past the top.
    drop.hover(DropTarget::up());
    clock().advance(10);
    EXPECT_EQ(drop.state().firstRow, 0);
    // The last rows: the down row goes, and scrolling stops there.
    drop.hover(DropTarget::down());
    clock().advance(30);
    // The card has six row places. The up arrow takes one and folders 35 to 39 the other five,
    // hence 40 - 5.
    EXPECT_EQ(drop.state().firstRow, 35);
    EXPECT_EQ(drop.state().visibleRows().back(), DropSlot::folder(39));
}

// First the drops that must change nothing, then one on a real folder that is refused for another
// reason and leaves a message.
TEST_F(MenuBarDropTest, DropsGoToTheirTargetAndSetUpComesFirst) {
    world->personal = {mounted(mainId, "Tarnu"), mounted(photosId, "Photos")};
    world->catalogs[photosId] = folderCatalog({"Trips/Rome"});
    auto& drop = make();
    drop.open();
    const std::vector<fs::path> files = {"/home/ada/a.pdf", "/home/ada/b.pdf"};
    for (auto target :
         {std::optional<DropTarget>(), std::optional(DropTarget::header()), std::optional(DropTarget::back()),
          std::optional(DropTarget::up()), std::optional(DropTarget::down()), std::optional(DropTarget::folder(7))})
        EXPECT_FALSE(drop.drop(files, target));
    // No files is refused as well, even on a target that takes drops.
    EXPECT_FALSE(drop.drop({}, DropTarget::zone()));
    EXPECT_EQ(drop.state().phase, DropPhase::waiting());

    // Set-up unfinished: refused with the sentence, the drive remembered.
    world->onboarded = false;
    // Opens Photos, so that folder(0) below is Trips and no longer the first drive.
    drop.openRow(1);
    EXPECT_FALSE(drop.drop(files, DropTarget::folder(0)));
    EXPECT_EQ(drop.state().phase, DropPhase::failed("Finish setting up Tarnu first"));
    EXPECT_EQ(drop.state().count, 2);
    EXPECT_EQ(SharedDefaults(world->defaults).getString("menuBarDropDrive"), photosId.uppercased());
    // The folder is kept along with the drive, so the user finds the same place again after
    // finishing set-up.
    EXPECT_EQ(SharedDefaults(world->defaults).getValue(MenuBarDrop::recentKey(photosId)), nlohmann::json({"Trips"}));
    // A refusal comes before any copy starts, and no line is logged for it.
    EXPECT_TRUE(world->logged.empty());
    // The message stays 2.4 s, then the card goes and the panel 0.18 s later.
    clock().advance(2.39);
    EXPECT_TRUE(drop.state().presented);
    clock().advance(0.02);
    EXPECT_FALSE(drop.state().presented);
}

TEST_F(MenuBarDropTest, TheMainDriveIsConnectedFirstAndAMissingOneSaysSo) {
    world->personal = {{mainId, "Tarnu", false, false, std::nullopt}};
    auto& drop = make();
    drop.open();
    // True means the add has begun, not that it worked: connecting is still to come, and its
    // failure arrives later as a phase.
    ASSERT_TRUE(drop.drop({"/home/ada/a.pdf"}, DropTarget::zone()));
    EXPECT_EQ(drop.state().phase, DropPhase::adding());
    EXPECT_EQ(drop.state().addingTo, "Tarnu");
    // The fake host answers from a Qt timer, which the manual clock does not move.
    ASSERT_TRUE(runUntil([&] { return drop.copiesRunning() == 0; }, std::chrono::seconds(10)));
    EXPECT_EQ(world->connects, 1);
    // The world names no mount for the main drive, so mountURL is still empty after the connect
    // has answered.
    EXPECT_EQ(drop.state().phase, DropPhase::failed("Tarnu isn't connected"));
    EXPECT_TRUE(world->logged.empty());

    // Connected meanwhile, with the folder deleted since the tree was read.
    const fs::path mountPoint = folder.path() / "Tarnu";
    fs::create_directories(mountPoint);
    // The host enters this into the mounts only when it is asked to connect, so the add below must
    // connect again before it can find the drive.
    world->mainAfterConnect = mountPoint;
    const DropFolder gone{UUID::random(), "Old", "Old", false, false, false};
    // The mount point exists but has no Old inside. That is reported instead of the files going to
    // some other place.
    ASSERT_TRUE(drop.add({"/home/ada/a.pdf"}, DropDrive{mainId, "Tarnu", std::nullopt}, gone));
    ASSERT_TRUE(runUntil([&] { return drop.copiesRunning() == 0; }, std::chrono::seconds(10)));
    EXPECT_EQ(drop.state().phase, DropPhase::failed("Old is gone"));
    EXPECT_TRUE(world->logged.empty());
}

// ---- Qt drag events posted to the panel

QMimeData* uriList(const std::vector<QString>& urls) {
    // Belongs to the caller: the events sent below only borrow it, so the tests hold it in a
    // unique_ptr that outlives them.
    auto* data = new QMimeData;
    QList<QUrl> list;
    for (const auto& url : urls) list << QUrl(url);
    data->setUrls(list);
    return data;
}

// A panel point over the card point (x, y).
QPointF over(double x, double y) { return {x + DropState::cardLeft, y + DropState::cardTop}; }

class DropPanelEvents : public MenuBarDropTest {
  protected:
    bool enter(QMimeData* data, QPointF at) {
        // Enter and move events take whole points, hence toPoint(); the drop event below takes the
        // exact one.
        QDragEnterEvent event(at.toPoint(), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(zone(), &event);
        // sendEvent returns after the zone has handled the event, so its answer can be read at
        // once. The drag must be both accepted and a copy, which leaves the user's files in place.
        return event.isAccepted() && event.dropAction() == Qt::CopyAction;
    }
    bool move(QMimeData* data, QPointF at) {
        QDragMoveEvent event(at.toPoint(), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(zone(), &event);
        return event.isAccepted();
    }
    bool dropAt(QMimeData* data, QPointF at) {
        QDropEvent event(at, Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(zone(), &event);
        return event.isAccepted();
    }
    void leave() {
        QDragLeaveEvent event;
        QCoreApplication::sendEvent(zone(), &event);
    }
    // Asked anew each time. It needs the panel, so a test calls open() before sending any event.
    QWidget* zone() { return drop->panel()->zone(); }
};

TEST_F(DropPanelEvents, FileDragsTrackTheRowsAndOthersAreRefused) {
    world->personal = {mounted(mainId, "Tarnu")};
    world->catalogs[mainId] = folderCatalog({"Trips/Rome", "Cats"});
    auto& drop = make();
    drop.open();
    clock().advance(0.01);
    ASSERT_TRUE(drop.panel());

    // Text and web links carry no file of this computer.
    std::unique_ptr<QMimeData> text(new QMimeData);
    // Looks like a path but is plain text, not a list of links, and must not be taken for a file.
    text->setText(QStringLiteral("/home/ada/a.pdf"));
    EXPECT_FALSE(enter(text.get(), over(150, 60)));
    // The second link is a file link, yet "elsewhere" is a host name, so it does not name a local
    // file.
    std::unique_ptr<QMimeData> web(uriList({"https://example.com/a.pdf", "file://elsewhere/b.pdf"}));
    EXPECT_FALSE(enter(web.get(), over(150, 60)));
    EXPECT_EQ(drop.state().hover, std::nullopt);
    EXPECT_FALSE(dropAt(web.get(), over(150, 60)));

    std::unique_ptr<QMimeData> files(uriList({"file:///home/ada/a.pdf", "https://example.com/x", "file:///tmp/b"}));
    EXPECT_TRUE(enter(files.get(), over(150, 60)));
    // The web link in the middle is passed over without spoiling the drag: two of the three are
    // local files.
    EXPECT_EQ(drop.state().count, 2);
    EXPECT_EQ(drop.state().hover, DropTarget::zone());
    EXPECT_EQ(drop.state().title(), "Release to add");
    // The header takes no drop; a row does.
    EXPECT_FALSE(move(files.get(), over(150, 150)));
    EXPECT_EQ(drop.state().hover, DropTarget::header());
    // A drop ends the drag even when refused, so the next step has to enter again.
    EXPECT_FALSE(dropAt(files.get(), over(150, 150)));
    EXPECT_EQ(drop.state().phase, DropPhase::waiting());
    // The next drag.
    EXPECT_TRUE(enter(files.get(), over(150, 60)));
    const auto trips = *rowIndex("Trips");
    // Rows begin at 166 and are 32 high; 16 more aims at the middle. Trips comes after Cats as row
    // 1, which gives 166 + 32 + 16 = 214.
    EXPECT_TRUE(move(files.get(), over(150, 166 + 32.0 * double(trips) + 16)));
    EXPECT_EQ(drop.state().hover, DropTarget::folder(trips));

    // The pointer rests: the row opens after 0.6 s, and the rows under the
    // still pointer are read again without a move.
    clock().advance(0.65);
    EXPECT_EQ(trail(), std::vector<std::string>{"Trips"});
    // The pointer now lies below the shorter card of Trips' one row.
    clock().advance(0.1);
    EXPECT_EQ(rows(), std::vector<std::string>{"Rome"});
    // The pointer is still at 214, while the single row Rome ends at 198. Keeping the old hover
    // would let a release add to a row that is not under the pointer.
    EXPECT_EQ(drop.state().hover, std::nullopt);
    // Leaving while opened to wait keeps the panel.
    leave();
    EXPECT_EQ(drop.state().hover, std::nullopt);
    clock().advance(1);
    EXPECT_TRUE(drop.state().presented);
}

TEST_F(DropPanelEvents, EscapeAndAClickOutsideTheCardClose) {
    world->personal = {mounted(mainId, "Tarnu")};
    auto& drop = make();
    drop.open();
    clock().advance(0.01);
    ASSERT_TRUE(drop.state().presented);
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QCoreApplication::sendEvent(zone(), &escape);
    clock().advance(0.01);
    EXPECT_FALSE(drop.state().presented);
    // The card is dismissed first and the window hides 0.18 s later; 0.01 and 0.2 s together pass
    // that.
    clock().advance(0.2);
    EXPECT_FALSE(drop.panel()->isVisible());

    drop.open();
    clock().advance(0.01);
    // A click on the card itself does nothing; outside it, the panel goes.
    QMouseEvent inside(QEvent::MouseButtonPress, over(150, 60), over(150, 60), Qt::LeftButton, Qt::LeftButton,
                       Qt::NoModifier);
    QCoreApplication::sendEvent(zone(), &inside);
    // Ample time for a closing to show, had the click started one.
    clock().advance(0.5);
    EXPECT_TRUE(drop.state().presented);
    // Given without over(), so it is a point of the panel itself, near its left edge and off the
    // card.
    QMouseEvent outside(QEvent::MouseButtonPress, QPointF(5, 400), QPointF(5, 400), Qt::LeftButton, Qt::LeftButton,
                        Qt::NoModifier);
    QCoreApplication::sendEvent(zone(), &outside);
    clock().advance(0.01);
    EXPECT_FALSE(drop.state().presented);
}

TEST_F(DropPanelEvents, ADragRestingOnTheDownArrowScrollsTheCardInSteps) {
    world->personal = {mounted(mainId, "Tarnu")};
    std::vector<std::string> many;
    // Ten folders do not fit the six row places, so the last place holds the down arrow.
    for (int i = 0; i < 10; ++i) many.push_back("Folder " + std::to_string(100 + i));
    world->catalogs[mainId] = folderCatalog(many);
    auto& drop = make();
    drop.open();
    // Long enough for the opening to be finished, so that the images below differ only by the
    // arrow.
    clock().advance(1);
    ASSERT_TRUE(drop.panel());
    DropView* card = drop.panel()->zone()->card();
    // How much the up arrow's mark stands out from the card around it.
    auto upInk = [&] {
        const QImage image = grabAlone(card);
        // A plain spot at the card's left edge, level with the header, gives the background colour
        // to compare with.
        const QColor ground = image.pixelColor(int(DropState::cardLeft + 5), int(DropState::cardTop + 150));
        double sum = 0;
        // A square of 16 by 16 points in the middle of the first row place: that place runs from
        // 166 to 198, and the square from 174 to 190.
        for (int y = 166 + 8; y < 166 + 24; ++y)
            for (int x = 142; x < 158; ++x) {
                const QColor c = image.pixelColor(int(DropState::cardLeft) + x, int(DropState::cardTop) + y);
                // Adds up the distance in red, green and blue. A square that matches the
                // background gives 0, and a mark at half strength about half of its full sum.
                sum += std::abs(c.red() - ground.red()) + std::abs(c.green() - ground.green()) +
                       std::abs(c.blue() - ground.blue());
            }
        return sum;
    };

    std::unique_ptr<QMimeData> files(uriList({"file:///home/ada/a.pdf"}));
    ASSERT_TRUE(enter(files.get(), over(150, 60)));
    // The sixth place, at 166 + 160 + 16 = 342. The answer is not checked, since an arrow takes no
    // drop; what counts is the hover.
    move(files.get(), over(150, 166 + 32 * 5 + 16));
    ASSERT_EQ(drop.state().hover, DropTarget::down());
    // Folder 0 still holds the first place, and its row leaves this square plain.
    EXPECT_EQ(upInk(), 0);
    // The first step 0.22 s after the pointer came: the up row fades in as
    // folder 0 leaves, half there at 0.025 s and whole at 0.05 s.
    clock().advance(0.22);
    ASSERT_EQ(drop.state().firstRow, 1);
    // The row has already changed, but its fade is only at the start, so hardly any ink may show.
    EXPECT_LT(upInk(), 1);
    clock().advance(0.025);
    const double half = upInk();
    clock().advance(0.025);
    const double whole = upInk();
    EXPECT_GT(whole, 0);
    // Compared as a ratio, so the arrow's colour and shape do not matter. The tolerance accepts
    // 0.35 to 0.65.
    EXPECT_NEAR(half / whole, 0.5, 0.15);
    // Only 0.27 s have passed since the pointer came and the second step is due at 0.44 s, so all
    // three images belong to the same step.
    EXPECT_EQ(drop.state().firstRow, 1);
    leave();
}

}  // namespace
}  // namespace tarnu::test
