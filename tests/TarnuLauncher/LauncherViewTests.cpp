#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QWindow>
#include <cmath>

#include "LauncherTest.h"
#include "Tarnu/Account/PhotoStore.h"
#include "Tarnu/Design/Brand.h"
#include "Tarnu/Design/Controls.h"
#include "Tarnu/Design/DesignMenu.h"
#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Design/Environment.h"
#include "Tarnu/Design/Palette.h"
#include "Tarnu/Design/Progress.h"
#include "Tarnu/Design/Renderer.h"
#include "Tarnu/Design/Surfaces.h"
#include "Tarnu/Design/ViewClock.h"
#include "Tarnu/Launcher/LauncherController.h"
#include "Tarnu/Launcher/LauncherHeader.h"
#include "Tarnu/Launcher/LauncherPanel.h"
#include "Tarnu/Launcher/LauncherRowView.h"
#include "Tarnu/Launcher/LauncherView.h"

namespace tarnu::test {
namespace {

using State = DriveEntry::State;
using Screen = LauncherScreen::Case;

class LauncherViewTest : public LauncherTest {
  protected:
    std::unique_ptr<LauncherView> view;

    void TearDown() override {
        view.reset();
        overrideReduceMotion(std::nullopt);
        LauncherTest::TearDown();
    }

    LauncherView& shown() {
        if (!model) make();
        view = std::make_unique<LauncherView>(*model, [this] { host.calls.push_back("done"); });
        return *view;
    }

    // `count` found files named by `name(i)`, shown as search results for `query`.
    void preview(int count, const std::string& query, std::function<std::string(int)> name = {},
                 std::optional<Badge> badge = std::nullopt) {
        std::vector<LauncherModel::PreviewFile> files;
        for (int i = 0; i < count; ++i) {
            auto item = entry(UUID::random().uppercased().c_str(),
                              name ? name(i) : "kyoto " + std::to_string(i) + ".jpg", State::uploaded);
            files.push_back({{item, "Trips/" + item.name, DriveScope::main, "Tarnu"}, badge});
        }
        model->showPreview(LauncherScreen::search(), query, files, {});
    }

    LauncherRowView* rowView(int index) {
        const auto& items = view->list()->items();
        for (std::size_t i = 0; i < items.size(); ++i)
            if (items[i].row == index)
                return dynamic_cast<LauncherRowView*>(view->list()->cellFor(static_cast<int>(i)));
        return nullptr;
    }

    // The picture of the whole view in a scheme; kept when TARNU_KEEP_RENDER names a folder.
    QImage picture(ColorScheme scheme, const std::string& name) {
        // The card springs to its new height on the view clock first.
        EXPECT_TRUE(runUntil([&] { return std::abs(*view->contentHeight() - view->contentTarget()) < 0.5; },
                             std::chrono::seconds(120)))
            << name;
        QImage image = view->grab().toImage();
        setAppearance(view.get(), scheme == ColorScheme::dark ? Appearance::dark : Appearance::light);
        image = view->grab().toImage();
        if (const char* keep = std::getenv("TARNU_KEEP_RENDER"))
            image.save(QString(keep) + "/" + QString::fromStdString(name) + ".png");
        return image;
    }
};

// The header's title, prompt, leading part and trailing part by screen.
TEST_F(LauncherViewTest, TheHeaderFollowsTheScreen) {
    host.personal.list = {DriveInfo::main("Tarnu")};
    auto& v = shown();
    auto* header = v.header();
    struct Case {
        const char* name;
        std::function<void()> go;
        std::string title, prompt;
        QString trailing;
        double fieldSize;
        bool back;
    };
    host.hinting = false;
    const std::vector<Case> cases{
        {"search, disconnected", [&] { model->showSearch(); }, "", "Search your drive", "chip", 22, false},
        {"drives page", [&] { model->openPage(LauncherPage::drives()); }, "Drives", "Search drives", "key", 15, true},
        {"move, one drive", [&] { model->showMove(); }, "Move big files", "Filter", "chip", 15, true},
        {"activity", [&] { model->showActivity(); }, "Upload activity", "Search your drive", "chip", 15, true},
    };
    for (const auto& c : cases) {
        c.go();
        EXPECT_EQ(launcherScreenTitle(*model), c.title) << c.name;
        EXPECT_EQ(header->field()->placeholderText().toStdString(), c.prompt) << c.name;
        EXPECT_EQ(header->trailingKind(), c.trailing) << c.name;
        EXPECT_EQ(header->field()->font(),
                  designFont(c.fieldSize, QFont::Normal, c.fieldSize == 22 ? FontDesign::serif : FontDesign::standard))
            << c.name;
        EXPECT_EQ(!header->backButton()->isHidden(), c.back) << c.name;
        EXPECT_EQ(header->mark()->isHidden(), c.back) << c.name;
    }
    // The activity screen keeps the field, but invisible.
    EXPECT_EQ(header->fieldOpacity(), 0);

    host.mainMounted = true;
    model->showMove();
    header->refresh();
    EXPECT_EQ(header->trailingKind(), "hint");
    EXPECT_EQ(static_cast<Text*>(header->trailing())->text(), "Over 200 MB in your home folder");
    DriveInfo work = DriveInfo::main("Work");
    work.id = UUID::random();
    host.personal.list = {DriveInfo::main("Tarnu"), work};
    header->refresh();
    EXPECT_EQ(header->trailingKind(), "menu");
    EXPECT_EQ(moveTargetLabel(*model), "To Tarnu");
    auto* menu = static_cast<DesignMenu*>(static_cast<QPushButton*>(header->trailing())->menu());
    EXPECT_EQ(menu->shownItems(), (QStringList{"Tarnu", "Work"}));
    menu->actions()[1]->trigger();
    EXPECT_EQ(model->mover().target().id, work.id);
    EXPECT_EQ(moveTargetLabel(*model), "To Work");
    // A target deleted from the list reads as the main drive.
    host.personal.list = {DriveInfo::main("Tarnu"), DriveInfo::main("Other")};
    EXPECT_EQ(moveTargetLabel(*model), "To Tarnu");

    model->showSearch();
    EXPECT_EQ(header->trailingKind(), "key");
    header->setHinting(true);
    EXPECT_EQ(header->field()->placeholderText(), "Type part of a file name, then ↵ to open it");
    header->backButton()->click();
}

// The view clock of one test, put back afterwards.
struct ManualClockScope {
    ManualViewClock clock;
    ViewClock* previous = ViewClock::shared();
    ManualClockScope() { ViewClock::setShared(&clock); }
    ~ManualClockScope() { ViewClock::setShared(previous); }
};

// A change of screen springs the leading inset and fades in what changed;
// under reduce motion the header takes its new look at once.
TEST_F(LauncherViewTest, TheHeaderSpringsOnAScreenChangeUnlessMotionIsReduced) {
    ManualClockScope time;
    auto& v = shown();
    auto* header = v.header();
    EXPECT_EQ(header->leadingInset(), 22);
    model->showMove();
    EXPECT_EQ(header->leadingInset(), 22);
    EXPECT_DOUBLE_EQ(header->leadingOpacity(), 0);
    EXPECT_DOUBLE_EQ(header->titleOpacity(), 0);
    time.clock.advance(0.06);
    EXPECT_GT(header->leadingInset(), 14);
    EXPECT_LT(header->leadingInset(), 22);
    EXPECT_GT(header->leadingOpacity(), 0);
    EXPECT_LT(header->leadingOpacity(), 1);
    time.clock.advance(1);
    EXPECT_EQ(header->leadingInset(), 14);
    EXPECT_DOUBLE_EQ(header->leadingOpacity(), 1);
    EXPECT_DOUBLE_EQ(header->titleOpacity(), 1);
    // The back button stays from the move screen to the activity screen;
    // only the new title fades in.
    model->showActivity();
    EXPECT_DOUBLE_EQ(header->leadingOpacity(), 1);
    EXPECT_DOUBLE_EQ(header->titleOpacity(), 0);
    time.clock.advance(1);

    overrideReduceMotion(true);
    model->showSearch();
    EXPECT_EQ(header->leadingInset(), 22);
    EXPECT_DOUBLE_EQ(header->leadingOpacity(), 1);
    model->openPage(LauncherPage::drives());
    EXPECT_EQ(header->leadingInset(), 14);
    EXPECT_DOUBLE_EQ(header->leadingOpacity(), 1);
    EXPECT_DOUBLE_EQ(header->titleOpacity(), 1);
}

// `c` drawn over the opaque `base`.
QColor over(const QColor& base, const QColor& c) {
    const double a = c.alphaF();
    return QColor::fromRgbF(c.redF() * a + base.redF() * (1 - a), c.greenF() * a + base.greenF() * (1 - a),
                            c.blueF() * a + base.blueF() * (1 - a));
}
bool near(const QColor& a, const QColor& b, int tolerance) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}
// Whether some pixel of `area` is within `tolerance` of `ink`.
bool holds(const QImage& image, const QRect& area, const QColor& ink, int tolerance) {
    for (int y = std::max(0, area.top()); y <= std::min(image.height() - 1, area.bottom()); ++y)
        for (int x = std::max(0, area.left()); x <= std::min(image.width() - 1, area.right()); ++x)
            if (near(image.pixelColor(x, y), ink, tolerance)) return true;
    return false;
}

// An opaque surface of one colour for rows to be drawn on.
class Backdrop : public QWidget {
  public:
    QColor color;

  protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), color); }
};

// Rows by their pixels, light and dark: the selected row's raised card
// covers its picked fill, a picked row alone has the subtle fill; the next
// step's title is in the secondary ink with the shimmer's band of ink
// passing over it; state chips in their tones; a local file's outline chip
// is a ring without a fill.
TEST_F(LauncherViewTest, RowsDrawSelectionPicksTheNextStepAndChips) {
    ManualClockScope time;
    make();
    auto file = [&](const char* name, std::optional<Badge> state) {
        LauncherRow row;
        row.kind = LauncherRow::Kind::file;
        row.payload = entry(UUID::random().uppercased().c_str(), name, State::uploaded);
        row.id = name;
        row.title = name;
        row.path = std::string("Trips/") + name;
        row.state = state;
        return row;
    };
    LauncherRow setup;
    setup.kind = LauncherRow::Kind::setup;
    setup.payload = ChecklistItem::vault;
    setup.id = "setup:vault";
    setup.title = "Keep your key safe";
    LauncherRow local;
    local.kind = LauncherRow::Kind::local;
    local.payload = Mover::Candidate{folder.path() / "home" / "big.mov", 300'000'000, {}};
    local.id = "local:big";
    local.title = "big.mov";
    local.path = (folder.path() / "home" / "big.mov").string();

    struct Line {
        LauncherRow row;
        bool selected, picked, next;
    };
    const std::vector<Line> lines{
        {file("selected.jpg", Badge::cloud), true, true, false},
        {file("picked.jpg", std::nullopt), false, true, false},
        {file("uploading.jpg", Badge::uploading), false, false, false},
        {setup, false, false, true},
        {local, false, false, false},
        {file("here.jpg", Badge::local), false, false, false},
    };
    for (auto look : {Appearance::light, Appearance::dark}) {
        const bool light = look == Appearance::light;
        Backdrop backdrop;
        backdrop.color = light ? QColor(0xE8, 0xEC, 0xF2) : QColor(0x1C, 0x20, 0x2C);
        backdrop.resize(600, 6 * 52);
        setAppearance(&backdrop, look);
        std::vector<LauncherRowView*> views;
        int y = 0;
        for (const auto& line : lines) {
            auto* view = new LauncherRowView(host, &backdrop);
            view->setRow(line.row, line.selected, line.picked, line.next);
            view->setGeometry(0, y, 600, view->sizeHint().height());
            y += view->height() + 2;
            views.push_back(view);
        }
        backdrop.setAttribute(Qt::WA_DontShowOnScreen);
        backdrop.show();
        drain();
        // The band over the middle of the next step's title.
        auto* shimmer = views[3]->shimmer();
        const double width = shimmer->width();
        const double phase = (width / 2 + 14) / 75;
        const double period = Shimmer::period(width);
        time.clock.advance(std::fmod(phase - std::fmod(time.clock.now(), period) + period, period));
        const double leading = Shimmer::bandLeading(width, time.clock.now());
        ASSERT_NEAR(leading, width / 2 - 14, 0.5);

        const QImage image = backdrop.grab().toImage();
        const std::string name = light ? "light" : "dark";
        if (const char* keep = std::getenv("TARNU_KEEP_RENDER"))
            image.save(QString(keep) + "/launcher-rows-" + QString::fromStdString(name) + ".png");
        auto at = [&](int row, int x) { return image.pixelColor(x, views[row]->y() + views[row]->height() / 2 - 1); };
        const QColor base = backdrop.color;
        // The raised card over its shadow's two rings (kept inside the row).
        const QColor shade = withAlpha(Palette::shadow.resolve(look), 0.35 / 3);
        const QColor card = over(over(over(base, shade), shade), Palette::raised.resolve(look));
        EXPECT_TRUE(near(at(0, 6), card, 3)) << name << " selected";
        EXPECT_TRUE(near(at(1, 6), over(base, Palette::fill.resolve(look)), 2)) << name << " picked";
        EXPECT_FALSE(near(at(1, 6), base, 2)) << name << " picked";
        EXPECT_TRUE(near(at(2, 6), base, 1)) << name << " plain";

        // Titles: ink, and the next step's in the secondary ink but for the band.
        const QColor ink = Palette::ink.resolve(look), secondary = Palette::inkSecondary.resolve(look);
        auto title = [&](int row) { return views[row]->shimmer()->geometry().translated(0, views[row]->y()); };
        EXPECT_TRUE(holds(image, title(2), ink, 40)) << name;
        const QRect next = title(3);
        const int bandLeft = next.left() + static_cast<int>(leading), bandRight = bandLeft + 28;
        const QRect before(next.left(), next.top(), bandLeft - next.left() - 2, next.height());
        const QRect band(bandLeft + 9, next.top(), 10, next.height());
        EXPECT_TRUE(holds(image, before, secondary, 40)) << name << " next step";
        EXPECT_FALSE(holds(image, before, ink, 40)) << name << " next step";
        EXPECT_TRUE(holds(image, band, ink, 50)) << name << " shimmer";
        EXPECT_LT(bandRight, next.right()) << name;

        // Chips: the fill and the ink of each tone, the outline's ring.
        auto chip = [&](int row) { return views[row]->trailingWidget()->geometry().translated(0, views[row]->y()); };
        struct Tone {
            int row;
            AdaptiveColor fill, ink;
            QString text;
        };
        for (const auto& tone : std::vector<Tone>{{0, Palette::fill, Palette::inkSecondary, "In the cloud"},
                                                  {2, Palette::warnSoft, Palette::warn, "Uploading"},
                                                  {5, Palette::goodSoft, Palette::good, "On this computer"}}) {
            const QRect r = chip(tone.row);
            EXPECT_EQ(views[tone.row]->trailing().text, tone.text.toStdString());
            const QColor inside = image.pixelColor(r.left() + 4, r.center().y());
            const QColor wanted = over(tone.row == 0 ? card : base, tone.fill.resolve(look));
            EXPECT_TRUE(near(inside, wanted, 3)) << name << " " << tone.text.toStdString();
            EXPECT_TRUE(holds(image, r, tone.ink.resolve(look), 40)) << name << " " << tone.text.toStdString();
        }
        const QRect ring = chip(4);
        EXPECT_EQ(views[4]->trailing().text, "Only on this computer");
        EXPECT_TRUE(near(image.pixelColor(ring.left() + 4, ring.center().y()), base, 1)) << name << " outline";
        EXPECT_FALSE(near(image.pixelColor(ring.left(), ring.center().y()), base, 2)) << name << " outline";
        EXPECT_TRUE(holds(image, ring, secondary, 40)) << name << " outline";
    }
}

// The move screen with two live drives (and one deleted) offers exactly the
// live ones under "To …", drawn in the secondary ink at the header's end;
// with one live drive left the size hint shows instead.
TEST_F(LauncherViewTest, TheMoveTargetMenuOffersTheLiveDrives) {
    host.mainMounted = true;
    DriveInfo work = DriveInfo::main("Work"), old = DriveInfo::main("Old");
    work.id = UUID::random();
    old.id = UUID::random();
    old.deleted = DriveInfo::Date{};
    host.personal.list = {DriveInfo::main("Tarnu"), old, work};
    make().setPresented(true);
    auto& v = shown();
    model->showMove();
    auto* header = v.header();
    ASSERT_EQ(header->trailingKind(), "menu");
    auto* button = static_cast<QPushButton*>(header->trailing());
    auto* menu = static_cast<DesignMenu*>(button->menu());
    EXPECT_EQ(menu->shownItems(), (QStringList{"Tarnu", "Work"}));
    for (auto look : {ColorScheme::light, ColorScheme::dark}) {
        const QImage image =
            picture(look, std::string("launcher-move-target-") + (look == ColorScheme::light ? "light" : "dark"));
        const QRect label(button->mapTo(view.get(), QPoint(0, 0)), button->size());
        EXPECT_GT(label.left(), 64 + 680 / 2);
        EXPECT_TRUE(
            holds(image, label,
                  Palette::inkSecondary.resolve(look == ColorScheme::dark ? Appearance::dark : Appearance::light), 40));
        setAppearance(view.get(), std::nullopt);
    }
    EXPECT_EQ(button->accessibleName(), "To Tarnu");
    menu->actions()[1]->trigger();
    EXPECT_EQ(moveTargetLabel(*model), "To Work");
    EXPECT_EQ(static_cast<QPushButton*>(header->trailing())->accessibleName(), "To Work");

    host.personal.list = {DriveInfo::main("Tarnu"), old};
    header->refresh();
    EXPECT_EQ(header->trailingKind(), "hint");
    EXPECT_EQ(moveTargetLabel(*model), "To Tarnu");
}

TEST_F(LauncherViewTest, BackLeavesNamingOrReturnsToSearch) {
    auto& v = shown();
    model->openPage(LauncherPage::drives());
    v.header()->goBack();
    EXPECT_EQ(model->screen().which, Screen::search);
    preview(2, "kyoto");
    model->startSavingCollection();
    ASSERT_EQ(model->screen().which, Screen::naming);
    EXPECT_EQ(launcherScreenTitle(*model), "New collection");
    EXPECT_EQ(v.header()->field()->placeholderText(), "Name this collection");
    // Preview data never shows the connection chip.
    EXPECT_EQ(v.header()->trailingKind(), "key");
    EXPECT_EQ(v.header()->backButton()->toolTip(), plainToolTip("Back (esc)"));
    v.header()->goBack();
    EXPECT_EQ(model->screen().which, Screen::search);
    EXPECT_EQ(model->query(), "kyoto");
}

// Empty lines by screen and query; the query shows as typed, markup included.
TEST_F(LauncherViewTest, EmptyLinesQuoteTheQueryAsTyped) {
    auto& v = shown();
    struct Case {
        bool page;
        std::string query;
        QString line;
    };
    const std::vector<Case> cases{
        {false, "", "Your drive is empty."},
        {false, "<b>x</b>", "Nothing on your drive matches “<b>x</b>”."},
        {false, "  ", "Nothing on your drive matches “  ”."},
        {true, "", "Nothing here yet."},
        {true, "zz", "Nothing here matches “zz”."},
    };
    for (const auto& c : cases) {
        if (c.page) {
            model->openPage(LauncherPage::drives());
            model->setFieldText(c.query);
            // The drives page lists the main drive; a query matching nothing empties it.
            if (c.query.empty()) EXPECT_EQ(LauncherView::emptyText(*model), c.line);
            if (c.query.empty()) continue;
        } else {
            model->showPreview(LauncherScreen::search(), c.query, {}, {});
            if (c.query.empty()) {
                // An empty query shows the home rows; the line is for an empty drive and no rows.
                EXPECT_EQ(LauncherView::emptyText(*model), c.line);
                continue;
            }
        }
        EXPECT_EQ(v.listAreaKind(), "empty") << c.line.toStdString();
        EXPECT_EQ(v.emptyLine()->text(), c.line);
        EXPECT_EQ(v.emptyLine()->textFormat(), Qt::PlainText);
    }
}

// Names from catalogues are plain text in rows, confirmations and notes.
TEST_F(LauncherViewTest, OutsideNamesAreNeverMarkup) {
    auto& v = shown();
    preview(1, "x", [](int) { return "<img src=x>.png"; });
    ASSERT_NE(rowView(0), nullptr);
    EXPECT_EQ(rowView(0)->title(), "<img src=x>.png");
    EXPECT_EQ(rowView(0)->secondLine(), "Tarnu/Trips");
    model->setConfirming(LauncherModel::Confirm{"Remove <b>x</b>?", "<i>gone</i>", "Remove", [] {}});
    EXPECT_EQ(v.listAreaKind(), "confirm");
    EXPECT_EQ(v.confirmTitle()->text(), "Remove <b>x</b>?");
    EXPECT_EQ(v.confirmTitle()->textFormat(), Qt::PlainText);
    EXPECT_EQ(v.confirmDetail()->textFormat(), Qt::PlainText);
}

// A confirmation title is cut at the end of its second line; the detail never is.
TEST_F(LauncherViewTest, ConfirmationTitleIsCutAtTwoLines) {
    auto& v = shown();
    std::string title, detail;
    for (int i = 0; i < 40; ++i) title += "Remove the long file name " + std::to_string(i) + " ";
    for (int i = 0; i < 30; ++i) detail += "Every word of the detail stays. ";
    model->setConfirming(LauncherModel::Confirm{title, detail, "Remove", [] {}});
    const QString shownTitle = v.confirmTitle()->text();
    EXPECT_EQ(shownTitle.count('\n'), 1);
    EXPECT_TRUE(shownTitle.endsWith(QChar(0x2026)));
    EXPECT_EQ(v.confirmDetail()->text().toStdString(), detail);
    EXPECT_GT(v.confirmDetail()->height(), 3 * v.confirmTitle()->fontMetrics().height());
    EXPECT_EQ(LauncherView::cutToLines("short", v.confirmTitle()->font(), 600, 2), "short");
    model->setConfirming(std::nullopt);
    EXPECT_NE(v.listAreaKind(), "confirm");
}

TEST_F(LauncherViewTest, HiddenStateScalesAndFadesUnlessMotionIsReduced) {
    struct Case {
        bool presented, reduce;
        double scale, opacity;
    };
    for (const auto& c : std::vector<Case>{{true, false, 1, 1}, {false, false, 0.98, 0.9}, {false, true, 1, 1}}) {
        overrideReduceMotion(c.reduce);
        view.reset();
        model.reset();
        make().setPresented(c.presented);
        auto& v = shown();
        EXPECT_DOUBLE_EQ(v.presentationScale(), c.scale);
        EXPECT_DOUBLE_EQ(v.presentationOpacity(), c.opacity);
    }
    model->setPresented(true);
    EXPECT_DOUBLE_EQ(view->presentationScale(), 1);
}

// Ten thousand rows: only the window's rows are widgets, and moving the
// selection to the last row moves the window to it.
TEST_F(LauncherViewTest, LongListsBuildOnlyTheWindow) {
    auto& v = shown();
    preview(10'000, "kyoto");
    ASSERT_EQ(model->rows().size(), 10'000u);
    EXPECT_EQ(v.listAreaKind(), "results");
    EXPECT_LE(v.list()->cellCount(), 9);
    EXPECT_EQ(v.list()->drawnCount(), 7);  // 7 × 50 + 6 × 2 = 362 of 372
    EXPECT_EQ(model->listTopLimit(), 10'000 - 7);
    model->setSelection(9'999);
    EXPECT_EQ(model->listTop(), 10'000 - 7);
    ASSERT_NE(rowView(9'999), nullptr);
    EXPECT_TRUE(rowView(9'999)->selected());
    EXPECT_LE(v.list()->cellCount(), 9);
    // The card is as tall as the rows drawn and the list's padding.
    EXPECT_DOUBLE_EQ(*v.contentHeight(), 7 * 50 + 6 * 2 + 28);
    // A short list makes a shorter card.
    preview(2, "kyoto");
    EXPECT_DOUBLE_EQ(*v.contentHeight(), 2 * 50 + 2 + 28);
}

TEST_F(LauncherViewTest, RowsShowStateSelectionAndPicks) {
    auto& v = shown();
    preview(3, "kyoto", {}, Badge::uploading);
    model->click(1, LauncherModel::command);
    model->click(2, LauncherModel::command);
    ASSERT_NE(rowView(2), nullptr);
    EXPECT_TRUE(rowView(2)->selected());
    EXPECT_TRUE(rowView(2)->picked());
    std::set<std::string> picked;
    for (const auto& row : model->pickedRows()) picked.insert(row.id);
    EXPECT_TRUE(picked.count(rowView(1)->row().id));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(rowView(i)->picked(), picked.count(rowView(i)->row().id) > 0) << i;
    EXPECT_EQ(rowView(0)->trailing().text, "Uploading");
    EXPECT_TRUE(dynamic_cast<Chip*>(rowView(0)->trailingWidget()));
    // Rebuilt with the same ids, the picks stay.
    v.list()->setItems(v.list()->items(), std::nullopt, 0);
    EXPECT_TRUE(rowView(1)->picked());
}

// A change of selection keeps the list's items (they read only the rows and
// the headers); new rows or a page with headers build them again.
TEST_F(LauncherViewTest, ASelectionChangeKeepsTheItemsNewRowsRebuildThem) {
    auto& v = shown();
    preview(40, "kyoto");
    const auto* built = v.list()->items().data();
    model->setSelection(3);
    model->setSelection(30);
    EXPECT_EQ(v.list()->items().data(), built);
    ASSERT_NE(rowView(30), nullptr);
    EXPECT_TRUE(rowView(30)->selected());
    EXPECT_EQ(model->listTop(), 30 - 6);
    preview(5, "kyo");
    ASSERT_EQ(v.list()->items().size(), 5u);
    EXPECT_EQ(rowView(4)->row(), model->rows()[4]);
    model->openPage(LauncherPage::drives());
    ASSERT_FALSE(model->rows().empty());
    std::vector<std::string> listed;
    for (const auto& item : v.list()->items())
        if (item.row) listed.push_back(item.id);
    ASSERT_EQ(listed.size(), model->rows().size());
    EXPECT_EQ(listed.front(), model->rows().front().id);
}

// The row paints of one binding in a window of its own, as on screen.
int paintsAfter(QWidget& row, const std::function<void()>& bind) {
    struct Counter : QObject {
        int paints = 0;
        bool eventFilter(QObject*, QEvent* event) override {
            paints += event->type() == QEvent::Paint;
            return false;
        }
    } counter;
    row.installEventFilter(&counter);
    bind();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::UpdateRequest);
    row.removeEventFilter(&counter);
    return counter.paints;
}

// A row bound again to what it draws does not repaint; a change of the row,
// its selection, pick or next step, or of what its icon reads from the host
// (a drive's connection) does.
TEST_F(LauncherViewTest, ARowRepaintsOnlyWhenWhatItDrawsChanges) {
    make();
    preview(2, "kyoto");
    const auto file = model->rows()[0], other = model->rows()[1];
    LauncherRow drive;
    drive.id = "item:drive";
    drive.kind = LauncherRow::Kind::item;
    drive.title = "Tarnu";
    PageItem item;
    item.which = PageItem::Case::drive;
    item.drive = DriveInfo::main("Tarnu");
    drive.payload = item;

    LauncherRowView row(host);
    row.resize(600, 50);
    row.show();
    ASSERT_TRUE(
        runUntil([&] { return row.windowHandle() && row.windowHandle()->isExposed(); }, std::chrono::seconds(10)));
    struct Case {
        const char* name;
        std::function<void()> bind;
        int paints;
    };
    const std::vector<Case> cases{
        {"first binding", [&] { row.setRow(file, false, false, false); }, 1},
        {"the same again", [&] { row.setRow(file, false, false, false); }, 0},
        {"selected", [&] { row.setRow(file, true, false, false); }, 1},
        {"picked", [&] { row.setRow(file, true, true, false); }, 1},
        {"next", [&] { row.setRow(file, true, true, true); }, 1},
        {"another row", [&] { row.setRow(other, true, true, true); }, 1},
        {"a drive item", [&] { row.setRow(drive, false, false, false); }, 1},
        {"its drive connects",
         [&] {
             host.personal.mounted.insert(item.drive->id);
             row.setRow(drive, false, false, false);
         },
         1},
        {"connected still", [&] { row.setRow(drive, false, false, false); }, 0},
    };
    QCoreApplication::sendPostedEvents(nullptr, QEvent::UpdateRequest);
    for (const auto& c : cases) EXPECT_EQ(paintsAfter(row, c.bind), c.paints) << c.name;
}

// A row refilled in place draws exactly what a new row given the same value
// draws, also after its width changed: nothing kept from the last binding shows.
TEST_F(LauncherViewTest, ARefilledRowDrawsWhatAFreshRowDraws) {
    make();
    preview(2, "kyoto", [](int i) { return i == 0 ? "a.jpg" : std::string(80, 'x') + ".pdf"; });
    const auto shortRow = model->rows()[0], longRow = model->rows()[1];
    auto picture = [](LauncherRowView& row, int width) {
        row.resize(width, 50);
        QImage image(row.size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::white);
        row.render(&image);
        return image;
    };
    LauncherRowView reused(host);
    picture(reused, 600);
    reused.setRow(longRow, false, false, false);
    picture(reused, 600);
    struct Case {
        const LauncherRow* row;
        bool selected;
        int width;
    };
    for (const auto& c : std::vector<Case>{{&shortRow, true, 600},
                                           {&longRow, false, 600},
                                           {&longRow, false, 300},
                                           {&longRow, true, 450},
                                           {&shortRow, false, 300}}) {
        reused.setRow(*c.row, c.selected, false, false);
        LauncherRowView fresh(host);
        fresh.setRow(*c.row, c.selected, false, false);
        EXPECT_EQ(picture(reused, c.width), picture(fresh, c.width)) << c.row->title << " at " << c.width;
    }
}

// A member is me by id or by e-mail in any letter case; a drive item is
// connected by its own workspace's list, and a workspace no longer listed
// leaves it dim.
TEST_F(LauncherViewTest, PageItemsReadTheirTeam) {
    TeamMember member;
    member.id = "u2";
    member.email = "Ann@Example.com";
    host.signedIn = LauncherHost::Me{"u1", "ann@example.COM"};
    EXPECT_TRUE(LauncherRowView::isMe(host, member));
    host.signedIn = LauncherHost::Me{"u2", "bob@example.com"};
    EXPECT_TRUE(LauncherRowView::isMe(host, member));
    host.signedIn = LauncherHost::Me{"u3", "bob@example.com"};
    EXPECT_FALSE(LauncherRowView::isMe(host, member));
    host.signedIn.reset();
    EXPECT_FALSE(LauncherRowView::isMe(host, member));

    PageItem item;
    item.which = PageItem::Case::drive;
    item.drive = DriveInfo::main("Tarnu");
    EXPECT_FALSE(LauncherRowView::driveConnected(host, item));
    host.personal.mounted.insert(item.drive->id);
    EXPECT_TRUE(LauncherRowView::driveConnected(host, item));
    item.workspaceId = "gone";
    host.teams["gone"].mounted.insert(item.drive->id);
    EXPECT_FALSE(LauncherRowView::driveConnected(host, item));
}

// A member's row draws their photo once the store holds it, in place of
// the disc with their initial.
TEST_F(LauncherViewTest, AMemberRowDrawsThePersonsPhoto) {
    TeamMember member;
    member.id = "u2";
    member.email = "ann@example.com";
    member.photo = "p1";
    PageItem item;
    item.which = PageItem::Case::member;
    item.member = member;
    LauncherRow row;
    row.id = "member-u2";
    row.kind = LauncherRow::Kind::item;
    row.payload = item;
    row.title = "ann@example.com";
    LauncherRowView view(host);
    view.setRow(row, false, false, false);
    const QColor photo(220, 20, 20);
    auto photoPixels = [&] {
        view.resize(600, 50);
        QImage image(view.size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::white);
        view.render(&image);
        int count = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) count += near(image.pixelColor(x, y), photo, 20) ? 1 : 0;
        return count;
    };
    EXPECT_EQ(photoPixels(), 0) << "no photo yet: the initial";
    PhotoStore& store = PhotoStore::shared();
    const auto kept = store.images();
    QImage picture(64, 64, QImage::Format_RGB32);
    picture.fill(photo);
    store.setImages({{PhotoStore::key("u2", "p1"), picture}});
    EXPECT_GT(photoPixels(), 200);
    store.setImages(kept);
}

// Opening again focuses the field, and so does a change of screen.
TEST_F(LauncherViewTest, EachOpeningFocusesTheField) {
    LauncherModel::Options options;
    options.applications = std::make_shared<Applications>(std::vector<std::filesystem::path>{applicationsFolder});
    options.scanAtStart = false;
    options.platform = desktop.make();
    LauncherController controller(host, options);
    controller.setUp();
    controller.show();
    drain();
    auto* field = controller.panel()->view()->field();
    ASSERT_EQ(QApplication::focusWidget(), field);
    // Another widget of the panel takes the focus before it hides: a window
    // shown again gives its last focus back, so only the launcher's own
    // request brings the field back.
    QLineEdit inside(controller.panel());
    inside.show();
    inside.setFocus();
    ASSERT_EQ(QApplication::focusWidget(), &inside);
    QLineEdit elsewhere;
    elsewhere.show();
    elsewhere.setFocus();
    controller.hide();
    controller.show();
    drain();
    EXPECT_EQ(QApplication::focusWidget(), field);
    inside.setFocus();
    controller.model()->openPage(LauncherPage::drives());
    drain();
    EXPECT_EQ(QApplication::focusWidget(), field);
    controller.hide();
}

// The panel in light and dark: the header card and the warn chip in their
// colours; the results, empty and confirmation pictures are kept for a look.
TEST_F(LauncherViewTest, RendersInBothLooks) {
    host.checklist = {ChecklistItem::vault, ChecklistItem::findFile};
    for (auto scheme : {ColorScheme::light, ColorScheme::dark}) {
        view.reset();
        model.reset();
        make().setPresented(true);
        auto& v = shown();
        model->showSearch();
        model->runSearch();
        settle();
        const std::string look = scheme == ColorScheme::light ? "light" : "dark";
        QImage home = picture(scheme, "launcher-home-" + look);
        const Appearance appearance = scheme == ColorScheme::dark ? Appearance::dark : Appearance::light;
        // Inside the header card, away from its contents.
        const QColor card = home.pixelColor(64 + 300, 48 + 4);
        EXPECT_GT(card.alpha(), 200) << look;
        if (scheme == ColorScheme::light)
            EXPECT_GT(card.lightness(), 200);
        else
            EXPECT_LT(card.lightness(), 60);
        // The "Not connected" chip at the header's trailing end, in the warning ink.
        const QColor warn = Palette::warn.resolve(appearance);
        bool warnFound = false;
        for (int x = 64 + 480; x < 64 + 680 && !warnFound; ++x)
            for (int y = 48 + 20; y < 48 + 42 && !warnFound; ++y) {
                const QColor p = home.pixelColor(x, y);
                warnFound = std::abs(p.red() - warn.red()) < 24 && std::abs(p.green() - warn.green()) < 24 &&
                            std::abs(p.blue() - warn.blue()) < 24;
            }
        EXPECT_TRUE(warnFound) << look;
        EXPECT_EQ(v.listAreaKind(), "results");

        preview(
            12, "kyoto", [](int i) { return i == 0 ? "<b>x</b>.txt" : "kyoto " + std::to_string(i) + ".jpg"; },
            Badge::cloud);
        model->moveSelection(1);
        model->scroll(-90);
        picture(scheme, "launcher-results-" + look);
        model->showPreview(LauncherScreen::search(), "<b>nothing</b>", {}, {});
        picture(scheme, "launcher-empty-" + look);
        std::string title;
        for (int i = 0; i < 12; ++i) title += "Remove kyoto " + std::to_string(i) + ".jpg from the cloud, ";
        model->setConfirming(
            LauncherModel::Confirm{title, "They stay on other computers until they sync.", "Remove", [] {}});
        picture(scheme, "launcher-confirm-" + look);
        view.reset();
    }
}

}  // namespace
}  // namespace tarnu::test
