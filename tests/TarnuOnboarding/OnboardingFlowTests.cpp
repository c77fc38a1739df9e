/*
 * Drives the onboarding flow with no window: a test sets the host's fields (signed in, onboarded,
 * module on, link pending), starts the flow, sends it button presses or events, and then reads the
 * step, the buttons and the calls the host recorded. The flow keeps a reference to its host, so a
 * field changed between two events counts from the next one on. Starting again begins a fresh walk
 * from the host's present state. Most tests jump straight to a step with the --preview-step
 * argument, which picks only where the walk begins: buttons pressed from there have their real
 * effects.
 */
#include <gtest/gtest.h>

#include "Tarnu/Onboarding/Window/OnboardingFlow.h"
#include "TarnuCrypto/Vault.h"
#include "TarnuOnboarding/OnboardingTest.h"

namespace tarnu::test {
namespace {

using Step = OnboardingStep;
using Action = OnboardingFlow::Button::Action;

// The host is declared before the flow because members are built in declaration order and the flow
// is constructed on the host. Swapping the two would hand the flow an object not yet built.
struct FlowTest : ::testing::Test {
    RecordingHost host;
    OnboardingFlow flow{host};

    // Starts the flow and walks it to `step` through the states it was
    // given, as the window would.
    void at(Step step) {
        // Both starts run on the same flow, so a test may call this repeatedly and change the host
        // in between. Host fields must be set before the call if the starting step is to see them.
        flow.start({"tarnu"});
        // The argument takes the enumerator's own number: recovery is 4, drop 6, otherAccount 12.
        // Reordering the enum would shift the literal numbers used in these tests.
        const int raw = static_cast<int>(step);
        flow.start({"tarnu", "--preview-step", std::to_string(raw)});
        // A fatal assertion returns only from this helper; the calling test carries on after it.
        ASSERT_EQ(flow.step(), step);
    }
    std::vector<std::string> titles() const {
        std::vector<std::string> out;
        for (const auto& button : flow.buttons()) out.push_back(button.title);
        return out;
    }
};

TEST_F(FlowTest, TheStartRulePicksTheFirstStep) {
    struct Case {
        bool onboarded, signedIn, other;
        Step start;
    };
    // Being signed in is not enough to skip the welcome page, and a computer that is onboarded but
    // signed out goes straight to the account step. The other-account page is expected where all
    // three flags hold.
    const Case cases[] = {
        {false, false, false, Step::welcome},   {false, true, false, Step::welcome},
        {true, false, false, Step::account},    {true, true, false, Step::welcome},
        {true, true, true, Step::otherAccount},
    };
    for (const auto& c : cases) {
        // Each case gets its own host and flow, so no flag or recorded call carries over from the
        // case before.
        RecordingHost h;
        h.isOnboarded = c.onboarded;
        if (c.signedIn) h.signedIn = RecordingHost::user();
        h.otherAccount = c.other;
        OnboardingFlow f(h);
        f.start({"tarnu"});
        // On failure the three flags print as digits in the order of the struct, so 110 is the
        // onboarded, signed-in case with no other account.
        EXPECT_EQ(f.step(), c.start) << c.onboarded << c.signedIn << c.other;
        EXPECT_EQ(h.calls.front(), "activate");
    }
}

TEST_F(FlowTest, FlowListsHoldNineEightOrThreeSteps) {
    flow.start({"tarnu"});
    EXPECT_EQ(flow.flowList(), (std::vector{Step::welcome, Step::account, Step::drive, Step::encryption, Step::recovery,
                                            Step::search, Step::drop, Step::move, Step::ready}));
    // The flow has already started, so the new list is read only after another start. The first
    // five steps stay; join and wait then take the place of search, drop and move, which makes
    // eight.
    host.pending = true;
    flow.start({"tarnu"});
    EXPECT_EQ(flow.flowList(), (std::vector{Step::welcome, Step::account, Step::drive, Step::encryption, Step::recovery,
                                            Step::join, Step::wait, Step::ready}));
    // Positions count from zero within the current list: ready is eighth of eight here, so 7,
    // although its own number is 8.
    EXPECT_EQ(flow.position(Step::ready), 7);
    EXPECT_EQ(flow.position(Step::back), 11);  // not listed: its number
    // The link is still pending at this point, so this also shows that the other-account list wins
    // over the join list.
    host.otherAccount = true;
    flow.start({"tarnu"});
    EXPECT_EQ(flow.flowList(), (std::vector{Step::welcome, Step::account, Step::otherAccount}));
}

TEST_F(FlowTest, ThePreviewStepFlag) {
    flow.start({"tarnu", "--preview-step", "4"});
    EXPECT_EQ(flow.step(), Step::recovery);
    const std::string key = flow.recoveryKey();
    // The key shown for a previewed recovery step has to be a real one that a vault can be rebuilt
    // from, not placeholder text.
    EXPECT_NO_THROW(Vault::fromRecoveryKey(key));
    // A fresh vault each time the window is shown.
    flow.start({"tarnu", "--preview-step", "4"});
    EXPECT_NE(flow.recoveryKey(), key);
    // A bad value falls back to the normal start: one past the last step (13), a word, a number
    // with trailing text, a negative number, and the argument with nothing after it. The recovery
    // key left by the start before must be gone as well.
    for (const auto& ignored : std::vector<std::vector<std::string>>{{"tarnu", "--preview-step", "13"},
                                                                     {"tarnu", "--preview-step", "two"},
                                                                     {"tarnu", "--preview-step", "4x"},
                                                                     {"tarnu", "--preview-step", "-1"},
                                                                     {"tarnu", "--preview-step"}}) {
        flow.start(ignored);
        EXPECT_EQ(flow.step(), Step::welcome) << ignored.back();
        EXPECT_TRUE(flow.recoveryKey().empty());
    }
    // The move step gets the demo mover with four of its five files ticked.
    flow.start({"tarnu", "--preview-step", "7"});
    ASSERT_NE(flow.mover(), nullptr);
    EXPECT_TRUE(flow.mover()->isDemo());
    EXPECT_EQ(flow.moveChecked().size(), 4u);
    EXPECT_EQ(titles(), (std::vector<std::string>{"Not now", "Move 25.6 GB"}));
    flow.press(Action::move);  // the demo moves nothing
    EXPECT_EQ(flow.step(), Step::move);
}

// Every row of the transition table, each from a state set up for it.
TEST_F(FlowTest, TheTransitionTable) {
    // An empty `given` means the host keeps its defaults. Otherwise it prepares the host before
    // the flow is built and started, and `event` is the single action whose resulting step the row
    // checks.
    struct Row {
        const char* name;
        Step from;
        std::function<void(RecordingHost&)> given;
        std::function<void(OnboardingFlow&)> event;
        Step to;
    };
    const auto signIn = [](RecordingHost& h) { h.signedIn = RecordingHost::user(); };
    const auto setUp = [](RecordingHost& h) {
        h.signedIn = RecordingHost::user();
        h.isOnboarded = h.module = h.unlocked = true;
    };
    const TeamWorkspace team{"t1", "Studio"};
    const Row rows[] = {
        {"get started", Step::welcome, {}, [](auto& f) { f.press(Action::getStarted); }, Step::account},
        {"other account", Step::account,
         [](auto& h) {
             h.signedIn = RecordingHost::user();
             h.otherAccount = true;
         },
         [](auto& f) { f.signedIn(); }, Step::otherAccount},
        {"set up, joining", Step::account,
         [&](auto& h) {
             setUp(h);
             h.pending = true;
         },
         [](auto& f) { f.press(Action::continueOn); }, Step::join},
        {"set up", Step::account, setUp, [](auto& f) { f.signedIn(); }, Step::back},
        {"module on", Step::account,
         [&](auto& h) {
             signIn(h);
             h.module = true;
         },
         [](auto& f) { f.signedIn(); }, Step::encryption},
        {"module off", Step::account, signIn, [](auto& f) { f.press(Action::continueOn); }, Step::drive},
        {"later", Step::account, [](auto& h) { h.credentials = true; }, [](auto& f) { f.press(Action::later); },
         Step::drive},
        {"drive later", Step::drive, {}, [](auto& f) { f.press(Action::later); }, Step::encryption},
        {"drive continue", Step::drive, [](auto& h) { h.module = true; }, [](auto& f) { f.press(Action::continueOn); },
         Step::encryption},
        {"created", Step::encryption, {}, [](auto& f) { f.vaultCreated("TARNU-KEY"); }, Step::recovery},
        {"restored, joining", Step::encryption, [](auto& h) { h.pending = true; }, [](auto& f) { f.vaultRestored(); },
         Step::join},
        {"restored, onboarded", Step::encryption, [](auto& h) { h.isOnboarded = true; },
         [](auto& f) { f.vaultRestored(); }, Step::back},
        {"restored", Step::encryption, {}, [](auto& f) { f.vaultRestored(); }, Step::search},
        {"saved, joining", Step::recovery, [](auto& h) { h.pending = true; },
         [](auto& f) { f.press(Action::savedKey); }, Step::join},
        {"saved", Step::recovery, {}, [](auto& f) { f.press(Action::savedKey); }, Step::search},
        {"search", Step::search, {}, [](auto& f) { f.press(Action::continueOn); }, Step::drop},
        {"drop, no mover", Step::drop, {}, [](auto& f) { f.press(Action::continueOn); }, Step::ready},
        {"move not now", Step::move, {}, [](auto& f) { f.press(Action::notNow); }, Step::ready},
        {"joined", Step::join, {}, [&](auto& f) { f.joined(team); }, Step::ready},
        {"waiting",
         Step::join,
         {},
         [](auto& f) {
             f.waitingFor({{"l1", "https://x"}, "Studio", "Bo"});
         },
         Step::wait},
        {"skip, onboarded", Step::join, [](auto& h) { h.isOnboarded = true; }, [](auto& f) { f.skipJoin(); },
         Step::ready},
        {"skip", Step::join, {}, [](auto& f) { f.skipJoin(); }, Step::search},
        {"joined while waiting", Step::wait, {}, [&](auto& f) { f.joined(team); }, Step::ready},
    };
    // A new host and flow for each row keep the rows independent, so they can be reordered or
    // added to freely. The check before the event tells a wrong starting step apart from a wrong
    // transition.
    for (const auto& row : rows) {
        RecordingHost h;
        if (row.given) row.given(h);
        OnboardingFlow f(h);
        f.start({"tarnu", "--preview-step", std::to_string(static_cast<int>(row.from))});
        ASSERT_EQ(f.step(), row.from) << row.name;
        row.event(f);
        EXPECT_EQ(f.step(), row.to) << row.name;
    }
}

TEST_F(FlowTest, MovesAreOfferedWithARegisteredMover) {
    RecordingMover mover;
    mover.files = {{"/h/a.mov", 3'000'000'000},
                   {"/h/b.mov", 2'000'000'000},
                   {"/h/c", 500'000'000},
                   {"/h/d", 400'000'000},
                   {"/h/e", 300'000'000}};
    host.registeredMover = &mover;
    at(Step::drop);
    // Candidates, but the file-system module is off: no move step.
    flow.press(Action::continueOn);
    EXPECT_EQ(flow.step(), Step::ready);

    host.module = true;
    at(Step::drop);
    // Clearing the ticks on the drop step must not last: entering the move step ticks its listed
    // files anew, as the set checked below shows.
    flow.setMoveChecked({});
    flow.press(Action::continueOn);
    ASSERT_EQ(flow.step(), Step::move);
    EXPECT_EQ(flow.moveChecked(), (std::set<std::string>{"/h/a.mov", "/h/b.mov", "/h/c", "/h/d"}));
    // The size on the button is the sum of the ticked files in decimal units: 3.0 + 2.0 + 0.5 +
    // 0.4 = 5.9 GB. The 0.3 GB of the fifth file is left out.
    EXPECT_EQ(titles(), (std::vector<std::string>{"Not now", "Move 5.9 GB"}));
    // The fifth file is ticked but not listed: it is not moved unseen.
    flow.setMoveChecked({"/h/e", "/h/a.mov"});
    flow.press(Action::move);
    // One press hands over one batch, and here it holds only /h/a.mov, the one file both ticked
    // and listed. The step does not change, since moving on takes a separate press.
    ASSERT_EQ(mover.moves.size(), 1u);
    EXPECT_EQ(mover.moves[0], (std::vector<OnboardingMover::Candidate>{mover.files[0]}));
    EXPECT_EQ(flow.step(), Step::move);
    // Nothing ticked: the button is disabled and its press does nothing.
    flow.setMoveChecked({});
    // With no ticks the title drops its size, and the button stays in place with its enabled flag
    // false.
    EXPECT_EQ(flow.buttons().back(), (OnboardingFlow::Button{"Move to Tarnu", true, false, Action::move}));
    flow.press(Action::move);
    EXPECT_EQ(mover.moves.size(), 1u);
    // Once the mover reports items, a lone Continue replaces both buttons, and it leads to ready.
    mover.items = true;
    EXPECT_EQ(titles(), (std::vector<std::string>{"Continue"}));
    flow.press(Action::continueOn);
    EXPECT_EQ(flow.step(), Step::ready);
}

TEST_F(FlowTest, BackFollowsTheFlowList) {
    struct Case {
        Step from;
        bool module;
        std::optional<Step> to;  // nothing: Back is not usable there
    };
    // Encryption appears twice because the module decides whether the drive step was part of the
    // walk: with it on, Back skips drive and lands on account.
    const Case cases[] = {
        {Step::account, false, Step::welcome},   {Step::drive, false, Step::account},
        {Step::encryption, true, Step::account}, {Step::encryption, false, Step::drive},
        {Step::drop, false, Step::search},       {Step::move, false, Step::drop},
        {Step::recovery, false, std::nullopt},   {Step::search, false, std::nullopt},
        {Step::join, false, std::nullopt},       {Step::wait, false, std::nullopt},
        {Step::welcome, false, std::nullopt},    {Step::ready, false, std::nullopt},
        {Step::back, false, std::nullopt},       {Step::otherAccount, false, std::nullopt},
    };
    for (const auto& c : cases) {
        RecordingHost h;
        h.module = c.module;
        OnboardingFlow f(h);
        f.start({"tarnu", "--preview-step", std::to_string(static_cast<int>(c.from))});
        // Read before going back, since the call changes the step and with it what the left side
        // shows.
        const auto left = f.left();
        f.back();
        // Where Back is not usable, calling it anyway must leave the step as it was.
        EXPECT_EQ(f.step(), c.to.value_or(c.from)) << static_cast<int>(c.from);
        if (c.to)
            EXPECT_EQ(left, OnboardingFlow::Left::back);
        else
            EXPECT_NE(left, OnboardingFlow::Left::back);
    }
    RecordingHost h;
    OnboardingFlow f(h);
    f.start({"tarnu", "--preview-step", "6"});
    f.back();
    EXPECT_EQ(f.left(), OnboardingFlow::Left::hiddenBack);  // on search: kept in place, unusable
}

TEST_F(FlowTest, APendingLinkSwitchesToJoinFromLaterSteps) {
    for (Step from : {Step::search, Step::drop, Step::move, Step::ready, Step::wait}) {
        RecordingHost h;
        OnboardingFlow f(h);
        f.start({"tarnu", "--preview-step", std::to_string(static_cast<int>(from))});
        // Set after the start, so the link arrives while the person is already on the step; set
        // earlier, it would be part of the initial state instead.
        h.pending = true;
        f.pendingJoinChanged();
        EXPECT_EQ(f.step(), Step::join) << static_cast<int>(from);
    }
    // On the encryption step it stays; after the key is saved it joins.
    at(Step::encryption);
    // The step and the list react separately: the person stays on encryption while the list
    // already shrinks to the eight join steps. The link is then acted on when the saved key is
    // confirmed.
    host.pending = true;
    flow.pendingJoinChanged();
    EXPECT_EQ(flow.step(), Step::encryption);
    EXPECT_EQ(flow.flowList().size(), 8u);
    flow.vaultCreated("TARNU-AAAA");
    EXPECT_EQ(flow.recoveryKey(), "TARNU-AAAA");
    flow.press(Action::savedKey);
    EXPECT_EQ(flow.step(), Step::join);
    // Skipping on a computer never set up goes on at search, nine steps again.
    flow.skipJoin();
    EXPECT_EQ(flow.step(), Step::search);
    EXPECT_EQ(flow.flowList().size(), 9u);
    // A change to no link does nothing.
    host.pending = false;
    flow.pendingJoinChanged();
    EXPECT_FALSE(flow.joinFlow());
}

TEST_F(FlowTest, FinishingRecordsAndOpens) {
    // Without a team and with the module on: the personal drive.
    host.module = true;
    at(Step::ready);
    EXPECT_EQ(titles(), (std::vector<std::string>{"Open Tarnu"}));
    // Starting the flow records calls of its own, such as the activation, so the list is emptied
    // to leave just what the finish button causes.
    host.calls.clear();
    flow.press(Action::openFinish);
    // The order is part of the check: the onboarded record comes first and closing the window
    // last.
    EXPECT_EQ(host.calls, (std::vector<std::string>{"onboarded", "setupAccount", "openDrive", "close"}));

    // With the module off, only the window closes.
    host.module = false;
    at(Step::back);
    EXPECT_EQ(titles(), (std::vector<std::string>{"Done"}));
    host.calls.clear();
    flow.press(Action::openFinish);
    EXPECT_EQ(host.calls, (std::vector<std::string>{"onboarded", "setupAccount", "close"}));

    // A joined team: its workspace is selected and its first drive opened.
    host.pending = true;
    at(Step::join);
    flow.joined({"t1", "Studio"});
    EXPECT_EQ(titles(), (std::vector<std::string>{"Open Studio"}));
    host.calls.clear();
    flow.press(Action::openFinish);
    EXPECT_EQ(host.calls, (std::vector<std::string>{"onboarded", "setupAccount", "endJoin", "openTeam t1", "close"}));

    // "Finish Later" on the wait step finishes as well.
    at(Step::wait);
    host.calls.clear();
    flow.press(Action::finishLater);
    EXPECT_EQ(host.calls.front(), "onboarded");
}

TEST_F(FlowTest, APreviewNeverFinishes) {
    // Unlike the command-line argument, a flow built with a Preview takes its step and team from
    // that object and leaves the host alone. Pressing finish records no call, and a pending link
    // does not move it to join.
    OnboardingFlow preview(host, OnboardingFlow::Preview{Step::ready, TeamWorkspace{"t1", "Studio"}, std::nullopt});
    preview.start({"tarnu"});
    EXPECT_EQ(preview.step(), Step::ready);
    EXPECT_TRUE(preview.joinFlow());
    host.calls.clear();
    preview.press(Action::openFinish);
    EXPECT_TRUE(host.calls.empty());
    host.pending = true;
    preview.pendingJoinChanged();
    EXPECT_EQ(preview.step(), Step::ready);
}

TEST_F(FlowTest, SignOutReturnsToTheAccountStepOnceDone) {
    host.isOnboarded = true;
    host.signedIn = RecordingHost::user();
    host.otherAccount = true;
    flow.start({"tarnu"});
    ASSERT_EQ(flow.step(), Step::otherAccount);
    flow.press(Action::signOut);
    // The press only begins the sign-out. The step holds until the host runs the completion
    // callback it was given.
    EXPECT_EQ(flow.step(), Step::otherAccount);
    EXPECT_FALSE(flow.buttons().front().enabled);  // one sign-out at a time
    ASSERT_TRUE(host.signOutDone);
    // The host's state changes before the callback runs, as the flow is to find the account
    // already gone when it picks its next step. Onboarded and signed out gives account, as in the
    // start rule.
    host.signedIn.reset();
    host.otherAccount = false;
    host.signOutDone();
    EXPECT_EQ(flow.step(), Step::account);
    EXPECT_TRUE(flow.buttons().empty());
}

TEST_F(FlowTest, ClosingWipesTheStateAndTheKey) {
    at(Step::encryption);
    flow.vaultCreated("TARNU-SECRET");
    flow.setMoveChecked({"/h/a"});
    // The steps before this leave a key, a ticked file and a later step behind, so each check
    // below would fail if reset skipped that part.
    flow.reset();
    EXPECT_EQ(flow.step(), Step::welcome);
    EXPECT_TRUE(flow.recoveryKey().empty());
    EXPECT_TRUE(flow.moveChecked().empty());
    EXPECT_FALSE(flow.joinFlow());
}

}  // namespace
}  // namespace tarnu::test
