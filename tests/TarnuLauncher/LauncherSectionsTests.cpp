/*
 * Checks how launcher rows become what is drawn: list items with section headers, trailing labels,
 * symbols and file icons. Small builders make rows with just the kind, payload and title that the
 * code under test looks at, so no launcher or host is needed. The section tests feed whole row
 * lists to listItems and compare the ids, headers included. The label and icon tests check rows
 * one by one, count the pixels a symbol leaves, and compare cache keys and sizes. The last test
 * writes real pictures and desktop entries to a temporary folder to try the limit on image size.
 */
#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QMimeDatabase>
#include <QPainter>
#include <fstream>

#include "Tarnu/Design/Symbol.h"
#include "Tarnu/Launcher/LauncherLabels.h"
#include "Tarnu/Launcher/LauncherSections.h"
#include "support/TemporaryFolder.h"

namespace tarnu::test {
namespace {

using Kind = LauncherRow::Kind;
using TeamAction = LauncherTeamCommand::Action;

// Kind and payload are set separately and nothing here checks that they agree, so a caller must
// pass the payload type that belongs to the kind.
LauncherRow make(std::string id, Kind kind, LauncherRow::Payload payload, std::string title = "t") {
    LauncherRow row;
    row.id = std::move(id);
    row.kind = kind;
    row.payload = std::move(payload);
    row.title = std::move(title);
    return row;
}
LauncherRow setup(ChecklistItem item) { return make("setup:" + std::string(rawValue(item)), Kind::setup, item); }
LauncherRow command(LauncherCommand c) { return make("cmd:" + std::string(rawValue(c)), Kind::command, c); }
LauncherRow collection(std::string id) { return make(id, Kind::collection, Collections::Item{}); }
// The team's name goes into the payload because the section header is made from it, as in "Recent
// in Kyoto".
LauncherRow team(std::string id, TeamAction action, std::string teamName) {
    LauncherTeamCommand c;
    c.action = action;
    c.teamName = std::move(teamName);
    return make(std::move(id), Kind::team, c);
}
// The name matters for icons, whose cache key is taken from it. The entry itself stays empty.
LauncherRow file(std::string id, std::string name = "a.txt") {
    return make(std::move(id), Kind::file, DriveEntry{}, std::move(name));
}

// Header items have ids of their own, such as "header:Drive", so this list shows where each header
// falls among the rows.
std::vector<std::string> ids(const std::vector<LauncherListItem>& items) {
    std::vector<std::string> out;
    for (const auto& item : items) out.push_back(item.id);
    return out;
}

TEST(LauncherSections, TheHomeListGetsAHeaderPerSection) {
    const std::vector<LauncherRow> rows{setup(ChecklistItem::vault),
                                        setup(ChecklistItem::findFile),
                                        collection("c1"),
                                        collection("c2"),
                                        command(LauncherCommand::openDrive),
                                        command(LauncherCommand::disconnect),
                                        command(LauncherCommand::showOnboarding),
                                        command(LauncherCommand::quit)};
    // The flag says that the home list is shown, with no query typed. Only then are headers put
    // in.
    const auto items = listItems(rows, true);
    EXPECT_EQ(ids(items),
              (std::vector<std::string>{"header:setup", "setup:vault", "setup:findFile", "header:Collections", "c1",
                                        "c2", "header:Drive", "cmd:openDrive", "cmd:disconnect", "header:Tarnu",
                                        "cmd:showOnboarding", "cmd:quit"}));
    // The checklist's header differs from the others: its id is "header:setup" rather than its
    // title, it has its own size key, and its estimated height is 40 instead of 34.
    EXPECT_TRUE(items[0].isChecklist);
    EXPECT_EQ(items[0].sizeKey, "checklist");
    EXPECT_EQ(items[0].estimate, 40);
    EXPECT_EQ(items[3].title, "Collections");
    EXPECT_EQ(items[3].sizeKey, "header");
    EXPECT_EQ(items[3].estimate, 34);
    // Each item keeps the index of its row in the input, which headers push away from its place in
    // the list: item 1 is row 0, because the checklist header comes first.
    EXPECT_EQ(items[1].row, 0);
    EXPECT_EQ(items[1].sizeKey, "row50");
    // Item 7 is cmd:openDrive, a compact row of 44, while the set-up row above is a taller one of
    // 50. Size keys let rows of the same height be told apart from the others.
    EXPECT_EQ(items[7].sizeKey, "row44");
    EXPECT_EQ(items[7].estimate, 44);
    EXPECT_EQ(nextSetupIndex(rows, true), 0);

    // A query typed: the same rows without headers, and no next step.
    EXPECT_EQ(listItems(rows, false).size(), rows.size());
    EXPECT_EQ(nextSetupIndex(rows, false), std::nullopt);
    // Without rows there is no section to announce, so even the home list has no header.
    EXPECT_TRUE(listItems({}, true).empty());
}

TEST(LauncherSections, TeamsHeadingsAndRepeats) {
    auto pinned = file("f1");
    pinned.heading = "Pinned";
    auto bare = command(LauncherCommand::quit);
    // An empty heading is not the same as none: it suppresses the header, while a filled one such
    // as "Pinned" replaces the header the row's kind would give.
    bare.heading = "";
    const std::vector<LauncherRow> rows{team("t1", TeamAction::recent, "Kyoto"),
                                        team("t2", TeamAction::setUp, "Kyoto"),
                                        team("t3", TeamAction::recent, "Oslo"),
                                        command(LauncherCommand::connect),
                                        file("f0"),
                                        command(LauncherCommand::moveBigFiles),
                                        pinned,
                                        bare};
    // A header appears when the section differs from that of the row before. t2 stays under Kyoto
    // with t1, Oslo starts anew, and the file between two drive commands makes "Drive" appear
    // twice. Rows are never regrouped, so a header id may occur more than once in a list.
    EXPECT_EQ(ids(listItems(rows, true)),
              (std::vector<std::string>{"header:Recent in Kyoto", "t1", "t2", "header:Recent in Oslo", "t3",
                                        "header:Drive", "cmd:connect", "header:Recent", "f0", "header:Drive",
                                        "cmd:moveBigFiles", "header:Pinned", "f1", "cmd:quit"}));
}

TEST(LauncherSections, SectionsByKind) {
    struct Case {
        LauncherRow row;
        std::string header;
        bool compact;
    };
    // Kind alone does not settle the section: a team page falls under Teams but the drives page
    // under Drive, and a team's open action belongs to Drive too. Items inside a page have an
    // empty header text. Local files are the one kind here that takes the tall row.
    const std::vector<Case> cases{
        {make("p", Kind::page, LauncherPage::teamPage("w")), "Teams", true},
        {make("d", Kind::page, LauncherPage::drives()), "Drive", true},
        {make("i", Kind::item, PageItem{}), "", true},
        {team("o", TeamAction::open, "X"), "Drive", true},
        {make("s", Kind::settings, SettingsPane::about), "Settings", true},
        {make("a", Kind::application, Applications::App{}), "Applications", true},
        {make("l", Kind::local, Mover::Candidate{}), "Recent", false},
        {command(LauncherCommand::checkForUpdates), "Tarnu", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sectionHeaderText(sectionOf(c.row)), c.header) << c.row.id;
        EXPECT_EQ(isCompactRow(c.row), c.compact) << c.row.id;
    }
}

TEST(LauncherLabels, TrailingEnds) {
    using Tone = Chip::Tone;
    using K = TrailingLabel::Kind;
    // Without a state this row would show "Only on this computer", as the second case does. Giving
    // it one checks which of the two labels is tried first.
    auto uploadingLocal = make("l", Kind::local, Mover::Candidate{});
    uploadingLocal.state = Badge::uploading;
    auto withTrailing = collection("c");
    withTrailing.trailing = "3 files";
    struct Case {
        const char* name;
        LauncherRow row;
        bool selected;
        TrailingLabel label;
    };
    // An empty label means that nothing is drawn at the end of the row. The return key hint
    // depends on selection, so the same set-up row is tried both ways. With no trailing text a
    // team command falls back to the word "Command", while a collection shows nothing.
    const std::vector<Case> cases{
        {"a state wins over the local chip", uploadingLocal, false, {K::chip, "Uploading", Tone::warn, true}},
        {"local",
         make("l", Kind::local, Mover::Candidate{}),
         false,
         {K::chip, "Only on this computer", Tone::outline, false}},
        {"set-up, selected", setup(ChecklistItem::vault), true, {K::key, "↵", Tone::neutral, false}},
        {"set-up, not selected", setup(ChecklistItem::vault), false, {}},
        {"team without trailing", team("t", TeamAction::invite, "X"), false, {K::word, "Command"}},
        {"collection without trailing", collection("c"), false, {}},
        {"collection with trailing", withTrailing, false, {K::word, "3 files"}},
        {"application", make("a", Kind::application, Applications::App{}), false, {K::word, "Application"}},
        {"file", file("f"), false, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(trailingLabel(c.row, c.selected), c.label) << c.name;
    // The first entry spells out std::pair because the element type is deduced from it; the plain
    // braces after it could not supply one.
    for (auto [badge, text] : {std::pair{Badge::cloud, "In the cloud"},
                               {Badge::local, "On this computer"},
                               {Badge::comments, "Comments"},
                               {Badge::mention, "Mentions you"}}) {
        auto row = file("f");
        row.state = badge;
        EXPECT_EQ(trailingLabel(row, false).text, text);
    }
}

// Every symbol a launcher row can show is drawn from our own paths: none
// comes out blank.
TEST(LauncherLabels, EverySymbolIsDrawn) {
    // The back arrow belongs to no row, so it is added by hand.
    std::vector<std::string> names{"chevron.left"};
    auto add = [&](const LauncherRow& row) { names.push_back(rowSymbol(row)); };
    // This loop and the similar ones below run from 0 to a named last enumerator. They cover the
    // whole enum only while its values are consecutive and that name stays last: a value added
    // after it would go untested.
    for (int c = 0; c <= static_cast<int>(LauncherCommand::quit); ++c) add(command(static_cast<LauncherCommand>(c)));
    for (int a = 0; a <= static_cast<int>(TeamAction::onboarding); ++a) add(team("t", static_cast<TeamAction>(a), "X"));
    for (auto d : {DriveCommand::open, DriveCommand::eject, DriveCommand::fork})
        add(make("d", Kind::drive, LauncherRow::DriveAction{d, DriveInfo{}}));
    for (auto pane : allSettingsPanes) add(make("s", Kind::settings, pane));
    for (int i = 0; i <= static_cast<int>(PageItem::Case::invite); ++i) {
        PageItem item;
        item.which = static_cast<PageItem::Case>(i);
        add(make("i", Kind::item, item));
    }
    add(collection("c"));
    add(make("p", Kind::page, LauncherPage::teamPage("w")));
    add(make("p", Kind::page, LauncherPage::drives()));
    add(file("f"));
    for (int i = 0; i <= static_cast<int>(ChecklistItem::shortcut); ++i)
        names.push_back(checklistSymbol(static_cast<ChecklistItem>(i)));
    // The pixel count below cannot tell one symbol from another, so the fork symbol's name is
    // pinned here.
    EXPECT_EQ(rowSymbol(make("d", Kind::drive, LauncherRow::DriveAction{DriveCommand::fork, DriveInfo{}})),
              "arrow.triangle.branch");
    for (const auto& name : names) {
        QImage image(40, 40, QImage::Format_ARGB32_Premultiplied);
        // A new QImage holds undefined pixels. Clearing it first makes sure that any ink counted
        // later came from the symbol.
        image.fill(Qt::transparent);
        QPainter painter(&image);
        Symbol::paint(painter, QString::fromStdString(name), 28, false, Qt::black, QRectF(0, 0, 34, 34));
        // Painting has to be finished before the pixels are read back.
        painter.end();
        int inked = 0;
        // Counts pixels with any opacity at all, so soft edges count too. A symbol that draws
        // nothing leaves 0 of the 1600, and more than 20 are asked for so that a stray dot does
        // not pass.
        for (int y = 0; y < 40; ++y)
            for (int x = 0; x < 40; ++x) inked += qAlpha(image.pixel(x, y)) > 0;
        EXPECT_GT(inked, 20) << name;
    }
}

TEST(LauncherLabels, IconsAreKeptPerExtension) {
    EXPECT_EQ(IconCache::extensionKey("A.PDF"), "pdf");
    EXPECT_EQ(IconCache::key(file("1", "b.pdf")), "pdf");
    EXPECT_EQ(IconCache::key(file("2", "README")), "name/readme");
    // A folder's key ignores its name, so "x.pdf" as a folder does not share the PDF icon. The
    // slash in "/folder" and "name/readme" keeps these keys apart from extensions, which cannot
    // contain one.
    EXPECT_EQ(IconCache::key(make("f", Kind::folder, DriveEntry{}, "x.pdf")), "/folder");
    IconCache cache;
    cache.icon(file("1", "A.PDF"));
    cache.icon(file("2", "b.pdf"));
    // Icons asked for by row and by bare name share one cache. All three names reduce to the key
    // "pdf", so one entry remains.
    cache.iconForName("c.Pdf");
    EXPECT_EQ(cache.size(), 1u);
    cache.icon(file("3", "README"));
    EXPECT_EQ(cache.size(), 2u);
}

// A name without an extension is typed by the whole name, so "Makefile" and
// "README" each keep their own icon whichever is drawn first, while a file
// named just "pdf" does not take the icon of the PDFs.
TEST(LauncherLabels, NamesWithoutAnExtensionAreTypedWhole) {
    const QMimeDatabase types;
    struct Case {
        const char* name;
        const char* key;
        const char* type;
    };
    const Case cases[] = {
        {"Makefile", "name/makefile", "text/x-makefile"}, {"README", "name/readme", "text/x-readme"},
        {"readme", "name/readme", "text/x-readme"},       {"Report.PDF", "pdf", "application/pdf"},
        {"pdf", "name/pdf", "application/octet-stream"},
    };
    for (const auto& c : cases) {
        // Follows the path an icon takes: name to key, key to a lookup name, lookup name to a
        // type. The key is in lower case, so "Makefile" must still be recognised after its capital
        // is gone.
        const std::string key = IconCache::typeKey(c.name);
        EXPECT_EQ(key, c.key) << c.name;
        const QString looked = QString::fromStdString(IconCache::typeLookupName(key));
        // MatchExtension goes by the name alone and reads no content, so none of these files has
        // to exist. The bare name "pdf" matches no pattern and gets the general type.
        EXPECT_EQ(types.mimeTypeForFile(looked, QMimeDatabase::MatchExtension).name().toStdString(), c.type) << c.name;
    }
    IconCache cache;
    cache.icon(file("1", "Makefile"));
    cache.icon(file("2", "README"));
    cache.iconForName("pdf");
    cache.iconForName("b.pdf");
    // Four keys: name/makefile, name/readme, name/pdf and pdf. The last two would fall together if
    // a bare name were taken for an extension.
    EXPECT_EQ(cache.size(), 4u);
}

// The checksum PNG puts after each chunk, worked out bit by bit with the lowest bit first. It is
// needed to alter a header without making the picture corrupt.
std::uint32_t crc32(const QByteArray& bytes) {
    std::uint32_t crc = 0xFFFFFFFF;
    for (char byte : bytes) {
        // The cast keeps the byte between 0 and 255. Where char is signed, 0x9C would otherwise
        // widen to a negative number and disturb the upper 24 bits.
        crc ^= static_cast<std::uint8_t>(byte);
        // Subtracting the low bit from 0 gives a mask of all ones or all zeros, so the constant is
        // applied only when the bit shifted out was 1.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// An application's Icon= naming a picture file is decoded within a bound:
// a file that claims to be 40,000 pixels square is refused, not allocated.
TEST(LauncherLabels, ApplicationImagesAreDecodedWithinABound) {
    TemporaryFolder folder;
    // Returns a valid 16 by 16 picture, or the same small picture with a header that claims
    // another size. The large case therefore needs neither the memory nor the disk space of a real
    // one.
    auto png = [](int side) {
        QImage image(16, 16, QImage::Format_ARGB32);
        image.fill(Qt::red);
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
        if (side != 16) {
            // The header's width and height, with the chunk's checksum made again.
            for (int i = 0; i < 2; ++i)
                for (int b = 0; b < 4; ++b) bytes[16 + 4 * i + b] = static_cast<char>((side >> (24 - 8 * b)) & 0xFF);
            // The checksum covers the chunk's type and data but not its length: 4 bytes from
            // offset 12 and 13 of data, 17 in all, with the result stored at 29. With the old
            // checksum the file could be refused as damaged, and the test would say nothing about
            // size.
            const std::uint32_t crc = crc32(bytes.mid(12, 17));
            for (int b = 0; b < 4; ++b) bytes[29 + b] = static_cast<char>((crc >> (24 - 8 * b)) & 0xFF);
        }
        return bytes;
    };
    auto entry = [&](const std::string& name, const QByteArray& picture) {
        const auto image = folder.path() / (name + ".png");
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the picture is complete before the icon is asked for. Binary mode keeps the bytes
        // unchanged.
        std::ofstream(image, std::ios::binary).write(picture.constData(), picture.size());
        const auto desktop = folder.path() / (name + ".desktop");
        std::ofstream(desktop) << "[Desktop Entry]\nName=" << name << "\nIcon=" << image.string() << "\n";
        return desktop;
    };
    // The small picture goes through the same helper and must load, which shows that the null icon
    // below comes from the claimed size and not from a badly formed entry.
    EXPECT_FALSE(IconCache::applicationIcon(entry("small", png(16))).isNull());
    // At four bytes a pixel, 40,000 by 40,000 would take 6.4 billion bytes. A null icon is the
    // expected answer, as it is for a desktop file that does not exist.
    EXPECT_TRUE(IconCache::applicationIcon(entry("huge", png(40'000))).isNull());
    EXPECT_TRUE(IconCache::applicationIcon(folder.path() / "missing.desktop").isNull());
}

}  // namespace
}  // namespace tarnu::test
