/*
 * Checks the drop card's state as plain values, with no widget drawn: which rows show, how high
 * the card is, what a point hits, what the texts and icons say, and where the panel goes. Tests
 * fill a DropState's fields directly and then ask its methods, mostly from tables of cases. The
 * answers hang together: firstRow and the folder count decide the visible rows, these and the
 * phase set the height, and hit testing must agree with both. A change to the row height or the
 * scroll rule therefore shows up in several tests.
 */
#include <gtest/gtest.h>

#include <memory>

#include "Tarnu/Mover/DropState.h"

namespace tarnu::test {
namespace {

// Without a path the folder sits at the drive's top, its path being its name; nested ones pass the
// full path, such as "A/B".
DropFolder folder(const std::string& name, const std::string& path = {}, bool recent = false) {
    return DropFolder{UUID::random(), name, path.empty() ? name : path, false, recent, false};
}

// Names count from F0, so they match the indexes that text() prints.
std::vector<DropFolder> folders(int n) {
    std::vector<DropFolder> out;
    for (int i = 0; i < n; ++i) out.push_back(folder("F" + std::to_string(i)));
    return out;
}

// Slots as text: "^" up, "v" down, digits the folder indexes.
std::string text(const std::vector<DropSlot>& rows) {
    // Separators go only between slots and an empty list gives an empty string, so a whole list
    // compares with one literal.
    std::string out;
    for (const auto& slot : rows) {
        if (!out.empty()) out += " ";
        switch (slot.kind) {
            case DropSlot::Kind::up:
                out += "^";
                break;
            case DropSlot::Kind::down:
                out += "v";
                break;
            case DropSlot::Kind::folder:
                out += std::to_string(slot.index);
                break;
        }
    }
    return out;
}

const DropDrive work{UUID::random(), "Work", std::nullopt};

TEST(DropState, VisibleRowsScrollByWholeRowsAndNeverPassSix) {
    // At most six slots show, and the arrows take slots of their own. Seven folders at 0 leave
    // five places beside the down row; at 1 both arrows show and four remain; at 2 the up row and
    // folders 2 to 6 fill all six, so no down row is needed. firstRow is the first folder shown,
    // not the first slot, and a negative value acts as 0.
    const struct {
        int n;
        int firstRow;
        std::string rows;
    } cases[] = {
        {0, 0, ""},
        {6, 0, "0 1 2 3 4 5"},
        {7, 0, "0 1 2 3 4 v"},
        {7, 1, "^ 1 2 3 4 v"},
        {7, 2, "^ 2 3 4 5 6"},
        {10, 0, "0 1 2 3 4 v"},
        {10, 1, "^ 1 2 3 4 v"},
        {10, 4, "^ 4 5 6 7 v"},
        {10, 5, "^ 5 6 7 8 9"},
        {10, 6, "^ 6 7 8 9"},
        // Past the end: the up row and the last folder only.
        {10, 25, "^ 9"},
        {10, -3, "0 1 2 3 4 v"},
    };
    for (const auto& c : cases) {
        DropState state;
        state.folders = folders(c.n);
        state.firstRow = c.firstRow;
        const auto rows = state.visibleRows();
        EXPECT_EQ(text(rows), c.rows) << c.n << " at " << c.firstRow;
        EXPECT_LE(rows.size(), 6u);
        for (const auto& slot : rows)
            if (slot.kind == DropSlot::Kind::folder) EXPECT_LT(slot.index, state.folders.size());
    }
}

TEST(DropState, CardHeightFollowsTheListAndThePhase) {
    // A card with a list has 166 above the rows, 32 for each row and 12 below: six rows give 166 +
    // 192 + 12 = 370, one gives 210. Ten folders count as the six rows shown. With nothing to list
    // and no way back, or while adding or failed, the height is 144.
    const struct {
        const char* name;
        int n;
        bool back;
        DropPhase phase;
        double height;
    } cases[] = {
        {"six folders", 6, false, DropPhase::waiting(), 370},
        {"ten folders, six rows", 10, false, DropPhase::waiting(), 370},
        {"one folder", 1, false, DropPhase::waiting(), 210},
        {"no folders, no way back", 0, false, DropPhase::waiting(), 144},
        {"the back row alone", 0, true, DropPhase::waiting(), 178},
        {"adding", 6, true, DropPhase::adding(), 144},
        {"failed", 6, true, DropPhase::failed("Couldn't add a"), 144},
    };
    for (const auto& c : cases) {
        DropState state;
        state.folders = folders(c.n);
        state.drive = work;
        state.drives = 1;
        // With one drive, a non-empty trail is what makes going back possible, so the header stays
        // even without rows: 166 + 12 = 178.
        if (c.back) state.trail = {folder("A")};
        state.phase = c.phase;
        EXPECT_EQ(state.cardHeight(), c.height) << c.name;
    }
}

TEST(DropState, HitTestCoversBothEndsOfEveryBand) {
    using T = DropTarget;
    // The only drive's top level with three folders (274 high); a folder of
    // it, whose header is the back row; a scrolled list (up, 5–9: 370 high);
    // and the top while adding.
    auto make = [](int n, bool inFolder, int firstRow, DropPhase phase) {
        // The table below keeps raw pointers, so the states live on the heap, owned by locals that
        // outlast it.
        auto state = std::make_unique<DropState>();
        state->drive = work;
        state->drives = 1;
        state->folders = folders(n);
        if (inFolder) state->trail = {folder("A")};
        state->firstRow = firstRow;
        state->phase = phase;
        return state;
    };
    const auto top = make(3, false, 0, DropPhase::waiting());
    const auto inside = make(3, true, 0, DropPhase::waiting());
    // Rows start at 166, so the up row covers 166 to 198, folder 5 covers 198 to 230, and folder
    // 9, in the sixth row, 326 to 358.
    const auto scrolled = make(10, false, 5, DropPhase::waiting());
    const auto adding = make(3, false, 0, DropPhase::adding());

    // A band includes its upper edge and not its lower one: 133.9 is the zone and 134 the header.
    // The card's side and bottom edges do count as inside, so x 0 and 300 and y 274 hit, while 275
    // misses. The margin under the rows answers as the header, so a point there doesn't pick the
    // nearest folder.
    const struct {
        const char* name;
        const DropState* state;
        double x, y;
        std::optional<T> target;
    } cases[] = {
        {"zone", top.get(), 150, 10, T::zone()},
        {"left edge", top.get(), 0, 10, T::zone()},
        {"right edge", top.get(), 300, 10, T::zone()},
        {"left of the card", top.get(), -1, 10, std::nullopt},
        {"right of the card", top.get(), 301, 10, std::nullopt},
        {"above the card", top.get(), 150, -1, std::nullopt},
        {"zone's last point", top.get(), 150, 133.9, T::zone()},
        {"header's first point", top.get(), 150, 134, T::header()},
        {"header at the top of the only drive", top.get(), 150, 140, T::header()},
        {"back row inside a folder", inside.get(), 150, 140, T::back()},
        {"first row's first point", top.get(), 150, 166, T::folder(0)},
        {"second row", top.get(), 150, 198, T::folder(1)},
        {"second row's last point", top.get(), 150, 229.9, T::folder(1)},
        {"third row's last point", top.get(), 150, 261.9, T::folder(2)},
        {"margin under the rows", top.get(), 150, 262, T::header()},
        {"the card's bottom edge", top.get(), 150, 274, T::header()},
        {"one point below the card", top.get(), 150, 275, std::nullopt},
        {"up row", scrolled.get(), 150, 170, T::up()},
        {"folder after the up row", scrolled.get(), 150, 200, T::folder(5)},
        {"last folder", scrolled.get(), 150, 335, T::folder(9)},
        {"adding: the zone everywhere", adding.get(), 150, 140, T::zone()},
        {"adding: the bottom edge", adding.get(), 150, 144, T::zone()},
        {"adding: below it", adding.get(), 150, 145, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(c.state->target(c.x, c.y), c.target) << c.name;

    // Ten down the list, every point of every row, on the list's last screen
    // too: no target names a row past `folders`.
    const auto last = make(10, false, 40, DropPhase::waiting());
    // With firstRow at 40 only the up row and folder 9 are left, so an index worked out from y
    // could easily run past the end. Steps of 0.5 are exact in binary, so y lands right on edges
    // such as 166.
    for (double y = 0; y <= last->cardHeight(); y += 0.5)
        if (auto hit = last->target(150, y); hit && hit->kind == T::Kind::folder)
            EXPECT_LT(hit->index, last->folders.size());
}

TEST(DropState, ZoneTextsAndIcons) {
    EXPECT_EQ(DropState::countText(0), "0 items");
    EXPECT_EQ(DropState::countText(1), "1 item");
    EXPECT_EQ(DropState::countText(1200), "1200 items");

    // One state is changed step by step, so each expectation builds on the lines before it and
    // their order matters.
    DropState state;
    state.count = 3;
    struct Row {
        std::string title, subtitle, icon;
        bool operator==(const Row&) const = default;
    };
    auto row = [&] { return Row{state.title(), state.subtitle(), state.zoneIcon()}; };

    // With nothing else set the place is Tarnu. The fallback, then the drive, then the innermost
    // folder of the trail each take over as they are filled in.
    EXPECT_EQ(row(), (Row{"Drop to add to Tarnu", "3 items", "MenuBarIcon"}));
    state.fallback = "Photos";
    EXPECT_EQ(row(), (Row{"Drop to add to Photos", "3 items", "MenuBarIcon"}));
    state.drive = work;
    state.drives = 1;
    EXPECT_EQ(row(), (Row{"Drop to add to Work", "3 items", "MenuBarIcon"}));
    state.hover = DropTarget::zone();
    EXPECT_EQ(row(), (Row{"Release to add", "3 items", "MenuBarIcon"}));
    // With a second drive, a drive's top gets the drive icon; the only drive keeps MenuBarIcon.
    state.drives = 2;
    EXPECT_EQ(row().icon, "externaldrive");
    state.trail = {folder("Trips"), folder("Rome", "Trips/Rome")};
    // While the zone is lit the title no longer says where the items go, so inside a folder the
    // subtitle does.
    EXPECT_EQ(row(), (Row{"Release to add", "3 items into Rome", "folder"}));
    // Over a folder row the title still names the open folder, Rome, and not the row.
    state.hover = DropTarget::folder(0);
    EXPECT_EQ(row(), (Row{"Drop to add to Rome", "3 items", "folder"}));
    // The phase outranks the hover and the trail, which are still set from the steps above.
    state.phase = DropPhase::adding();
    state.addingTo = "Rome";
    state.count = 1;
    EXPECT_EQ(row(), (Row{"Adding to Rome", "1 item", "checkmark.circle"}));
    // A failure puts its message in the title and replaces the count, although count is still 1.
    state.phase = DropPhase::failed("Couldn't add a.pdf");
    EXPECT_EQ(row(), (Row{"Couldn't add a.pdf", "Nothing was uploaded", "exclamationmark.circle"}));
}

TEST(DropState, HeaderNamesTheLevelAbove) {
    const DropDrive photos{UUID::random(), "Photos", std::nullopt};
    // The back name is one level up: the last folder but one of the trail, else the drive, else
    // "Drives" at a drive's top when there is more than one. With A and B open it is A. The
    // caption depends on whether a drive is chosen, not on the depth.
    const struct {
        const char* name;
        std::optional<DropDrive> drive;
        int drives;
        std::vector<DropFolder> trail;
        std::optional<std::string> back;
        std::string caption;
    } cases[] = {
        {"choosing among drives", std::nullopt, 2, {}, std::nullopt, "Or into a drive"},
        {"the only drive's top", photos, 1, {}, std::nullopt, "Or into a folder"},
        {"one of two drives' top", photos, 2, {}, "Drives", "Or into a folder"},
        {"one folder deep", photos, 1, {folder("A")}, "Photos", "Or into a folder"},
        {"two folders deep", photos, 1, {folder("A"), folder("B", "A/B")}, "A", "Or into a folder"},
    };
    for (const auto& c : cases) {
        DropState state;
        state.drive = c.drive;
        state.drives = c.drives;
        state.trail = c.trail;
        EXPECT_EQ(state.backName(), c.back) << c.name;
        // Both must agree, or a back row could appear with no name to show.
        EXPECT_EQ(state.canGoBack(), c.back.has_value()) << c.name;
        EXPECT_EQ(state.caption(), c.caption) << c.name;
    }
}

TEST(DropState, RowsShowRecentPlacesApart) {
    DropState state;
    state.folders = {folder("C", "A/B/C", true), folder("Top", "Top", true), folder("A"), folder("Z")};
    state.folders.push_back(DropFolder{UUID::random(), "Work", "", true, false, true});
    // The folder's own name is cut from its path and the other parts are joined with the angle
    // sign, so A/B/C leaves A and B. A path of one part leaves nothing.
    EXPECT_EQ(state.parentPath(0), "A \u203A B");
    EXPECT_EQ(state.parentPath(1), "");
    EXPECT_EQ(state.parentPath(2), "");
    // The divider belongs to the first row after the recent ones, index 2 here. Row 0 has nothing
    // above it to be set apart from.
    const std::vector<bool> dividers = {state.hasDivider(0), state.hasDivider(1), state.hasDivider(2),
                                        state.hasDivider(3), state.hasDivider(4)};
    EXPECT_EQ(dividers, (std::vector<bool>{false, false, true, false, false}));
    EXPECT_EQ(state.rowIcon(0, false), "clock");
    EXPECT_EQ(state.rowIcon(2, false), "folder");
    // The flag picks the filled folder but leaves the drive icon of row 4 as it is. Index 9 is
    // past the five rows and gives an empty name.
    EXPECT_EQ(state.rowIcon(2, true), "folder.fill");
    EXPECT_EQ(state.rowIcon(4, true), "externaldrive");
    EXPECT_EQ(state.rowIcon(9, true), "");
}

TEST(DropState, PanelHangsUnderTheIconWithinTheScreen) {
    const QRectF screen(0, 0, 1920, 1080);
    // The frame is 380 by 430, centred on the icon and starting 6 above its bottom edge: 912 - 190
    // = 722 and 24 - 6 = 18. Sideways it is held 8 inside the screen, so 1702 becomes 1920 - 380 -
    // 8 = 1532. At 300 wide both margins can't hold, and the right one gives 300 - 380 - 8 = -88.
    // With no icon, y is the visible top less 6. Under a bottom tray the frame would start at 1074
    // and is pulled up to 1056 - 430 = 626, with no margin.
    const struct {
        const char* name;
        std::optional<QRectF> icon;
        QRectF visible;
        QRectF frame;
    } cases[] = {
        {"centred under the icon", QRectF(900, 0, 24, 24), screen, QRectF(722, 18, 380, 430)},
        {"kept 8 from the right", QRectF(1880, 0, 24, 24), screen, QRectF(1532, 18, 380, 430)},
        {"kept 8 from the left", QRectF(0, 0, 24, 24), screen, QRectF(8, 18, 380, 430)},
        {"the right margin wins on a narrow screen", QRectF(100, 0, 24, 24), QRectF(0, 0, 300, 800),
         QRectF(-88, 18, 380, 430)},
        {"no icon: the top right", std::nullopt, QRectF(0, 32, 1920, 1048), QRectF(1532, 26, 380, 430)},
        {"a bottom tray keeps the panel on screen", QRectF(1800, 1056, 24, 24), QRectF(0, 0, 1920, 1056),
         QRectF(1532, 626, 380, 430)},
    };
    for (const auto& c : cases) EXPECT_EQ(dropPanelFrame(c.icon, c.visible), c.frame) << c.name;
}

}  // namespace
}  // namespace tarnu::test
