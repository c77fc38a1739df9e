/*
 * Runs the invite part of onboarding: a page that looks up a link and joins with it, one that
 * waits for approval, and one that names the team joined. The JoinTexts functions supply wording
 * and the hand-over decision without touching widgets. JoinStep gives OnboardingFlow either a
 * waiting entry or a finished team; WaitStep polls for a code and passes the team on once the
 * model reports it. The pages share TeamsModel, whose change signals make them look again or
 * redraw. Callbacks into a page go through QPointer, because a request can outlive the page that
 * started it.
 */
#include "Tarnu/Onboarding/Window/JoinSteps.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "Tarnu/Design/Controls.h"
#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Design/Environment.h"
#include "Tarnu/Design/Palette.h"
#include "Tarnu/Design/Progress.h"
#include "Tarnu/Design/Surfaces.h"
#include "Tarnu/Design/Symbol.h"
#include "Tarnu/Onboarding/IconTile.h"
#include "Tarnu/Onboarding/Window/OnboardingSteps.h"
#include "Tarnu/Trust/TeamTrust.h"

namespace tarnu {
namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

// Zero margins, because the page's owner spaces it. Callers put a stretch first and last, so the
// content between them sits in the vertical middle.
QVBoxLayout* pageColumn(QWidget* owner) {
    auto* layout = new QVBoxLayout(owner);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(28);
    return layout;
}

// Text a person may select and copy (a code read aloud, a fingerprint);
// always plain, never markup.
QLabel* selectable(const QString& text, const QFont& font, AdaptiveColor color, QWidget* owner) {
    // The label is made without a parent; `owner` serves only to resolve the colour, and the
    // layout that takes the label gives it its parent. The colour is fixed here, once per call,
    // whereas FilledBlock resolves its fill at each paint.
    auto* label = new QLabel;
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setFont(font);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setAlignment(Qt::AlignCenter);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color.resolve(owner));
    label->setPalette(palette);
    label->setAccessibleName(text);
    return label;
}

// A rounded rectangle in the palette's subtle fill behind its content.
class FilledBlock : public QWidget {
  public:
    explicit FilledBlock(double radius) : radius_(radius) {}

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Palette::fill.resolve(this));
        painter.drawPath(continuousRect(QRectF(rect()), radius_));
    }

  private:
    double radius_;
};

}  // namespace

// ---- Texts ------------------------------------------------------------------------------

std::vector<JoinTexts::DetailRow> JoinTexts::details(const std::string& workspace, bool emailed,
                                                     const std::optional<std::string>& email) {
    // Three rows in a fixed order: where the drives appear, how the key arrives, who sees the
    // email. `emailed` picks the second: an emailed invite needs an admin and a code, any other
    // link brings the key itself. A missing email and an empty one are treated alike, so the third
    // row never reads "You'll join as ." with a gap.
    std::vector<DetailRow> rows;
    rows.push_back(
        {"externaldrive", "Its drives appear in the file manager as \u201cTarnu (" + workspace + ")\u201d."});
    if (emailed)
        rows.push_back(
            {"person.badge.shield.checkmark", "An admin adds you next: you read them a six-digit code from here."});
    else
        rows.push_back({"lock", "The key comes with your link. Tarnu can't open the files."});
    if (email && !email->empty())
        rows.push_back({"person.2", "You'll join as " + *email + ". Everyone in " + workspace + " sees that."});
    else
        rows.push_back({"person.2", "Everyone in " + workspace + " sees your email."});
    return rows;
}

OnboardingTexts::Headline JoinTexts::unusable() {
    return {"This invite can't be used", "Ask whoever sent it for a new one."};
}

OnboardingTexts::Headline JoinTexts::join(const TeamService::InviteInfo& info) {
    return {"Join " + info.workspace, "Invited by " + info.invitedBy};
}

// `codeKnown` must match what the body below shows, since this headline tells the person to read a
// code aloud. WaitStep::rebuild() derives both from the same look-up.
OnboardingTexts::Headline JoinTexts::wait(const TeamsModel::WaitingJoin& waiting, bool codeKnown) {
    if (codeKnown) return {"Your code for " + waiting.workspace, "Read it to " + waiting.invitedBy + "."};
    return {"Waiting for " + waiting.workspace, waiting.invitedBy + " or another admin adds you."};
}

std::string JoinTexts::fingerprintLine(const std::string& fingerprint) {
    return "If they ask for your key instead: " + fingerprint;
}

// `openable` counts the drives this person can open, and each of none, one and several has its own
// wording: 0 promises drives later, 1 gives "Its drive is ready", 3 gives "Its 3 drives are ready
// in the file manager."
OnboardingTexts::Headline JoinTexts::joined(const std::string& team, std::size_t openable) {
    std::string subtitle;
    if (openable == 0)
        subtitle = "Its drives show up once someone makes one.";
    else if (openable == 1)
        subtitle = "Its drive is ready in the file manager.";
    else
        subtitle = "Its " + std::to_string(openable) + " drives are ready in the file manager.";
    return {"You're in " + team, subtitle};
}

// Decides whether the wait is over and for which team; nothing means keep waiting. The model
// reports a finished join by workspace name only, and names can repeat, so the name is just the
// first test. The link must also have left the waiting list, and teams held before the join are
// ruled out by id. Example: teams a1 and b2 are both called "Studio" and `teamsBefore` holds a1;
// only b2 remains and is returned.
std::optional<TeamWorkspace> JoinTexts::handOver(const TeamsModel::WaitingJoin& waiting,
                                                 const std::optional<std::string>& justJoined,
                                                 const std::vector<TeamsModel::WaitingJoin>& waitingJoins,
                                                 const std::vector<TeamWorkspace>& workspaces) {
    if (!justJoined || *justJoined != waiting.workspace) return std::nullopt;
    // Compared by link id, not name: a join of another workspace with the same name may have
    // finished while this one still waits.
    const bool stillWaits =
        std::any_of(waitingJoins.begin(), waitingJoins.end(),
                    [&](const TeamsModel::WaitingJoin& each) { return each.link.id == waiting.link.id; });
    if (stillWaits) return std::nullopt;
    std::vector<const TeamWorkspace*> named;
    for (const auto& team : workspaces) {
        if (team.name != *justJoined) continue;
        if (waiting.teamsBefore &&
            std::find(waiting.teamsBefore->begin(), waiting.teamsBefore->end(), team.id) != waiting.teamsBefore->end())
            continue;
        // Pointers into `workspaces` avoid copying each candidate; the one chosen is copied on
        // return, so the result does not depend on the list afterwards.
        named.push_back(&team);
    }
    if (named.empty()) return std::nullopt;
    // Without the list of teams held before, two teams of one name cannot
    // be told apart: none is opened rather than possibly the wrong one.
    if (!waiting.teamsBefore && named.size() > 1) return std::nullopt;
    return *named.front();
}

// ---- The join page ---------------------------------------------------------------------------

JoinStep::JoinStep(OnboardingFlow& flow, QWidget* parent) : QWidget(parent), flow_(flow), teams_(flow.host().teams()) {
    setObjectName("joinStep");
    layout_ = pageColumn(this);
    // A preview brings its invite ready made. `lookedUp_` stays unset then, which is how lookUp()
    // knows to leave this invite alone.
    if (flow_.preview()) info_ = flow_.preview()->invite;
    if (teams_) {
        // A new link replaces what is shown, after a fresh look-up.
        connect(teams_, &TeamsModel::pendingJoinChanged, this, [this] { lookUp(); });
    } else if (!info_) {
        problem_ = TeamsModel::noServiceText;
    }
    rebuild();
    lookUp();
}

// Starts a look-up of the pending link, if there is one to do. Called by the constructor and on
// each change of the pending join, so it must bear repeated calls: the same link with its invite
// already shown does nothing, while the same link after a failed look-up is asked about again,
// since `info_` is empty.
void JoinStep::lookUp() {
    if (!teams_) return;
    const auto link = teams_->pendingJoin();
    if (!link) return;
    // What is shown stays unless it came from another link.
    if (info_ && (!lookedUp_ || *lookedUp_ == link->id)) return;
    // Both results are cleared before the rebuild, which makes the page fall to its spinner state
    // instead of showing the previous link's invite or error.
    info_.reset();
    problem_.reset();
    lookedUp_ = link->id;
    // Numbers the look-ups so that only the newest may write to the page. If link A is number 1
    // and link B arrives as number 2 before A is answered, A's answer finds 1 against 2 and is
    // dropped.
    const std::uint64_t number = ++lookUps_;
    rebuild();
    QPointer<JoinStep> self(this);
    // Holds its own copy of the link, as the pending join may change before this runs. The number
    // is tested here as well as in the answer, because a refresh may come in between and a newer
    // look-up may have begun.
    auto ask = [self, number, link = *link] {
        if (!self || self->lookUps_ != number) return;
        self->teams_->inviteInfo(link,
                                 [self, number](std::optional<TeamService::InviteInfo> info, std::exception_ptr error) {
                                     // The page went, or a newer link is being looked up.
                                     if (!self || self->lookUps_ != number) return;
                                     if (info)
                                         self->info_ = std::move(info);
                                     else
                                         self->problem_ = TeamsModel::message(error);
                                     self->rebuild();
                                 });
    };
    // Without a service there is nothing to ask yet, so the model is refreshed first and the
    // question follows from its callback.
    if (!teams_->service())
        teams_->refresh(ask);
    else
        ask();
}

// Draws the page from `info_`, `problem_` and `working_`, so callers set those first and then call
// this. An invite wins over a problem: after a failed join both are set, and the details stay with
// the message below them. A problem alone means the invite is unusable; neither means a look-up is
// under way.
void JoinStep::rebuild() {
    clearLayout(layout_);
    // The buttons of the previous build go with the cleared layout, so these pointers must not
    // outlast it. `join_` stays null unless an invite is shown.
    join_ = nullptr;
    notNow_ = nullptr;
    layout_->addStretch(1);
    if (info_) {
        layout_->addWidget(stepHeadline(JoinTexts::join(*info_), 36), 0, Qt::AlignHCenter);
        auto* card = new QWidget;
        card->setObjectName("joinDetails");
        auto* rows = new QVBoxLayout(card);
        rows->setContentsMargins(16, 16, 16, 16);
        rows->setSpacing(10);
        // The conditional yields a temporary optional, which the const reference keeps alive to
        // the end of this block.
        const auto& link = teams_ ? teams_->pendingJoin() : std::nullopt;
        std::optional<std::string> email;
        if (const auto& account = flow_.host().account()) email = account->email;
        for (const auto& detail : JoinTexts::details(info_->workspace, link && link->emailed, email)) {
            auto* line = new QWidget;
            line->setObjectName("detailRow");
            line->setAccessibleName(q(detail.text));
            auto* row = new QHBoxLayout(line);
            row->setContentsMargins(0, 0, 0, 0);
            row->setSpacing(10);
            auto* symbol = new Symbol(q(detail.symbol), 12, true, Palette::inkSecondary);
            symbol->setObjectName(q(detail.symbol));
            symbol->setFixedWidth(16);
            row->addWidget(symbol, 0, Qt::AlignTop);
            auto* text = new CentredNote(q(detail.text), 12.5, Palette::ink, 390);
            text->setAlignment(Qt::AlignLeft);
            row->addWidget(text, 1);
            rows->addWidget(line);
        }
        auto* surface = groupSurface(card, 18);
        surface->setFixedWidth(440);
        layout_->addWidget(surface, 0, Qt::AlignHCenter);
        if (QWidget* note = flow_.host().makeTeamsSetupNote()) {
            note->setMaximumWidth(440);
            layout_->addWidget(note, 0, Qt::AlignHCenter);
        }
    } else if (problem_) {
        layout_->addWidget(stepHeadline(JoinTexts::unusable(), 42), 0, Qt::AlignHCenter);
    } else {
        // Looking up: the headline's height held by blank lines, and a spinner.
        layout_->addWidget(stepHeadline({" ", " "}, 42), 0, Qt::AlignHCenter);
        auto* holder = new QWidget;
        holder->setFixedHeight(80);
        auto* row = new QHBoxLayout(holder);
        row->setContentsMargins(0, 0, 0, 0);
        auto* spinner = new ArcSpinner(16);
        spinner->setObjectName("lookingUp");
        setForeground(spinner, Palette::inkSecondary);
        row->addWidget(spinner, 0, Qt::AlignCenter);
        layout_->addWidget(holder);
    }
    // Reached in two states: under the "can't be used" headline when the look-up failed, and under
    // the invite's details when joining failed, where Join is offered again.
    if (problem_) {
        auto* line = new CentredNote(q(*problem_), 12, Palette::warn, 420);
        line->setObjectName("problem");
        layout_->addWidget(line, 0, Qt::AlignHCenter);
    }
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(16);
    buttons->addStretch(1);
    notNow_ = new QuietButton(QStringLiteral("Not Now"));
    notNow_->setObjectName("notNow");
    notNow_->setAccessibleName(QStringLiteral("Not Now"));
    connect(notNow_, &QAbstractButton::clicked, this, [this] { notNow(); });
    buttons->addWidget(notNow_);
    // Join exists only once the invite is known. Until then, and for an unusable invite, the page
    // has no default action and Return has nothing here to press.
    if (info_) {
        const QString title = working_ ? QStringLiteral("Joining…") : QStringLiteral("Join");
        join_ = new PillButton(title, {QStringLiteral("↵")});
        // The window's Return presses the page's default button.
        join_->setObjectName("defaultAction");
        join_->setAccessibleName(title);
        join_->setEnabled(!working_);
        connect(join_, &QAbstractButton::clicked, this, [this] { join(); });
        buttons->addWidget(join_);
    }
    buttons->addStretch(1);
    layout_->addLayout(buttons);
    layout_->addStretch(1);
}

// Joins with the pending link. `working_` blocks a second press while one request is out, and the
// rebuild that follows shows it as a disabled "Joining…" button.
void JoinStep::join() {
    if (!teams_ || working_) return;
    const auto link = teams_->pendingJoin();
    if (!link) return;
    working_ = true;
    rebuild();
    QPointer<JoinStep> self(this);
    // Page, flow and model are watched separately: the flow must still hear the outcome when only
    // the page has gone, so it cannot be reached through `self`.
    QPointer<OnboardingFlow> flow(&flow_);
    QPointer<TeamsModel> teams(teams_);
    // The join runs to its end even when the page has gone; the flow takes
    // the outcome only on a step that still expects it.
    teams_->join(*link, [self, flow, teams, link = *link](std::optional<TeamJoin> made) {
        if (!teams) return;
        if (!made) {
            if (self) self->problem_ = teams->lastError();
        } else if (std::holds_alternative<TeamJoin::Waiting>(made->outcome)) {
            const auto list = teams->waitingJoins();
            // The outcome says only that the join waits; the entry the wait page needs is found by
            // link id in the model's list. If it isn't there, the flow is told nothing and the
            // page returns to its Join button.
            const auto entry = std::find_if(
                list.begin(), list.end(), [&](const TeamsModel::WaitingJoin& each) { return each.link.id == link.id; });
            if (entry != list.end() && flow) flow->waitingFor(*entry);
        } else if (flow) {
            flow->joined(std::get<TeamJoin::Joined>(made->outcome).team);
        }
        // Tested afresh, since the flow calls above can replace this page and delete it.
        if (self) {
            self->working_ = false;
            self->rebuild();
        }
    });
}

void JoinStep::notNow() {
    // Cleared before the flow moves on. Should the change bring lookUp() back in, it finds no link
    // and returns.
    if (teams_) teams_->setPendingJoin(std::nullopt);
    flow_.skipJoin();
}

// ---- The wait page ---------------------------------------------------------------------------

WaitStep::WaitStep(OnboardingFlow& flow, TeamsModel::WaitingJoin waiting, QWidget* parent)
    : QWidget(parent), flow_(flow), teams_(flow.host().teams()), waiting_(std::move(waiting)) {
    setObjectName("waitStep");
    layout_ = pageColumn(this);
    if (teams_) {
        connect(teams_, &TeamsModel::emailCodesChanged, this, [this] { rebuild(); });
        connect(teams_, &TeamsModel::myKeyFingerprintChanged, this, [this] { rebuild(); });
        connect(teams_, &TeamsModel::justJoinedChanged, this, [this] { handOver(); });
    }
    rebuild();
    // Already approved as the page opens: handed on at once (after the
    // window has taken this page, since the hand-over replaces it).
    QTimer::singleShot(0, this, [this] { handOver(); });
    fetch();
}

// Compares the whole entry, while the hand-over goes by link id. False without a model, which
// keeps fetch() from starting.
bool WaitStep::stillWaiting() const {
    if (!teams_) return false;
    const auto list = teams_->waitingJoins();
    return std::find(list.begin(), list.end(), waiting_) != list.end();
}

// Polls for the emailed code for as long as the join waits. Each answer sets the timer for the
// next request, so the loop ends by itself: once the entry has left the waiting list, this returns
// without scheduling anything. The code does not pass through here; it reaches the page by the
// model's `emailCodesChanged` signal.
void WaitStep::fetch() {
    if (fetching_ || !stillWaiting()) return;
    fetching_ = true;
    ++fetches_;
    QPointer<WaitStep> self(this);
    teams_->loadEmailCode(waiting_.link, [self] {
        if (!self) return;
        self->fetching_ = false;
        // One request at a time, the next five seconds after this one ended.
        self->next_ = ViewClock::shared()->after(5, self, [self] {
            if (self) self->fetch();
        });
    });
}

// Runs on each `justJoinedChanged` and once after opening; it does nothing until
// JoinTexts::handOver() names a team.
void WaitStep::handOver() {
    if (!teams_) return;
    const auto team = JoinTexts::handOver(waiting_, teams_->justJoined(), teams_->waitingJoins(), teams_->workspaces());
    if (!team) return;
    next_.cancel();
    // Cleared before the flow is told, so that a call arriving through the change signal finds no
    // name and stops, and the same join is not handed over twice. `team` is a copy and unaffected.
    // Telling the flow comes last because it replaces this page.
    teams_->setJustJoined(std::nullopt);
    flow_.joined(*team);
}

void WaitStep::rebuild() {
    std::optional<std::string> code;
    std::optional<std::string> fingerprint;
    if (teams_) {
        const auto& codes = teams_->emailCodes();
        if (auto at = codes.find(waiting_.link.id); at != codes.end()) code = at->second;
        fingerprint = teams_->myKeyFingerprint();
    }
    // Records whether there is a code, not its digits. With no code and the same fingerprint the
    // page is left as it is, and its spinner keeps turning undisturbed. With a code it is redrawn
    // each time, because a new code in place of an old one would compare equal here.
    const auto shown = std::make_pair(code.has_value(), fingerprint);
    if (built_ == shown && !code) return;
    built_ = shown;
    codeShown_ = code.has_value();
    clearLayout(layout_);
    layout_->addStretch(1);
    layout_->addWidget(stepHeadline(JoinTexts::wait(waiting_, codeShown_), 36), 0, Qt::AlignHCenter);
    auto* body = new QWidget;
    body->setObjectName("waitBody");
    body->setFixedWidth(440);
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    if (code) {
        auto* block = new FilledBlock(14);
        block->setObjectName("codeBlock");
        auto* inside = new QVBoxLayout(block);
        inside->setContentsMargins(0, 16, 0, 16);
        QFont mono = designFont(44, QFont::Medium, FontDesign::monospaced, 2);
        auto* codeText = selectable(q(TeamTrust::spacedCode(*code)), mono, Palette::ink, this);
        codeText->setObjectName("code");
        inside->addWidget(codeText);
        column->addWidget(block);
        auto* advice = new CentredNote(JoinTexts::codeAdvice, 12, Palette::inkSecondary, 440);
        advice->setObjectName("codeAdvice");
        column->addWidget(advice, 0, Qt::AlignHCenter);
    } else {
        auto* content = new QWidget;
        auto* row = new QHBoxLayout(content);
        row->setContentsMargins(16, 16, 16, 16);
        row->setSpacing(10);
        auto* spinner = new ArcSpinner(14);
        setForeground(spinner, Palette::inkSecondary);
        row->addWidget(spinner, 0, Qt::AlignTop);
        auto* text = new CentredNote(JoinTexts::noCodeYet, 12.5, Palette::inkSecondary, 380);
        text->setAlignment(Qt::AlignLeft);
        text->setObjectName("noCode");
        row->addWidget(text, 1);
        auto* surface = groupSurface(content, 18);
        column->addWidget(surface);
    }
    if (fingerprint) {
        auto* line = selectable(q(JoinTexts::fingerprintLine(*fingerprint)), designFont(12, QFont::Normal),
                                Palette::inkSecondary, this);
        line->setObjectName("fingerprint");
        column->addWidget(line);
    }
    layout_->addWidget(body, 0, Qt::AlignHCenter);
    layout_->addStretch(1);
}

// ---- The joined page --------------------------------------------------------------------------

namespace {

// Two people, filled, drawn here: the symbol set has the outline only.
class PeopleMark : public QWidget {
  public:
    PeopleMark() { setFixedSize(56, 44); }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        const QColor ink = Palette::onSolid.resolve(this);
        QColor behind = ink;
        // A share of the ink's own opacity: fully opaque ink gives 0.7, ink at 0.5 gives 0.35. The
        // figure behind is painted first because the bodies overlap from x 27 to 36, where the
        // front one has to lie on top.
        behind.setAlphaF(ink.alphaF() * 0.7);
        // The one behind, to the right.
        painter.setBrush(behind);
        painter.drawEllipse(QRectF(31, 6, 15, 15));
        painter.drawPath(continuousRect(QRectF(27, 24, 27, 17), 8.5));
        // The one in front.
        painter.setBrush(ink);
        painter.drawEllipse(QRectF(11, 3, 18, 18));
        painter.drawPath(continuousRect(QRectF(4, 24, 32, 19), 9.5));
    }
};

}  // namespace

JoinedStep::JoinedStep(OnboardingFlow& flow, TeamWorkspace team, QWidget* parent)
    : QWidget(parent), flow_(flow), team_(std::move(team)) {
    setObjectName("joinedStep");
    layout_ = pageColumn(this);
    layout_->addStretch(1);
    auto* tile = new IconTile(new PeopleMark, true);
    tile->setObjectName("joinedTile");
    layout_->addWidget(tile, 0, Qt::AlignHCenter);
    // Added before the headline exists; rebuild() later inserts the headline above it.
    if (team_.role == TeamWorkspace::Role::viewer) {
        auto* viewer = new CentredNote(JoinTexts::viewerLine, 12.5, Palette::inkSecondary, 440);
        viewer->setObjectName("viewerLine");
        layout_->addWidget(viewer, 0, Qt::AlignHCenter);
    }
    layout_->addStretch(1);
    if (TeamsModel* teams = flow_.host().teams()) {
        // The model owns the list and the page only points to it. Both signals are connected
        // before refresh(), so a change reported during that call is not missed; rebuild() copes
        // with running then and again below.
        drives_ = &teams->drives(team_);
        // The count follows the list as it loads.
        connect(drives_, &WorkspaceDrives::listChanged, this, [this] { rebuild(); });
        connect(drives_, &WorkspaceDrives::accessChanged, this, [this] { rebuild(); });
        drives_->refresh();
    }
    rebuild();
}

void JoinedStep::rebuild() {
    // Without a model there is no list to count, and 1 selects the "Its drive is ready" wording.
    openable_ = drives_ ? drives_->openable().size() : 1;
    auto* fresh = stepHeadline(JoinTexts::joined(team_.name, openable_), 42);
    fresh->setObjectName("headline");
    if (headline_) {
        // Later headlines take the old one's place in the layout. The old widget stays a child of
        // the page until the event loop deletes it, so it is hidden first to keep it from showing
        // through.
        layout_->replaceWidget(headline_, fresh);
        headline_->hide();
        headline_->deleteLater();
    } else {
        // Index 0 is the stretch and 1 the tile, so 2 puts the headline right below the tile and
        // above the viewer line, if there is one. Adding anything before the tile in the
        // constructor would shift this.
        layout_->insertWidget(2, fresh, 0, Qt::AlignHCenter);
    }
    headline_ = fresh;
}

}  // namespace tarnu
