/*
 * Checks the rows that tell a person a drive is being made private, needs a new key or has
 * unconfirmed access, both as drawn pixels and as live widgets. Each test puts a state into
 * `drives`, builds a row from it, then clicks the row's button or advances the access clock and
 * compares the texts, the colours and the backend's state. Work moves on when the clock is
 * stepped, and `runUntil` then waits for the result to arrive. So the backend's size, step and
 * failure point are set before the work that uses them starts.
 */
#include "Tarnu/Design/Controls.h"
#include "Tarnu/Design/Progress.h"
#include "Tarnu/Design/StyledText.h"
#include "Tarnu/DriveAccess/DriveAccessText.h"
#include "Tarnu/DriveAccess/Views/AccessStatusRows.h"
#include "TarnuDriveAccess/AccessScreensTest.h"

namespace tarnu::test {
namespace {

using namespace std::chrono_literals;

// Bob is on the drive and vic is not, so restricting to `chosen` really leaves a team member out.
const std::vector<TeamMember> team3{member("me", Role::owner), member("bob", Role::member),
                                    member("vic", Role::viewer)};
const std::vector<DrivePerson> chosen{onDrive("me", DriveRole::editor), onDrive("bob", DriveRole::editor)};

class AccessStatusRowsTest : public AccessScreensTest {
  protected:
    // Reads the state afresh on each call, so a value taken before a step is stale after it. It is
    // empty once the work has ended, which is why callers test it before dereferencing.
    std::optional<RestrictProgress> progress() { return drives->accessState(plans).restricting; }
};

TEST_F(AccessStatusRowsTest, TheBarIsAtLeastSixPointsAndNeverLongerThanItsTrack) {
    struct Case {
        std::int64_t done, total;
        int width;
        double filled;
    };
    // 500 of 1000 on a 300 wide track fills 150. 1 of 1000 on 40 would be 0.04 and is raised to 6,
    // and 2000 of 1000 stops at 300. A total of 0 or -1 gives the minimum instead of a division.
    for (const Case& c : std::vector<Case>{
             {0, 0, 300, 6}, {1, 1000, 40, 6}, {2000, 1000, 300, 300}, {500, 1000, 300, 150}, {5, -1, 300, 6}}) {
        SCOPED_TRACE(std::to_string(c.done) + " of " + std::to_string(c.total));
        EXPECT_DOUBLE_EQ(RestrictProgressBar::filledWidth(c.width, c.done, c.total), c.filled);
        for (Appearance appearance : {Appearance::light, Appearance::dark}) {
            RestrictProgressBar bar(c.done, c.total, Palette::ink);
            bar.resize(c.width, 6);
            const QImage image = drawn(&bar, appearance);
            const QColor ink = Palette::ink.resolve(appearance);
            // With a height of 6 and a fill of at least 6, the point (3, 3) lies inside the fill
            // in each case.
            EXPECT_TRUE(near(image.pixelColor(3, 3), ink));
            // For a fill of 6 this is the same pixel again, and for 150 it is x 147, just inside
            // the right end.
            EXPECT_TRUE(near(image.pixelColor(int(c.filled) - 3, 3), ink));
            // The track is probed three points past the fill, so there must be room for it. A full
            // bar of 300 has no track left and skips this.
            if (c.filled + 4 < c.width)
                EXPECT_TRUE(near(image.pixelColor(int(c.filled) + 3, 3), Palette::fill.resolve(appearance)));
        }
    }
}

TEST_F(AccessStatusRowsTest, EachProgressLookHasItsTextColourAndButton) {
    open(Role::owner, team3);
    setState(restrictedTo(chosen));
    struct Case {
        const char* name;
        RestrictProgress progress;
        QString message;
        AdaptiveColor colour;
        const char* button;  // none: no button
        bool waiting;
        AdaptiveColor bar;
    };
    // A progress that is neither running, failed nor started elsewhere is the waiting one. The
    // unit in the message follows the total, and 3'000'000 done of 2'000'000 reads as 2 of 2 MB.
    const std::vector<Case> cases{
        {"empty",
         {.done = 0, .total = 0, .running = true},
         "Making Plans private: 0 of 0 bytes",
         Palette::inkSecondary,
         nullptr,
         false,
         Palette::ink},
        {"full",
         {.done = 3'000'000, .total = 2'000'000, .running = true},
         "Making Plans private: 2 of 2 MB",
         Palette::inkSecondary,
         nullptr,
         false,
         Palette::ink},
        {"waiting",
         {.done = 500, .total = 900},
         "Making Plans private: 500 of 900 bytes",
         Palette::inkSecondary,
         nullptr,
         true,
         Palette::ink},
        {"failed",
         {.done = 500, .total = 1000, .error = "The connection dropped."},
         QString::fromStdString(DriveAccessText::couldntFinish("Plans", "The connection dropped.")),
         Palette::danger,
         "Retry",
         false,
         Palette::danger},
        // Started elsewhere wins over a failure.
        {"elsewhere",
         {.done = 500, .total = 1000, .error = "The connection dropped.", .startedElsewhere = true},
         "Plans is marked as being made private, but not from this computer. Finish it here only if you or someone "
         "on it started it.",
         Palette::warn,
         "Finish here",
         false,
         Palette::warn},
    };
    for (Appearance appearance : {Appearance::light, Appearance::dark}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (appearance == Appearance::dark ? " dark" : " light"));
            // The progress is passed in directly and need not match what `drives` holds, so the
            // looks can be tried without running any work.
            RestrictProgressRow row(*drives, plans, c.progress);
            row.resize(560, row.sizeHint().height());
            const QImage image = drawn(&row, appearance);
            EXPECT_EQ(row.message()->text(), c.message);
            EXPECT_EQ(row.message()->color(), c.colour);
            // A missing button and a null expected name both become "none", so one comparison
            // covers both and no string is built from a null pointer.
            EXPECT_EQ(row.button() ? row.button()->objectName().toStdString() : std::string("none"),
                      c.button ? c.button : "none");
            EXPECT_EQ(row.waiting() != nullptr, c.waiting);
            if (row.waiting()) EXPECT_EQ(row.waiting()->text(), "Waiting to resume");
            EXPECT_EQ(row.bar()->fill(), c.bar);
            EXPECT_EQ(row.bar()->accessibleName(), "Making Plans private");
            // The image shows the whole row, so the bar's point is mapped into it. Three points in
            // is within the smallest fill, and the colour is there even at 0 of 0.
            const QPoint start = row.bar()->mapTo(&row, QPoint(3, 3));
            EXPECT_TRUE(near(image.pixelColor(start), c.bar.resolve(appearance)));
            // The bar starts at the same x in every look, so a row doesn't jump sideways when its
            // state changes.
            EXPECT_EQ(row.bar()->mapTo(&row, QPoint(0, 0)).x(), 60);
            // saveRender takes ownership of its widget, so it gets a new row and the one on the
            // stack stays untouched.
            saveRender(std::make_unique<RestrictProgressRow>(*drives, plans, c.progress),
                       QString("row-progress-") + c.name, appearance);
        }
    }
    for (Appearance appearance : {Appearance::light, Appearance::dark}) {
        saveRender(std::make_unique<NewKeyRow>(*drives, plans), "row-new-key", appearance);
        saveRender(std::make_unique<UnconfirmedAccessRow>(*drives, plans), "row-unconfirmed", appearance);
    }
}

TEST_F(AccessStatusRowsTest, FinishHereOnlyForAManagerOnTheDrive) {
    struct Case {
        Role role;
        std::vector<DrivePerson> people;
        bool enabled;
    };
    // It takes both a managing team role and a place on the drive. In the third case the owner
    // isn't among the people, and in the last a listed member doesn't manage.
    const std::vector<Case> cases{{Role::owner, chosen, true},
                                  {Role::admin, chosen, true},
                                  {Role::owner, {onDrive("bob", DriveRole::editor)}, false},
                                  {Role::member, chosen, false}};
    for (const auto& c : cases) {
        // The row of the round before has already gone out of scope, so no row outlives the
        // `drives` it was built on.
        drives.reset();
        open(c.role, team3);
        auto state = restrictedTo(c.people);
        // The state doesn't say who started the work. Nothing was started through this `drives`,
        // so it is marked as started elsewhere, which the asserts below confirm before the button
        // is judged.
        state.restricting = RestrictProgress{.done = 10, .total = 100};
        setState(state);
        ASSERT_TRUE(progress());
        ASSERT_TRUE(progress()->startedElsewhere);  // not started here
        RestrictProgressRow row(*drives, plans, *progress());
        ASSERT_TRUE(row.button());
        EXPECT_EQ(row.button()->isEnabled(), c.enabled) << rawValue(c.role);
    }
    // Taken over here by an owner on it, it runs again from where it was.
    drives.reset();
    open(Role::owner, team3);
    auto state = restrictedTo(chosen);
    state.restricting = RestrictProgress{.done = 10, .total = 100};
    setState(state);
    backend->setSize(plans.id, 100);
    backend->setStep(30);
    RestrictProgressRow row(*drives, plans, *progress());
    row.button()->click();
    ASSERT_TRUE(progress());
    EXPECT_FALSE(progress()->startedElsewhere);
    EXPECT_TRUE(progress()->running);
    // The clock hasn't moved since the click, so this is the stored 10 and not a restart from 0 or
    // a first step to 40.
    EXPECT_EQ(progress()->done, 10);
    EXPECT_EQ(drives->restrictingHere(), std::set<UUID>{plans.id});
}

TEST_F(AccessStatusRowsTest, TheRowFollowsMakingPrivateToItsEndAndRetryResumes) {
    open(Role::owner, team3);
    backend->setSize(plans.id, 100);
    backend->setStep(30);
    // With 100 bytes in steps of 30, the first run reaches 30 and fails at 60. The retry goes on
    // to 90 and then 100.
    backend->setFailAt(60);
    drives->makePrivate(plans, chosen);
    ASSERT_TRUE(progress());
    RestrictProgressRow row(*drives, plans, *progress());
    std::vector<std::int64_t> seen;
    // The row gets its new progress from this handler. With the row as context, the connection
    // ends when the row does.
    QObject::connect(drives.get(), &WorkspaceDrives::accessChanged, &row, [&] {
        if (auto now = progress()) {
            row.setProgress(*now);
            // The signal may come more than once for the same amount, so a repeat is not recorded
            // again.
            if (seen.empty() || seen.back() != now->done) seen.push_back(now->done);
        }
    });
    auto step = [&] {
        // The work must already be sleeping on the clock. An advance made before that could pass
        // unnoticed, and the step would never come.
        accessClock->waitForSleepers(1);
        accessClock->advance(PreviewAccessBackend::stepInterval);
    };
    ASSERT_TRUE(runUntil([&] { return screens->restricts == 1 && progress() && progress()->total == 100; }));
    step();
    ASSERT_TRUE(runUntil([&] { return progress() && progress()->done == 30; }));
    EXPECT_EQ(row.message()->text(), "Making Plans private: 30 of 100 bytes");
    // Counted before the step that fails, so the wait below can tell a new read of the states from
    // the earlier ones.
    const int reads = screens->reads;
    step();
    // The failure shows, and once the work has ended the states are read again.
    ASSERT_TRUE(runUntil([&] { return progress() && progress()->error && screens->reads > reads; }));
    drain();
    EXPECT_EQ(row.message()->text(),
              QString::fromStdString(DriveAccessText::couldntFinish("Plans", PreviewAccessBackend::failureText)));
    EXPECT_EQ(row.progress().done, 60);

    // Cleared before the click, so the second run isn't told to fail again.
    backend->setFailAt(std::nullopt);
    ASSERT_TRUE(row.button());
    EXPECT_EQ(row.button()->objectName(), "Retry");
    row.button()->click();
    ASSERT_TRUE(runUntil([&] { return screens->restricts == 2; }));
    EXPECT_EQ(progress()->done, 60);  // where it stopped
    EXPECT_FALSE(progress()->error);
    step();
    ASSERT_TRUE(runUntil([&] { return progress() && progress()->done == 90; }));
    step();
    // Done: the drive is private and leaves the list of work.
    ASSERT_TRUE(runUntil([&] { return !progress(); }));
    EXPECT_TRUE(backend->states().at(plans.id).isRestricted);
    EXPECT_FALSE(backend->states().at(plans.id).restricting);
    // The last step is cut from 120 to the size of 100. 60 stands once although the failure and
    // the retry both showed it.
    EXPECT_EQ(seen, (std::vector<std::int64_t>{0, 30, 60, 90, 100}));
    EXPECT_TRUE(drives->restrictingHere().empty());
}

TEST_F(AccessStatusRowsTest, UnconfirmedTextsAndTheNewKeyButtonThatActsOnce) {
    open(Role::owner, team3);
    {
        // Built before any restricted sighting is recorded. The second row differs from it only in
        // that record, whose random id plays no part in the text.
        UnconfirmedAccessRow never(*drives, plans);
        EXPECT_EQ(never.message()->text(), QString::fromStdString(DriveAccessText::unconfirmed("Plans", false)));
        EXPECT_EQ(never.message()->color(), Palette::warn);
        drives->setRestrictedSeen({{plans.id, UUID::random()}});
        UnconfirmedAccessRow seen(*drives, plans);
        EXPECT_EQ(seen.message()->text(), QString::fromStdString(DriveAccessText::unconfirmed("Plans", true)));
        EXPECT_EQ(seen.button()->objectName(), "Retry");
    }

    auto state = restrictedTo(chosen);
    state.rotationNeeded = true;
    setState(state);
    ASSERT_TRUE(drives->needsNewKey(plans));
    {
        std::lock_guard guard(screens->lock);
        // Keeps the request open until `release()`, so the working state can be looked at without
        // a race.
        screens->holdNewKey = true;
    }
    NewKeyRow row(*drives, plans);
    showOffscreen(&row);
    EXPECT_EQ(row.message()->text(),
              "Someone was taken off Plans. Files saved from now on still use the key they "
              "had until someone on it makes a new one.");
    row.button()->click();
    EXPECT_TRUE(row.working());
    EXPECT_FALSE(row.button()->isEnabled());
    // A disabled Qt button ignores `click()`, so this sends nothing and the count below stays at
    // 1.
    row.button()->click();
    clock().advance(0.2);
    EXPECT_TRUE(row.busyLabel()->spinning());
    screens->release();
    ASSERT_TRUE(runUntil([&] { return !row.working(); }));
    EXPECT_EQ(screens->newKeys, 1);
    EXPECT_TRUE(row.button()->isEnabled());
    EXPECT_FALSE(drives->needsNewKey(plans));
}

}  // namespace
}  // namespace tarnu::test
