/*
 * Checks how a person is shown in the team's member list: initials and text lines, the controls
 * offered by role, the colours drawn and which rows a reload rebuilds. Rules are asked through
 * static functions first, and then a real row is built from the same team and member to see that
 * its controls agree. The drawing tests show the widgets offscreen, grab an image and compare
 * single pixels with the palette for the chosen appearance. Nothing here talks to a service;
 * members and teams are made by the sample helpers.
 */
#include <QAction>
#include <QApplication>
#include <QTextDocument>
#include <cstdlib>

#include "Tarnu/Design/DesignMenu.h"
#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Design/Surfaces.h"
#include "Tarnu/Teams/Screens/MemberRow.h"
#include "Tarnu/Teams/Screens/TeamViewKit.h"
#include "TeamScreensTest.h"

namespace tarnu::test {
namespace {

using Role = TeamWorkspace::Role;
using Ownership = MemberRow::Offers::Ownership;

// Reads a tooltip as rich text and gives back what a person sees, so an escaped "A&amp;B" compares
// as "A&B". Comparing the raw string would tie the tests to its markup.
QString shownTip(const QString& tip) {
    QTextDocument document;
    document.setHtml(tip);
    return document.toPlainText();
}

// The initial and the title come from the name when there is one, otherwise from the address. The
// address then moves to the detail line only if a name holds the title, so it isn't shown twice.
// The initial is upper-cased beyond ASCII as well, "é" to "É", while the title keeps the name as
// written.
TEST(PersonPieces, InitialsTitlesAndDetails) {
    struct Case {
        std::optional<QString> name;
        QString email;
        QString initial, title, detail;
    };
    const std::vector<Case> cases = {
        {std::nullopt, "jo@example.com", "J", "jo@example.com", "Member"},
        {std::nullopt, "", "?", "", "Member"},
        // A name present but empty is chosen before its length is looked at.
        {QString(), "jo@example.com", "?", "", "jo@example.com \u00B7 Member"},
        {QString("émile"), "e@example.com", "É", "émile", "e@example.com \u00B7 Member"},
    };
    for (const auto& c : cases) {
        PersonLine::Person p{c.email, "Member", false, false, c.name, {}, {}};
        EXPECT_EQ(MemberAvatar::initialFor(c.name, c.email), c.initial) << c.email.toStdString();
        EXPECT_EQ(PersonLine::titleFor(p), c.title);
        EXPECT_EQ(PersonLine::detailFor(p), c.detail);
    }
}

class MemberRowTest : public TeamScreensTest {};

// A very long address is shortened in the middle on both lines and never
// pushes the controls out of the line.
TEST_F(MemberRowTest, ALongAddressGivesWayToTheControls) {
    // The name is 90 letters and the address is longer still, so neither line can fit into a row
    // 420 wide.
    auto member = person(std::string(120, 'x'), Role::member, std::string(90, 'N'));
    MemberRow row(*this, sampleTeam(Role::owner), member, true, {}, {});
    row.resize(420, row.sizeHint().height());
    showOffscreen(&row);
    QApplication::processEvents();
    QWidget* trailing = row.line()->trailing();
    // The right edge of the controls, in the row's coordinates, must stay 16 pixels inside the
    // row.
    EXPECT_LE(trailing->mapTo(&row, QPoint(trailing->width(), 0)).x(), 420 - 16);
    for (StyledText* text : {row.line()->title(), row.line()->detail()}) {
        const QString shown = text->shownText();
        EXPECT_TRUE(shown.contains(QChar(0x2026))) << shown.toStdString();
        // The first and last characters are still there around the ellipsis, which tells
        // shortening in the middle from cutting off the end.
        EXPECT_EQ(shown.front(), text->text().front());
        EXPECT_EQ(shown.back(), text->text().back());
    }
    // The left edge of the controls less the right edge of the title: at least 12 pixels have to
    // stay free between them.
    EXPECT_GE(trailing->mapTo(&row, QPoint(0, 0)).x() - row.line()->title()->mapTo(&row, QPoint(0, 0)).x() -
                  row.line()->title()->width(),
              12);
}

// The who-is-offered-what table, read from the rows' own controls and menus.
TEST_F(MemberRowTest, WhoIsOfferedWhat) {
    // A team seen with the given role of mine, if wanted with an open offer from "me" to the given
    // member.
    auto ws = [](Role mine, std::optional<std::string> handoverTo = std::nullopt) {
        auto made = sampleTeam(mine);
        if (handoverTo) made.handover = TeamHandover{"me", *handoverTo, {}, false};
        return made;
    };
    struct Case {
        const char* name;
        TeamWorkspace ws;
        TeamMember member;
        bool isMe;
        MemberRow::Offers offers;
        QStringList menu;
    };
    // The part of the menu that stands in each row of the table, whatever the roles; the cases add
    // to it with the helper below.
    const QStringList fingerprint = {"# Key fingerprint", "A1B2 C3D4 E5F6 0718", "Copy key fingerprint"};
    auto with = [&](QStringList more) { return fingerprint + more; };
    // The offers are the role picker, the ownership item and removal. The own row and the owner's
    // row offer none, nor does any row to a member or viewer. An owner can make only an admin the
    // next owner, but can withdraw the offer from whoever has it, even a viewer. An offer to
    // someone else doesn't take "Make owner" away. An admin may change and remove another admin,
    // yet gets no ownership item even where an offer is open.
    const std::vector<Case> cases = {
        {"owner, self", ws(Role::owner), person("me", Role::owner), true, {}, fingerprint},
        {"owner, admin",
         ws(Role::owner),
         person("a", Role::admin),
         false,
         {true, Ownership::makeOwner, true},
         with({"-", "Make owner\u2026", "-", "Remove from Northwind\u2026"})},
        {"owner, admin with the offer",
         ws(Role::owner, "a"),
         person("a", Role::admin),
         false,
         {true, Ownership::withdraw, true},
         with({"-", "Withdraw owner offer", "-", "Remove from Northwind\u2026"})},
        {"owner, admin, offer to another",
         ws(Role::owner, "b"),
         person("a", Role::admin),
         false,
         {true, Ownership::makeOwner, true},
         with({"-", "Make owner\u2026", "-", "Remove from Northwind\u2026"})},
        {"owner, member",
         ws(Role::owner),
         person("m", Role::member),
         false,
         {true, Ownership::none, true},
         with({"-", "Remove from Northwind\u2026"})},
        {"owner, viewer with the offer",
         ws(Role::owner, "v"),
         person("v", Role::viewer),
         false,
         {true, Ownership::withdraw, true},
         with({"-", "Withdraw owner offer", "-", "Remove from Northwind\u2026"})},
        {"admin, self", ws(Role::admin), person("me", Role::admin), true, {}, fingerprint},
        {"admin, owner", ws(Role::admin), person("o", Role::owner), false, {}, fingerprint},
        {"admin, other admin",
         ws(Role::admin, "a"),
         person("a", Role::admin),
         false,
         {true, Ownership::none, true},
         with({"-", "Remove from Northwind\u2026"})},
        {"admin, viewer",
         ws(Role::admin),
         person("v", Role::viewer),
         false,
         {true, Ownership::none, true},
         with({"-", "Remove from Northwind\u2026"})},
        {"member, admin", ws(Role::member), person("a", Role::admin), false, {}, fingerprint},
        {"viewer, member", ws(Role::viewer), person("m", Role::member), false, {}, fingerprint},
    };
    for (const auto& c : cases) {
        // The rule is checked by itself before the row, so a failure tells whether the rule is
        // wrong or the row doesn't follow it.
        EXPECT_EQ(MemberRow::offers(c.ws, c.member, c.isMe), c.offers) << c.name;
        MemberRow row(*this, c.ws, c.member, c.isMe, {}, {});
        // The role is shown once: as a picker where it can be changed, as plain text where not.
        EXPECT_EQ(row.picker() != nullptr, c.offers.picker) << c.name;
        EXPECT_EQ(row.roleText() != nullptr, !c.offers.picker) << c.name;
        EXPECT_EQ(row.moreMenu()->shownItems(), c.menu) << c.name;
        EXPECT_EQ(row.line()->youChip() != nullptr, c.isMe) << c.name;
    }

    // The picker offers the assignable roles with the member's selected; the
    // row's items only hand the member to the pane.
    std::vector<std::string> handed, removed;
    // The first callback is for removal, the second for the ownership item. Mixed up, the two
    // lists below would still both hold "a", so the order matters to whoever passes them.
    MemberRow admin(
        *this, ws(Role::owner), person("a", Role::admin), false, [&](const TeamMember& m) { removed.push_back(m.id); },
        [&](const TeamMember& m) { handed.push_back(m.id); });
    EXPECT_EQ(admin.picker()->items(), (QStringList{"Viewer", "Member", "Admin"}));
    // Index 2 is "Admin", the member's present role. "Owner" isn't among the items, since
    // ownership goes through the offer.
    EXPECT_EQ(admin.picker()->current(), 2);
    EXPECT_EQ(shownTip(admin.roleHelp()), "Invites and removes people, and manages drives.");
    // Triggers what is left after separators, disabled entries and the copy item. One id in each
    // list then shows that both items ran their callback, and ran it once.
    for (QAction* action : admin.moreMenu()->actions())
        if (!action->isSeparator() && action->isEnabled() && !action->text().startsWith("Copy")) action->trigger();
    EXPECT_EQ(handed, std::vector<std::string>{"a"});
    EXPECT_EQ(removed, std::vector<std::string>{"a"});

    // Without a fingerprint: "Not set up yet" and nothing to copy.
    auto bare = person("n", Role::member);
    // A member who has no key yet. The heading stays, a notice takes the fingerprint's place and
    // the copy item is gone.
    bare.keyFingerprint.reset();
    MemberRow none(*this, ws(Role::member), bare, false, {}, {});
    EXPECT_EQ(none.moreMenu()->shownItems(), (QStringList{"# Key fingerprint", "Not set up yet"}));
    EXPECT_EQ(shownTip(none.roleHelp()), "Reads and writes every drive in the workspace.");
}

TEST_F(MemberRowTest, DetailJoinsItsPiecesWithMiddleDots) {
    auto older = person("a", Role::admin);
    older.olderTarnu = true;
    auto ws = sampleTeam(Role::member);
    // The date is formatted by the same helper as the row's, so the expectation holds whatever
    // form it gives. The check for the year guards against both sides being empty.
    const QString joined = "Joined " + mediumDate(older.joinedAt);
    EXPECT_TRUE(joined.contains("2025")) << joined.toStdString();
    EXPECT_EQ(MemberRow::detail(ws, person("a", Role::admin)), joined);
    // The offer goes to "a", the member whose detail is read; the viewer of the row is a plain
    // member and sees it too.
    ws.handover = TeamHandover{"o", "a", {}, false};
    EXPECT_EQ(MemberRow::detail(ws, older), joined + " \u00B7 On an older Tarnu \u00B7 Owner offer sent");
    ws.handover->accepted = true;
    EXPECT_EQ(MemberRow::detail(ws, person("a", Role::admin)), joined + " \u00B7 Accepted, becoming the owner");
    // With the offer at another member, nothing about ownership is said here, even though it was
    // accepted.
    ws.handover->to = "b";
    EXPECT_EQ(MemberRow::detail(ws, older), joined + " \u00B7 On an older Tarnu");
    // The invite's piece comes right after the date and before the note on the older version.
    older.joinedWithInviteFor = "dee@example.com";
    EXPECT_EQ(MemberRow::detail(ws, older),
              joined + " \u00B7 With the invite made for dee@example.com \u00B7 On an older Tarnu");
}

// Names and team names are shown as written: never bold, never markup, an
// ampersand kept in a menu and a tooltip.
TEST_F(MemberRowTest, OutsideTextReadsVerbatimInLineMenuAndTooltip) {
    // Holds both an HTML tag and a bold mark, the two forms that could be taken for formatting on
    // the way to the screen.
    const std::string name = "<b>x</b> **y**";
    auto member = person("m", Role::member, name);
    // Gives the row its trust chip, whose tooltip names the team.
    member.trustsService = true;
    const auto ws = sampleTeam(Role::owner, "A&B <i>");
    MemberRow row(*this, ws, member, false, {}, {});
    // One single run that isn't bold: the tag and the stars are still part of the text.
    EXPECT_EQ(row.line()->title()->runs(), (TextRuns{{QString::fromStdString(name), false}}));
    // The member has a name, so the row puts the address in front of the detail.
    EXPECT_EQ(row.line()->detail()->text(), "m@example.com \u00B7 " + MemberRow::detail(ws, member));
    const QStringList items = row.moreMenu()->shownItems();
    EXPECT_EQ(items.back(), "Remove from A&B <i>\u2026");
    // Qt takes a single & in an action's text as the mark of a shortcut letter, so the action
    // holds it doubled. shownItems gives the text as the person reads it, with one.
    EXPECT_EQ(row.moreMenu()->actions().back()->text(), "Remove from A&&B <i>\u2026");
    ASSERT_TRUE(row.trustChip());
    // The tooltip is rich text, so the team's name has to be escaped in it. Read back, "<i>" is
    // still there as text and hasn't turned into italics.
    const QString tip = shownTip(row.trustChip()->toolTip());
    EXPECT_EQ(tip, trustChipHelp("A&B <i>"));
    EXPECT_TRUE(tip.startsWith("Your computer stops checking A&B <i>'s codes")) << tip.toStdString();

    // Markup in a template is ours; in an argument it is text.
    EXPECT_EQ(templateRuns("Waiting to join **%1**.", {QString::fromStdString(name)}),
              (TextRuns{{"Waiting to join ", false}, {QString::fromStdString(name), true}, {".", false}}));
}

// Light and dark, as owner, admin and member: the "You" chip, my ink disc
// against everyone else's soft one, and the warning chip.
TEST_F(MemberRowTest, RendersTheSampleTeamLightAndDarkForEachRole) {
    std::vector<TeamMember> people = {person("me", Role::owner, "Ada Lovelace"), person("a", Role::admin),
                                      person("m", Role::member), person("v", Role::viewer)};
    // The last person gets both marks, so one row shows the warning chip and the longer detail
    // together.
    people[3].trustsService = true;
    people[3].olderTarnu = true;
    for (Role mine : {Role::owner, Role::admin, Role::member}) {
        for (ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
            const auto ws = sampleTeam(mine);
            std::vector<TeamMember> list = people;
            list[0].role = mine;
            list[1].role = mine == Role::owner ? Role::admin : Role::owner;
            auto rows = std::make_unique<MemberRows>(*this, MemberRow::Pick{}, MemberRow::Pick{});
            rows->reload(ws, list, "me");
            rows->resize(620, rows->sizeHint().height());
            // Set before the rows are shown, so the grabbed image has the colours of this round.
            setAppearance(rows.get(), toAppearance(scheme));
            showOffscreen(rows.get());
            QApplication::processEvents();
            const QImage image = grabAlone(rows.get());
            const Appearance look = toAppearance(scheme);
            auto centre = [&](QWidget* w) { return w->mapTo(rows.get(), w->rect().center()); };
            // Three pixels in from the left edge at half height, which meets the chip's ground and
            // not its text.
            auto leftInside = [&](QWidget* w) { return w->mapTo(rows.get(), QPoint(3, w->height() / 2)); };
            const auto all = rows->rows();
            ASSERT_EQ(all.size(), 4u);
            const std::string label = TeamRules::roleName(mine) + (scheme == ColorScheme::dark ? " dark" : " light");
            // Ten pixels above the centre, so that the disc's ground is read and not the letter in
            // its middle.
            EXPECT_TRUE(near(image.pixelColor(centre(all[0]->line()->picture()) + QPoint(0, -10)),
                             Palette::solid.resolve(look)))
                << label;
            EXPECT_TRUE(near(image.pixelColor(centre(all[2]->line()->picture()) + QPoint(0, -10)),
                             Palette::fillStrong.resolve(look)))
                << label;
            ASSERT_TRUE(all[0]->line()->youChip());
            EXPECT_TRUE(near(image.pixelColor(leftInside(all[0]->line()->youChip())), Palette::goodSoft.resolve(look)))
                << label;
            ASSERT_TRUE(all[3]->trustChip());
            EXPECT_TRUE(near(image.pixelColor(leftInside(all[3]->trustChip())), Palette::warnSoft.resolve(look)))
                << label;
            // This person has no name, so the address is the title and the detail starts with the
            // date.
            EXPECT_EQ(all[3]->line()->detail()->text(),
                      "Joined " + mediumDate(people[3].joinedAt) + " \u00B7 On an older Tarnu")
                << label;
            EXPECT_EQ(all[1]->picker() != nullptr, mine == Role::owner) << label;
            // The remove item is drawn in the error colour, the items above it not.
            if (mine != Role::member) {
                // Members are left out because their menus have no remove item to look at.
                DesignMenu* menu = all[2]->moreMenu();
                // The menu is never opened here, so it is styled and sized by hand; otherwise its
                // item areas and the grabbed picture wouldn't be those of a shown menu.
                menu->ensurePolished();
                menu->adjustSize();
                const QImage drawn = menu->grab().toImage();
                const double scale = drawn.devicePixelRatio();
                // Counts the pixels in an item's area that are near the error colour.
                auto dangerIn = [&](const QAction* action) {
                    const QRect area = menu->actionGeometry(const_cast<QAction*>(action));
                    int hits = 0;
                    for (int y = int(area.top() * scale); y < int(area.bottom() * scale); ++y)
                        for (int x = int(area.left() * scale); x < int(area.right() * scale); ++x)
                            hits += near(drawn.pixelColor(x, y), Palette::danger.resolve(look)) ? 1 : 0;
                    return hits;
                };
                // The menu follows the chosen appearance, not the desktop's.
                const QRect first = menu->actionGeometry(menu->actions().front());
                // Two pixels in from the first item's corner, where the ground shows and no text
                // is drawn.
                const QColor back = drawn.pixelColor(int((first.left() + 2) * scale), int((first.top() + 2) * scale));
                EXPECT_EQ(back.lightnessF() < 0.5, scheme == ColorScheme::dark)
                    << label << " " << back.name().toStdString();
                const QAction* remove = menu->actions().back();
                ASSERT_TRUE(remove->property("destructive").toBool()) << label;
                // More than a few pixels are asked for, not a set number, as smoothed glyph edges
                // differ from the pure colour. For the other items a single hit is already a
                // failure.
                EXPECT_GT(dangerIn(remove), 5) << label;
                if (const char* out = std::getenv("TARNU_RENDER_OUT"))
                    drawn.save(QString::fromUtf8(out) + "/menu-" + QString::fromStdString(label) + ".png");
                for (const QAction* other : menu->actions())
                    if (other != remove && !other->isSeparator()) {
                        EXPECT_EQ(dangerIn(other), 0) << label;
                    }
            }
            if (const char* out = std::getenv("TARNU_RENDER_OUT")) {
                // renderImage takes its widget over, so the picture to be saved is made from a
                // second list and the first stays as it is.
                auto shown = std::make_unique<MemberRows>(*this, MemberRow::Pick{}, MemberRow::Pick{});
                shown->reload(ws, list, "me");
                shown->setFixedWidth(620);
                renderImage(std::move(shown), scheme)
                    .save(QString::fromUtf8(out) + "/members-" + QString::fromStdString(label) + ".png");
            }
        }
    }
}

// A reload that changes one member rebuilds that row only; another own
// role rebuilds every row.
TEST_F(MemberRowTest, AReloadRebuildsOnlyTheChangedRows) {
    // reload returns how many rows it built anew, which is what the numbers below compare: 3 at
    // first, 1 after one role changed.
    std::vector<TeamMember> list = {person("me", Role::owner), person("a", Role::admin), person("m", Role::member)};
    const auto ws = sampleTeam(Role::owner);
    MemberRows rows(*this, {}, {});
    EXPECT_EQ(rows.reload(ws, list, "me"), 3);
    // Kept to compare the pointer after the reload: the same address shows that the widget itself
    // was reused, not only that its content is equal.
    MemberRow* kept = rows.rows()[0];
    list[2].role = Role::viewer;
    EXPECT_EQ(rows.reload(ws, list, "me"), 1);
    EXPECT_EQ(rows.rows()[0], kept);
    EXPECT_EQ(rows.rows()[2]->member().role, Role::viewer);
    // Changing the order moves the existing rows. None is rebuilt, yet the list follows the new
    // order.
    std::swap(list[1], list[2]);
    EXPECT_EQ(rows.reload(ws, list, "me"), 0);
    EXPECT_EQ(rows.rows()[1]->member().id, "m");
    list.pop_back();
    // Taking someone out isn't counted as a rebuild either; only the number of rows goes down.
    EXPECT_EQ(rows.reload(ws, list, "me"), 0);
    EXPECT_EQ(rows.rows().size(), 2u);
    // The list is the same, but what a row offers depends on my own role, so both remaining rows
    // are built again.
    EXPECT_EQ(rows.reload(sampleTeam(Role::admin), list, "me"), 2);
}

}  // namespace
}  // namespace tarnu::test
