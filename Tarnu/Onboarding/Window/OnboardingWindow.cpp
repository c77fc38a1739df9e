#include "Tarnu/Onboarding/Window/OnboardingWindow.h"

#include <QHBoxLayout>
#include <QHideEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QVBoxLayout>

#include "Tarnu/Design/Controls.h"
#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Design/Environment.h"
#include "Tarnu/Design/FadingPicture.h"
#include "Tarnu/Design/Palette.h"
#include "Tarnu/Design/StyledText.h"
#include "Tarnu/Design/Symbol.h"
#include "Tarnu/Design/ViewClock.h"
#include "Tarnu/Onboarding/GlyphField.h"
#include "Tarnu/Onboarding/RecoveryKeyView.h"
#include "Tarnu/Onboarding/Window/OnboardingSteps.h"
#include "Tarnu/Onboarding/Window/OnboardingTexts.h"
#include "Tarnu/Onboarding/Window/SearchStep.h"

namespace tarnu {
namespace {

using Step = OnboardingStep;

constexpr int footerHeight = 76;
// The step area's insets: left and right, top, bottom.
constexpr int sideInset = 48, topInset = 56, bottomInset = 110;
// A change of step: the new screen fades in rising from 8 points below its
// place, the old one fades out sinking 8 points.
const Animation stepChange{Animation::Kind::timingCurve, 0.2, 0.7, 0.2, 1.0, 0.6};
constexpr int stepTravel = 8;

// The welcome step's footer note: the lock and two lines.
QWidget* welcomeNote() {
    auto* note = new QWidget;
    note->setObjectName("footerNote");
    auto* row = new QHBoxLayout(note);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    row->addWidget(new Symbol("lock", 12, true, Palette::inkSecondary), 0, Qt::AlignVCenter);
    auto* lines = new QVBoxLayout;
    lines->setSpacing(3);
    const QStringList parts = QString(OnboardingTexts::welcomeNote).split('\n');
    for (const QString& line : parts) lines->addWidget(makeText(line, 12, QFont::Normal, Palette::inkSecondary));
    row->addLayout(lines);
    note->setAccessibleName(QString(OnboardingTexts::welcomeNote).replace('\n', ' '));
    return note;
}

}  // namespace

ProgressCapsules::ProgressCapsules(QWidget* parent) : QWidget(parent) {
    setObjectName("progress");
    setFixedHeight(6);
}

void ProgressCapsules::setSteps(int count, int current, bool animated) {
    if (count == count_ && current == current_) return;
    count_ = count;
    current_ = current;
    auto* clock = ViewClock::shared();
    const double now = clock->now();
    const Animation& spring = Animation::unlessReduced(Animation::snap, reduceMotion());
    // Capsules that the row gains start at their width; the others spring.
    const auto kept = std::min<std::size_t>(widths_.size(), static_cast<std::size_t>(count));
    widths_.resize(static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < widths_.size(); ++i) {
        const double target = static_cast<int>(i) == current ? 28 : 6;
        if (animated && i < kept)
            widths_[i].animateTo(target, now, spring);
        else
            widths_[i].jumpTo(target);
    }
    setFixedWidth(sizeHint().width());
    if (moving())
        clock->startFrames(this);
    else
        clock->stopFrames(this);
    update();
}

bool ProgressCapsules::moving() const {
    const double now = ViewClock::shared()->now();
    return std::any_of(widths_.begin(), widths_.end(), [now](const AnimatedValue& w) { return w.moving(now); });
}

QSize ProgressCapsules::sizeHint() const { return {count_ > 0 ? 28 + 6 * (count_ - 1) + 6 * (count_ - 1) : 0, 6}; }

QRectF ProgressCapsules::capsule(int index) const {
    const double now = ViewClock::shared()->now();
    double x = 0;
    for (int i = 0; i < index; ++i) x += widths_[static_cast<std::size_t>(i)].value(now) + 6;
    return {x, 0, widths_[static_cast<std::size_t>(index)].value(now), 6};
}

void ProgressCapsules::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Done steps in the secondary ink, the current one in the ink, the
    // steps to come faint (white at 16 % in the dark, ink at 12 % in the light).
    static constexpr AdaptiveColor toCome{0x101828, 0.12, 0xFFFFFF, 0.16};
    for (int i = 0; i < count_; ++i) {
        const AdaptiveColor colour = i == current_ ? Palette::ink : i < current_ ? Palette::inkSecondary : toCome;
        painter.fillPath(tarnu::capsule(capsule(i)), colour.resolve(this));
    }
    if (!moving()) ViewClock::shared()->stopFrames(this);
}

OnboardingWindow::OnboardingWindow(OnboardingHost& host, SignInHost& signIn, std::vector<std::string> arguments,
                                   std::optional<OnboardingFlow::Preview> preview, std::optional<std::uint64_t> seed,
                                   QWidget* parent)
    : QWidget(parent),
      host_(host),
      signIn_(signIn),
      arguments_(std::move(arguments)),
      flow_(std::make_unique<OnboardingFlow>(host, std::move(preview))) {
    setObjectName(windowID);
    setWindowTitle("Welcome to Tarnu");
    setAccessibleName("Welcome to Tarnu");
    setFixedSize(contentWidth, contentHeight);
    field_ = new GlyphField(false, 0.9, this, seed);
    field_->setObjectName("glyphField");
    field_->setGeometry(rect());
    // The art stays out from behind what a person reads and presses.
    field_->setKeepClearSource([this] { return keepClearAreas(); });

    footer_ = new QWidget(this);
    footer_->setObjectName("footer");
    footer_->setGeometry(28, contentHeight - footerHeight, contentWidth - 28 - 20, footerHeight);
    auto* row = new QHBoxLayout(footer_);
    row->setContentsMargins(0, 0, 0, 24);
    row->setSpacing(0);
    leftColumn_ = new QWidget;
    rightColumn_ = new QWidget;
    progress_ = new ProgressCapsules;
    row->addWidget(leftColumn_, 1, Qt::AlignBottom);
    row->addWidget(progress_, 0, Qt::AlignBottom);
    row->addWidget(rightColumn_, 1, Qt::AlignBottom);
    new QHBoxLayout(leftColumn_);
    new QHBoxLayout(rightColumn_);
    for (QWidget* side : {leftColumn_, rightColumn_}) {
        side->layout()->setContentsMargins(0, 0, 0, 0);
        static_cast<QHBoxLayout*>(side->layout())->setSpacing(16);
    }

    connect(flow_.get(), &OnboardingFlow::stepChanged, this, [this](bool animated) {
        field_->setCalm(flow_->step() != Step::welcome);
        field_->setOpacity(flow_->step() == Step::welcome ? 0.9 : 0.25, animated);
        rebuildScreen(animated);
        rebuildFooter(animated);
    });
    connect(flow_.get(), &OnboardingFlow::changed, this, [this] {
        // The account pages follow the account and the module, and keep a
        // sign-in under way otherwise.
        // Steps holding what the person typed or chose are rebuilt only for
        // a change of account.
        const bool followsModule = flow_->step() == Step::welcome || flow_->step() == Step::account ||
                                   flow_->step() == Step::back || flow_->step() == Step::otherAccount;
        // The pages that say where the drive is follow its mount.
        const bool followsMount = flow_->step() == Step::back || flow_->step() == Step::ready;
        if (builtSignedIn_ != host_.account().has_value() || (followsModule && builtModule_ != host_.fskitEnabled()) ||
            (followsMount && builtMounted_ != host_.driveMounted()))
            rebuildScreen();
        rebuildFooter(true);
    });
    if (flow_->isPreview()) {
        // A drawn preview shows its step at once, without being shown first.
        flow_->start(arguments_);
        started_ = true;
    }
}

OnboardingWindow::~OnboardingWindow() {
    // The screens call into the flow; they go before it does.
    qDeleteAll(findChildren<QWidget*>(Qt::FindDirectChildrenOnly));
}

void OnboardingWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!started_) {
        started_ = true;
        flow_->start(arguments_);
    }
}

void OnboardingWindow::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    if (flow_->isPreview() || event->spontaneous()) return;
    // The window went away: the next opening starts over, and the recovery
    // key does not outlive it.
    started_ = false;
    // A recovery key copied during set-up leaves the clipboard with the window.
    if (!flow_->recoveryKey().empty())
        RecoveryKeyView::clearClipboardIfHolding(QString::fromStdString(flow_->recoveryKey()), clipboard_);
    flow_->reset();
}

void OnboardingWindow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), Palette::canvas.resolve(this));
}

void OnboardingWindow::rebuildScreen(bool animated) {
    auto* clock = ViewClock::shared();
    const Animation& motion = Animation::unlessReduced(stepChange, reduceMotion());
    const bool moves = animated && screen_ && isVisible() && motion.kind != Animation::Kind::none;
    if (leaving_) delete leaving_;
    if (moves) {
        // The old step's screen as it was last drawn. A picture rather than
        // the screen itself, so no one finds the old step's controls while it goes.
        leaving_ = new FadingPicture(screen_->grab(), this);
        leaving_->setObjectName("leavingScreen");
        leavingPlace_ = screenPlace_;
        leaving_->setGeometry(screen_->geometry());
        leaving_->show();
    }
    if (screen_) {
        // Later, not now: the old screen may be the one whose callback
        // changed the step. Out of the window at once, so nothing finds it.
        clock->stopFrames(screen_);
        screen_->hide();
        screen_->setParent(nullptr);
        screen_->deleteLater();
    }
    builtStep_ = flow_->step();
    builtSignedIn_ = host_.account().has_value();
    builtModule_ = host_.fskitEnabled();
    builtMounted_ = host_.driveMounted();
    screen_ = makeStepScreen(*flow_, signIn_, keyPlatform_);
    screen_->setParent(this);
    placeScreen();
    if (moves) {
        stepMotion_.jumpTo(0);
        stepMotion_.animateTo(1, clock->now(), motion);
        if (!stepFrames_) stepFrames_ = connect(clock, &ViewClock::frame, this, [this] { applyStepMotion(); });
        clock->startFrames(screen_);
    } else {
        stepMotion_.jumpTo(1);
    }
    applyStepMotion();
    screen_->show();
    footer_->raise();
}

std::vector<QRectF> OnboardingWindow::keepClearAreas() const {
    std::vector<QRectF> areas;
    constexpr double margin = 6;
    // The step dots and the keycaps are small marks among the cells: with a
    // thin gap the art seems to run through them, so they keep a whole empty
    // cell all round besides the margin.
    const double apartX = field_->model().cellWidth() + margin, apartY = field_->model().cellHeight() + margin;
    auto take = [&](QWidget* root) {
        if (!root || !root->isVisible()) return;
        for (QWidget* widget : root->findChildren<QWidget*>()) {
            const bool mark = dynamic_cast<ProgressCapsules*>(widget) || dynamic_cast<Keycap*>(widget);
            const bool reads = mark || dynamic_cast<Text*>(widget) || dynamic_cast<StyledText*>(widget) ||
                               qobject_cast<QLabel*>(widget) || qobject_cast<QAbstractButton*>(widget) ||
                               qobject_cast<QLineEdit*>(widget) || dynamic_cast<CentredNote*>(widget);
            if (!reads || !widget->isVisibleTo(this) || widget->width() <= 0 || widget->height() <= 0) continue;
            const QRect at(widget->mapTo(this, QPoint(0, 0)), widget->size());
            areas.push_back(mark ? QRectF(at).adjusted(-apartX, -apartY, apartX, apartY)
                                 : QRectF(at).adjusted(-margin, -margin, margin, margin));
        }
    };
    take(screen_);
    take(footer_);
    // The welcome note: a symbol and a line of its own drawing.
    if (note_ && note_->isVisibleTo(this)) {
        const QRect at(note_->mapTo(this, QPoint(0, 0)), note_->size());
        areas.push_back(QRectF(at).adjusted(-margin, -margin, margin, margin));
    }
    return areas;
}

bool OnboardingWindow::stepMoving() const { return stepMotion_.moving(ViewClock::shared()->now()); }

void OnboardingWindow::setKeyPlatform(RecoveryKeyView::Platform platform) {
    keyPlatform_ = std::move(platform);
    clipboard_ = keyPlatform_.clipboard;
}

void OnboardingWindow::applyStepMotion() {
    auto* clock = ViewClock::shared();
    const double shown = stepMotion_.value(clock->now());
    if (screen_) {
        screen_->move(screenPlace_.topLeft() + QPoint(0, qRound(stepTravel * (1 - shown))));
        setDesignOpacity(screen_, shown);
    }
    if (leaving_) {
        leaving_->move(leavingPlace_.topLeft() + QPoint(0, qRound(stepTravel * shown)));
        static_cast<FadingPicture*>(leaving_.data())->setShown(1 - shown);
    }
    if (stepMotion_.moving(clock->now())) return;
    if (leaving_) delete leaving_;
    if (screen_) clock->stopFrames(screen_);
    disconnect(stepFrames_);
    stepFrames_ = {};
}

void OnboardingWindow::placeScreen() {
    const QRect area(sideInset, topInset, contentWidth - 2 * sideInset, contentHeight - topInset - bottomInset);
    const int widest = flow_->step() == Step::welcome ? 760 : 560;
    const int width = std::min(widest, area.width());
    screenPlace_ = QRect(area.x() + (area.width() - width) / 2, area.y(), width, area.height());
    screen_->setGeometry(screenPlace_);
}

void OnboardingWindow::rebuildFooter(bool animated) {
    auto clear = [](QWidget* side) {
        while (auto* item = side->layout()->takeAt(0)) {
            if (auto* widget = item->widget()) {
                // Gone from sight now; deleted once the press that may have
                // caused this is handled.
                widget->hide();
                widget->deleteLater();
            }
            delete item;
        }
    };
    clear(leftColumn_);
    clear(rightColumn_);
    back_ = nullptr;
    note_ = nullptr;
    buttons_.clear();

    auto* left = static_cast<QHBoxLayout*>(leftColumn_->layout());
    switch (flow_->left()) {
        case OnboardingFlow::Left::note:
            note_ = welcomeNote();
            left->addWidget(note_);
            break;
        case OnboardingFlow::Left::back:
        case OnboardingFlow::Left::hiddenBack: {
            auto* back = new QuietButton("Back");
            back->setObjectName("back");
            back->setAccessibleName("Back");
            if (flow_->left() == OnboardingFlow::Left::hiddenBack) {
                // It keeps its place so the row does not shift between steps.
                back->setEnabled(false);
                setDesignOpacity(back, 0);
            }
            connect(back, &QAbstractButton::clicked, this, [this] { flow_->back(); });
            back_ = back;
            left->addWidget(back);
            break;
        }
        case OnboardingFlow::Left::nothing:
            break;
    }
    left->addStretch(1);

    const auto list = flow_->flowList();
    progress_->setSteps(static_cast<int>(list.size()), flow_->position(flow_->step()), animated);

    auto* right = static_cast<QHBoxLayout*>(rightColumn_->layout());
    right->addStretch(1);
    for (const auto& button : flow_->buttons()) {
        const QString title = QString::fromStdString(button.title);
        DesignButton* control = button.primary
                                    ? static_cast<DesignButton*>(new PillButton(title, {QStringLiteral("↵")}))
                                    : new QuietButton(title);
        control->setObjectName(button.primary ? "primary" : "secondary");
        control->setAccessibleName(title);
        control->setEnabled(button.enabled);
        connect(control, &QAbstractButton::clicked, this, [this, action = button.action] { flow_->press(action); });
        right->addWidget(control);
        buttons_.push_back(control);
    }
}

void OnboardingWindow::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        // Return is the window's default action: the primary button.
        for (const auto& button : flow_->buttons())
            if (button.primary && button.enabled) {
                flow_->press(button.action);
                return;
            }
        // A page with its own buttons (the join page) names its default one.
        if (auto* own = screen_ ? screen_->findChild<QAbstractButton*>("defaultAction") : nullptr) {
            if (own->isEnabled() && own->isVisible()) own->click();
            return;
        }
    }
    QWidget::keyPressEvent(event);
}

}  // namespace tarnu
