/*
 * Works out which owned teams still have nobody invited, offers them as launcher commands, and
 * runs the two-page window that invites people and then opens the team's drive. The rules in
 * TeamSetup are computed afresh from TeamsModel on every call, so the commands, the pages and the
 * window agree without sharing a cache. A command stores the team's id in the model and the
 * starting page in a static flag, then asks the host to open the window. The window turns its team
 * and its step into a page in rebuild(), which the model's signals and the main button both lead
 * back to. The pages refill themselves from the model's signals while they stay up.
 */
#include "Tarnu/Teams/Screens/TeamSetup.h"

#include <QApplication>
#include <QBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>

#include "Tarnu/Design/Controls.h"
#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Design/Environment.h"
#include "Tarnu/Design/FadingPicture.h"
#include "Tarnu/Design/Palette.h"
#include "Tarnu/Design/Surfaces.h"
#include "Tarnu/Design/Symbol.h"
#include "Tarnu/Design/ViewClock.h"
#include "Tarnu/Onboarding/GlyphField.h"
#include "Tarnu/Settings/Kit/SettingsWidgets.h"
#include "Tarnu/Teams/Screens/InviteRow.h"
#include "Tarnu/Teams/Screens/TeamScreensHost.h"
#include "Tarnu/Teams/TeamsModel.h"
#include "Tarnu/Teams/WorkspaceDrives.h"

namespace tarnu {

namespace {

// The set-up animation of "Continue": (0.2, 0.7) and (0.2, 1.0) over 0.6 s;
// the pages move 8 points as they change.
const Animation setUpCurve{Animation::Kind::timingCurve, 0.2, 0.7, 0.2, 1.0, 0.6};
constexpr int pageTravel = 8;

QString q(const std::string& text) { return QString::fromStdString(text); }
}  // namespace

// ---- Rules ------------------------------------------------------------------------------------------

namespace TeamSetup {

// Leaves out the signed-in person by comparing e-mail addresses: with me as a@x and members a@x
// and b@x, only b@x comes back. While the model has no me, nobody is left out, which is why the
// pages also refill on meChanged. A team without an entry in the member lists gives an empty
// result.
std::vector<TeamMember> otherMembers(const TeamsModel& teams, const TeamWorkspace& ws) {
    std::vector<TeamMember> out;
    auto found = teams.members().find(ws.id);
    if (found == teams.members().end()) return out;
    for (const auto& member : found->second)
        if (!teams.me() || member.email != teams.me()->email) out.push_back(member);
    return out;
}

std::vector<TeamInvite> invitesOf(const TeamsModel& teams, const TeamWorkspace& ws) {
    auto found = teams.invites().find(ws.id);
    return found == teams.invites().end() ? std::vector<TeamInvite>{} : found->second;
}

// Adds the people who already joined to the open invites: two other members and one invite make 3.
int invitedCount(const TeamsModel& teams, const TeamWorkspace& ws) {
    return static_cast<int>(otherMembers(teams, ws).size() + invitesOf(teams, ws).size());
}

// The invite step is done as soon as one other member or one invite exists. The ready step never
// counts as done, whatever the lists hold.
bool isDone(TeamSetupStep step, const TeamWorkspace& ws, const TeamsModel& teams) {
    if (step == TeamSetupStep::ready) return false;
    return invitedCount(teams, ws) > 0;
}

// Holds the invite step or nothing, so callers may take front() after checking for empty. Someone
// who can't manage the team has nothing pending, even when nobody is invited.
std::vector<TeamSetupStep> pendingSetupSteps(const TeamWorkspace& ws, const TeamsModel& teams) {
    if (!canManage(ws.role)) return {};
    if (isDone(TeamSetupStep::invite, ws, teams)) return {};
    return {TeamSetupStep::invite};
}

// Narrower than pendingSetupSteps(): the role has to be owner, so an admin gets no reminder here.
// Teams put away with hide() are skipped before their steps are looked at.
std::vector<std::pair<TeamWorkspace, TeamSetupStep>> pendingTeamSetups(const TeamsModel& teams) {
    std::vector<std::pair<TeamWorkspace, TeamSetupStep>> out;
    for (const auto& ws : teams.workspaces()) {
        if (ws.role != TeamWorkspace::Role::owner) continue;
        if (isHidden(teams, ws.id)) continue;
        auto steps = pendingSetupSteps(ws, teams);
        if (!steps.empty()) out.emplace_back(ws, steps.front());
    }
    return out;
}

bool isHidden(const TeamsModel& teams, const std::string& id) {
    // A key that was never written reads as not hidden, so a new team is offered until hide() is
    // called for it.
    return teams.defaults().getBool(std::string(hiddenKeyPrefix) + id).value_or(false);
}

void hide(const TeamsModel& teams, const std::string& id) {
    // The flag is written only for an id the model lists at this moment; an unknown id leaves no
    // key behind in the defaults.
    for (const auto& ws : teams.workspaces())
        if (ws.id == id) {
            SharedDefaults defaults = teams.defaults();
            defaults.setBool(std::string(hiddenKeyPrefix) + id, true);
            return;
        }
}

// Prefers the first drive marked main and falls back to the first in the list, so the answer is
// empty only for an empty list. The ready page names this drive and openDrive() opens it; both
// have to ask here so that they mean the same one.
std::optional<DriveInfo> teamDrive(const std::vector<DriveInfo>& drives) {
    for (const auto& drive : drives)
        if (drive.isMain()) return drive;
    if (!drives.empty()) return drives.front();
    return std::nullopt;
}

// The count comes from invitedCount(), so people who already joined are included: one other member
// and two invites read "3 people are invited."
QString readySubtitle(int count) {
    if (count == 0) return "Invite people any time.";
    if (count == 1) return "1 person is invited.";
    return QString::number(count) + " people are invited.";
}

QString roleWord(TeamWorkspace::Role role) {
    // The switch has no default, so a compiler that checks enum switches can point out a role
    // added later. A value outside the four ends in the empty string below it.
    switch (role) {
        case TeamWorkspace::Role::owner:
            return "Owner";
        case TeamWorkspace::Role::admin:
            return "Admin";
        case TeamWorkspace::Role::member:
            return "Member";
        case TeamWorkspace::Role::viewer:
            return "Viewer";
    }
    return {};
}

QString initialOf(const QString& email) { return InitialsTile::initialOf(email); }

}  // namespace TeamSetup

// Finds the window by the object name its constructor sets, so no pointer to it has to be kept. Qt
// counts a minimised or covered window as visible, so such a window still answers true.
bool isTeamSetupWindowOpen() {
    for (QWidget* window : QApplication::topLevelWidgets())
        if (window->objectName() == TeamSetupWindow::windowID && window->isVisible()) return true;
    return false;
}

// ---- The launcher's commands ------------------------------------------------------------------------

QString TeamCommand::title() const {
    const QString name = QString::fromStdString(team.name);
    return action == Action::setUp ? "Finish setting up " + name : "Team onboarding for " + name;
}

namespace TeamCommands {

// A team with a pending set-up appears twice, first as "Finish setting up" and later as "Team
// onboarding", because whoever has pending steps can also manage the team. All the set-ups come
// before all the onboardings.
std::vector<TeamCommand> commands(const TeamsModel& teams) {
    std::vector<TeamCommand> out;
    for (const auto& [ws, step] : TeamSetup::pendingTeamSetups(teams)) out.push_back({TeamCommand::Action::setUp, ws});
    for (const auto& ws : teams.workspaces())
        if (canManage(ws.role)) out.push_back({TeamCommand::Action::onboarding, ws});
    return out;
}

// Both values must be in place before the window opens: its showEvent() reads the flag to pick the
// page and finds the team through the setting-up id. Opened first, it would show that there is no
// team to set up.
void perform(const TeamCommand& command, TeamScreensHost& host) {
    TeamSetupWindow::startsAtFirstStep = command.action == TeamCommand::Action::onboarding;
    host.teamModel().setSettingUpID(command.team.id);
    host.openWindow(TeamSetupWindow::windowID);
}

void hideSetUp(const TeamsModel& teams, const std::string& workspaceID) { TeamSetup::hide(teams, workspaceID); }

}  // namespace TeamCommands

// ---- Rows and marks ---------------------------------------------------------------------------------

SetupLine::SetupLine(const QString& symbol, TextRuns text, QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    auto* mark = new Symbol(symbol, 12, true, Palette::inkSecondary);
    mark->setFixedWidth(16);
    // Aligned to the top so that the symbol stays beside the first line when the text wraps.
    row->addWidget(mark, 0, Qt::AlignTop);
    text_ = new StyledText(std::move(text), 12.5, QFont::Normal, Palette::ink, true);
    row->addWidget(text_, 1);
}

namespace {

// The round initial of a person or an invite, 32 points across.
class InitialDisc : public QWidget {
  public:
    explicit InitialDisc(const QString& email) : initial_(TeamSetup::initialOf(email)) { setFixedSize(32, 32); }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The colours are resolved at each paint rather than kept, so the disc follows a change
        // between light and dark.
        const Appearance appearance = appearanceOf(this);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Palette::fill.resolve(appearance));
        painter.drawEllipse(rect());
        painter.setPen(Palette::inkSecondary.resolve(appearance));
        painter.setFont(designFont(13, QFont::Medium));
        painter.drawText(rect(), Qt::AlignCenter, initial_);
    }

  private:
    QString initial_;
};

class Hairline : public QWidget {
  public:
    Hairline() { setFixedHeight(1); }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), Palette::hairline.resolve(appearanceOf(this)));
    }
};

// Builds one line of the people box with a rule above it, which parts it from the invite row or
// the person before. The row is made without a parent; the layout it is added to takes it over.
QWidget* personRow(const QString& email, const QString& detail) {
    auto* row = new QWidget;
    auto* column = new QVBoxLayout(row);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* ruleRow = new QHBoxLayout;
    // The rule starts where the address does: 16 of margin, 32 for the disc and 12 of spacing make
    // 60. Change one of these and this number has to follow.
    ruleRow->setContentsMargins(60, 0, 0, 0);
    ruleRow->addWidget(new Hairline);
    column->addLayout(ruleRow);
    auto* line = new QHBoxLayout;
    line->setContentsMargins(16, 9, 16, 9);
    line->setSpacing(12);
    line->addWidget(new InitialDisc(email));
    auto* address = new StyledText(plainRuns(email), 13.5, QFont::Normal, Palette::ink, false);
    line->addWidget(address, 1);
    line->addSpacing(8);
    line->addWidget(makeText(detail, 12, QFont::Normal, Palette::inkSecondary));
    column->addLayout(line);
    return row;
}

}  // namespace

// ---- The invite page --------------------------------------------------------------------------------

TeamInviteStep::TeamInviteStep(TeamScreensHost& host, TeamWorkspace ws, QWidget* parent)
    : QWidget(parent), host_(host), ws_(std::move(ws)) {
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(22);
    stack->addWidget(new Headline("Who's on " + q(ws_.name) + "?", "Invite the people you work with.", 36, true), 0,
                     Qt::AlignHCenter);

    auto* box = new QWidget;
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 2, 0, 2);
    column->setSpacing(0);
    invite_ = new InviteRow(host_, ws_);
    column->addWidget(invite_);
    rows_ = new QVBoxLayout;
    rows_->setContentsMargins(0, 0, 0, 0);
    rows_->setSpacing(0);
    column->addLayout(rows_);
    // Many people would run under the bottom bar: the box scrolls inside the
    // page instead, and the window keeps its size.
    scroller_ = new QScrollArea;
    scroller_->setWidgetResizable(true);
    scroller_->setFrameShape(QFrame::NoFrame);
    scroller_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroller_->viewport()->setAutoFillBackground(false);
    auto* surface = groupSurface(box, 18);
    // Maximum keeps the box no taller than its rows, and the stretch below it takes the rest of
    // the page. Without the two, a short list would be pulled to the full height of the scroll
    // area.
    surface->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    auto* holder = new QWidget;
    holder->setAutoFillBackground(false);
    auto* holderColumn = new QVBoxLayout(holder);
    holderColumn->setContentsMargins(0, 0, 0, 0);
    holderColumn->addWidget(surface);
    holderColumn->addStretch(1);
    scroller_->setWidget(holder);
    // Repeated on purpose: QScrollArea::setWidget() switches the widget's autoFillBackground on,
    // which would paint over the glyph field behind the page.
    holder->setAutoFillBackground(false);
    scroller_->setFixedWidth(560);
    stack->addWidget(scroller_, 1, Qt::AlignHCenter);

    auto* note = new StyledText(templateRuns("**Link:** they join at once, so send it privately. **Email:** when they "
                                             "accept, Tarnu asks you to add them, and they read you a six-digit code."),
                                12, QFont::Normal, Palette::inkSecondary, true);
    note->setFixedWidth(560);
    stack->addWidget(note, 0, Qt::AlignHCenter);

    TeamsModel& teams = host_.teamModel();
    // The three signals cover everything a row depends on: who joined, who is invited, and which
    // member is me and therefore left out.
    connect(&teams, &TeamsModel::membersChanged, this, [this] { fillRows(); });
    connect(&teams, &TeamsModel::invitesChanged, this, [this] { fillRows(); });
    connect(&teams, &TeamsModel::meChanged, this, [this] { fillRows(); });
    fillRows();
}

// Throws all the rows away and builds them again, members first and then invites. The invite row
// sits outside rows_, so what is being typed there survives a refill.
void TeamInviteStep::fillRows() {
    // takeAt() hands over the layout item but not its widget, so both have to be released. The
    // widgets go with deleteLater() because a refill can be started by a signal that is still
    // being handled.
    while (auto* item = rows_->takeAt(0)) {
        if (auto* widget = item->widget()) widget->deleteLater();
        delete item;
    }
    details_.clear();
    const TeamsModel& teams = host_.teamModel();
    for (const auto& member : TeamSetup::otherMembers(teams, ws_)) {
        details_ << TeamSetup::roleWord(member.role);
        rows_->addWidget(personRow(q(member.email), details_.back()));
    }
    for (const auto& invite : TeamSetup::invitesOf(teams, ws_)) {
        details_ << "Invited · " + TeamSetup::roleWord(invite.role);
        rows_->addWidget(personRow(q(invite.email), details_.back()));
    }
}

QStringList TeamInviteStep::rowDetails() const { return details_; }

// ---- The ready page ---------------------------------------------------------------------------------

namespace {

// The ink tile with the team mark and the green check at its corner.
class TeamTile : public QWidget {
  public:
    TeamTile() {
        // The 104-point tile starts at (8, 8). Its shadow is drawn 6 points lower and so ends at
        // 118, and the check's circle runs from 88 to 120 in both directions, which is why the
        // widget is 120 wide and 132 high.
        setFixedSize(104 + 8 + 8, 104 + 8 + 12 + 8);
        centre(new Symbol("person.2", 40, true, Palette::onSolid), QRect(8, 8, 104, 104));
        centre(new Symbol("checkmark", 14, true, AdaptiveColor{0xFFFFFF, 1, 0xFFFFFF, 1}),
               QRect(8 + 104 - 24, 8 + 104 - 24, 32, 32));
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const Appearance appearance = appearanceOf(this);
        const QRectF tile(8, 8, 104, 104);
        painter.setPen(Qt::NoPen);
        QColor shade = Palette::shadow.resolve(appearance);
        shade.setAlphaF(shade.alphaF() * 0.35f);
        painter.setBrush(shade);
        painter.drawRoundedRect(tile.translated(0, 6), 26, 26);
        painter.setBrush(Palette::solid.resolve(appearance));
        painter.drawRoundedRect(tile, 26, 26);
        painter.setBrush(Palette::good.resolve(appearance));
        // For a QRectF, right() is the left edge plus the width, here 112, so the circle starts at
        // 88 and lies exactly under the holder made for the checkmark in the constructor.
        painter.drawEllipse(QRectF(tile.right() - 24, tile.bottom() - 24, 32, 32));
    }

  private:
    void centre(QWidget* mark, const QRect& area);
};

}  // namespace

// The mark gets a holder with a fixed place and is centred in it by a layout, so its own size
// doesn't have to be known here. The tile owns the holder, and the holder owns the mark.
void TeamTile::centre(QWidget* mark, const QRect& area) {
    auto* holder = new QWidget(this);
    holder->setGeometry(area);
    auto* layout = new QHBoxLayout(holder);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(mark, 0, Qt::AlignCenter);
}

TeamReadyStep::TeamReadyStep(TeamScreensHost& host, TeamWorkspace ws, QWidget* parent)
    : QWidget(parent), host_(host), ws_(std::move(ws)) {
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(26);
    TeamsModel& teams = host_.teamModel();
    // The list can hold the three signals only because they share one member-function type. A
    // signal with other parameters needs its own connect, as listChanged has below.
    for (auto signal : {&TeamsModel::membersChanged, &TeamsModel::invitesChanged, &TeamsModel::meChanged})
        connect(&teams, signal, this, [this] { fill(); });
    WorkspaceDrives& drives = teams.drives(ws_);
    connect(&drives, &WorkspaceDrives::listChanged, this, [this] { fill(); });
    fill();
}

// Builds the page again from the lists of people and drives, since the drive's name and the
// invited count may both arrive after the page is up.
void TeamReadyStep::fill() {
    while (auto* item = layout_->takeAt(0)) {
        // The stretch added at the end of the last fill comes back as an item without a widget,
        // hence the check.
        if (auto* widget = item->widget()) widget->deleteLater();
        delete item;
    }
    TeamsModel& teams = host_.teamModel();
    const int count = TeamSetup::invitedCount(teams, ws_);
    subtitle_ = TeamSetup::readySubtitle(count);
    lines_.clear();
    WorkspaceDrives& drives = teams.drives(ws_);
    if (auto drive = TeamSetup::teamDrive(drives.drives()))
        lines_.push_back(templateRuns("**%1** is the team's drive. Rename it or add more in Settings → Drives.",
                                      {q(drives.volumeName(*drive))}));
    if (count == 0) lines_.push_back(templateRuns("Invite from the tray or Settings → Team."));

    layout_->addWidget(new TeamTile, 0, Qt::AlignHCenter);
    layout_->addWidget(new Headline(q(ws_.name) + " is ready", subtitle_, 36, true), 0, Qt::AlignHCenter);
    auto* box = new QWidget;
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(10);
    std::size_t index = 0;
    for (const auto& line : lines_) {
        // Only the first line can be about the drive, and only when there is one. With a drive and
        // nobody invited the symbols are the drive, then the person; with no drive and nobody
        // invited the single line sits at index 0 and still gets the person.
        const bool driveLine = index++ == 0 && TeamSetup::teamDrive(drives.drives()).has_value();
        column->addWidget(new SetupLine(driveLine ? "externaldrive" : "person.fill", line));
    }
    auto* surface = groupSurface(box, 18);
    surface->setFixedWidth(440);
    // Centred, the box is given its size hint, not a height for its width:
    // fixed here, so the drive line wraps instead of being cut off.
    if (surface->hasHeightForWidth()) surface->setFixedHeight(surface->heightForWidth(440));
    layout_->addWidget(surface, 0, Qt::AlignHCenter);
    layout_->addStretch(1);
}

// ---- Dots -------------------------------------------------------------------------------------------

SetupDots::SetupDots(QWidget* parent) : QWidget(parent) { setFixedSize(sizeHint()); }

// The colours follow current_ at once while the widths slide with position_. Frames are requested
// only if the animation really moves; with reduced motion the single update() has to be enough.
void SetupDots::setCurrent(int index, const Animation& animation) {
    current_ = index;
    auto* clock = ViewClock::shared();
    position_.animateTo(index, clock->now(), Animation::unlessReduced(animation, reduceMotion()));
    if (moving()) clock->startFrames(this);
    update();
}

bool SetupDots::moving() const { return position_.moving(ViewClock::shared()->now()); }

std::vector<double> SetupDots::widths() const {
    // Each capsule widens as the moving position nears it.
    const double at = position_.value(ViewClock::shared()->now());
    std::vector<double> widths;
    // A capsule is 28 wide under the position and 6 when a whole step away. At 0.25 the first is 6
    // + 22 × 0.75 = 22.5 and the second 6 + 22 × 0.25 = 11.5. Between 0 and 1 the two always add
    // up to 34, so the row keeps its length.
    for (int i = 0; i < 2; ++i) widths.push_back(6 + 22 * std::max(0.0, 1 - std::abs(i - at)));
    return widths;
}

void SetupDots::paintEvent(QPaintEvent*) {
    // Frames started by setCurrent() are given back by the first paint after the motion ends; that
    // paint still draws the final widths.
    if (!moving()) ViewClock::shared()->stopFrames(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const Appearance appearance = appearanceOf(this);
    const auto sizes = widths();
    double x = 0;
    for (int i = 0; i < 2; ++i) {
        const double width = sizes[static_cast<std::size_t>(i)];
        const AdaptiveColor& colour = i == current_  ? Palette::ink
                                      : i < current_ ? Palette::inkSecondary
                                                     : Palette::fillStrong;
        painter.setBrush(colour.resolve(appearance));
        painter.drawRoundedRect(QRectF(x, 0, width, 6), 3, 3);
        x += width + 6;
    }
}

// ---- The window -------------------------------------------------------------------------------------

TeamSetupWindow::TeamSetupWindow(TeamScreensHost& host, std::optional<Preview> preview, QWidget* parent)
    : QWidget(parent), host_(host), preview_(std::move(preview)) {
    setObjectName(windowID);
    setWindowTitle("Set Up Team");
    setAccessibleName("Set Up Team");
    setFixedSize(880, 544);
    // Set before rebuild() below, so a preview is built on its own page straight away. showEvent()
    // leaves a preview's step alone.
    if (preview_) step_ = preview_->step;
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    // Behind every page, at a quarter of its strength.
    field_ = new GlyphField(true, 0.25, this, preview_ ? preview_->seed : std::nullopt);
    field_->setGeometry(rect());
    field_->lower();
    TeamsModel& teams = host_.teamModel();
    connect(&teams, &TeamsModel::workspacesChanged, this, [this] { rebuild(); });
    connect(&teams, &TeamsModel::settingUpIDChanged, this, [this] { rebuild(); });
    rebuild();
}

// A preview brings its own team and ignores the model. Otherwise the setting-up id has to match a
// listed workspace; an id no longer in the list gives none, and rebuild() then shows the empty
// page.
std::optional<TeamWorkspace> TeamSetupWindow::team() const {
    if (preview_) return preview_->team;
    const TeamsModel& teams = host_.teamModel();
    if (!teams.settingUpID()) return std::nullopt;
    for (const auto& ws : teams.workspaces())
        if (ws.id == *teams.settingUpID()) return ws;
    return std::nullopt;
}

// The page is identified by the team's id and the step. When neither changed, the call returns
// early, so a change in the workspace list doesn't disturb the page on show.
void TeamSetupWindow::rebuild() {
    const auto shown = team();
    const std::optional<std::string> id = shown ? std::optional(shown->id) : std::nullopt;
    // The invite row keeps what is being typed while the same page stays.
    if (content_ && id == builtFor_ && builtStep_ == step_) return;
    if (content_) {
        // Hidden at once because deletion waits for the event loop. It has to wait: next() runs
        // inside the click of a button that lives in this content, and deleting it here would
        // destroy the button while it is still signalling.
        content_->hide();
        layout_->removeWidget(content_);
        content_->deleteLater();
    }
    // These all point into the content just given up. They are cleared before the branch without a
    // team returns, so that key presses, next() and applyPageMotion() find null there instead of a
    // widget about to be deleted.
    pageArea_ = nullptr;
    builtFor_ = id;
    builtStep_ = step_;
    page_ = nullptr;
    primary_ = nullptr;
    settingUp_ = nullptr;
    dots_ = nullptr;
    content_ = new QWidget;
    layout_->addWidget(content_);
    auto* column = new QVBoxLayout(content_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    if (!shown) {
        column->addStretch(1);
        column->addWidget(
            new Headline("No team to set up", "Make one from the workspace switcher in Settings.", 42, true), 0,
            Qt::AlignCenter);
        column->addStretch(1);
        return;
    }
    auto* pageArea = new QHBoxLayout;
    pageArea_ = pageArea;
    pageArea->setContentsMargins(48, 52, 48, 24);
    if (step_ == TeamSetupStep::invite)
        page_ = new TeamInviteStep(host_, *shown);
    else
        page_ = new TeamReadyStep(host_, *shown);
    // The headline's large subtitle may run wider than the page's 560 points;
    // the people box, the footnote and the summary keep within them.
    pageArea->addWidget(page_);
    column->addLayout(pageArea, 1);

    auto* bar = new QWidget;
    bar->setFixedHeight(76);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(28, 0, 20, 0);
    // The left and right parts have the same stretch, which keeps the dots near the middle of the
    // bar instead of right after the team's name.
    auto* left = new QWidget;
    auto* leftRow = new QHBoxLayout(left);
    leftRow->setContentsMargins(0, 0, 0, 0);
    if (step_ == TeamSetupStep::invite) {
        settingUp_ = new StyledText(templateRuns("Setting up **%1**", {q(shown->name)}), 12, QFont::Normal,
                                    Palette::inkSecondary, false);
        leftRow->addWidget(settingUp_);
    }
    leftRow->addStretch(1);
    row->addWidget(left, 1);
    dots_ = new SetupDots;
    dots_->setCurrent(step_ == TeamSetupStep::invite ? 0 : 1);
    row->addWidget(dots_);
    auto* right = new QWidget;
    auto* rightRow = new QHBoxLayout(right);
    rightRow->setContentsMargins(0, 0, 0, 0);
    rightRow->addStretch(1);
    primary_ = new PillButton(step_ == TeamSetupStep::invite ? "Continue" : "Open Drive",
                              PillButton::Options{QString::fromUtf8("↵"), false});
    connect(primary_, &QAbstractButton::clicked, this, [this] { next(); });
    rightRow->addWidget(primary_);
    row->addWidget(right, 1);
    column->addWidget(bar);
}

// On the invite page this turns to the ready page; on the ready page it opens the drive. Without a
// team it does nothing.
void TeamSetupWindow::next() {
    if (!team()) return;
    if (step_ == TeamSetupStep::invite) {
        // "Continue" runs the set-up animation: the page change and the dots.
        const Animation& motion = Animation::unlessReduced(setUpCurve, reduceMotion());
        const bool moves = isVisible() && page_ && motion.kind != Animation::Kind::none;
        QPixmap picture;
        QRect place;
        if (moves) {
            // The old page has to be pictured and measured before the step changes, because
            // rebuild() replaces it.
            picture = page_->grab();
            place = QRect(page_->mapTo(this, QPoint(0, 0)), page_->size());
        }
        step_ = TeamSetupStep::ready;
        rebuild();
        if (dots_) {
            // The rebuilt dots already stand on the second place, so they are put back to the
            // first to have a way to travel.
            dots_->setCurrent(0);
            dots_->setCurrent(1, Animation::snap);
        }
        // Comes after rebuild() because the motion works on the new page and its area.
        if (moves) movePages(std::move(picture), place, motion);
        return;
    }
    openDrive();
}

double TeamSetupWindow::pageShown() const { return pageMotion_.value(ViewClock::shared()->now()); }

// Lays a picture of the old page over the new one and lets a single value run from 0 to 1 to drive
// both. A picture left from an unfinished change is deleted first, and the frame connection is
// made only once, so a change that interrupts another doesn't apply each frame twice.
void TeamSetupWindow::movePages(QPixmap picture, QRect place, const Animation& animation) {
    auto* clock = ViewClock::shared();
    if (leaving_) delete leaving_;
    leaving_ = new FadingPicture(std::move(picture), this);
    leaving_->setObjectName("leavingPage");
    leavingPlace_ = place;
    leaving_->setGeometry(place);
    leaving_->show();
    leaving_->raise();
    pageMotion_.jumpTo(0);
    pageMotion_.animateTo(1, clock->now(), animation);
    if (!pageFrames_) pageFrames_ = connect(clock, &ViewClock::frame, this, [this] { applyPageMotion(); });
    clock->holdFrames(this);
    // Applied once right away, so the new page doesn't show in full before the first frame
    // arrives.
    applyPageMotion();
}

// Draws one moment of the page change. At 0.25 the new page is a quarter visible and 6 points
// below its place, while the old picture is three quarters visible and has moved down 2.
void TeamSetupWindow::applyPageMotion() {
    auto* clock = ViewClock::shared();
    const double shown = pageMotion_.value(clock->now());
    const int travel = qRound(pageTravel * (1 - shown));
    // The page rises through its area's margins, so its layout stays its own.
    if (pageArea_) pageArea_->setContentsMargins(48, 52 + travel, 48, 24 - travel);
    if (page_) setDesignOpacity(page_, shown);
    if (leaving_) {
        leaving_->move(leavingPlace_.topLeft() + QPoint(0, qRound(pageTravel * shown)));
        static_cast<FadingPicture*>(leaving_.data())->setShown(1 - shown);
    }
    // Tested only after the values are applied, so the last frame leaves the page at its final
    // place and full strength. Then the picture goes and the hold on the clock is released;
    // clearing pageFrames_ lets the next change connect again.
    if (pageMotion_.moving(clock->now())) return;
    if (leaving_) delete leaving_;
    clock->releaseFrames(this);
    disconnect(pageFrames_);
    pageFrames_ = {};
}

void TeamSetupWindow::openDrive() {
    if (preview_) return;
    // The team is copied before the setting-up id is cleared below. After that team() finds none,
    // and the window rebuilds to its empty page.
    const auto shown = team();
    if (!shown) return;
    TeamsModel& teams = host_.teamModel();
    teams.setSelectedWorkspace(shown->id);
    teams.setSettingUpID(std::nullopt);
    WorkspaceDrives* drives = &teams.drives(*shown);
    QPointer<WorkspaceDrives> list(drives);
    auto opened = onOpened;
    // The window closes before the answer arrives, so the callback holds no pointer to it, only a
    // copy of onOpened and a guarded pointer to the drive list. With no drive in the refreshed
    // list onOpened is still called; if the list itself is gone, nothing happens.
    drives->refresh([list, opened] {
        if (!list) return;
        if (auto drive = TeamSetup::teamDrive(list->drives())) {
            list->open(*drive, [opened] {
                if (opened) opened();
            });
            return;
        }
        if (opened) opened();
    });
    close();
}

void TeamSetupWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Further show events change nothing until hideEvent() clears the flag.
    if (shown_) return;
    shown_ = true;
    raise();
    activateWindow();
    if (preview_) return;
    const auto shownTeam = team();
    if (!shownTeam) return;
    TeamsModel& teams = host_.teamModel();
    if (startsAtFirstStep) {
        step_ = TeamSetupStep::invite;
    } else {
        // The page is chosen from the lists the model holds now. People loaded further down fill
        // in the rows but don't turn the page.
        auto steps = TeamSetup::pendingSetupSteps(*shownTeam, teams);
        step_ = steps.empty() ? TeamSetupStep::ready : steps.front();
    }
    // The flag counts for one opening; the next one goes by the pending steps unless a command
    // sets it again.
    startsAtFirstStep = false;
    rebuild();
    QPointer<TeamsModel> model(&teams);
    const TeamWorkspace ws = *shownTeam;
    // The drives are refreshed once the people are loaded, and the ready page refills when that
    // list changes. The guarded pointer and the copied workspace let the answer come after the
    // window has closed.
    teams.loadPeople(ws, [model, ws] {
        if (model) model->drives(ws).refresh();
    });
}

void TeamSetupWindow::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // The set-up is forgotten with its window; the launcher keeps offering it.
    if (!preview_ && !event->spontaneous()) host_.teamModel().setSettingUpID(std::nullopt);
    shown_ = false;
}

void TeamSetupWindow::keyPressEvent(QKeyEvent* event) {
    // Return gets here only when the focused child didn't take it. Without a team there is no main
    // button, and the key goes on to QWidget.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && primary_) {
        primary_->click();
        return;
    }
    QWidget::keyPressEvent(event);
}

void TeamSetupWindow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // The sheet background, opaque, so the glyph field's blend has something
    // to screen or multiply onto in either appearance.
    QColor base = Palette::canvas.resolve(appearanceOf(this));
    base.setAlphaF(1);
    painter.fillRect(rect(), base);
}

void TeamSetupWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The glyph field lies behind the layout, not in it, so nothing else gives it a size.
    field_->setGeometry(rect());
}

}  // namespace tarnu
