#include "Tarnu/Onboarding/Window/DriveStep.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "Tarnu/Design/Controls.h"
#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Design/Palette.h"
#include "Tarnu/Design/StyledText.h"
#include "Tarnu/Design/Surfaces.h"
#include "Tarnu/Design/Symbol.h"
#include "Tarnu/Onboarding/Window/OnboardingSteps.h"

namespace tarnu {

namespace {

// The title and detail of a row, stacked.
QWidget* rowTexts(const QString& title, const QString& detail, const char* detailName) {
    auto* texts = new QWidget;
    auto* column = new QVBoxLayout(texts);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    column->addWidget(makeText(title, 14, QFont::Medium, Palette::ink));
    // One line: a wrapped line beside a button is given too little height.
    auto* line = new StyledText(plainRuns(detail), 12, QFont::Normal, Palette::inkSecondary, false);
    line->setObjectName(detailName);
    column->addWidget(line);
    return texts;
}

Chip* onChip() {
    auto* chip = new Chip(QStringLiteral("On"), Chip::Tone::good, true, false);
    chip->setObjectName("onChip");
    return chip;
}

QWidget* divider() {
    auto* holder = new QWidget;
    auto* row = new QHBoxLayout(holder);
    row->setContentsMargins(16, 0, 16, 0);
    auto* line = new FilledShape(Palette::hairline, FilledShape::Shape::rectangle);
    line->setFixedHeight(1);
    row->addWidget(line);
    return holder;
}

// What to do while FUSE is missing: why drives cannot mount, and what to
// install. The step looks again at every refresh.
QWidget* fuseGuidance(const std::string& problem) {
    auto* box = new QWidget;
    box->setObjectName("guidance");
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(12, 10, 12, 10);
    column->setSpacing(7);
    const std::vector<TextRuns> lines = {
        plainRuns(problem.empty() ? QStringLiteral("FUSE isn't available on this computer.")
                                  : QString::fromStdString(problem)),
        templateRuns(QStringLiteral("Install **fuse3** (sudo apt install fuse3); Tarnu notices by itself.")),
    };
    int number = 1;
    for (const auto& runs : lines) {
        auto* row = new QHBoxLayout;
        row->setSpacing(10);
        auto* digit = makeText(QString::number(number++), 11.5, QFont::Normal, Palette::inkTertiary);
        row->addWidget(digit, 0, Qt::AlignTop);
        // One line each: a wrapped line in a row of the card is given too
        // little height by the layout.
        auto* text = new StyledText(runs, 12, QFont::Normal, Palette::inkSecondary, false);
        text->setObjectName("guidanceLine");
        row->addWidget(text, 1);
        column->addLayout(row);
    }
    auto* fill = new FilledShape(Palette::fill, FilledShape::Shape::rounded, 12, box);
    fill->lower();
    fillFollowsSize(box, fill);
    auto* inset = new QWidget;
    auto* insetRow = new QHBoxLayout(inset);
    insetRow->setContentsMargins(64, 0, 16, 12);
    insetRow->addWidget(box);
    return inset;
}

// The helper's tile: the sidebar symbol in the success colours while the
// helper is on, in the secondary ink on the subtle fill otherwise.
class HelperTile : public QWidget {
  public:
    explicit HelperTile(bool on) : on_(on) { setFixedSize(36, 36); }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush((on_ ? Palette::goodSoft : Palette::fill).resolve(this));
        painter.drawRoundedRect(QRectF(rect()), 10, 10);
        Symbol::paint(painter, "sidebar.left", 15, true, (on_ ? Palette::good : Palette::inkSecondary).resolve(this),
                      QRectF(rect()));
    }

  private:
    bool on_;
};

}  // namespace

StepIcon::StepIcon(const QString& symbol, bool on, QWidget* parent) : QWidget(parent), symbol_(symbol), on_(on) {
    setFixedSize(36, 36);
}

void StepIcon::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush((on_ ? Palette::goodSoft : Palette::warnSoft).resolve(this));
    painter.drawRoundedRect(QRectF(rect()), 10, 10);
    Symbol::paint(painter, symbol_, 15, true, (on_ ? Palette::good : Palette::warn).resolve(this), QRectF(rect()));
}

VolumeHelperRow::VolumeHelperRow(OnboardingHost& host, bool icon, QWidget* parent) : QWidget(parent) {
    setObjectName("helperRow");
    setMinimumHeight(54);
    const HelperStatus status = host.helperStatus();
    const bool enabled = status == HelperStatus::enabled;
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 12, 16, 12);
    column->setSpacing(10);
    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    if (icon) {
        auto* tile = new HelperTile(enabled);
        tile->setObjectName("helperIcon");
        row->addWidget(tile);
    }
    QString detail;
    switch (status) {
        case HelperStatus::enabled:
            detail = QStringLiteral("Tarnu appears under /media/tarnu in the file manager.");
            break;
        case HelperStatus::notFound:
            detail = QStringLiteral("Install tarnu-mount-helper.socket, then Turn On.");
            break;
        default:
            detail = QStringLiteral("Recommended. Shows Tarnu under /media/tarnu.");
            break;
    }
    row->addWidget(rowTexts(QStringLiteral("Drive in the sidebar"), detail, "helperDetail"), 1);
    if (enabled) {
        row->addWidget(onChip());
    } else {
        // Requires approval does not arise here: systemd asks for nothing
        // beyond pkexec's password.
        auto* button = new TileButton(QStringLiteral("Turn On"), true);
        button->setObjectName("turnOnHelper");
        button->setAccessibleName(QStringLiteral("Turn On"));
        QObject::connect(button, &QAbstractButton::clicked, this, [&host] { host.registerHelper(); });
        turnOn_ = button;
        row->addWidget(button);
    }
    column->addLayout(row);
    // What the last "Turn On" met, under the row it belongs to: without it
    // a refused password or a missing unit looks like a button that does
    // nothing.
    if (const auto failure = host.helperFailure(); failure && !enabled) {
        auto* line = new QHBoxLayout;
        line->setContentsMargins(icon ? 48 : 0, 0, 0, 0);
        line->setSpacing(6);
        line->addWidget(new Symbol("exclamationmark.triangle.fill", 11, false, Palette::warn), 0, Qt::AlignTop);
        auto* text =
            new StyledText(plainRuns(QString::fromStdString(*failure)), 12, QFont::Normal, Palette::inkSecondary, true);
        text->setObjectName("helperFailure");
        line->addWidget(text, 1);
        column->addLayout(line);
    }
}

DriveStep::DriveStep(OnboardingFlow& flow, QWidget* parent) : QWidget(parent), flow_(flow) {
    setObjectName("driveStep");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(28);
    layout->addStretch(1);
    layout->addWidget(stepHeadline({"Turn on the drive", "One check of this computer, and two choices."}, 42), 0,
                      Qt::AlignHCenter);
    layout->addStretch(1);
    connect(&flow_, &OnboardingFlow::changed, this, [this] { rebuild(); });
    rebuild();
}

void DriveStep::rebuild() {
    OnboardingHost& host = flow_.host();
    const Shown now{host.fskitEnabled(), host.moduleProblem(), host.loginItemEnabled(), host.helperStatus(),
                    host.helperFailure()};
    if (shown_ == now) return;
    shown_ = now;
    auto* layout = static_cast<QVBoxLayout*>(this->layout());
    if (card_) {
        // Later, not now: its switch or button may be what changed the
        // value. Out of the step at once, so nothing finds the old rows.
        layout->removeWidget(card_);
        card_->hide();
        card_->setParent(nullptr);
        card_->deleteLater();
    }

    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 4, 0, 4);
    column->setSpacing(0);

    // FUSE.
    auto* fuseRow = new QWidget;
    fuseRow->setObjectName("fuseRow");
    auto* row = new QHBoxLayout(fuseRow);
    row->setContentsMargins(16, 12, 16, 12);
    row->setSpacing(12);
    row->addWidget(new StepIcon("puzzlepiece.extension", now.module));
    row->addWidget(rowTexts(QStringLiteral("FUSE"),
                            now.module ? QStringLiteral("On. Tarnu can show your drive in the file manager.")
                                       : QStringLiteral("Required. Lets the file manager open files from your drive."),
                            "fuseDetail"),
                   1);
    if (now.module) row->addWidget(onChip());
    column->addWidget(fuseRow);
    if (!now.module) column->addWidget(fuseGuidance(now.problem));
    column->addWidget(divider());

    helperRow_ = new VolumeHelperRow(host, true);
    column->addWidget(helperRow_);
    column->addWidget(divider());

    // Open at login.
    auto* loginRow = new QWidget;
    loginRow->setObjectName("loginRow");
    auto* login = new QHBoxLayout(loginRow);
    login->setContentsMargins(16, 12, 16, 12);
    login->setSpacing(12);
    login->addWidget(new StepIcon("power", now.login));
    login->addWidget(
        rowTexts(QStringLiteral("Open at login"),
                 QStringLiteral("Your drive is there whenever you sign in to this computer."), "loginDetail"),
        1);
    loginSwitch_ = new InkSwitch(QStringLiteral("Open at login"));
    loginSwitch_->setObjectName("loginSwitch");
    loginSwitch_->setCheckable(true);
    loginSwitch_->setChecked(now.login);
    connect(loginSwitch_, &QAbstractButton::toggled, this, [&host, toggle = loginSwitch_](bool on) {
        host.setLoginItem(on);
        // A refused change leaves the value, so nothing rebuilds the row:
        // the switch goes back to what is true rather than showing a wish.
        if (host.loginItemEnabled() != on) {
            const QSignalBlocker quiet(toggle);
            toggle->setChecked(!on);
        }
    });
    login->addWidget(loginSwitch_);
    column->addWidget(loginRow);

    card_ = groupSurface(content, 18);
    card_->setObjectName("driveCard");
    card_->setFixedWidth(500);
    layout->insertWidget(2, card_, 0, Qt::AlignHCenter);
}

}  // namespace tarnu
