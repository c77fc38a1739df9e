/*
 * Turns a typed sign-in code into an approval in two steps, each a service call handed to
 * runAccountTask. lookUp() fetches the request behind the code into found_, and decide() sends the
 * answer for that stored request. Both set working_ before they start and clear it in their
 * completion, which then calls buildPanel() and present() in that order, because present() reads
 * button pointers that buildPanel() replaces. found_ chooses between the code entry and the
 * request panel, while done_ and error_ carry the result of the last step. Completions hold the
 * card through a QPointer and stop when it is gone.
 */
#include "Tarnu/Account/SignInApproval.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <QBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>

#include "Tarnu/Account/AccountTasks.h"
#include "Tarnu/Account/AccountWidgets.h"
#include "Tarnu/Account/SignInView.h"
#include "Tarnu/Design/Controls.h"
#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Settings/Kit/SettingsWidgets.h"

namespace tarnu {

namespace {

// The filled warning triangle with its exclamation mark, in the warning colour.
class WarningMark : public QWidget {
  public:
    WarningMark() { setFixedSize(14, 14); }

  protected:
    // At 14 by 14 the box runs from 0.5 to 13.5 across and from 1 to 13.5 down, so it is 12.5 high
    // and centred on x = 7. The bar of the mark then covers y 5.375 to 9.75 and the dot 11 to
    // 12.6, both from x 6.2 to 7.8. Apart from the 1.6 thickness, the mark's measures follow the
    // box height.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        prepare(painter, this);
        const QRectF box = QRectF(rect()).adjusted(0.5, 1, -0.5, -0.5);
        QPainterPath triangle;
        triangle.moveTo(box.center().x(), box.top());
        triangle.lineTo(box.right(), box.bottom());
        triangle.lineTo(box.left(), box.bottom());
        triangle.closeSubpath();
        painter.fillPath(triangle, Palette::warn.resolve(this));
        const QColor mark = Palette::warnSoft.resolve(this);
        const double x = box.center().x();
        painter.fillRect(QRectF(x - 0.8, box.top() + box.height() * 0.35, 1.6, box.height() * 0.35), mark);
        painter.fillRect(QRectF(x - 0.8, box.bottom() - box.height() * 0.2, 1.6, 1.6), mark);
    }
};

// The warning box: a rounded rectangle of the soft warning fill.
class WarningBox : public QWidget {
  public:
    WarningBox() {
        auto* line = new QHBoxLayout(this);
        line->setContentsMargins(10, 10, 10, 10);
        line->setSpacing(8);
        line->addWidget(new WarningMark, 0, Qt::AlignTop);
        auto* text = new PlainLabel(SignInComputerCard::warning, 12, Palette::warn);
        text->setObjectName("approvalWarning");
        line->addWidget(text, 1);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        prepare(painter, this);
        painter.fillPath(continuousRect(rect(), 10), Palette::warnSoft.resolve(this));
    }
};

}  // namespace

// Works on UTF-16 units and drops whatever is not A to Z after upper-casing, so digits, spaces and
// dashes neither count nor fail. "bdfh kmnp" gives "BDFH-KMNP"; "ßabcdef" also passes, since ß
// adds two letters and makes eight. Seven or nine letters give nothing, as does empty text.
std::optional<std::string> normalizedSignInCode(const QString& typed) {
    icu::UnicodeString text(reinterpret_cast<const UChar*>(typed.utf16()), static_cast<int32_t>(typed.size()));
    // Full mapping: a letter may become several (ß is SS).
    text.toUpper(icu::Locale::getRoot());
    std::string letters;
    for (int32_t i = 0; i < text.length(); ++i) {
        const UChar c = text.charAt(i);
        if (c >= 'A' && c <= 'Z') letters.push_back(static_cast<char>(c));
    }
    // Counted after filtering, so both substr calls below have four letters each.
    if (letters.size() != 8) return std::nullopt;
    return letters.substr(0, 4) + "-" + letters.substr(4);
}

// The host is kept as a reference and has to outlive the card. The textChanged handler is
// connected before panel_ and errorLabel_ exist, which works because nothing here changes the
// field's text; present() runs once at the end, when the widgets it touches are in place.
SignInComputerCard::SignInComputerCard(SignInHost& host, std::function<void()> approved, QWidget* parent)
    : QWidget(parent), host_(host), approved_(std::move(approved)) {
    setObjectName("signInComputerCard");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    auto* group = new RowGroup(QStringLiteral("Sign in a computer"));
    column->addWidget(group);

    auto* inner = new QWidget;
    auto* innerColumn = new QVBoxLayout(inner);
    innerColumn->setContentsMargins(0, 0, 0, 0);
    innerColumn->setSpacing(0);

    entry_ = new QWidget;
    auto* entryLine = new QHBoxLayout(entry_);
    entryLine->setContentsMargins(0, 0, 0, 0);
    entryLine->setSpacing(8);
    auto* field = new Field(QStringLiteral("BDFH-KMNP"));
    field->setFixedWidth(130);
    field_ = field->edit();
    field_->setObjectName("approvalCode");
    field_->setFont(designFont(13, QFont::Normal, FontDesign::monospaced));
    entryLine->addWidget(field);
    lookUpText_ = new Text(QStringLiteral("Look up"));
    lookUp_ = new TileButton(lookUpText_, true);
    lookUp_->setObjectName("approvalLookUp");
    entryLine->addWidget(lookUp_);
    connect(field_, &QLineEdit::textChanged, this, [this] { present(); });
    // Return only looks the code up: approving always takes the button.
    connect(field_, &QLineEdit::returnPressed, this, [this] { lookUp(); });
    connect(lookUp_, &QAbstractButton::clicked, this, [this] { lookUp(); });

    auto* row = new Row(QStringLiteral("Approve a code"), QString::fromStdString(instruction()), entry_);
    // present() rewrites this label with the instruction or the outcome, so it has to be the row's
    // detail text. findChild returns the first QLabel it meets; a change to the labels inside the
    // row can change which one that is.
    detail_ = row->findChild<QLabel*>();
    innerColumn->addWidget(row);

    panel_ = new QWidget;
    panel_->setObjectName("approvalRequest");
    panel_->hide();
    innerColumn->addWidget(panel_);
    group->add(inner);

    errorLabel_ = new PlainLabel({}, 12, Palette::warn);
    errorLabel_->setObjectName("approvalError");
    errorLabel_->setContentsMargins(4, 0, 4, 0);
    column->addWidget(errorLabel_);
    present();
}

std::optional<std::string> SignInComputerCard::normalizedCode() const { return normalizedSignInCode(field_->text()); }

QString SignInComputerCard::detailText() const { return detail_ ? detail_->text() : QString(); }

// Empty while no request is shown, because buildPanel() nulls the pointer when it deletes the
// label.
QString SignInComputerCard::requestLine() const { return requestLine_ ? requestLine_->text() : QString(); }

QString SignInComputerCard::accountLine() const { return accountLine_ ? accountLine_->text() : QString(); }

std::string SignInComputerCard::joinsAccount(const std::string& deviceName, const std::string& account) {
    return "Approving signs \u201c" + deviceName + "\u201d in to your account, " + account + ".";
}

// Return in the field reaches this even while the button is disabled, so the same two conditions
// are checked again here. A new look-up also drops the last outcome, which puts the instruction
// back in the detail line.
void SignInComputerCard::lookUp() {
    auto code = normalizedCode();
    if (!code || working_) return;
    working_ = true;
    error_.reset();
    done_.reset();
    present();
    QPointer<SignInComputerCard> self(this);
    // Shared by the work, which fills it, and the completion, which reads it. The work itself
    // holds no pointer to the card, so it can finish after the card is gone.
    auto result = std::make_shared<Request>();
    runAccountTask(
        [api = host_.api(), code = *code, result] {
            if (!api) throw TarnuAPI::ServiceError::signedOut();
            *result = api->deviceSignIn(code, std::nullopt);
        },
        [self, result](std::exception_ptr error) {
            if (!self) return;
            if (error)
                self->error_ = describeFailure(error);
            else
                self->found_ = *result;
            self->working_ = false;
            self->buildPanel();
            self->present();
        });
}

// Answers the request held in found_, using its own userCode and not the field's text, so the
// answer goes to the request the person was shown. Without a found request, or while a call runs,
// it does nothing.
void SignInComputerCard::decide(bool approve) {
    if (!found_ || working_) return;
    working_ = true;
    error_.reset();
    present();
    QPointer<SignInComputerCard> self(this);
    // Copied because the completion clears found_ before it builds its message from the device
    // name.
    const Request request = *found_;
    runAccountTask(
        [api = host_.api(), code = request.userCode, approve] {
            if (!api) throw TarnuAPI::ServiceError::signedOut();
            api->deviceSignIn(code, approve);
        },
        [self, request, approve, approved = approved_](std::exception_ptr error) {
            if (!self) return;
            // Cleared on failure too: the panel closes and the code entry returns, so another
            // answer needs a fresh look-up.
            self->found_.reset();
            if (error) {
                // The person looks the code up again; what they typed stays.
                self->error_ = describeFailure(error);
            } else {
                self->done_ = approve ? "Approved: \u201c" + request.deviceName +
                                            "\u201d is signed in. It still needs your passphrase to open files."
                                      : "Declined \u201c" + request.deviceName + "\u201d.";
                // Clearing emits textChanged, which runs present() at once, while working_ is
                // still true. done_ is already set by then, and the present() below settles the
                // buttons.
                self->field_->clear();
            }
            self->working_ = false;
            self->buildPanel();
            self->present();
            // Runs last, from a copy captured with the completion, so the callback may delete the
            // card: nothing after it touches a member.
            if (!error && approve && approved) approved();
        });
}

// Rebuilds the panel from found_, or leaves it empty and hidden. The old layout has to be deleted
// first, since a widget that already has a layout does not accept another. The pointers into the
// old content are nulled before the early return, because present() and the line getters test
// them.
void SignInComputerCard::buildPanel() {
    for (auto* child : panel_->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) delete child;
    delete panel_->layout();
    requestLine_ = accountLine_ = nullptr;
    approve_ = decline_ = nullptr;
    approveText_ = nullptr;
    panel_->setVisible(found_.has_value());
    if (!found_) return;
    auto* column = new QVBoxLayout(panel_);
    column->setContentsMargins(16, 12, 16, 12);
    column->setSpacing(10);
    auto* names = new QVBoxLayout;
    names->setSpacing(2);
    // What the other computer and the service wrote is shown as plain text.
    auto* name = new PlainLabel(QString::fromStdString(found_->deviceName), 14, Palette::ink);
    name->setFont(designFont(14, QFont::Medium));
    name->setObjectName("approvalDeviceName");
    names->addWidget(name);
    QString line = QString::fromStdString(found_->userCode);
    if (found_->requestedFrom) line += QStringLiteral(" \u00b7 from ") + QString::fromStdString(*found_->requestedFrom);
    auto* code = new PlainLabel(line, 11.5, Palette::inkSecondary);
    code->setFont(designFont(11.5, QFont::Normal, FontDesign::monospaced));
    requestLine_ = code;
    names->addWidget(code);
    column->addLayout(names);
    // The account the code joins is this computer's: said before Approve,
    // so a code pasted into the wrong chat is not approved unawares.
    std::string account = "this computer's";
    // The most recognisable name wins: e-mail, then name, then id. With no api or no session the
    // text above stays, and the line ends "in to your account, this computer's."
    if (auto api = host_.api())
        if (auto session = api->session(false))
            account = session->user.email.value_or(session->user.name.value_or(session->user.id));
    accountLine_ = new PlainLabel(QString::fromStdString(joinsAccount(found_->deviceName, account)), 12, Palette::ink);
    accountLine_->setObjectName("approvalAccount");
    column->addWidget(accountLine_);
    column->addWidget(new WarningBox);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    buttons->addStretch(1);
    decline_ = new TileButton(QStringLiteral("Decline"), true);
    decline_->setObjectName("approvalDecline");
    connect(decline_, &QAbstractButton::clicked, this, [this] { decide(false); });
    buttons->addWidget(decline_);
    approveText_ = new Text(QStringLiteral("Approve"));
    approve_ = new PillButton(approveText_, PillButton::Options{std::nullopt, true});
    approve_->setObjectName("approvalApprove");
    connect(approve_, &QAbstractButton::clicked, this, [this] { decide(true); });
    buttons->addWidget(approve_);
    column->addLayout(buttons);
}

std::string SignInComputerCard::instructionFor(const std::string& serviceAddress) {
    return "On the other computer, start Tarnu with \u201cscripts/run --service " + serviceAddress +
           "\u201d, then enter the code it shows.";
}

std::string SignInComputerCard::instruction() const {
    auto api = host_.api();
    // ADDRESS is a placeholder shown when the host has no api.
    return instructionFor(api ? api->baseURL() : std::string("ADDRESS"));
}

// Derives the visible state from found_, working_, done_ and error_, so it can be called after any
// change and as often as needed. It builds nothing; a change to found_ needs buildPanel() first.
void SignInComputerCard::present() {
    if (detail_) detail_->setText(QString::fromStdString(done_ ? *done_ : instruction()));
    entry_->setVisible(!found_);
    lookUpText_->setText(working_ ? QStringLiteral("\u2026") : QStringLiteral("Look up"));
    lookUp_->setEnabled(!working_ && normalizedCode().has_value());
    // buildPanel() sets and clears approve_, decline_ and approveText_ together, so one test
    // covers the three.
    if (approve_) {
        approve_->setEnabled(!working_);
        decline_->setEnabled(!working_);
        approveText_->setText(working_ ? QStringLiteral("\u2026") : QStringLiteral("Approve"));
    }
    errorLabel_->setText(error_ ? QString::fromStdString(*error_) : QString());
    errorLabel_->setVisible(error_.has_value());
}

}  // namespace tarnu
