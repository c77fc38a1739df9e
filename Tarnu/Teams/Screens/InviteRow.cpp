/*
 * Checks a typed address against one team and turns it into a link or email invite. Edits, role
 * choices and model signals all lead to render(), which asks verdict() again and derives the send
 * button, its spinner and, through fillMessage(), the message line from the state fields. send()
 * checks the address once more, sets working_ and calls the model; the answer comes back through
 * finish(), which records done_ or failure_, resets working_ and renders. Code that changes a
 * state field must call render() afterwards, or the row keeps showing the old state.
 */
#include "Tarnu/Teams/Screens/InviteRow.h"

#include <QBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPalette>

#include "Tarnu/Design/Controls.h"
#include "Tarnu/Design/DesignMenu.h"
#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Design/Environment.h"
#include "Tarnu/Design/Glyph.h"
#include "Tarnu/Design/Progress.h"
#include "Tarnu/Design/StyledText.h"
#include "Tarnu/Design/Symbol.h"
#include "Tarnu/Teams/Screens/MemberRow.h"
#include "Tarnu/Teams/Screens/TeamScreensHost.h"
#include "Tarnu/Teams/Screens/TeamViewKit.h"
#include "Tarnu/Teams/TeamsModel.h"

namespace tarnu {
namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

// Maps a role to its place in the picker's menu, which lists the roles in the order of assignable.
// A role outside that list gives -1.
int assignableIndex(TeamWorkspace::Role role) {
    for (std::size_t i = 0; i < TeamWorkspace::assignable.size(); ++i)
        if (TeamWorkspace::assignable[i] == role) return int(i);
    return -1;
}

const char* const explanation =
    "**Link:** they join at once; send it privately. **Email:** they read you a six-digit code to join.";

}  // namespace

// A draft that carries a failure counts as a failed email invite: lastTried_ becomes email, so the
// message line offers "Copy link instead". Without a failure it starts as link.
InviteRow::InviteRow(TeamScreensHost& host, std::optional<TeamWorkspace> ws, Draft draft, QWidget* parent)
    : QWidget(parent),
      host_(host),
      ws_(std::move(ws)),
      role_(draft.role),
      incomplete_(draft.incomplete),
      failure_(draft.failure),
      lastTried_(draft.failure ? InviteKind::email : InviteKind::link) {
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(16, 11, 16, 11);
    stack->setSpacing(8);

    auto* top = new QHBoxLayout;
    top->setSpacing(12);
    top->addWidget(new InviteMark, 0, Qt::AlignVCenter);
    auto* entry = new QVBoxLayout;
    entry->setSpacing(2);
    // The draft's address goes in before textChanged is connected. Otherwise edited() would run
    // and clear the incomplete_ and failure_ that the same draft has just set.
    field_ = new QLineEdit(draft.email);
    field_->setFrame(false);
    field_->setPlaceholderText(QStringLiteral("Email address"));
    field_->setAccessibleName(QStringLiteral("Email address to invite"));
    field_->setFont(designFont(14, QFont::Medium));
    field_->setAttribute(Qt::WA_MacShowFocusRect, false);
    field_->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; border: none; padding: 0; }"));
    entry->addWidget(field_);
    entry->addWidget(makeText(q(TeamRules::inviteValidityText()), 12, QFont::Normal, Palette::inkSecondary));
    top->addLayout(entry, 1);
    top->addSpacing(12);

    QStringList titles;
    for (auto each : TeamWorkspace::assignable) titles << roleTitle(each);
    picker_ = new MenuPicker(titles, assignableIndex(role_));
    picker_->setAccessibleDescription(QStringLiteral("Role"));
    connect(picker_, &MenuPicker::chosen, this, [this](int index) {
        // The index is used directly on assignable, so a value such as -1 for no choice has to
        // stop here.
        if (index < 0 || index >= int(TeamWorkspace::assignable.size())) return;
        role_ = TeamWorkspace::assignable[std::size_t(index)];
        render();
    });
    top->addWidget(picker_, 0, Qt::AlignVCenter);

    send_ = new SendButton(new Symbol(QStringLiteral("link"), 12, true));
    send_->setToolTip(
        plainToolTip(QStringLiteral("Copy a link that joins at once. Send it privately: it carries the team's key.")));
    send_->setAccessibleName(QStringLiteral("Copy invite link"));
    connect(send_, &QAbstractButton::clicked, this, [this] { send(InviteKind::link); });
    top->addWidget(send_, 0, Qt::AlignVCenter);
    stack->addLayout(top);

    messageLine_ = new QWidget;
    auto* line = new QHBoxLayout(messageLine_);
    line->setContentsMargins(44, 0, 0, 0);
    line->setSpacing(10);
    stack->addWidget(messageLine_);

    connect(field_, &QLineEdit::textChanged, this, [this] { edited(); });
    // The verdict reads the team's members and invites: a withdrawn, used or
    // new invite changes what the typed address may do without a keystroke.
    for (auto signal : {&TeamsModel::invitesChanged, &TeamsModel::membersChanged})
        connect(&host_.teamModel(), signal, this, [this] { render(); });
    // Not through returnPressed: the line edit passes Return on to the
    // window, whose own Return (Continue in the team set-up) would run too.
    field_->installEventFilter(this);
    // Other screens ask for this field by naming the team in the model.
    connect(&host_.teamModel(), &TeamsModel::invitingToChanged, this, [this] { takeFocusIfAsked(); });
    // Disabling the row stops the controls, while send() and verdict() test ws_ themselves because
    // they can be called from outside.
    if (!ws_) {
        setEnabled(false);
        setDesignOpacity(this, 0.5);
    }
    render();
}

void InviteRow::showEvent(QShowEvent* event) {
    // The field's colours follow the window's appearance, known once shown.
    applyFieldColours();
    QWidget::showEvent(event);
    // A request made before this row existed raised no signal it could hear, so the first show
    // looks for one. Later requests arrive through invitingToChanged, and showing the row again
    // does not ask twice.
    if (!shown_) {
        shown_ = true;
        takeFocusIfAsked();
    }
}

void InviteRow::takeFocusIfAsked() {
    TeamsModel& model = host_.teamModel();
    // With no request set the comparison fails too, so this also covers the signal raised when a
    // request is cleared.
    if (!ws_ || model.invitingTo() != ws_->id) return;
    field_->setFocus(Qt::OtherFocusReason);
    // Cleared once served, so that a row built later for the same team does not take the focus as
    // well.
    model.setInvitingTo(std::nullopt);
}

void InviteRow::applyFieldColours() {
    QPalette colours = field_->palette();
    colours.setColor(QPalette::Text, Palette::ink.resolve(this));
    colours.setColor(QPalette::PlaceholderText, Palette::inkTertiary.resolve(this));
    field_->setPalette(colours);
}

// Works out afresh what the typed address may do, from the field and the model's current lists.
// Nothing is cached, so callers get the state of this moment.
TeamRules::EmailCheck InviteRow::verdict() const {
    if (!ws_) return {};
    TeamsModel& model = host_.teamModel();
    // A team without an entry in the model is checked against these empty lists. Being static,
    // they let the choice below refer to one list or the other without copying either.
    static const std::vector<TeamMember> noMembers;
    static const std::vector<TeamInvite> noInvites;
    auto members = model.members().find(ws_->id);
    auto invites = model.invites().find(ws_->id);
    return TeamRules::checkEmail(field_->text().toStdString(), ws_->name,
                                 members != model.members().end() ? members->second : noMembers,
                                 invites != model.invites().end() ? invites->second : noInvites);
}

bool InviteRow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == field_ && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        // Qt reports the main key as Key_Return and the keypad's as Key_Enter. This path does not
        // look at whether the send button is enabled, so Return on an unusable address reaches
        // send(), which then shows why nothing was sent.
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            send(InviteKind::link);
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void InviteRow::edited() {
    // The hint and the failure were about the text before this edit, so neither may stay beside
    // the new text.
    incomplete_ = false;
    failure_.reset();
    // The clearing after a success keeps the done line; the first character
    // typed afterwards removes it.
    if (!field_->text().isEmpty()) done_.reset();
    render();
}

void InviteRow::send(InviteKind kind) {
    if (!ws_ || working_) return;
    // Recorded before the check, because after a failure fillMessage() offers the kind that was
    // not tried last.
    lastTried_ = kind;
    const auto check = verdict();
    // An address that is taken gets its message from the verdict itself, and an empty field needs
    // none, so both only render. One that is not yet an address is not reported while it is being
    // typed; incomplete_ is what turns that hint on, after an attempt to send.
    switch (check.kind) {
        case TeamRules::EmailCheck::Kind::empty:
        case TeamRules::EmailCheck::Kind::taken:
            render();
            return;
        case TeamRules::EmailCheck::Kind::notEmail:
            incomplete_ = true;
            render();
            return;
        case TeamRules::EmailCheck::Kind::ready:
            break;
    }
    // Set before render(), which disables the send controls by it, and tested at the top of
    // send(), so one row has at most one invite running.
    working_ = kind;
    failure_.reset();
    done_.reset();
    // The field and the picker stay usable while the call runs, so the role and address are copied
    // here: the done line must name what was sent, not what is typed by then.
    const TeamWorkspace::Role role = role_;
    const QString address = q(check.text);
    render();
    // The model's own steps (the clipboard, the reload) run whatever becomes
    // of the row; the row's state is touched only while it lives.
    QPointer<InviteRow> self(this);
    TeamsModel& model = host_.teamModel();
    if (kind == InviteKind::link)
        model.inviteByLink(check.text, role, *ws_, [self, address, role](std::optional<std::string> link) {
            if (self) self->finish(link.has_value(), InviteKind::link, address, role);
        });
    else
        model.inviteByEmail(check.text, role, *ws_, [self, address, role](std::optional<TeamInvite> invite) {
            if (self) self->finish(invite.has_value(), InviteKind::email, address, role);
        });
}

void InviteRow::finish(bool succeeded, InviteKind kind, const QString& address, TeamWorkspace::Role role) {
    if (succeeded) {
        done_ = kind == InviteKind::link ? Done(Copied{address}) : Done(Sent{address, role});
        // Emptying the field runs edited() and a render while working_ is still set. done_
        // survives it, as edited() drops it only for text that is not empty.
        field_->setText(QString());
        // Back to the default, so that a role chosen for one person is not carried over to the
        // next.
        role_ = TeamWorkspace::Role::member;
        picker_->setCurrent(assignableIndex(role_));
    } else {
        // A failure leaves the address and role as they are, so the same invite can be tried again
        // or sent the other way.
        TeamsModel& model = host_.teamModel();
        if (model.lastError()) {
            failure_ = q(*model.lastError());
            // Shown here, so the pane does not show it a second time.
            model.setLastError(std::nullopt);
        } else {
            failure_ = QStringLiteral("The invite didn't go through. Try again.");
        }
    }
    // Must come before the last render(), which would otherwise leave the send controls disabled.
    working_.reset();
    render();
}

void InviteRow::render() {
    const auto check = verdict();
    const bool ok = check.kind == TeamRules::EmailCheck::Kind::ready;
    picker_->setCurrent(assignableIndex(role_));
    picker_->setToolTip(plainToolTip(roleDescription(role_)));
    // Lit and enabled differ while an invite runs: with a ready address the button stays lit but
    // takes no clicks.
    send_->setLit(ok);
    send_->setEnabled(ok && !working_);
    // Only a link invite spins in the round button; an email invite shows its progress in the
    // message line's own button.
    const bool linkBusy = working_ == InviteKind::link;
    // The label's type tells what the button shows now, so the label is replaced only on a change.
    // Replacing it on each render would start the spinner over with every keystroke or model
    // signal.
    const bool showingSpinner = dynamic_cast<ArcSpinner*>(send_->label()) != nullptr;
    if (linkBusy != showingSpinner) {
        if (linkBusy)
            send_->setLabel(new ArcSpinner(BusyLabel::spinnerSide(ControlSize::mini)));
        else
            send_->setLabel(new Symbol(QStringLiteral("link"), 12, true));
    }
    fillMessage();
}

void InviteRow::fillMessage() {
    auto* line = static_cast<QHBoxLayout*>(messageLine_->layout());
    // takeAt() hands over the layout item but not its widget, so each is disposed of separately; a
    // spacing has no widget. The widget goes by deleteLater() because this can run inside the
    // click of that same button, through send() and render().
    while (auto* item = line->takeAt(0)) {
        if (auto* widget = item->widget()) widget->deleteLater();
        delete item;
    }
    // Both pointed into the line just emptied and stay null unless otherKind() runs below.
    other_ = nullptr;
    otherBusy_ = nullptr;
    message_.clear();
    messageIsError_ = false;
    const auto check = verdict();
    const bool ok = check.kind == TeamRules::EmailCheck::Kind::ready;

    auto text = [&](TextRuns runs, AdaptiveColor colour) {
        // Read before the runs are moved into the label. message() and messageIsError() answer
        // from these two fields and not from the widgets.
        message_ = plainText(runs);
        messageIsError_ = colour == Palette::danger;
        auto* shown = new StyledText(std::move(runs), 12, QFont::Normal, colour, true);
        line->addWidget(shown, 1, Qt::AlignTop);
        return shown;
    };
    auto otherKind = [&](InviteKind kind) {
        const bool email = kind == InviteKind::email;
        // The button is made anew on each render, so its busy state is passed in here instead of
        // being switched later.
        otherBusy_ = new BusyLabel(
            new Text(email ? QStringLiteral("Send by email instead") : QStringLiteral("Copy link instead")),
            working_ == kind, ControlSize::small);
        other_ = new TileButton(otherBusy_, true);
        other_->setToolTip(plainToolTip(
            email ? QStringLiteral("Tarnu emails them. When they accept, they read you a six-digit code.")
                  : QStringLiteral("Copies a link that joins at once. Send it privately: it carries the team's key.")));
        other_->setEnabled(ok && !working_);
        connect(other_, &QAbstractButton::clicked, this, [this, kind] { send(kind); });
        line->addSpacing(8);
        line->addWidget(other_, 0, Qt::AlignTop);
    };

    // The order decides which message wins. A failure comes before anything about the address, and
    // done_ comes last: after a success the field is empty, so the verdict is neither taken nor
    // ready and the done line gets its turn.
    if (failure_) {
        text(plainRuns(*failure_), Palette::danger);
        // A failed link invite offers email, and a failed email invite offers a link.
        otherKind(lastTried_ == InviteKind::link ? InviteKind::email : InviteKind::link);
    } else if (check.kind == TeamRules::EmailCheck::Kind::taken) {
        text(plainRuns(q(check.text)), Palette::danger);
    } else if (incomplete_ && check.kind == TeamRules::EmailCheck::Kind::notEmail) {
        text(plainRuns(QStringLiteral("Enter a full email address, like ") + QLatin1String(sampleAddress) +
                       QStringLiteral(".")),
             Palette::danger);
    } else if (ok) {
        text(templateRuns(QString::fromUtf8(explanation)), Palette::inkSecondary);
        // send() has cleared failure_, so a running invite with a ready address shows this branch
        // too, and the button's busy label tells when it is the email that is under way.
        otherKind(InviteKind::email);
    } else if (done_) {
        line->addWidget(new Glyph(QStringLiteral("checkmark.circle.fill"), 12, Palette::good), 0, Qt::AlignTop);
        if (const auto* copied = std::get_if<Copied>(&*done_))
            text(plainRuns(QStringLiteral("Link copied. Send it to ") + copied->email + QStringLiteral(" privately.")),
                 Palette::inkSecondary);
        else
            text(plainRuns(QStringLiteral("Invite sent to ") + std::get<Sent>(*done_).email +
                           QStringLiteral(". When they accept, they'll read you a six-digit code.")),
                 Palette::inkSecondary);
    }
    // A hidden line takes no room in the column, so the row shrinks when there is nothing to say.
    messageLine_->setVisible(line->count() > 0);
}

QString InviteRow::message() const { return message_; }

}  // namespace tarnu
