/*
 * Shows one pending approval and turns presses into team model requests, whose answers come back
 * through callbacks. What is on screen follows from step_, comparingKey_, working_, problem_ and
 * the text of the two fields; render() derives the widgets' state from them, so a change to one of
 * them has to be followed by a render(). While the card is visible and waits for the joiner,
 * follow() and followPass() ask for the step again on a timer, and followRun_ tells which answers
 * still count. Callbacks hold a QPointer because the card may be destroyed before its answer
 * arrives.
 */
#include "Tarnu/Teams/Screens/ApprovalCard.h"

#include <QBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPalette>

#include "Tarnu/Design/Controls.h"
#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Design/Palette.h"
#include "Tarnu/Design/Progress.h"
#include "Tarnu/Teams/Screens/TeamScreensHost.h"
#include "Tarnu/Teams/Screens/TeamViewKit.h"
#include "Tarnu/Teams/TeamsModel.h"
#include "Tarnu/Trust/TeamTrust.h"
#include "TarnuCore/Teams/TeamError.h"

namespace tarnu {
namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

using Kind = EmailCodeStep::Kind;

// An empty step matches no kind, so callers need no separate test for a card that has not asked
// yet.
bool is(const std::optional<EmailCodeStep>& step, Kind kind) { return step && step->kind == kind; }

// The card's two fields: the field look, one font, plain text in the
// palette's colours.
Field* makeField(const QString& placeholder, double size, int width, const QString& accessibleName) {
    auto* field = new Field(placeholder);
    field->edit()->setFont(designFont(size, QFont::Medium, FontDesign::monospaced));
    field->edit()->setAccessibleName(accessibleName);
    field->setFixedWidth(width);
    return field;
}

}  // namespace

ApprovalCard::ApprovalCard(TeamScreensHost& host, TeamWorkspace ws, TeamApproval approval, QWidget* parent)
    : ApprovalCard(host, std::move(ws), std::move(approval), Start{}, parent) {}

ApprovalCard::ApprovalCard(TeamScreensHost& host, TeamWorkspace ws, TeamApproval approval, Start start, QWidget* parent)
    : QWidget(parent),
      host_(host),
      ws_(std::move(ws)),
      approval_(std::move(approval)),
      step_(std::move(start.step)),
      comparingKey_(start.comparingKey),
      problem_(std::move(start.problem)) {
    const QString email = q(approval_.email);
    setAccessibleName(email);
    auto* frame = new QHBoxLayout(this);
    frame->setContentsMargins(16, 16, 16, 16);
    frame->setSpacing(12);
    frame->addWidget(new MemberAvatar(email, false, std::nullopt, std::nullopt, std::nullopt), 0, Qt::AlignTop);
    auto* column = new QVBoxLayout;
    column->setSpacing(6);
    frame->addLayout(column, 1);

    title_ = new StyledText(titleFor(approval_, ws_.name), 13.5, QFont::Normal, Palette::ink, true);
    column->addWidget(title_);
    middle_ = new StyledText({}, 12, QFont::Normal, Palette::inkSecondary, true);
    column->addWidget(middle_);

    auto* code = makeField(QStringLiteral("Six digits"), 18, 150, "The six digits " + email + "'s Tarnu shows");
    codeBox_ = code;
    codeField_ = code->edit();
    codeField_->setObjectName(QStringLiteral("approvalCode"));
    // Rendering on each edit is what enables the main button once the text passes its format
    // check, and disables it again when it no longer does.
    connect(codeField_, &QLineEdit::textChanged, this, [this] { render(); });
    connect(codeField_, &QLineEdit::returnPressed, this, [this] { addWithCode(); });
    column->addWidget(codeBox_, 0, Qt::AlignLeft);

    keyText_ = new StyledText(plainRuns("Ask " + email +
                                        " to read you their key from their Tarnu (it's under the code), and type all "
                                        "16 characters. Add them only if Tarnu says it matches."),
                              12, QFont::Normal, Palette::inkSecondary, true);
    column->addWidget(keyText_);
    auto* key = makeField(QStringLiteral("A1B2 C3D4 E5F6 0718"), 15, 240,
                          "The key " + email + " reads to you from their Tarnu");
    keyBox_ = key;
    keyField_ = key->edit();
    keyField_->setObjectName(QStringLiteral("approvalKey"));
    connect(keyField_, &QLineEdit::textChanged, this, [this] { render(); });
    connect(keyField_, &QLineEdit::returnPressed, this, [this] { addWithKey(); });
    column->addWidget(keyBox_, 0, Qt::AlignLeft);

    problemLine_ = new StyledText({}, 12, QFont::Normal, Palette::danger, true);
    column->addWidget(problemLine_);

    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 4, 0, 0);
    buttons->setSpacing(8);
    compare_ = new QuietButton(QStringLiteral("Compare their key instead"));
    connect(compare_, &QAbstractButton::clicked, this, [this] { compareKeyInstead(); });
    buttons->addWidget(compare_, 0, Qt::AlignVCenter);
    buttons->addStretch(1);
    decline_ = new TileButton(QStringLiteral("Decline"), true);
    decline_->setAccessibleName(QStringLiteral("Decline"));
    connect(decline_, &QAbstractButton::clicked, this, [this] { decline(); });
    buttons->addWidget(decline_, 0, Qt::AlignVCenter);
    mainText_ = new Text(QStringLiteral("Add"));
    busy_ = new BusyLabel(mainText_, false, ControlSize::small);
    main_ = new PillButton(busy_, PillButton::Options{std::nullopt, true});
    connect(main_, &QAbstractButton::clicked, this, [this] { pressMain(); });
    buttons->addWidget(main_, 0, Qt::AlignVCenter);
    column->addLayout(buttons);
    // Filling the fields comes after all widgets exist, because textChanged runs render(), which
    // touches every one of them. Setting an empty text on an empty field emits no signal, hence
    // the render() of its own afterwards. The following is not started here; the first showEvent
    // does that.
    codeField_->setText(start.typed);
    keyField_->setText(start.typedKey);
    render();
}

TextRuns ApprovalCard::titleFor(const TeamApproval& approval, const std::string& team) {
    // Only the template's asterisks make bold; the address and the team's
    // name stay plain characters, whatever they contain.
    return templateRuns(QStringLiteral("**%1** accepted your invite to %2. Add them?"), {q(approval.email), q(team)});
}

// noCommit is tested first, so its message wins even while keys are compared. Otherwise comparing
// gives an empty text, since keyText_ carries the request in that state.
QString ApprovalCard::middleText() const {
    if (is(step_, Kind::noCommit)) return q(TeamError::olderTarnu(approval_.email).what());
    if (comparingKey_) return {};
    if (!step_)
        return "Joins as " + q(TeamRules::withArticle(approval_.role)) +
               ". When you add them, they read you a six-digit code to type here.";
    return q(TeamTrust::codeStepText(*step_, approval_.email));
}

bool ApprovalCard::mainEnabled() const {
    if (working_ || is(step_, Kind::startedElsewhere)) return false;
    if (comparingKey_) return TeamTrust::isFingerprint(keyField_->text().toStdString());
    // Once the joiner has a code to read out, the typed text must have the form of one. With no
    // step yet, or while waiting, the press only runs check(), which needs no input.
    if (is(step_, Kind::typeCode)) return TeamTrust::isApprovalCode(codeField_->text().toStdString());
    return true;
}

QString ApprovalCard::mainTitle() const {
    return !comparingKey_ && is(step_, Kind::waitingForJoiner) ? QStringLiteral("Check again") : QStringLiteral("Add");
}

void ApprovalCard::render() {
    const bool noCommit = is(step_, Kind::noCommit);
    // noCommit overrides the key comparison: both fields, the compare button and the main button
    // disappear, leaving the explanation and Decline.
    const bool keys = comparingKey_ && !noCommit;
    const QString text = middleText();
    middle_->setRuns(plainRuns(text));
    middle_->setVisible(!keys && !text.isEmpty());
    codeBox_->setVisible(!keys && !noCommit && is(step_, Kind::typeCode));
    keyText_->setVisible(keys);
    keyBox_->setVisible(keys);
    problemLine_->setRuns(plainRuns(problem_.value_or(QString())));
    problemLine_->setVisible(problem_.has_value());
    compare_->setVisible(step_ && !noCommit && !comparingKey_);
    decline_->setEnabled(!working_);
    main_->setVisible(!noCommit);
    mainText_->setText(mainTitle());
    main_->setAccessibleName(mainTitle());
    main_->setEnabled(mainEnabled());
    busy_->setBusy(working_);
}

void ApprovalCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    prepare(painter, this);
    // The accent wash behind the whole card.
    painter.fillPath(continuousRect(rect(), 14), Palette::accentSoft.resolve(this));
}

// Showing and hiding both go through follow(), which reads isVisible(): a hidden card stops
// asking, and one shown again while still waiting starts a fresh pause.
void ApprovalCard::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    follow();
}

void ApprovalCard::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    follow();
}

void ApprovalCard::setWorking(bool value) {
    working_ = value;
    render();
}

void ApprovalCard::setStep(std::optional<EmailCodeStep> step) {
    // Compared before step_ is overwritten. An unchanged step must not call follow(), which would
    // cancel the running rhythm and begin its pause anew: a manual "Check again" that still finds
    // the joiner waiting leaves the timer as it was.
    const bool changed = step != step_;
    step_ = std::move(step);
    if (is(step_, Kind::typeCode)) codeField_->setFocus(Qt::OtherFocusReason);
    render();
    if (changed) follow();
}

// Takes the message out of the model, so a later failure cannot show it a second time. It does not
// render; each caller follows it with setWorking(false), which does.
void ApprovalCard::takeProblem() {
    TeamsModel& model = host_.teamModel();
    problem_ = model.lastError() ? std::optional<QString>(q(*model.lastError())) : std::nullopt;
    model.setLastError(std::nullopt);
}

void ApprovalCard::pressMain() {
    // The hidden test matters for noCommit, where mainEnabled() can still be true although the
    // button is not shown.
    if (!main_->isEnabled() || main_->isHidden()) return;
    if (comparingKey_)
        addWithKey();
    else if (is(step_, Kind::typeCode))
        addWithCode();
    else
        check();
}

// Nothing switches comparingKey_ back, so this choice holds for the rest of the card's life. The
// follow() call ends any following, because the joiner's digits are no longer needed.
void ApprovalCard::compareKeyInstead() {
    comparingKey_ = true;
    problem_.reset();
    render();
    follow();
    keyField_->setFocus(Qt::OtherFocusReason);
}

void ApprovalCard::check() {
    if (working_) return;
    problem_.reset();
    setWorking(true);
    QPointer<ApprovalCard> self(this);
    host_.teamModel().codeStep(approval_, ws_, [self](std::optional<EmailCodeStep> step) {
        if (!self) return;
        const bool failed = !step;
        // A failed request passes an empty step on, which returns the card to its opening state
        // with the message below it. setWorking(false) comes last so that its render shows the
        // step and the message together.
        self->setStep(std::move(step));
        if (failed) self->takeProblem();
        self->setWorking(false);
    });
}

void ApprovalCard::addWithCode() {
    const std::string code = codeField_->text().toStdString();
    // Return in the field calls this directly, past the main button's enabled state, so the
    // running action and the format are checked again here.
    if (working_ || !TeamTrust::isApprovalCode(code)) return;
    setWorking(true);
    QPointer<ApprovalCard> self(this);
    TeamsModel* model = &host_.teamModel();
    // The callback gets its own copy of the approval and a pointer to the model, so a successful
    // add withdraws the notice even if the card has closed meanwhile.
    const TeamApproval approval = approval_;
    // Sent exactly as typed: the service reads the separators away itself.
    model->approveWithCode(approval_, code, ws_, [self, model, approval](std::optional<bool> added) {
        // No answer and an answer of false are handled alike: the message moves to the card and
        // the code is emptied for another try.
        if (added.value_or(false)) {
            model->notices().withdrawApproval(approval);
        } else if (self) {
            self->takeProblem();
            self->codeField_->clear();
        }
        if (self) self->setWorking(false);
    });
}

void ApprovalCard::addWithKey() {
    const std::string key = keyField_->text().toStdString();
    if (working_ || !TeamTrust::isFingerprint(key)) return;
    setWorking(true);
    QPointer<ApprovalCard> self(this);
    TeamsModel* model = &host_.teamModel();
    const TeamApproval approval = approval_;
    // Runs like addWithCode, except that a failure keeps the typed key, so a single wrong
    // character among the 16 can be corrected.
    model->approveWithFingerprint(approval_, key, ws_, [self, model, approval](std::optional<bool> added) {
        if (added.value_or(false))
            model->notices().withdrawApproval(approval);
        else if (self)
            self->takeProblem();
        if (self) self->setWorking(false);
    });
}

void ApprovalCard::decline() {
    // The working flag is shared by all the card's actions, so a decline cannot start while an add
    // or a check is under way, nor the other way round.
    if (working_) return;
    setWorking(true);
    QPointer<ApprovalCard> self(this);
    TeamsModel* model = &host_.teamModel();
    const TeamApproval approval = approval_;
    model->decline(approval_, ws_, [self, model, approval](std::optional<bool>) {
        // The delivered notice goes whatever the service said: the card
        // shows the person until the reload says otherwise.
        model->notices().withdrawApproval(approval);
        if (self) self->setWorking(false);
    });
}

void ApprovalCard::follow() {
    // Counting up first outdates everything already on its way: a pending timer is cancelled, and
    // a request that cannot be recalled has its answer dropped by the run check. Hiding and
    // showing a card in run 4 leads to run 6, so a late answer for 4 does nothing and only one
    // chain of passes goes on.
    ++followRun_;
    follow_.cancel();
    if (!isVisible() || comparingKey_ || !is(step_, Kind::waitingForJoiner)) return;
    const std::uint64_t run = followRun_;
    follow_ = ViewClock::shared()->after(followSeconds, this, [this, run] {
        if (run == followRun_) followPass();
    });
}

void ApprovalCard::followPass() {
    const std::uint64_t run = followRun_;
    // Schedules the next pass under the same run number. The number is checked when the pause is
    // set and again when it ends, since follow() may have been called in between.
    auto next = [this, run] {
        if (run != followRun_) return;
        follow_ = ViewClock::shared()->after(followSeconds, this, [this, run] {
            if (run == followRun_) followPass();
        });
    };
    // A pass is skipped while an action of the card runs, never queued.
    if (working_ || comparingKey_ || !is(step_, Kind::waitingForJoiner)) {
        next();
        return;
    }
    QPointer<ApprovalCard> self(this);
    host_.teamModel().codeStep(approval_, ws_, [self, run, next](std::optional<EmailCodeStep> step) {
        // A current answer leads one of two ways: a step other than waiting goes to setStep(),
        // whose follow() ends the chain, while a failed request counts as still waiting and is
        // tried again after the pause.
        if (!self || run != self->followRun_) return;
        // The rhythm counts from the end of this pass.
        if (step && step->kind != Kind::waitingForJoiner)
            self->setStep(std::move(step));
        else
            next();
    });
}

}  // namespace tarnu
