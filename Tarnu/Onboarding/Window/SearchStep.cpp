/*
 * Builds and updates the page for the launcher's shortcut. The page keeps a copy of the keys and
 * their state; when the flow reports a change that touches either, build() clears the column and
 * lays it out again from those copies. Pressing "Try it" only asks the host for the launcher: the
 * flow's signal that it showed reaches markDone(), which turns the keycaps green and swaps the
 * button for the confirmation. The done flag and the set of refused shortcuts outlive a rebuild,
 * while the widget pointers are reset by it.
 */
#include "Tarnu/Onboarding/Window/SearchStep.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "Tarnu/Design/Controls.h"
#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Design/Environment.h"
#include "Tarnu/Design/Palette.h"
#include "Tarnu/Design/Symbol.h"
#include "Tarnu/Design/ViewClock.h"
#include "Tarnu/Onboarding/Window/OnboardingSteps.h"
#include "Tarnu/Onboarding/Window/StepMotion.h"

namespace tarnu {

// Space is left out, as it belongs to each shortcut; display() and build() add it last. The order
// here is the order in the text and of the keycaps.
std::vector<std::string> SearchKeys::modifiers(LauncherKeys keys) {
    switch (keys) {
        case LauncherKeys::altSpace:
            return {"Alt"};
        case LauncherKeys::controlAltSpace:
            return {"Ctrl", "Alt"};
        case LauncherKeys::shiftAltSpace:
            return {"Shift", "Alt"};
        case LauncherKeys::off:
            return {};
    }
    return {};
}

// Joins the modifiers with a plus after each: controlAltSpace gives "Ctrl+", then "Ctrl+Alt+",
// then "Ctrl+Alt+Space". Off has to return first, since its empty modifier list would otherwise
// read as plain "Space".
std::string SearchKeys::display(LauncherKeys keys) {
    if (keys == LauncherKeys::off) return "Off";
    std::string text;
    for (const auto& key : modifiers(keys)) text += key + "+";
    return text + "Space";
}

std::optional<LauncherKeys> SearchKeys::alternative(LauncherKeys now, const std::set<LauncherKeys>& refused) {
    // The order of this list is the order of preference. With Alt+Space taken the offer is
    // Ctrl+Alt+Space; if that is taken too, both are in `refused` and Shift+Alt+Space comes next.
    for (auto keys : {LauncherKeys::altSpace, LauncherKeys::controlAltSpace, LauncherKeys::shiftAltSpace})
        if (keys != now && !refused.contains(keys)) return keys;
    return std::nullopt;
}

// `alternativeLeft` matters only for taken keys: with one left the sentence names the shortcut, as
// a button beneath offers the other; with none left it points to the tray.
std::string SearchKeys::problem(LauncherKeys keys, LauncherKeysState state, bool alternativeLeft) {
    if (keys == LauncherKeys::off) return {};
    const std::string shown = display(keys);
    switch (state) {
        case LauncherKeysState::bound:
            return {};
        case LauncherKeysState::taken:
            return alternativeLeft ? shown + " is taken by another program here, so it can't open Tarnu."
                                   : "Every shortcut Tarnu offers is taken here. Search from the tray.";
        case LauncherKeysState::unavailable:
            // Also while the desktop's portal still thinks the keys over.
            return shown + " doesn't open Tarnu on this desktop yet. Search from the tray meanwhile.";
    }
    return {};
}

namespace {

// Linear mix of each channel, alpha included, as the palette's colours may be translucent. A
// channel going from 0.2 to 0.6 is 0.4 at t = 0.5.
QColor mix(const QColor& from, const QColor& to, double t) {
    auto between = [t](double a, double b) { return a + (b - a) * t; };
    return QColor::fromRgbF(
        static_cast<float>(between(from.redF(), to.redF())), static_cast<float>(between(from.greenF(), to.greenF())),
        static_cast<float>(between(from.blueF(), to.blueF())), static_cast<float>(between(from.alphaF(), to.alphaF())));
}

}  // namespace

Keycap::Keycap(const QString& text, int width, QWidget* parent) : QWidget(parent), text_(text) {
    setObjectName("keycap");
    setAccessibleName(text);
    setFixedSize(width, 66);  // 64 and the shadow's 2 below
}

void Keycap::setDone(bool done, bool animated) {
    // Asking for the state already held changes nothing, so a repeated call does not restart a
    // spring under way.
    if (done == done_) return;
    done_ = done;
    auto* clock = ViewClock::shared();
    const Animation wanted = StepMotion::doneSpring();
    const Animation& spring = Animation::unlessReduced(wanted, reduceMotion());
    if (animated && spring.kind != Animation::Kind::none) {
        tint_.animateTo(done ? 1 : 0, clock->now(), spring);
        // Frames are asked for only when a spring runs; paintEvent gives them back once it rests.
        // The jump below needs just the one update().
        clock->startFrames(this);
    } else {
        tint_.jumpTo(done ? 1 : 0);
    }
    update();
}

double Keycap::doneness() const { return tint_.value(ViewClock::shared()->now()); }

void Keycap::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The step's own fade reaches the keys too.
    painter.setOpacity(effectiveOpacity(this));
    // Read once, so that fill, outline and letter all show the same moment of the spring.
    const double t = doneness();
    const QRectF key(0, 0, width(), 64);
    painter.setPen(Qt::NoPen);
    // The shadow is the key's own shape moved 2 down, in black at alpha 46 (0.18 × 255 = 45.9,
    // rounded). It must be painted first, as the key then covers all but its lower edge.
    painter.setBrush(QColor(0, 0, 0, qRound(0.18 * 255)));
    painter.drawRoundedRect(key.translated(0, 2), 14, 14);
    // The fill sits on the canvas so the shadow does not show through it.
    painter.setBrush(Palette::canvas.resolve(this));
    painter.drawRoundedRect(key, 14, 14);
    painter.setBrush(mix(Palette::fill.resolve(this), Palette::goodSoft.resolve(this), t));
    painter.drawRoundedRect(key, 14, 14);
    QColor doneStroke = Palette::good.resolve(this);
    // Halves the alpha the palette gave, so an opaque green becomes 0.5 and a translucent one
    // fainter still.
    doneStroke.setAlphaF(doneStroke.alphaF() * 0.5);
    strokeInside(painter, key, 14, 1, mix(Palette::hairline.resolve(this), doneStroke, t));
    painter.setPen(mix(Palette::ink.resolve(this), Palette::good.resolve(this), t));
    // A single character is drawn large; a word such as "Ctrl" or "Space" gets the smaller size.
    painter.setFont(designFont(text_.size() == 1 ? 26 : 16, QFont::Medium));
    painter.drawText(key, Qt::AlignCenter, text_);
    if (!tint_.moving(ViewClock::shared()->now())) ViewClock::shared()->stopFrames(this);
}

// The flow is held by reference and must outlive the step. Both connections have the step as their
// context, so they end when it is destroyed.
SearchStep::SearchStep(OnboardingFlow& flow, QWidget* parent)
    : QWidget(parent), flow_(flow), keys_(flow.host().launcherKeys()), state_(flow.host().launcherKeysState()) {
    setObjectName("searchStep");
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(32);
    build();
    // Only showings while this step is on screen count.
    connect(&flow_, &OnboardingFlow::launcherDidShow, this, [this] { markDone(); });
    // A shortcut chosen in Settings while the step shows: its keys are drawn.
    // So does a shortcut the desktop refused or gave back.
    connect(&flow_, &OnboardingFlow::changed, this, [this] {
        const auto keys = flow_.host().launcherKeys();
        const auto state = flow_.host().launcherKeysState();
        // The flow's signal can come for other reasons. Rebuilding then would throw away keycaps
        // in mid-spring and a confirmation still fading in.
        if (keys == keys_ && state == state_) return;
        keys_ = keys;
        state_ = state;
        build();
    });
}

// Called by the constructor and again whenever the keys or their state change, so it must work
// from any earlier layout. With the shortcut off only the headline is laid out, and the widget
// pointers stay null.
void SearchStep::build() {
    clearLayout(layout_);
    // These pointed into the layout just cleared. They are emptied before anything else so that
    // markDone() and the getters cannot reach a widget of the previous layout.
    keycaps_.clear();
    try_ = nullptr;
    confirmation_ = nullptr;
    problem_ = nullptr;
    otherKeys_ = nullptr;
    const bool off = keys_ == LauncherKeys::off;
    // Recorded before an alternative is looked for below, and kept across rebuilds: otherwise two
    // taken shortcuts would be offered in turn for ever.
    if (state_ == LauncherKeysState::taken && !off) refused_.insert(keys_);
    const bool bound = off || state_ == LauncherKeysState::bound;
    layout_->addStretch(1);
    layout_->addWidget(
        stepHeadline({"Search from anywhere", off ? "Turn on a shortcut in Settings." : "Find any file, in any app."},
                     42),
        0, Qt::AlignHCenter);
    if (!off) {
        auto* row = new QHBoxLayout;
        row->setSpacing(10);
        row->addStretch(1);
        for (const auto& key : SearchKeys::modifiers(keys_)) {
            auto* cap = new Keycap(QString::fromStdString(key), 64);
            // Set without animation, so a rebuild after the launcher has shown draws the keys
            // green at once.
            cap->setDone(done_);
            row->addWidget(cap);
            keycaps_.push_back(cap);
        }
        // With one modifier the row is 64 + 10 + 168 = 242 wide, with two 316.
        auto* space = new Keycap(QStringLiteral("Space"), 168);
        space->setDone(done_);
        row->addWidget(space);
        keycaps_.push_back(space);
        row->addStretch(1);
        layout_->addLayout(row);

        // Another shortcut is looked for only when the keys are taken. While they are unavailable
        // `other` stays empty and no button is made.
        if (!bound) {
            // Said plainly, with the way out below it: a key that does
            // nothing would otherwise look like the person's mistake.
            const auto other =
                state_ == LauncherKeysState::taken ? SearchKeys::alternative(keys_, refused_) : std::nullopt;
            problem_ = new QWidget;
            problem_->setObjectName("keysProblem");
            auto* problemColumn = new QVBoxLayout(problem_);
            problemColumn->setContentsMargins(0, 0, 0, 0);
            problemColumn->setSpacing(12);
            auto* problemRow = new QHBoxLayout;
            problemRow->setSpacing(8);
            problemRow->addStretch(1);
            problemRow->addWidget(new Symbol("exclamationmark.triangle.fill", 13, false, Palette::warn));
            const QString sentence = QString::fromStdString(SearchKeys::problem(keys_, state_, other.has_value()));
            auto* text = makeText(sentence, 13, QFont::Normal, Palette::inkSecondary);
            text->setObjectName("keysProblemText");
            problemRow->addWidget(text);
            problemRow->addStretch(1);
            problemColumn->addLayout(problemRow);
            problem_->setAccessibleName(sentence);
            if (other) {
                const QString title = QStringLiteral("Use ") + QString::fromStdString(SearchKeys::display(*other));
                otherKeys_ = new PillButton(title, {std::nullopt, true});
                otherKeys_->setObjectName("useOtherKeys");
                otherKeys_->setAccessibleName(title);
                // The lambda keeps its own copy of the shortcut, as `other` is gone by the time of
                // a click. The page is not touched here: it follows when the flow reports the
                // change.
                connect(otherKeys_, &QAbstractButton::clicked, this,
                        [this, keys = *other] { flow_.host().setLauncherKeys(keys); });
                problemColumn->addWidget(otherKeys_, 0, Qt::AlignHCenter);
            }
            layout_->addWidget(problem_);
        }

        auto* answer = new QWidget;
        answer->setObjectName("answer");
        // A fixed height, so that swapping the button for the confirmation does not shift the
        // headline and keys above.
        answer->setFixedHeight(44);
        auto* answerRow = new QHBoxLayout(answer);
        answerRow->setContentsMargins(0, 0, 0, 0);
        answerRow->setSpacing(8);
        answerRow->addStretch(1);
        if (!done_) {
            try_ = new PillButton(QStringLiteral("Try it"), {});
            try_->setObjectName("tryIt");
            try_->setAccessibleName(QStringLiteral("Try it"));
            // Showing the launcher is what confirms: the button sets nothing itself.
            connect(try_, &QAbstractButton::clicked, this, [this] { flow_.host().showLauncher(); });
            answerRow->addWidget(try_);
        }
        // Made even while not done, but hidden, so markDone() has only to show it. A hidden widget
        // takes no room in the row, which leaves the button centred.
        confirmation_ = new QWidget;
        confirmation_->setObjectName("confirmation");
        auto* confirmRow = new QHBoxLayout(confirmation_);
        confirmRow->setContentsMargins(0, 0, 0, 0);
        confirmRow->setSpacing(8);
        confirmRow->addWidget(new Symbol("checkmark.circle.fill", 14, false, Palette::good));
        // Keys that do not open the launcher are not promised.
        const QString sentence =
            bound ? QStringLiteral("You've got it. Press ") + QString::fromStdString(SearchKeys::display(keys_)) +
                        QStringLiteral(" whenever you need a file.")
                  : QStringLiteral("You've got it. Search from the tray whenever you need a file.");
        auto* text = makeText(sentence, 14, QFont::Normal, Palette::inkSecondary);
        text->setObjectName("confirmationText");
        confirmRow->addWidget(text);
        confirmation_->setAccessibleName(sentence);
        confirmation_->setVisible(done_);
        answerRow->addWidget(confirmation_);
        answerRow->addStretch(1);
        layout_->addWidget(answer);
    }
    layout_->addStretch(1);
}

// Runs its course once: later showings of the launcher return at the first line. With the shortcut
// off there are no keycaps, button or confirmation, and only the flag is set, which the next
// build() reads.
void SearchStep::markDone() {
    if (done_) return;
    done_ = true;
    for (auto* cap : keycaps_) cap->setDone(true, true);
    if (try_) {
        // Out of the row at once, so the confirmation takes the middle while
        // the button fades where it was.
        const QRect at = try_->geometry();
        if (auto* row = try_->parentWidget()->layout()) row->removeWidget(try_);
        // Outside the layout the button keeps the place set here. It is raised because the
        // confirmation now takes the same middle.
        try_->setGeometry(at);
        try_->raise();
        StepMotion::disappearAndDelete(try_, Animation::quick);
        // The button deletes itself when its fade ends, so the pointer is dropped now.
        try_ = nullptr;
    }
    if (confirmation_) {
        confirmation_->show();
        StepMotion::appear(confirmation_, Animation::quick, 0.96);
    }
}

}  // namespace tarnu
