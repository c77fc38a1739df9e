/*
 * Checks the launcher's footer at two levels. footerHint, footerKey and footerGroup are called
 * directly on a model that showPreview puts into a given state, while LauncherFooterBar is watched
 * through its accessors as the same model changes under it. Clicks are made by running an item's
 * callback, and their effect is read back from the model or from the calls the fake host recorded.
 * The motion tests replace the shared view clock, so a frame in the middle of an animation can be
 * measured and grabbed.
 */
#include <QAbstractButton>
#include <QApplication>
#include <QImage>

#include "LauncherTest.h"
#include "Tarnu/Design/Environment.h"
#include "Tarnu/Design/Palette.h"
#include "Tarnu/Design/ViewClock.h"
#include "Tarnu/Launcher/LauncherFooter.h"
#include "Tarnu/Launcher/LauncherScreens.h"
#include "Tarnu/Settings/Kit/SettingsFormat.h"

namespace tarnu::test {
namespace {

using State = DriveEntry::State;
using Screen = LauncherScreen::Case;
using Group = FooterGroup::Kind;

class LauncherFooterTest : public LauncherTest {
  protected:
    void SetUp() override {
        LauncherTest::SetUp();
        // search, bigFiles and moveScreen all go through model, so it has to exist before a test
        // body calls them.
        make();
    }

    // The random id keeps entries distinct even when a test builds the same name twice.
    LauncherModel::PreviewFile file(std::string name, std::uint64_t size, State state = State::uploaded) {
        auto item = entry(UUID::random().uppercased().c_str(), name, state);
        item.size = size;
        return {{item, "Trips/" + name, DriveScope::main, "Tarnu"}, std::nullopt};
    }
    // The query text has to be non-empty: an empty one brings up the home list, whose first row is
    // a command and not one of these files.
    void search(std::vector<LauncherModel::PreviewFile> files) {
        model->showPreview(LauncherScreen::search(), "trip", files, {});
    }
    // Nothing is written to disk here; the mover gets only paths and sizes. The index in the name
    // keeps paths different when sizes are equal, and the returned list lets a test check a
    // subset.
    std::vector<Mover::Candidate> bigFiles(std::vector<std::uint64_t> sizes) {
        std::vector<Mover::Candidate> list;
        for (std::size_t i = 0; i < sizes.size(); ++i)
            list.push_back({folder.path() / "home" / ("big " + std::to_string(i) + ".mov"), sizes[i], {}});
        model->mover().setCandidates(list);
        return list;
    }
    // Only paths are handed over, so the sizes the hint adds up come from the candidates the mover
    // already holds. Call bigFiles first.
    void moveScreen(const std::vector<Mover::Candidate>& checked) {
        std::set<std::string> paths;
        for (const auto& c : checked) paths.insert(c.url.string());
        model->showPreview(LauncherScreen::of(Screen::move), "", {}, paths);
    }
    // Flattens a group to one string per item so that order, keys, look and divider are compared
    // together. A primary item with a divider, the title Upload now and the Return key reads "|
    // Upload now ↵ primary".
    static std::vector<std::string> titles(const FooterGroup& group) {
        std::vector<std::string> out;
        for (const auto& item : group.items)
            out.push_back((item.dividerBefore ? "| " : "") + item.title + " " + item.keys +
                          (item.primary ? " primary" : "") + (item.destructive ? " destructive" : ""));
        return out;
    }
    // Both numbers are byte counts, and done may be larger than total; the tests rely on passing
    // such a job.
    static LauncherUploads::Job job(std::uint64_t total, std::uint64_t done) {
        return {UUID::random().uppercased(), "clip.mov", total, done, 0};
    }
};

// The help line screen by screen, and the key that names the group shown.
TEST_F(LauncherFooterTest, TheHelpLineAndKeyFollowTheScreen) {
    LauncherUploads none;
    model->showPreview(LauncherScreen::of(Screen::activity), "", {}, {});
    EXPECT_EQ(footerHint(*model, none), "Up to date");
    EXPECT_EQ(footerKey(*model, none), "activity true");
    LauncherUploads finished;
    // 500 - 500 leaves 0, and 100 - 900 has to count as 0 too: subtracted as unsigned numbers it
    // would wrap to a huge amount. With jobs still listed the hint gives a figure, not "Up to
    // date".
    finished.jobs = {job(500, 500), job(100, 900)};
    EXPECT_EQ(footerHint(*model, finished), "0 bytes left to upload");
    LauncherUploads left;
    // The first job leaves 3,000,000 - 1,000,000 = 2,000,000 bytes and the overrun one adds
    // nothing. The key turns from true to false here, where a job also waits for Wi-Fi.
    left.jobs = {job(3'000'000, 1'000'000), job(100, 900)};
    left.waitingForWiFi = {job(1, 0)};
    EXPECT_EQ(footerHint(*model, left), byteCountText(2'000'000) + " left to upload");
    EXPECT_EQ(footerKey(*model, left), "activity false");

    // The zero-byte candidate separates a count of one from a sum of zero: picking it must read "1
    // selected · 0 bytes", not the prompt shown for no selection.
    auto big = bigFiles({0, 300'000'000, 400'000'000});
    moveScreen({});
    EXPECT_EQ(footerHint(*model, none), "Space to select");
    EXPECT_EQ(footerKey(*model, none), "move 0");
    moveScreen({big[0]});
    EXPECT_EQ(footerHint(*model, none), "1 selected · 0 bytes");
    moveScreen({big[1], big[2]});
    EXPECT_EQ(footerHint(*model, none), "2 selected · " + byteCountText(700'000'000));
    EXPECT_EQ(footerKey(*model, none), "move 2");

    // Search with nothing listed: no help, no group; the drive button stays.
    model->showPreview(LauncherScreen::search(), "nothing", {}, {});
    EXPECT_EQ(footerHint(*model, none), "");
    EXPECT_EQ(footerKey(*model, none), "");
    EXPECT_EQ(footerGroup(*model, none, {}).kind, Group::none);

    // The first result is selected without being asked for, so the hint is already the file's
    // size.
    search({file("Kyoto itinerary.pdf", 1'240'000), file("Kyoto 2025", 0, State::folder)});
    EXPECT_EQ(footerHint(*model, none), byteCountText(1'240'000));
    model->setSelection(1);
    EXPECT_EQ(footerHint(*model, none), "Folder");
    // A file and a folder picked: only the file's bytes count.
    model->clearPick();
    model->setSelection(0);
    // The pick reaches from the selected row 0 to row 1, which is why the selection is set first.
    model->extendPick(1);
    EXPECT_EQ(footerHint(*model, none), "2 selected · " + byteCountText(1'240'000));
    // With folders alone the size part is dropped altogether, unlike the move screen, which does
    // print "0 bytes".
    search({file("A", 0, State::folder), file("B", 0, State::folder)});
    model->clearPick();
    model->extendPick(1);
    EXPECT_EQ(footerHint(*model, none), "2 selected");

    model->clearPick();
    model->setSelection(0);
    // The open actions list takes over both key and group from the selected row, leaving only the
    // way back.
    model->setShowingActions(true);
    EXPECT_EQ(footerKey(*model, none), "actions");
    EXPECT_EQ(titles(footerGroup(*model, none, {})), std::vector<std::string>{"Back esc"});
    model->setShowingActions(false);

    // The home list's first row is a command: "Command", one item, no divider.
    model->showPreview(LauncherScreen::search(), "", {}, {});
    ASSERT_TRUE(model->selectedRow());
    EXPECT_EQ(model->selectedRow()->kind, LauncherRow::Kind::command);
    EXPECT_EQ(footerHint(*model, none), "Command");
    const auto single = footerGroup(*model, none, {});
    EXPECT_EQ(single.kind, Group::row);
    ASSERT_EQ(single.items.size(), 1u);
    EXPECT_FALSE(single.items[0].dividerBefore);
}

// Each group's items in order, with their keys, looks and dividers.
TEST_F(LauncherFooterTest, EachGroupHasItsItems) {
    LauncherUploads none;
    search({file("Kyoto itinerary.pdf", 1'240'000)});
    const auto row = footerGroup(*model, none, {});
    EXPECT_EQ(row.kind, Group::row);
    EXPECT_EQ(titles(row),
              (std::vector<std::string>{"Open ↵ primary", "| Show in file manager Ctrl+↵", "| Actions Ctrl+K"}));
    // A row's key is its action titles joined by "|", so rows that offer different actions get
    // different keys and the group is seen to change.
    std::string key;
    for (auto action : model->actions(*model->selectedRow()))
        key += (key.empty() ? "" : "|") + std::string(title(action));
    EXPECT_EQ(footerKey(*model, none), key);

    model->showPreview(LauncherScreen::of(Screen::activity), "", {}, {});
    EXPECT_EQ(titles(footerGroup(*model, none, {})), std::vector<std::string>{"Back esc"});
    LauncherUploads waiting;
    // jobs stays empty: a waiting upload alone is enough to bring the second item.
    waiting.waitingForWiFi = {job(10, 0)};
    auto activity = footerGroup(*model, waiting, {});
    EXPECT_EQ(titles(activity), (std::vector<std::string>{"Back esc", "| Upload now ↵ primary"}));
    // Upload now is clicked while the activity screen is still up, because Back leaves it for
    // search.
    activity.items[1].click();
    EXPECT_EQ(host.calls, std::vector<std::string>{"upload anyway"});
    activity.items[0].click();
    EXPECT_EQ(model->screen().which, Screen::search);

    auto big = bigFiles({300'000'000, 400'000'000, 500'000'000});
    // Zero and one checked file share the plain title; the count appears for more than one. Three
    // is the whole candidate list.
    for (const auto& [checked, title] :
         std::vector<std::pair<std::size_t, std::string>>{{0, "Move"}, {1, "Move"}, {3, "Move 3 files"}}) {
        moveScreen({big.begin(), big.begin() + static_cast<long>(checked)});
        const auto move = footerGroup(*model, none, {});
        EXPECT_EQ(move.kind, Group::move);
        ASSERT_EQ(move.items.size(), 2u);
        EXPECT_EQ(move.items[1].title, title) << checked;
        EXPECT_EQ(move.items[1].look, FooterItem::Look::pill);
        EXPECT_FALSE(move.items[1].dividerBefore);
    }

    search({file("Kyoto itinerary.pdf", 1'240'000)});
    // Saving starts from a search with results and switches to the naming screen by itself, so no
    // preview is set for it.
    model->startSavingCollection();
    ASSERT_EQ(model->screen().which, Screen::naming);
    EXPECT_EQ(footerKey(*model, none), "naming title");
    EXPECT_EQ(titles(footerGroup(*model, none, {})), (std::vector<std::string>{"Back esc", "| Next ↵ primary"}));
    EXPECT_EQ(footerHint(*model, none), "A saved search: new matching files join it");
}

// The confirm item clears the question before running it: the run sees none
// pending, a question the run asks stays, and a removal runs once.
TEST_F(LauncherFooterTest, AConfirmationIsClearedBeforeItRuns) {
    LauncherUploads none;
    search({file("Kyoto itinerary.pdf", 1'240'000)});
    int runs = 0;
    // Empty until the action runs, so the comparison with false below fails both when the question
    // was still pending and when the action never ran.
    std::optional<bool> pendingDuringRun;
    model->setConfirming(LauncherModel::Confirm{"Remove 1 file?", "detail", "Remove", [&] {
                                                    ++runs;
                                                    pendingDuringRun = model->confirming().has_value();
                                                }});
    EXPECT_EQ(footerKey(*model, none), "confirm Remove 1 file?");
    auto group = footerGroup(*model, none, {});
    EXPECT_EQ(titles(group), (std::vector<std::string>{"Cancel esc", "| Remove ↵ primary destructive"}));
    group.items[1].click();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(pendingDuringRun, false);
    EXPECT_FALSE(model->confirming());
    // Pressed again (a second click, or Return): nothing is left to run.
    group.items[1].click();
    // The direct route must also do nothing without a pending question; otherwise runs would reach
    // 2.
    model->confirm();
    EXPECT_EQ(runs, 1);

    model->setConfirming(
        LauncherModel::Confirm{"First?", "", "Go", [&] {
                                   // Clearing after the run instead of before would wipe out this
                                   // second question. Its action is empty, so the test cancels it
                                   // and never confirms it.
                                   model->setConfirming(LauncherModel::Confirm{"Second?", "", "Go", {}});
                               }});
    footerGroup(*model, none, {}).items[1].click();
    ASSERT_TRUE(model->confirming());
    EXPECT_EQ(model->confirming()->title, "Second?");
    footerGroup(*model, none, {}).items[0].click();
    EXPECT_FALSE(model->confirming());
}

// The bar shows the hint and the group, and the drive button closes the panel.
TEST_F(LauncherFooterTest, TheBarShowsTheGroupAndClosesOnTheDriveButton) {
    // This fixture has no hand-moved clock; with motion reduced the opacity and the hidden card
    // can be read right after each change.
    overrideReduceMotion(true);
    int done = 0;
    LauncherFooterBar bar(*model, [&] { ++done; });
    search({file("Kyoto itinerary.pdf", 1'240'000)});
    EXPECT_EQ(bar.hint().toStdString(), byteCountText(1'240'000));
    ASSERT_EQ(bar.actionViews().size(), 3u);
    EXPECT_FALSE(bar.groupCard()->isHidden());
    EXPECT_EQ(bar.groupOpacity(), 1);
    model->showPreview(LauncherScreen::search(), "nothing", {}, {});
    EXPECT_TRUE(bar.groupCard()->isHidden());
    static_cast<QAbstractButton*>(bar.driveButton())->click();
    EXPECT_EQ(done, 1);
    // The close callback has been counted by the time click returns, while the host's call is
    // compared only after pending events are drained.
    drain();
    EXPECT_EQ(host.calls, std::vector<std::string>{"open main"});
    overrideReduceMotion(std::nullopt);
}

// The footer on a hand-moved view clock, with motion on and the panel presented.
class FooterMotionTest : public LauncherFooterTest {
  protected:
    ManualViewClock clock;
    // Read while the fixture is constructed, before SetUp installs the manual clock, so it still
    // holds the clock to put back.
    ViewClock* previous = ViewClock::shared();

    void SetUp() override {
        // The base comes first because it makes the model that setPresented needs below.
        LauncherFooterTest::SetUp();
        ViewClock::setShared(&clock);
        overrideReduceMotion(false);
        model->setPresented(true);
    }
    void TearDown() override {
        overrideReduceMotion(std::nullopt);
        // clock is a member and dies with the fixture, so the shared pointer must stop referring
        // to it here.
        ViewClock::setShared(previous);
        LauncherFooterTest::TearDown();
    }

    static std::vector<std::string> shownTitles(const LauncherFooterBar& bar) {
        std::vector<std::string> out;
        for (auto* view : bar.actionViews()) out.push_back(view->item().title);
        return out;
    }
    // The gap between the last item and the card's trailing edge.
    static int trailingGap(const LauncherFooterBar& bar) {
        auto* last = bar.actionViews().back();
        return bar.groupCard()->width() - (last->mapTo(bar.groupCard(), QPoint(0, 0)).x() + last->width());
    }
};

// The row group's capsule springs down to "Back" when the actions list opens:
// an in-between frame is drawn between the two widths with the new item half
// faded in and already where it ends up; the settled frame is the new width.
TEST_F(FooterMotionTest, TheCapsuleSpringsToTheNewItemsWhileTheyFadeIn) {
    search({file("Kyoto itinerary.pdf", 1'240'000)});
    LauncherFooterBar bar(*model, {});
    bar.resize(660, 56);
    // The pixel checks below expect a capsule brighter than its backdrop, so the appearance is
    // fixed and not taken from the surroundings.
    setAppearance(&bar, Appearance::light);
    bar.show();
    const int wide = bar.groupWidth();
    ASSERT_EQ(bar.actionViews().size(), 3u);
    EXPECT_FALSE(bar.groupMoving());

    model->setShowingActions(true);
    EXPECT_EQ(shownTitles(bar), std::vector<std::string>{"Back"});
    // The items are swapped at once, but width and opacity stand at their starting values until
    // the clock moves.
    EXPECT_EQ(bar.groupWidth(), wide);
    EXPECT_EQ(bar.groupOpacity(), 0);
    // 0.05 seconds lands inside the animation; the full second further down is enough to settle
    // it.
    clock.advance(0.05);
    const int between = bar.groupWidth();
    const double fading = bar.groupOpacity();
    const int betweenLeft = bar.groupCard()->x();
    EXPECT_EQ(trailingGap(bar), 6);
    // The frame has to be grabbed now, since the next advance paints over this state.
    const QImage betweenFrame = bar.grab().toImage();
    EXPECT_TRUE(bar.groupMoving());

    clock.advance(1);
    EXPECT_FALSE(bar.groupMoving());
    const int narrow = bar.groupWidth();
    EXPECT_LT(narrow, between);
    EXPECT_LT(between, wide);
    EXPECT_GT(fading, 0.1);
    EXPECT_LT(fading, 0.9);
    EXPECT_EQ(bar.groupOpacity(), 1);
    EXPECT_EQ(trailingGap(bar), 6);
    // Drawn, not only computed: left of the settled card, clear of its
    // shadow, the in-between capsule was painted and the settled one is not
    // (the backdrop there matches the empty middle of the bar).
    const int settledLeft = bar.groupCard()->x();
    const int probe = settledLeft - 16;
    // The probe must lie inside the in-between capsule, at least 4 pixels past its left edge, or
    // the pixel comparison would prove nothing.
    ASSERT_LT(betweenLeft + 4, probe);
    const int y = bar.groupCard()->geometry().center().y();
    const QImage settledFrame = bar.grab().toImage();
    const QColor backdrop = settledFrame.pixelColor(300, y);
    EXPECT_EQ(settledFrame.pixelColor(probe, y), backdrop);
    // The margin of 5, on a lightness scale of 0 to 255, keeps a slight shade difference from
    // passing as a painted capsule.
    EXPECT_GT(betweenFrame.pixelColor(probe, y).lightness(), backdrop.lightness() + 5);
    // The hint line takes back the room the capsule gave up.
    EXPECT_EQ(settledLeft - betweenLeft, between - narrow);
}

// A group that goes fades the card out, taking no clicks on the way, then
// hides it; one that comes fades in at its own width.
TEST_F(FooterMotionTest, AGroupFadesOutAndInAtItsOwnWidth) {
    search({file("Kyoto itinerary.pdf", 1'240'000)});
    LauncherFooterBar bar(*model, {});
    bar.resize(660, 56);
    bar.show();
    const int width = bar.groupWidth();

    model->showPreview(LauncherScreen::search(), "nothing", {}, {});
    ASSERT_EQ(footerKey(*model, {}), "");
    clock.advance(0.05);
    EXPECT_FALSE(bar.groupCard()->isHidden());
    EXPECT_GT(bar.groupOpacity(), 0.1);
    EXPECT_LT(bar.groupOpacity(), 0.9);
    // The outgoing items are still listed during the fade, which gives a point where a click would
    // have hit one.
    const QPoint onItem = bar.actionViews().front()->mapTo(&bar, QPoint(4, 20));
    // childAt passes over widgets that are transparent for mouse events, so it shows what a click
    // would reach, not what is painted.
    QWidget* under = bar.childAt(onItem);
    EXPECT_TRUE(under == nullptr || !bar.groupCard()->isAncestorOf(under));
    clock.advance(1);
    EXPECT_TRUE(bar.groupCard()->isHidden());
    EXPECT_FALSE(bar.groupMoving());

    search({file("Kyoto itinerary.pdf", 1'240'000)});
    EXPECT_FALSE(bar.groupCard()->isHidden());
    EXPECT_EQ(bar.groupWidth(), width);
    // Opacity starts from zero but the width is already final, as there is no earlier group on
    // screen to spring from.
    EXPECT_EQ(bar.groupOpacity(), 0);
    clock.advance(0.05);
    EXPECT_EQ(bar.groupWidth(), width);
    EXPECT_GT(bar.groupOpacity(), 0.1);
    EXPECT_LT(bar.groupOpacity(), 0.9);
    // The new items take clicks while they fade in.
    QWidget* item = bar.childAt(bar.actionViews().front()->mapTo(&bar, QPoint(4, 20)));
    EXPECT_TRUE(item != nullptr && bar.groupCard()->isAncestorOf(item));
    clock.advance(1);
    EXPECT_EQ(bar.groupOpacity(), 1);
    EXPECT_FALSE(bar.groupMoving());
}

// With reduce motion on, or the panel away, every change lands in one frame.
TEST_F(FooterMotionTest, ReducedMotionOrAnAbsentPanelChangesAtOnce) {
    struct Case {
        bool presented, reduce;
    };
    // Each case has a single cause: reduced motion with the panel present, then an absent panel
    // with motion allowed.
    for (const auto& c : std::vector<Case>{{true, true}, {false, false}}) {
        SCOPED_TRACE(std::string("presented ") + (c.presented ? "yes" : "no") + ", reduce " +
                     (c.reduce ? "yes" : "no"));
        // The round before left the actions list open, which would hide the row group this one
        // starts from.
        model->setShowingActions(false);
        search({file("Kyoto itinerary.pdf", 1'240'000)});
        LauncherFooterBar bar(*model, {});
        bar.resize(660, 56);
        bar.show();
        model->setPresented(c.presented);
        overrideReduceMotion(c.reduce);
        // Taken before the change: an equal list afterwards shows that no animation step was
        // scheduled on the clock.
        const auto pending = clock.pendingDelays();

        model->setShowingActions(true);
        const int narrow = bar.groupWidth();
        EXPECT_EQ(bar.groupOpacity(), 1);
        EXPECT_FALSE(bar.groupMoving());
        EXPECT_EQ(clock.pendingDelays(), pending);
        clock.advance(1);
        EXPECT_EQ(bar.groupWidth(), narrow);

        model->showPreview(LauncherScreen::search(), "nothing", {}, {});
        EXPECT_TRUE(bar.groupCard()->isHidden());
        search({file("Kyoto itinerary.pdf", 1'240'000)});
        EXPECT_FALSE(bar.groupCard()->isHidden());
        EXPECT_EQ(bar.groupOpacity(), 1);
        EXPECT_FALSE(bar.groupMoving());
        // Back to the state SetUp leaves, so the next round builds its bar under the same
        // conditions.
        overrideReduceMotion(false);
        model->setPresented(true);
    }
}

}  // namespace
}  // namespace tarnu::test
