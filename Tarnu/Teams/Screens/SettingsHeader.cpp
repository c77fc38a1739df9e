/*
 * Shows the signed-in account and current workspace at the head of the settings, with a popup to
 * switch between workspaces, and holds the team card and wording shared with them. The chevron
 * calls setSwitching, which builds a fresh WorkspaceSwitcher from the team model at each opening.
 * Picking a row writes the selection into the model; the model's signals then make the header
 * refresh its text, so the popup never sets it directly. Closing takes the popup off the header's
 * members first and deletes it later, because the request usually comes from a click inside it.
 */
#include "Tarnu/Teams/Screens/SettingsHeader.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QBoxLayout>
#include <QDialog>
#include <QPainter>

#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Design/ElidedLine.h"
#include "Tarnu/Design/StyledText.h"
#include "Tarnu/Design/Symbol.h"
#include "Tarnu/Settings/Kit/SettingsWidgets.h"
#include "Tarnu/Teams/Screens/TeamSheets.h"
#include "Tarnu/Teams/TeamsModel.h"

namespace tarnu {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

// A plain button whose whole rectangle takes clicks and that draws nothing
// of its own.
class PlainButton : public QAbstractButton {
  public:
    using QAbstractButton::QAbstractButton;

  protected:
    // QAbstractButton leaves this pure virtual, so it has to exist; what is seen comes from the
    // child widgets laid out in the button.
    void paintEvent(QPaintEvent*) override {}
};

// The switcher rows report "selected" to assistive technologies.
class SwitcherRowAccessible : public QAccessibleWidget {
  public:
    explicit SwitcherRowAccessible(SwitcherRow* row) : QAccessibleWidget(row, QAccessible::Button) {}
    QAccessible::State state() const override {
        auto state = QAccessibleWidget::state();
        state.selectable = true;
        // Asked of the row at each query, not stored. The cast holds because the constructor takes
        // nothing but a SwitcherRow.
        state.selected = static_cast<SwitcherRow*>(widget())->selected();
        return state;
    }
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name && !widget()->accessibleName().isEmpty()) return widget()->accessibleName();
        return QAccessibleWidget::text(t);
    }
};

// Qt offers every object that needs an interface to its factories in turn; null passes it on to
// the next, so other widgets keep their usual interface.
QAccessibleInterface* switcherRowFactory(const QString&, QObject* object) {
    if (auto* row = dynamic_cast<SwitcherRow*>(object)) return new SwitcherRowAccessible(row);
    return nullptr;
}

// Called by both row constructors. The static local makes the installation happen once per
// process, however many rows are built.
void installAccessibleFactory() {
    static const bool installed = [] {
        QAccessible::installFactory(switcherRowFactory);
        return true;
    }();
    (void)installed;
}

}  // namespace

// ---- Rules ------------------------------------------------------------------------------------------

namespace WorkspaceRules {

// Falls from name to email to a fixed text: an account with no name but an email is titled by the
// email. "Sign in" stands for no account at all.
QString headerTitle(const std::optional<TeamScreensHost::Account>& account) {
    if (!account) return "Sign in";
    if (account->name) return q(*account->name);
    if (account->email) return q(*account->email);
    return "Tarnu account";
}

QString workspaceLine(const std::optional<TeamWorkspace>& selected) {
    return (selected ? q(selected->name) : QString("Personal")) + " workspace";
}

// Gives, for example, "Admin · 1 person" or "Viewer · 3 people". The count is the one carried by
// the team record, so no member list has to be loaded.
QString switcherDetail(const TeamWorkspace& ws) {
    return q(TeamRules::capitalizedRoleName(ws.role)) + " \u00b7 " + QString::number(ws.memberCount) +
           (ws.memberCount == 1 ? " person" : " people");
}

// Keeps the tile from being blank when no initial can be drawn from the name.
QString smallTileText(const QString& name) {
    const QString initial = InitialsTile::initialOf(name);
    return initial.isEmpty() ? QString("?") : initial;
}

// Until the drive list is loaded the count is taken as 1; a list that is loaded but empty gives 0.
int driveCount(TeamsModel& teams, const TeamWorkspace& ws) {
    auto& drives = teams.drives(ws);
    if (!drives.list()) return 1;
    return static_cast<int>(drives.drives().size());
}

// A loaded member list wins over the count in the team record, which may differ from it. Without a
// list the record's count is used.
int peopleCount(const TeamsModel& teams, const TeamWorkspace& ws) {
    const auto& members = teams.members();
    if (auto found = members.find(ws.id); found != members.end()) return static_cast<int>(found->second.size());
    return static_cast<int>(ws.memberCount);
}

// There is no default case, so a compiler that checks enum switches can point here when a role is
// added; the last return covers values outside the enum.
Chip::Tone roleTone(TeamWorkspace::Role role) {
    switch (role) {
        case TeamWorkspace::Role::owner:
            return Chip::Tone::accent;
        case TeamWorkspace::Role::admin:
            return Chip::Tone::neutral;
        case TeamWorkspace::Role::member:
        case TeamWorkspace::Role::viewer:
            return Chip::Tone::outline;
    }
    return Chip::Tone::outline;
}

}  // namespace WorkspaceRules

// The chip has no parent: the caller owns it until it is put into a layout or given one.
Chip* roleChip(TeamWorkspace::Role role) {
    return new Chip(q(TeamRules::capitalizedRoleName(role)), WorkspaceRules::roleTone(role));
}

// ---- Small tile and card ------------------------------------------------------------------------

SmallTile::SmallTile(const QString& name, QWidget* parent)
    : QWidget(parent), text_(WorkspaceRules::smallTileText(name)) {
    setFixedSize(28, 28);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* text = makeText(text_, 15, QFont::Normal, Palette::onSolid, FontDesign::serif);
    text->setAlignment(Qt::AlignCenter);
    layout->addWidget(text, 0, Qt::AlignCenter);
    // The tile sits inside a clickable row; without this it would take the presses meant for the
    // button beneath.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void SmallTile::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    prepare(painter, this);
    painter.fillPath(continuousRect(rect(), 8), Palette::solid.resolve(this));
}

// The counts are read once, here, and the card connects to no signal of the model. Showing newer
// numbers takes a new card.
TeamCard::TeamCard(TeamScreensHost& host, const TeamWorkspace& ws, QWidget* trailing, QWidget* parent)
    : QWidget(parent) {
    auto& teams = host.teamModel();
    const int drives = WorkspaceRules::driveCount(teams, ws);
    const int people = WorkspaceRules::peopleCount(teams, ws);
    auto* inner = new QWidget;
    auto* row = new QHBoxLayout(inner);
    row->setContentsMargins(16, 16, 16, 16);
    row->setSpacing(14);
    row->addWidget(new InitialsTile(q(ws.name)), 0, Qt::AlignVCenter);
    auto* column = new QVBoxLayout;
    column->setSpacing(3);
    column->addWidget(new StyledText(plainRuns(q(ws.name)), 15, QFont::Medium, Palette::ink, false));
    summary_ = new StyledText(plainRuns(q(TeamRules::summary(ws.role, drives, people))), 12, QFont::Normal,
                              Palette::inkSecondary, false);
    column->addWidget(summary_);
    row->addLayout(column, 1);
    // May be null for a card with nothing at its end. Otherwise the layout makes it a child of the
    // card's content, so it goes when the card goes.
    if (trailing) row->addWidget(trailing, 0, Qt::AlignVCenter);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(groupSurface(inner, 16));
}

QString TeamCard::summary() const { return summary_->text(); }

// ---- Switcher -------------------------------------------------------------------------------------

SwitcherRow::SwitcherRow(const QString& title, const QString& detail, bool selected, QWidget* parent)
    : QAbstractButton(parent), selected_(selected), height_(44) {
    // Has to come before the name is set: that notifies accessibility, which may create the row's
    // interface at once, and one made without the factory would not report "selected".
    installAccessibleFactory();
    setAccessibleName(title);
    setObjectName("workspaceRow");
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 0, 8, 0);
    row->setSpacing(10);
    row->addWidget(new SmallTile(title), 0, Qt::AlignVCenter);
    auto* column = new QVBoxLayout;
    column->setSpacing(1);
    auto* titleText = new StyledText(plainRuns(title), 13.5, QFont::Medium, Palette::ink, false);
    auto* detailText = new StyledText(plainRuns(detail), 11.5, QFont::Normal, Palette::inkSecondary, false);
    for (auto* text : {titleText, detailText}) {
        // Lets clicks on the text reach the row, which is the button.
        text->setAttribute(Qt::WA_TransparentForMouseEvents);
        column->addWidget(text);
    }
    row->addLayout(column, 1);
    row->addSpacing(8);
    // Selection is fixed for the row's lifetime, so the mark, shadow and border are added here and
    // never removed; the next opening of the switcher builds new rows.
    if (selected_) {
        check_ = new Symbol("checkmark", 12, true, Palette::accentInk);
        row->addWidget(check_, 0, Qt::AlignVCenter);
        addRaisedShadow(this);
        // The 10 is the value paintEvent passes for the fill as well; change both together so that
        // border and fill keep the same shape.
        new BorderOverlay(this, raisedBorder(10));
    }
    setFixedHeight(height_);
}

SwitcherRow::SwitcherRow(const QString& symbol, const QString& title, QWidget* parent)
    : QAbstractButton(parent), height_(34) {
    installAccessibleFactory();
    setAccessibleName(title);
    setObjectName("switcherAction");
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 0, 8, 0);
    row->setSpacing(10);
    auto* glyph = new QWidget;
    // As wide as a SmallTile, and margins and spacing equal those of the workspace rows, so the
    // action titles line up under the workspace names.
    glyph->setFixedWidth(28);
    glyph->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* glyphRow = new QHBoxLayout(glyph);
    glyphRow->setContentsMargins(0, 0, 0, 0);
    glyphRow->addWidget(new Symbol(symbol, 12, true, Palette::inkSecondary), 0, Qt::AlignCenter);
    row->addWidget(glyph);
    auto* text = makeText(title, 13.5, QFont::Normal, Palette::ink);
    text->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(text);
    row->addStretch(1);
    setFixedHeight(height_);
}

// The width comes from the layout's contents; the height is the fixed one of the row's kind, 44
// for a workspace and 34 for an action.
QSize SwitcherRow::sizeHint() const { return {QAbstractButton::sizeHint().width(), height_}; }

void SwitcherRow::paintEvent(QPaintEvent*) {
    if (!selected_) return;
    QPainter painter(this);
    prepare(painter, this);
    paintRaisedFill(painter, QRectF(rect()), 10, this);
}

// Lists the workspaces as the model has them at this moment: Personal first, then the teams in the
// model's order. Any of the three callbacks may be empty; an empty `done` is replaced by one that
// does nothing, so that pick can call it without a test.
WorkspaceSwitcher::WorkspaceSwitcher(TeamScreensHost& host, std::function<void()> newTeam, std::function<void()> join,
                                     std::function<void()> done, QWidget* parent)
    : QWidget(parent), host_(host), done_(done ? std::move(done) : [] {}) {
    setObjectName("workspaceSwitcher");
    setFixedWidth(width);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(8, 8, 8, 8);
    column->setSpacing(2);
    auto* caption = makeText("Workspaces", 11.5, QFont::Normal, Palette::inkTertiary);
    caption->setContentsMargins(10, 4, 10, 4);
    column->addWidget(caption);

    auto& teams = host_.teamModel();
    const auto selected = teams.selectedTeam();
    // Marked when no team is selected, as a missing selection is how the model expresses the
    // personal workspace.
    auto* personal = new SwitcherRow("Personal", "Just you", !selected);
    connect(personal, &QAbstractButton::clicked, this, [this] { pick(std::nullopt); });
    rows_.push_back(personal);
    column->addWidget(personal);
    for (const auto& ws : teams.workspaces()) {
        auto* row = new SwitcherRow(q(ws.name), WorkspaceRules::switcherDetail(ws), selected && selected->id == ws.id);
        // Captures a copy of the team, since the loop's reference points into the model's list,
        // which can be reloaded while the popup is open.
        connect(row, &QAbstractButton::clicked, this, [this, ws] { pick(ws); });
        rows_.push_back(row);
        column->addWidget(row);
    }
    auto* divider = new QWidget;
    auto* dividerRow = new QHBoxLayout(divider);
    dividerRow->setContentsMargins(8, 6, 8, 6);
    auto* hairline = new QWidget;
    hairline->setFixedHeight(1);
    hairline->setAutoFillBackground(false);
    // paintEvent finds the line by this name; renaming it in one place would leave the line
    // undrawn.
    hairline->setObjectName("switcherDivider");
    dividerRow->addWidget(hairline);
    column->addWidget(divider);
    // The hairline is painted by the switcher itself (see paintEvent).
    newTeam_ = new SwitcherRow("plus", "New team workspace\u2026");
    join_ = new SwitcherRow("person.badge.plus", "Join a team\u2026");
    connect(newTeam_, &QAbstractButton::clicked, this, [newTeam] {
        if (newTeam) newTeam();
    });
    connect(join_, &QAbstractButton::clicked, this, [join] {
        if (join) join();
    });
    column->addWidget(newTeam_);
    column->addWidget(join_);
}

void WorkspaceSwitcher::pick(const std::optional<TeamWorkspace>& ws) {
    auto& teams = host_.teamModel();
    teams.setSelectedWorkspace(ws ? std::optional(ws->id) : std::nullopt);
    // The account pane is left for the team's own pane when a team is picked. Any other pane stays
    // open, as it does when Personal is picked. The selection is set first, so the team pane opens
    // on the new team.
    if (ws && host_.settingsPane() == SettingsPane::account) host_.setSettingsPane(SettingsPane::team);
    // Called through a local copy, because `done` closes the popup this switcher lives in and the
    // function must outlast done_. Nothing of the switcher is used afterwards.
    auto done = done_;
    done();
}

void WorkspaceSwitcher::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    prepare(painter, this);
    painter.fillRect(rect(), Palette::canvas.resolve(this));
    if (auto* line = findChild<QWidget*>("switcherDivider")) {
        // The hairline is nested in the divider widget, so its origin has to be mapped into the
        // switcher's coordinates before painting.
        const QRect at(line->mapTo(this, QPoint(0, 0)), line->size());
        painter.fillRect(at, Palette::hairline.resolve(this));
    }
}

// ---- Header ---------------------------------------------------------------------------------------

SettingsHeader::SettingsHeader(TeamScreensHost& host, bool selected, QWidget* parent)
    : QWidget(parent), host_(host), selected_(selected) {
    setObjectName("settingsHeader");
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(6, 6, 2, 6);
    row->setSpacing(2);

    account_ = new PlainButton;
    account_->setObjectName("accountButton");
    auto* label = new QHBoxLayout(account_);
    label->setContentsMargins(0, 0, 0, 0);
    label->setSpacing(10);
    // A lasting frame of fixed size: refresh swaps the Avatar inside it without the texts beside
    // it moving.
    avatarSlot_ = new QWidget;
    avatarSlot_->setFixedSize(30, 30);
    avatarSlot_->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* avatarRow = new QHBoxLayout(avatarSlot_);
    avatarRow->setContentsMargins(0, 0, 0, 0);
    label->addWidget(avatarSlot_, 0, Qt::AlignVCenter);
    auto* column = new QVBoxLayout;
    column->setSpacing(1);
    title_ = new StyledText({}, 13, QFont::Medium, Palette::ink, false);
    title_->setAttribute(Qt::WA_TransparentForMouseEvents);
    column->addWidget(title_);
    workspace_ = new QWidget;
    workspace_->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* workspaceRow = new QHBoxLayout(workspace_);
    workspaceRow->setContentsMargins(0, 0, 0, 0);
    column->addWidget(workspace_);
    label->addLayout(column, 1);
    row->addWidget(account_, 1);
    // Does nothing if the account pane is already open, sparing the host a change to the same
    // pane.
    connect(account_, &QAbstractButton::clicked, this, [this] {
        if (host_.settingsPane() != SettingsPane::account) host_.setSettingsPane(SettingsPane::account);
    });

    switch_ = new PlainButton;
    switch_->setObjectName("switchWorkspace");
    switch_->setToolTip("Switch workspace");
    switch_->setAccessibleName("Switch workspace");
    switch_->setFixedSize(24, 32);
    auto* chevron = new QHBoxLayout(switch_);
    chevron->setContentsMargins(0, 0, 0, 0);
    chevron->addWidget(new Symbol("chevron.up.chevron.down", 11, true, Palette::inkSecondary), 0, Qt::AlignCenter);
    row->addWidget(switch_, 0, Qt::AlignVCenter);
    connect(switch_, &QAbstractButton::clicked, this, [this] { setSwitching(!switching()); });

    auto& teams = host_.teamModel();
    // Two signals feed the same line: a reloaded list may carry a new name for the selected team,
    // and a new selection names another one.
    connect(&teams, &TeamsModel::workspacesChanged, this, [this] { refresh(); });
    connect(&teams, &TeamsModel::selectedWorkspaceChanged, this, [this] { refresh(); });
    // Fills in the title, picture and workspace line, which are still empty; it needs title_,
    // avatarSlot_ and workspace_ with their layouts in place.
    refresh();
}

SettingsHeader::~SettingsHeader() {
    // The popup goes first, while the header is still whole.
    if (popup_) {
        // Disconnected first, so the popup's destroyed signal doesn't call back into a header that
        // is being torn down. Left to the QWidget base, the deletion would come after the header's
        // own members are gone.
        disconnect(popup_, nullptr, this, nullptr);
        delete popup_.data();
    }
}

void SettingsHeader::refresh() {
    const auto& account = host_.account();
    title_->setRuns(plainRuns(WorkspaceRules::headerTitle(account)));
    // Nothing of the old picture or line can be inside its own handler here.
    for (auto* old : avatarSlot_->findChildren<Avatar*>(Qt::FindDirectChildrenOnly)) delete old;
    auto* avatar = new Avatar(30, account);
    avatar->setAttribute(Qt::WA_TransparentForMouseEvents);
    avatarSlot_->layout()->addWidget(avatar);
    auto* layout = workspace_->layout();
    // takeAt passes on the item but not its widget, so both are deleted, and the widget has to be
    // read before the item goes. The loop ends on the null that an empty layout returns.
    while (auto* item = layout->takeAt(0)) {
        QWidget* old = item->widget();
        delete item;
        delete old;
    }
    // Cut at its end; clicks go through to the header beneath.
    auto* line = new ElidedLine(WorkspaceRules::workspaceLine(host_.teamModel().selectedTeam()), 11.5, QFont::Normal,
                                Palette::inkTertiary, Qt::ElideRight);
    // Ignoring the width hint keeps a long team name from widening the header; the line is cut to
    // the room it gets.
    line->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    line->setFixedHeight(line->fontMetrics().height());
    line->setAttribute(Qt::WA_TransparentForMouseEvents);
    layout->addWidget(line);
}

void SettingsHeader::setSelected(bool selected) {
    if (selected == selected_) return;
    selected_ = selected;
    update();
}

// Worded anew from the model, so it is the full text even where the shown line is cut.
QString SettingsHeader::workspaceText() const {
    return WorkspaceRules::workspaceLine(host_.teamModel().selectedTeam());
}

void SettingsHeader::setSwitching(bool on) {
    if (on == switching()) return;
    if (!on) {
        // The members are cleared before the popup is hidden, so whatever runs during the hiding
        // already finds the header without a popup.
        QPointer<QWidget> popup = popup_;
        popup_ = nullptr;
        switcher_ = nullptr;
        if (popup) {
            // The popup is being closed on purpose, so its later destruction need not be reported
            // to the header.
            disconnect(popup, nullptr, this, nullptr);
            popup->hide();
            // Deferred, because a pick or action gets here from the click handler of a button
            // inside the popup; deleting at once would destroy that button while its signal is
            // still running.
            popup->deleteLater();
        }
        return;
    }
    // A window of its own, yet a child of the header for ownership.
    auto* popup = new QWidget(this, Qt::Popup);
    popup->setAttribute(Qt::WA_DeleteOnClose);
    popup->setAccessibleName("Workspaces");
    auto* layout = new QVBoxLayout(popup);
    layout->setContentsMargins(0, 0, 0, 0);
    // The callbacks below may run after the header is gone, so each tests this guarded pointer
    // before using it.
    QPointer<SettingsHeader> self(this);
    auto newTeam = [self] {
        if (!self) return;
        // The popup is closed before the sheet is presented, so the two are not open together.
        self->setSwitching(false);
        self->creating_ = true;
        auto* dialog = presentSheet(
            self, [self](std::function<void()> done) { return new NewTeamSheet(self->host_, std::move(done)); },
            "New team workspace");
        // Reset on `finished`, which a dialog sends whether it was accepted or rejected, so
        // creating_ doesn't stay set after a cancelled sheet.
        connect(dialog, &QDialog::finished, self, [self] {
            if (self) self->creating_ = false;
        });
    };
    auto join = [self] {
        if (!self) return;
        self->setSwitching(false);
        auto& teams = self->host_.teamModel();
        // Dropped before the sheet is shown, so it starts without a link left from an earlier
        // join.
        teams.setPendingJoin(std::nullopt);
        teams.setShowingJoin(true);
    };
    auto done = [self] {
        if (self) self->setSwitching(false);
    };
    switcher_ = new WorkspaceSwitcher(host_, newTeam, join, done);
    layout->addWidget(switcher_);
    popup_ = popup;
    // Clicking outside closes a popup window; the header follows.
    connect(popup, &QObject::destroyed, this, [self, popup] {
        if (self && self->popup_ == popup) {
            self->popup_ = nullptr;
            self->switcher_ = nullptr;
        }
    });
    // Gives the popup its final size before it is placed and shown.
    popup->adjustSize();
    // Open to the trailing side of the chevron.
    const QPoint at = switch_->mapToGlobal(QPoint(switch_->width(), 0));
    // A popup is placed in screen coordinates, hence the mapping above: with the 24 wide button at
    // (200, 50) on the screen, the popup's top left corner lands at (224, 50).
    popup->move(at);
    popup->show();
}

void SettingsHeader::paintEvent(QPaintEvent*) {
    // Unselected, the header paints nothing and what lies behind it shows through.
    if (!selected_) return;
    QPainter painter(this);
    prepare(painter, this);
    painter.fillPath(continuousRect(QRectF(rect()), 8), Palette::selection.resolve(this));
}

}  // namespace tarnu
