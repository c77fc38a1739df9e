/*
 * Decides which set-up step shows, what its footer offers and what a press does. Moves between
 * steps go through one function that stores the step, runs its entry work and then signals;
 * starting and resetting set the step directly. Buttons and next steps are worked out at each call
 * from the host's account, vault and module state. A join flag switches the list of steps and the
 * turns after sign-in, recovery and vault restore. Pages report results through calls that check
 * the current step first, so late ones are dropped.
 */
#include "Tarnu/Onboarding/Window/OnboardingFlow.h"

#include <QPointer>
#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "Tarnu/Settings/Kit/SettingsFormat.h"
#include "TarnuCrypto/Primitives.h"
#include "TarnuCrypto/Vault.h"

namespace tarnu {

using Step = OnboardingStep;
using Action = OnboardingFlow::Button::Action;

// The range check must come before the cast, as the switches here have no case for a stray value.
// Both -1 and onboardingStepCount give none.
std::optional<OnboardingStep> onboardingStep(int raw) {
    if (raw < 0 || raw >= onboardingStepCount) return std::nullopt;
    return static_cast<OnboardingStep>(raw);
}

bool OnboardingMover::isMoving() const {
    const auto all = items();
    return std::any_of(all.begin(), all.end(), [](const Item& item) { return !item.step.finished(); });
}

std::string OnboardingMover::progressTitle() const {
    const auto all = items();
    // Names the file being worked on, one past the finished ones: with 1 of 4 finished it reads 2
    // of 4. With 4 finished the min holds it at 4 of 4.
    const auto done = static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [](const Item& item) { return item.step.finished(); }));
    return "Moving files · " + std::to_string(std::min(done + 1, all.size())) + " of " + std::to_string(all.size());
}

namespace {
// Adds the sizes of items now at one kind of step. An item has one step at a time, so a file
// leaves the moved total as it enters the trashed one.
std::uint64_t bytesAt(const std::vector<OnboardingMover::Item>& items, Mover::Step::Kind kind) {
    std::uint64_t total = 0;
    for (const auto& item : items)
        if (item.step.kind == kind) total += item.candidate.size;
    return total;
}
}  // namespace

std::uint64_t OnboardingMover::movedBytes() const { return bytesAt(items(), Mover::Step::Kind::moved); }
std::uint64_t OnboardingMover::trashedBytes() const { return bytesAt(items(), Mover::Step::Kind::trashed); }

DemoMover::DemoMover(const std::string& home) : home_(home) {
    // Puts one slash between home and the names whether or not home ends in one; an empty home
    // gives paths under /. There are five samples, so the last falls outside the four that are
    // shown.
    const std::string root = home.empty() || home.back() != '/' ? home + "/" : home;
    candidates_ = {{root + "Movies/Wedding 2025/Wedding raw A-cam.mov", 12'400'000'000ull},
                   {root + "Movies/Wedding 2025/Wedding raw B-cam.mov", 9'800'000'000ull},
                   {root + "Music/Bounces/Album masters.wav", 2'100'000'000ull},
                   {root + "Documents/Portfolio 2024.key", 1'300'000'000ull},
                   {root + "Downloads/Screen recording.mp4", 480'000'000ull}};
}

OnboardingFlow::OnboardingFlow(OnboardingHost& host, std::optional<Preview> preview, QObject* parent)
    : QObject(parent), host_(host), preview_(std::move(preview)) {}

OnboardingFlow::~OnboardingFlow() { wipeKey(); }

void OnboardingFlow::wipeKey() {
    // The key must not outlive the window in freed memory either.
    if (!recoveryKey_.empty())
        wipe(std::span(reinterpret_cast<std::uint8_t*>(recoveryKey_.data()), recoveryKey_.size()));
    // clear just sets the length to zero and would leave the characters in the buffer, so the
    // overwrite comes first, while size() still covers the key.
    recoveryKey_.clear();
    recoveryKey_.shrink_to_fit();
}

void OnboardingFlow::start(const std::vector<std::string>& arguments) {
    host_.activate();
    // Another account outranks the rest. Someone who finished set-up but has no account now starts
    // at the account step; otherwise welcome comes first.
    Step first = Step::welcome;
    if (host_.isOtherAccount())
        first = Step::otherAccount;
    else if (host_.onboarded())
        first = host_.account() ? Step::welcome : Step::account;
    step_ = first;
    wipeKey();
    joinFlow_ = host_.pendingJoin();
    if (preview_) {
        // A preview takes its state from the Preview value, and a join or wait step also sets the
        // flag, so position finds it in the list. It returns before the arguments are read and
        // before any entry work.
        joinFlow_ = joinFlow_ || preview_->team || preview_->step == Step::join || preview_->step == Step::wait;
        joinedTeam_ = preview_->team;
        waiting_ = preview_->waiting;
        step_ = preview_->step;
        emit stepChanged(false);
        return;
    }
    auto flag = std::find(arguments.begin(), arguments.end(), "--preview-step");
    if (flag != arguments.end() && flag + 1 != arguments.end()) {
        const std::string& text = *(flag + 1);
        int raw = -1;
        // The whole text must be a number: in 7x parsing stops before the end, so it is refused,
        // and an empty value is an error. onboardingStep then checks the range.
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), raw);
        const auto named =
            error == std::errc() && end == text.data() + text.size() ? onboardingStep(raw) : std::nullopt;
        if (named) {
            if (*named == Step::recovery) {
                // A fresh random vault that nothing keeps: the page shows a
                // real key's form, never this computer's.
                recoveryKey_ = Vault::generate().recoveryKey();
            }
            // Made just when the host has no mover. The jump passes over the drop step, whose
            // press would have ticked the files, so the first four are ticked here.
            if (*named == Step::move && !host_.mover()) {
                const char* home = std::getenv("HOME");
                demoMover_ = std::make_unique<DemoMover>(home ? home : "");
                moveChecked_.clear();
                const auto files = demoMover_->candidates();
                for (std::size_t i = 0; i < std::min<std::size_t>(4, files.size()); ++i)
                    moveChecked_.insert(files[i].path);
            }
            step_ = *named;
        }
    }
    entered();
    emit stepChanged(false);
}

void OnboardingFlow::reset() {
    step_ = Step::welcome;
    wipeKey();
    moveChecked_.clear();
    joinFlow_ = false;
    waiting_.reset();
    joinedTeam_.reset();
    signingOut_ = false;
    emit stepChanged(false);
}

// The order here is what back() walks and position() counts. back and otherAccount each end a
// short list of their own, checked before the join flag.
std::vector<Step> OnboardingFlow::flowList() const {
    if (step_ == Step::back) return {Step::welcome, Step::account, Step::back};
    if (step_ == Step::otherAccount) return {Step::welcome, Step::account, Step::otherAccount};
    if (joinFlow_)
        return {Step::welcome,  Step::account, Step::drive, Step::encryption,
                Step::recovery, Step::join,    Step::wait,  Step::ready};
    return {Step::welcome, Step::account, Step::drive, Step::encryption, Step::recovery,
            Step::search,  Step::drop,    Step::move,  Step::ready};
}

// The same step can have different places: ready is 8 in the ordinary list and 7 in the join list.
// A step outside the list gives its enum number, which is no index, so back() bounds the result
// before using it.
int OnboardingFlow::position(Step step) const {
    const auto list = flowList();
    const auto at = std::find(list.begin(), list.end(), step);
    return at == list.end() ? static_cast<int>(step) : static_cast<int>(at - list.begin());
}

void OnboardingFlow::setMoveChecked(std::set<std::string> paths) {
    if (paths == moveChecked_) return;
    moveChecked_ = std::move(paths);
    emit changed();
}

OnboardingMover* OnboardingFlow::mover() const {
    if (auto* registered = host_.mover()) return registered;
    return demoMover_.get();
}

bool OnboardingFlow::movesOffered() const {
    const OnboardingMover* flowMover = mover();
    // A real move needs the module on; the demo does not. A mover with items counts even when no
    // candidates are left, so its progress stays reachable.
    if (!flowMover || !(host_.fskitEnabled() || flowMover->isDemo())) return false;
    return !flowMover->candidates().empty() || flowMover->hasItems();
}

std::vector<OnboardingMover::Candidate> OnboardingFlow::shownCandidates() const {
    const auto* flowMover = mover();
    if (!flowMover) return {};
    auto files = flowMover->candidates();
    if (files.size() > 4) files.resize(4);
    return files;
}

// Works from the shown four, so a ticked path no longer among them is neither counted in the title
// nor moved. The result keeps the candidates' order.
std::vector<OnboardingMover::Candidate> OnboardingFlow::tickedCandidates() const {
    std::vector<OnboardingMover::Candidate> ticked;
    for (const auto& candidate : shownCandidates())
        if (moveChecked_.contains(candidate.path)) ticked.push_back(candidate);
    return ticked;
}

// With the demo's first four ticked the total is 12.4 + 9.8 + 2.1 + 1.3 = 25.6 billion bytes. With
// no ticks the title names no size, and buttons() disables it.
std::string OnboardingFlow::moveTitle() const {
    const auto ticked = tickedCandidates();
    if (ticked.empty()) return "Move to Tarnu";
    std::uint64_t total = 0;
    for (const auto& candidate : ticked) total += candidate.size;
    return "Move " + byteCountText(total);
}

// back() obeys this answer: a value other than Left::back blocks it, so the recovery page cannot
// be left backwards into the encryption step.
OnboardingFlow::Left OnboardingFlow::left() const {
    switch (step_) {
        case Step::welcome:
            return Left::note;
        case Step::ready:
        case Step::back:
        case Step::otherAccount:
            return Left::nothing;
        case Step::recovery:
        case Step::search:
        case Step::join:
        case Step::wait:
            return Left::hiddenBack;
        default:
            return Left::back;
    }
}

// This is also the gate for press(): an action missing here, or listed as disabled, does nothing.
std::vector<OnboardingFlow::Button> OnboardingFlow::buttons() const {
    const bool module = host_.fskitEnabled();
    switch (step_) {
        case Step::welcome:
            return {{"Get Started", true, true, Action::getStarted}};
        case Step::account:
            // With no account but credentials at hand, Later leads on; with neither, the row is
            // empty and signedIn() is the way forward.
            if (host_.account()) return {{"Continue", true, true, Action::continueOn}};
            if (host_.hasCredentials()) return {{"Later", false, true, Action::later}};
            return {};
        case Step::drive: {
            std::vector<Button> row;
            // With the module off, Continue is there but disabled and Later is the way on; either
            // one leads to encryption.
            if (!module) row.push_back({"Later", false, true, Action::later});
            row.push_back({"Continue", true, module, Action::continueOn});
            return row;
        }
        // No footer buttons: these steps move on through vaultCreated, vaultRestored, joined,
        // waitingFor or skipJoin.
        case Step::encryption:
        case Step::join:
            return {};
        case Step::recovery:
            return {{"I've saved it", true, true, Action::savedKey}};
        case Step::search:
        case Step::drop:
            return {{"Continue", true, true, Action::continueOn}};
        case Step::move:
            if (mover() && !mover()->hasItems())
                return {{"Not now", false, true, Action::notNow},
                        {moveTitle(), true, !tickedCandidates().empty(), Action::move}};
            return {{"Continue", true, true, Action::continueOn}};
        case Step::ready: {
            // Follows the order in finish(), which opens a joined team before it considers the
            // drive.
            std::string title = joinedTeam_ ? "Open " + joinedTeam_->name : module ? "Open Tarnu" : "Done";
            return {{title, true, true, Action::openFinish}};
        }
        case Step::wait:
            return {{"Finish Later", false, true, Action::finishLater}};
        case Step::back:
            return {{module ? "Open Tarnu" : "Done", true, true, Action::openFinish}};
        case Step::otherAccount:
            return {{"Sign Out", true, !signingOut_, Action::signOut}};
    }
    return {};
}

bool OnboardingFlow::setUp() const { return host_.onboarded() && host_.fskitEnabled() && host_.vaultUnlocked(); }

// Another account is ruled out first. With set-up complete, a pending join goes ahead of the back
// page; otherwise the drive step is passed over when the module is on.
Step OnboardingFlow::afterSignIn() const {
    if (host_.isOtherAccount()) return Step::otherAccount;
    if (setUp()) return joinFlow_ ? Step::join : Step::back;
    return host_.fskitEnabled() ? Step::encryption : Step::drive;
}

void OnboardingFlow::go(Step step) {
    // Stored before the rest, since the entry work and the buttons that listeners ask for depend
    // on it.
    step_ = step;
    entered();
    emit stepChanged(true);
    emit changed();
}

void OnboardingFlow::entered() {
    // The drive step is passed over when FUSE is already on; open at login is
    // then turned on as the sign-in reaches the encryption step, so every new
    // user gets it the one time.
    const bool driveSkipped = step_ == Step::encryption && host_.fskitEnabled();
    if ((step_ != Step::drive && !driveSkipped) || preview_) return;
    // Open at login, turned on by the onboarding at most once per user and
    // only while it was off; the flag goes first, so a failed registration
    // is not tried again at the next visit.
    if (host_.loginItemEnabled() || host_.askedLoginItem()) return;
    host_.setAskedLoginItem();
    host_.setLoginItem(true);
}

void OnboardingFlow::preTick() {
    const auto* flowMover = mover();
    // Ticks already made are kept. An empty set looks the same as a first visit, so passing here
    // with nothing ticked ticks the first four.
    if (!moveChecked_.empty() || !flowMover) return;
    const auto files = flowMover->candidates();
    for (std::size_t i = 0; i < std::min<std::size_t>(4, files.size()); ++i) moveChecked_.insert(files[i].path);
}

void OnboardingFlow::press(Action action) {
    // A button that the footer does not show now does nothing (a stale
    // press from an old screen, or Return on a disabled button).
    const auto shown = buttons();
    const auto button =
        std::find_if(shown.begin(), shown.end(), [&](const Button& candidate) { return candidate.action == action; });
    if (button == shown.end() || !button->enabled) return;
    switch (step_) {
        case Step::welcome:
            return go(Step::account);
        case Step::account:
            return action == Action::later ? go(Step::drive) : signedIn();
        case Step::drive:
            return go(Step::encryption);
        case Step::recovery:
            return go(joinFlow_ ? Step::join : Step::search);
        case Step::search:
            return go(Step::drop);
        case Step::drop: {
            // The ticks are set before go, so the move page and its button title find them when
            // the step change is announced.
            const bool offered = movesOffered();
            preTick();
            return go(offered ? Step::move : Step::ready);
        }
        case Step::move:
            if (action == Action::move) {
                // The step stays the same here. Once the mover has items, buttons() offers
                // Continue in place of Move; a demo mover is not asked to move anything.
                if (auto* flowMover = mover(); flowMover && !flowMover->isDemo()) flowMover->move(tickedCandidates());
                emit changed();
                return;
            }
            return go(Step::ready);
        case Step::ready:
        case Step::wait:
        case Step::back:
            return finish();
        case Step::otherAccount: {
            // Set before the call, so the button is disabled while the sign-out runs and a second
            // press is turned away.
            signingOut_ = true;
            emit changed();
            // The answer may come after the flow is gone; the QPointer is then null and the
            // callback stops before touching it.
            host_.signOut([self = QPointer<OnboardingFlow>(this)] {
                if (!self) return;
                self->signingOut_ = false;
                self->go(Step::account);
            });
            return;
        }
        default:
            return;
    }
}

void OnboardingFlow::back() {
    if (left() != Left::back) return;
    // The drive step is passed over on the way back as it was after sign-in.
    if (step_ == Step::encryption && host_.fskitEnabled()) return go(Step::account);
    const auto list = flowList();
    const int at = position(step_);
    // One place back, held inside the list: encryption at 3 goes to drive at 2, and account at 1
    // to welcome at 0.
    go(list[static_cast<std::size_t>(std::max(0, std::min(at, static_cast<int>(list.size())) - 1))]);
}

void OnboardingFlow::signedIn() {
    if (step_ != Step::account) return;
    go(afterSignIn());
}

void OnboardingFlow::vaultCreated(std::string recoveryKey) {
    if (step_ != Step::encryption) return;
    // The earlier key is overwritten first, because assigning over it could free its buffer with
    // the characters still in it.
    wipeKey();
    recoveryKey_ = std::move(recoveryKey);
    go(Step::recovery);
}

void OnboardingFlow::vaultRestored() {
    if (step_ != Step::encryption) return;
    // A restored vault brings no new key to show, so the recovery page is passed over.
    if (joinFlow_) return go(Step::join);
    go(host_.onboarded() ? Step::back : Step::search);
}

void OnboardingFlow::joined(const TeamWorkspace& team) {
    if (step_ != Step::join && step_ != Step::wait) return;
    // Stored before go, since the ready button's title uses the team's name and finish() opens
    // that team.
    joinedTeam_ = team;
    go(Step::ready);
}

void OnboardingFlow::waitingFor(const WaitingJoin& join) {
    if (step_ != Step::join) return;
    waiting_ = join;
    go(Step::wait);
}

void OnboardingFlow::skipJoin() {
    if (step_ != Step::join) return;
    // Cleared before go, so listeners already see the ordinary list and finish() does not treat
    // the run as a join.
    joinFlow_ = false;
    go(host_.onboarded() ? Step::ready : Step::search);
}

void OnboardingFlow::pendingJoinChanged() {
    if (preview_ || !host_.pendingJoin()) return;
    joinFlow_ = true;
    // The wait and the team belong to the earlier invitation; if the team were kept, finish()
    // could open it in place of the new one.
    waiting_.reset();
    joinedTeam_.reset();
    // Steps from search on turn to the join page now. Earlier ones stay, since recovery,
    // vaultRestored and afterSignIn look at the flag when they move on.
    switch (step_) {
        case Step::search:
        case Step::drop:
        case Step::move:
        case Step::ready:
        case Step::wait:
            return go(Step::join);
        default:
            // The progress row shows the join list at once.
            emit changed();
            return;
    }
}

void OnboardingFlow::finish() {
    if (preview_) return;
    // The records are written before anything opens, and the window closes last. A wait finished
    // early has no team yet, so the drive opens if the module is on, and otherwise the window just
    // closes.
    host_.setOnboarded();
    host_.rememberSetupAccount();
    if (joinFlow_) host_.endJoin();
    if (joinedTeam_)
        host_.openTeam(*joinedTeam_);
    else if (host_.fskitEnabled())
        host_.openDrive();
    host_.closeWindow();
}

}  // namespace tarnu
