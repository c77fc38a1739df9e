/*
 * Leads a person from a pasted invite link to being in the team, within one widget whose body is
 * replaced at each stage. choose() derives the stage from the team model and the sheet's own
 * fields, and rebuild() discards the old body and builds the one for that stage. Model signals run
 * follow(), which rebuilds and starts a look-up when the link or the sign-in has changed. The
 * pending link lives in the model, so submit() stores it there and lets the signal move the sheet
 * on. Asynchronous answers set the fields first and then call rebuild().
 */
#include "Tarnu/Teams/Screens/JoinTeamSheet.h"

#include <QBoxLayout>
#include <QLineEdit>
#include <QPainter>

#include "Tarnu/Account/AccountRow.h"
#include "Tarnu/Design/Controls.h"
#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Design/Progress.h"
#include "Tarnu/Design/StyledText.h"
#include "Tarnu/Design/Surfaces.h"
#include "Tarnu/Design/Symbol.h"
#include "Tarnu/Teams/Screens/TeamScreensHost.h"
#include "Tarnu/Teams/Screens/TeamSheets.h"
#include "Tarnu/Teams/Screens/TeamViewKit.h"
#include "Tarnu/Teams/Screens/WaitingJoins.h"

namespace tarnu {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

namespace JoinRules {

// Used both as the field's placeholder and inside the error text, so the two show the same form
// and follow the configured web origin.
QString linkForm(const TeamRules::ServiceHosts& hosts) { return q(hosts.webOrigin) + "/i/\u2026"; }

QString notALinkText(const TeamRules::ServiceHosts& hosts) {
    return "That isn't an Tarnu invite link. It looks like " + linkForm(hosts) + " with a # part.";
}

// Tests only that there is some text besides spaces and a service to ask. Whether the text is an
// invite link is settled in submit().
bool continueEnabled(const QString& pasted, bool hasService) {
    return hasService && !TeamSheetRules::trimmedHorizontally(pasted).isEmpty();
}

// Names what a look-up depends on: the link and whether someone is signed in. Link "abc" while
// signed in gives "abc|true", and no link while signed out gives "-|false". Signing in changes the
// key, so a link that was waiting for it is then looked up.
std::string lookupKey(const std::optional<TeamRules::InviteLink>& pending, bool signedIn) {
    return (pending ? pending->id : std::string("-")) + "|" + (signedIn ? "true" : "false");
}

}  // namespace JoinRules

// A missing onDone is replaced by a function that does nothing, so the rest of the class calls it
// without a test.
JoinTeamSheet::JoinTeamSheet(TeamScreensHost& host, std::function<void()> onDone, Options options, QWidget* parent)
    : QWidget(parent),
      host_(host),
      onDone_(onDone ? std::move(onDone) : [] {}),
      options_(std::move(options)),
      pasted_(options_.pasted),
      info_(options_.info),
      problem_(options_.problem),
      waiting_(options_.waiting) {
    setObjectName("joinTeamSheet");
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    auto& teams = host_.teamModel();
    for (auto signal : {&TeamsModel::pendingJoinChanged, &TeamsModel::meChanged, &TeamsModel::waitingJoinsChanged,
                        &TeamsModel::justJoinedChanged, &TeamsModel::serviceChanged})
        connect(&teams, signal, this, [this] { follow(); });
    // A sheet opened on a look-up's failure shows it rather than asking again.
    if (problem_ && !info_) lookupKey_ = JoinRules::lookupKey(teams.pendingJoin(), teams.me().has_value());
    // rebuild() comes first because it sets state_, which follow() compares with; follow() then
    // starts the first look-up if one is due.
    rebuild();
    follow();
}

JoinTeamSheet::State JoinTeamSheet::choose() const {
    auto& teams = host_.teamModel();
    // A join that waits for an admin takes precedence over the pending link.
    if (waiting_) {
        // Kept as a local so that begin() and end() belong to the same list. While the entry is
        // listed the sheet waits; once it is gone and justJoined names its team, the person is in.
        // Gone without that, the sheet keeps waiting.
        const auto list = teams.waitingJoins();
        if (std::find(list.begin(), list.end(), *waiting_) != list.end()) return State::waiting;
        if (teams.justJoined() && *teams.justJoined() == waiting_->workspace) return State::joined;
        return State::waiting;
    }
    // A join that runs has cleared the pending link before its outcome
    // arrives; the invite stays on screen until then.
    if (working_ && info_) return State::invite;
    if (!teams.pendingJoin()) return State::paste;
    // The link stays in the model while nobody is signed in, which is how the sheet carries on
    // with it afterwards.
    if (!teams.me()) return State::signedOut;
    // With a new link this gives failure until lookUp() sets loading_. follow() does both in one
    // call, so that stage is replaced before it can be painted.
    if (!info_) return loading_ ? State::lookUp : State::failure;
    return State::invite;
}

void JoinTeamSheet::follow() {
    // The waiting content is left standing as long as the stage holds. The other bodies are
    // rebuilt even at an unchanged stage, because they show model values, such as whether there is
    // a service, that may have changed.
    if (choose() != state_ || state_ != State::waiting) rebuild();
    auto& teams = host_.teamModel();
    const auto key = JoinRules::lookupKey(teams.pendingJoin(), teams.me().has_value());
    if (key != lookupKey_) {
        // Stored before the look-up starts, so that further signals with the same key do not start
        // another.
        lookupKey_ = key;
        lookUp();
    }
}

void JoinTeamSheet::lookUp() {
    // A new key supersedes the look-up that runs: its answer is dropped.
    const auto run = ++lookupRun_;
    // The superseded answer will not reset loading_, and the returns below may start no new
    // look-up, so without this the sheet could stay at "Looking up".
    if (loading_) {
        loading_ = false;
        rebuild();
    }
    auto& teams = host_.teamModel();
    const auto pending = teams.pendingJoin();
    if (!pending || !teams.me()) return;
    // Details already held without a problem, such as those given in the options, are shown as
    // they are.
    if (info_ && !problem_) return;
    loading_ = true;
    rebuild();
    QPointer<JoinTeamSheet> self(this);
    teams.inviteInfo(*pending, [self, run](std::optional<TeamService::InviteInfo> info, std::exception_ptr error) {
        // Drops the answer if the sheet is gone or a later look-up has raised the count. For
        // example, the answer of run 1 is ignored once run 2 has begun.
        if (!self || self->lookupRun_ != run) return;
        self->loading_ = false;
        if (info) {
            self->info_ = info;
            self->problem_ = std::nullopt;
        } else {
            // Without info_ choose() gives failure, the stage that shows problem_.
            self->info_ = std::nullopt;
            self->problem_ = q(TeamsModel::message(error));
        }
        self->rebuild();
    });
}

// Replaces the whole body with one for the current stage. What has to outlast this, such as the
// pasted text or the running join, is kept in fields and not in the widgets.
void JoinTeamSheet::rebuild() {
    auto& teams = host_.teamModel();
    // Read before the old field goes, so that the new one can take the focus back at the end and
    // typing is not interrupted by a model signal.
    const bool hadFocus = field_ && field_->hasFocus();
    state_ = choose();
    if (body_) {
        // Hiding takes the old body off the screen at once, while its deletion waits for the event
        // loop: this often runs inside the click of a button that belongs to it.
        body_->hide();
        layout_->removeWidget(body_);
        body_->deleteLater();
    }
    // These pointed into the old body. Only the stages that make such a widget set them again.
    frame_ = nullptr;
    field_ = nullptr;
    action_ = nullptr;
    waitingContent_ = nullptr;
    cardRows_.clear();
    QPointer<JoinTeamSheet> self(this);

    if (state_ == State::waiting) {
        // The waiting content brings its own frame, so this stage returns before the common
        // TeamSheet is built.
        waitingContent_ = new WaitingSheetContent(host_, *waiting_, onDone_);
        body_ = waitingContent_;
        layout_->addWidget(body_);
        // A child added to a parent already on screen does not appear at once by itself. Before
        // the sheet's first show this is not needed, as showing the sheet shows its children.
        if (isVisible()) body_->show();
        return;
    }

    TextRuns title = plainRuns("Join a team");
    QString detail;
    std::optional<QString> error;
    QString cancel = "Cancel";
    // By default cancelling also drops the pending link. If it stayed in the model, a sheet opened
    // later would start from it. The paste stage has no link to drop and uses onDone_ directly.
    std::function<void()> onCancel = [self] {
        if (self) self->clearAndClose();
    };
    QWidget* content = nullptr;
    QWidget* action = nullptr;
    switch (state_) {
        case State::paste: {
            detail = "Paste the invite link someone sent you.";
            error = problem_;
            // A problem with the pasted text comes first; a missing service is reported only when
            // there is none.
            if (!error && !teams.service()) error = QString(TeamsModel::noServiceText);
            onCancel = onDone_;
            auto* field = new Field(JoinRules::linkForm(teams.hosts()));
            field_ = field->edit();
            field_->setObjectName("inviteLink");
            field_->setAccessibleName("Invite link");
            // Puts back what was typed before the rebuild. textEdited, unlike textChanged, is not
            // raised by setText(), so only the person's own edits reach the handler below.
            field_->setText(pasted_);
            content = field;
            auto* button = new PillButton("Continue", PillButton::Options{std::nullopt, true});
            button->setObjectName("continueJoin");
            button->setAccessibleName("Continue");
            button->setEnabled(JoinRules::continueEnabled(pasted_, teams.service() != nullptr));
            // Typing switches only the button. A rebuild on each keystroke would replace the field
            // and lose the cursor's place.
            connect(field_, &QLineEdit::textEdited, this, [this, button](const QString& text) {
                pasted_ = text;
                button->setEnabled(JoinRules::continueEnabled(pasted_, host_.teamModel().service() != nullptr));
            });
            // Return submits whether or not Continue is enabled.
            connect(field_, &QLineEdit::returnPressed, this, [this] { submit(); });
            connect(button, &QAbstractButton::clicked, this, [this] { submit(); });
            action = button;
            break;
        }
        case State::signedOut: {
            title = plainRuns("Sign in to join");
            detail = "Sign in with the email the invite was sent to. Tarnu carries on with the invite afterwards.";
            auto* row = new AccountRow(host_.account(), [self] {
                if (self) self->host_.openWindow("onboarding");
            });
            content = groupSurface(row, 16);
            break;
        }
        case State::lookUp:
        case State::failure: {
            detail = state_ == State::lookUp ? "Looking up the invite\u2026" : "This invite can't be used.";
            error = problem_;
            // The failure stage is also passed on the way to a look-up. There is no problem_ then,
            // so neither "Close" nor "Paste another link" is offered.
            if (problem_) cancel = "Close";
            if (state_ == State::lookUp) {
                auto* box = new QWidget;
                auto* row = new QHBoxLayout(box);
                row->setContentsMargins(0, 0, 0, 0);
                row->addWidget(new ArcSpinner(13), 0, Qt::AlignLeft);
                content = box;
            }
            if (problem_) {
                auto* button = new PillButton("Paste another link", PillButton::Options{std::nullopt, true});
                button->setObjectName("pasteAnother");
                button->setAccessibleName("Paste another link");
                connect(button, &QAbstractButton::clicked, this, [this] { pasteAnother(); });
                action = button;
            }
            break;
        }
        // choose() gives this stage only when info_ is set, so it is read here without a test.
        case State::invite: {
            const QString team = q(info_->workspace);
            title = templateRuns("Join **%1**", {team});
            // The options may supply the clock. The expiry text is worked out at each rebuild and
            // does not count down between them.
            const Date now = options_.now ? options_.now() : std::chrono::system_clock::now();
            detail = "Invited by " + q(info_->invitedBy) + " \u00b7 " + q(TeamRules::expiryText(info_->expiresAt, now));
            error = problem_;
            const auto& pending = teams.pendingJoin();
            // A running join may already have cleared the link while this stage is still shown,
            // hence the test before reading it.
            const bool emailed = pending && pending->emailed;
            const auto& account = host_.account();
            std::vector<std::pair<QString, QString>> rows;
            rows.emplace_back("externaldrive",
                              "Its drives appear in the file manager as \u201cTarnu (" + team + ")\u201d.");
            // An emailed invite ends in an admin adding the person, so the card speaks of the code
            // to read out and the team code to compare. A plain link brings the key itself.
            if (emailed) {
                rows.emplace_back("person.badge.shield.checkmark",
                                  "An admin adds you: you read them a six-digit code from here.");
                rows.emplace_back("checkmark.shield",
                                  "To be sure it's the right team, check its team code with someone in it.");
            } else {
                rows.emplace_back("lock", "The key comes with this link. Tarnu can't open the files.");
            }
            // A link is a bearer secret: whoever opens it learns whom it was
            // made for, and that the team will see whose invite they used.
            if (info_->madeFor) {
                if (account && account->email &&
                    q(*account->email).compare(q(*info_->madeFor), Qt::CaseInsensitive) != 0)
                    rows.emplace_back("envelope", "This invite was made for " + q(*info_->madeFor) +
                                                      ". If you join with it, the team's member list shows that.");
                else
                    rows.emplace_back("envelope", "This invite was made for " + q(*info_->madeFor) + ".");
            }
            if (account && account->email)
                rows.emplace_back("person.2", "You'll join as " + q(*account->email) + ". Everyone in it sees that.");
            else
                rows.emplace_back("person.2", "Everyone in " + team + " sees your email.");
            auto* holder = new QWidget;
            auto* stack = new QVBoxLayout(holder);
            stack->setContentsMargins(0, 0, 0, 0);
            stack->setSpacing(10);
            auto* card = new RoundedFill(Palette::fill);
            card->setObjectName("inviteCard");
            auto* column = new QVBoxLayout(card);
            column->setContentsMargins(14, 14, 14, 14);
            column->setSpacing(8);
            for (const auto& [symbol, text] : rows) {
                // Keeps the card's texts as plain strings next to the widgets; rebuild() empties
                // the list first, so it holds one card's rows.
                cardRows_.push_back(text);
                auto* line = new QHBoxLayout;
                line->setSpacing(10);
                // Symbols differ in width, so each sits in a holder of fixed width and the texts
                // beside them start at the same place.
                auto* glyph = new QWidget;
                glyph->setFixedWidth(16);
                auto* glyphRow = new QHBoxLayout(glyph);
                glyphRow->setContentsMargins(0, 0, 0, 0);
                glyphRow->addWidget(new Symbol(symbol, 12, true, Palette::inkSecondary), 0,
                                    Qt::AlignHCenter | Qt::AlignTop);
                line->addWidget(glyph, 0, Qt::AlignTop);
                line->addWidget(new StyledText(plainRuns(text), 12.5, QFont::Normal, Palette::ink, true), 1);
                column->addLayout(line);
            }
            stack->addWidget(card);
            // Both the function and its result may be empty. It is called again at each rebuild of
            // this stage and has to return a new widget, as the earlier one goes with the old
            // body.
            if (options_.setupNote)
                if (auto* note = options_.setupNote()) stack->addWidget(note);
            content = holder;
            // join() sets working_ and rebuilds, so the busy look and the disabled button are
            // given at creation and not switched later.
            auto* busy = new BusyLabel(new Text("Join"), working_, ControlSize::small);
            auto* button = new PillButton(busy, PillButton::Options{std::nullopt, true});
            button->setObjectName("joinTeam");
            button->setAccessibleName("Join");
            button->setEnabled(!working_);
            connect(button, &QAbstractButton::clicked, this, [this] { join(); });
            action = button;
            break;
        }
        // Reached only through waiting_, so the team's name comes from there; info_ may be unset.
        case State::joined: {
            title = templateRuns("You're in **%1**", {q(waiting_->workspace)});
            detail = "An admin added you. Its drives are in Drives and in Tarnu's menu.";
            cancel = "Close";
            onCancel = onDone_;
            auto* button = new PillButton("Show drives", PillButton::Options{std::nullopt, true});
            button->setObjectName("showDrives");
            button->setAccessibleName("Show drives");
            // The handler holds the host and its own copy of done, so it needs nothing of the
            // sheet while done() may be closing it.
            auto& host = host_;
            auto done = onDone_;
            connect(button, &QAbstractButton::clicked, this, [&host, done] {
                if (host.settingsPane() != SettingsPane::drives) host.setSettingsPane(SettingsPane::drives);
                host.teamModel().setJustJoined(std::nullopt);
                done();
            });
            action = button;
            break;
        }
        // Already handled by the early return above; listed so that the switch names each stage.
        case State::waiting:
            break;
    }
    if (auto* button = qobject_cast<QAbstractButton*>(action)) {
        action_ = button;
        // The sheet's main action answers Return (the link field answers it itself).
        if (state_ != State::paste) button->setShortcut(QKeySequence(Qt::Key_Return));
    }
    frame_ = new TeamSheet(std::move(title), detail, error, cancel, onCancel, content, action);
    body_ = frame_;
    layout_->addWidget(body_);
    if (isVisible()) body_->show();
    if (hadFocus && field_) field_->setFocus();
}

void JoinTeamSheet::submit() {
    auto& teams = host_.teamModel();
    // The hosts decide which addresses count as invite links, so the same text can be accepted
    // with one service and refused with another.
    auto link = TeamRules::inviteLinkIn(pasted_.toStdString(), teams.hosts());
    if (!link) {
        // The text stays in the field; nothing is asked of the service.
        problem_ = JoinRules::notALinkText(teams.hosts());
        rebuild();
        return;
    }
    problem_ = std::nullopt;
    // With the same link already pending there is no change to wait for, so the sheet redraws
    // itself to drop an earlier error.
    if (teams.pendingJoin() == link) {
        rebuild();
        return;
    }
    // Nothing more to do here: pendingJoinChanged runs follow(), which finds a new key and starts
    // the look-up, or asks for a sign-in first.
    teams.setPendingJoin(std::move(link));
}

void JoinTeamSheet::join() {
    auto& teams = host_.teamModel();
    // A copy, because the model clears its pending link while the join runs and the id is still
    // needed in the callback.
    const auto link = teams.pendingJoin();
    if (!link || working_) return;
    // Set before the rebuild: it keeps choose() at the invite while the link is gone, disables
    // Join and turns away a second call.
    working_ = true;
    rebuild();
    QPointer<JoinTeamSheet> self(this);
    TeamScreensHost* host = &host_;
    auto done = onDone_;
    // The join runs to its end even when the sheet has closed; only its
    // screen steps need the sheet.
    teams.join(*link, [self, host, done, id = link->id](std::optional<TeamJoin> outcome) {
        auto& model = host->teamModel();
        // No outcome means the join failed. The model's error moves into problem_ so that it shows
        // here only; with the sheet gone it stays in the model.
        if (!outcome) {
            if (self) {
                self->problem_ = model.lastError() ? std::optional(q(*model.lastError())) : std::nullopt;
                model.setLastError(std::nullopt);
            }
        } else if (std::holds_alternative<TeamJoin::Waiting>(outcome->outcome)) {
            if (self) {
                // Finds the new entry by the link's id and keeps a copy in waiting_. From then on
                // choose() follows that entry to see when the admin has added the person.
                for (const auto& each : model.waitingJoins())
                    if (each.link.id == id) {
                        self->waiting_ = each;
                        break;
                    }
            }
        } else {
            // Neither failed nor waiting: the person is in already. The drives pane and done() do
            // not depend on the sheet, so they run even after it has closed.
            if (host->settingsPane() != SettingsPane::drives) host->setSettingsPane(SettingsPane::drives);
            done();
        }
        // Tested again because done() may have destroyed the sheet. Lowering working_ only now
        // keeps the invite on screen through signals raised during the join, and one rebuild then
        // shows the result.
        if (self) {
            self->working_ = false;
            self->rebuild();
        }
    });
}

void JoinTeamSheet::pasteAnother() {
    host_.teamModel().setPendingJoin(std::nullopt);
    problem_ = std::nullopt;
    pasted_.clear();
    // Clearing the link has already rebuilt the sheet through follow(), but with the old text and
    // problem, so it is built once more now that both are gone.
    rebuild();
}

void JoinTeamSheet::clearAndClose() {
    host_.teamModel().setPendingJoin(std::nullopt);
    // Calling through a copy keeps the function alive while it runs, as closing the sheet may
    // destroy onDone_.
    auto done = onDone_;
    done();
}

}  // namespace tarnu
