/*
 * Lays out one drive's line, with its tile, name, status, connection control and menu, and turns
 * clicks into calls on the drive model, the host or the pane's actions. The constructor reads the
 * models through small predicates such as canOpen() and busy(), and DrivesPaneRules decides from
 * those facts the wording, the connection control and the menu entries. Menu choices all go
 * through choose(). The model is held by a QPointer, so methods that run later test it first and
 * fall back to a harmless answer. The proxies setting is the one piece of state the row changes in
 * itself.
 */
#include "Tarnu/DrivesPane/DriveRow.h"

#include <QAbstractButton>
#include <QBoxLayout>
#include <QMessageBox>
#include <QPushButton>

#include "Tarnu/Design/Controls.h"
#include "Tarnu/Design/DesignMenu.h"
#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Design/Palette.h"
#include "Tarnu/Design/Progress.h"
#include "Tarnu/Design/StyledText.h"
#include "Tarnu/Design/Surfaces.h"
#include "Tarnu/Design/Symbol.h"
#include "Tarnu/DriveAccess/Views/AccessStatusRows.h"
#include "Tarnu/DriveAccess/Views/DriveLookPicker.h"
#include "Tarnu/DriveAccess/Views/DriveTile.h"
#include "Tarnu/DrivesPane/DrivesPaneHost.h"
#include "Tarnu/Proxies/Proxier.h"
#include "Tarnu/Settings/Kit/SettingsFormat.h"
#include "Tarnu/Store/DriveCatalog.h"
#include "Tarnu/Store/DriveScope.h"
#include "Tarnu/Teams/Screens/TeamScreensHost.h"
#include "Tarnu/Teams/Screens/ViewOnlyChip.h"
#include "Tarnu/Teams/TeamsModel.h"

namespace tarnu {

namespace {

using DrivesPaneRules::Connection;
using DrivesPaneRules::MenuItem;

QString q(const std::string& text) { return QString::fromStdString(text); }

// The tile as a plain button: no surface of its own, the whole tile is the
// hit area.
class TileButtonArea : public QAbstractButton {
  public:
    // The tile fills the button without margins and lets mouse events through, so a press anywhere
    // on it reaches the button.
    explicit TileButtonArea(QWidget* tile, QWidget* parent = nullptr) : QAbstractButton(parent) {
        auto* layout = new QHBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(tile);
        tile->setAttribute(Qt::WA_TransparentForMouseEvents);
        setFocusPolicy(Qt::TabFocus);
    }

  protected:
    // QAbstractButton leaves painting abstract, so an override is required. It stays empty because
    // the tile inside paints itself.
    void paintEvent(QPaintEvent*) override {}
};

// The default for confirm_, which setConfirm() can replace. It blocks until the box closes and
// returns true for the destructive button alone, so Cancel or dismissing the box counts as no.
bool confirmWithBox(QWidget* parent, const QString& title, const QString& message, const QString& button) {
    QMessageBox box(QMessageBox::Warning, title, title, QMessageBox::NoButton, parent);
    // The title is built from a drive's name, and plain text keeps markup in such a name from
    // being rendered.
    box.setTextFormat(Qt::PlainText);
    box.setInformativeText(message);
    auto* go = box.addButton(button, QMessageBox::DestructiveRole);
    box.addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    box.exec();
    return box.clickedButton() == go;
}

}  // namespace

// The members are set before the body runs, which matters because the predicates called here read
// drives_ and drive_.
DriveRow::DriveRow(DrivesPaneHost& host, WorkspaceDrives& drives, DriveInfo drive, bool canChange, Actions actions,
                   QWidget* parent)
    : QWidget(parent),
      host_(host),
      drives_(&drives),
      drive_(std::move(drive)),
      canChange_(canChange),
      actions_(std::move(actions)),
      confirm_(confirmWithBox) {
    setObjectName(QStringLiteral("driveRow"));
    setAccessibleName(q(drive_.name));
    // Read once as the row is built; from then on choose() and removeProxies() keep the flag in
    // step with what they tell the host.
    proxies_ = host_.proxyDrives().contains(drives.scopeID(drive_));

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* main = new QHBoxLayout;
    main->setContentsMargins(16, 12, 16, 12);
    main->setSpacing(14);
    column->addLayout(main);

    tile_ = new TileButtonArea(new DriveTile(drive_, isPrivate(), 40));
    tile_->setObjectName(QStringLiteral("tile"));
    // All four must hold: the pane allows changes, the model allows editing this drive, the person
    // is not a viewer in the team, and the drive can be opened. Otherwise the tile still shows but
    // can't be clicked and has no tooltip.
    const bool styleable = canChange_ && drives.canEdit(drive_) && !teamViewer() && canOpen();
    tile_->setEnabled(styleable);
    if (styleable) tile_->setToolTip(plainToolTip(QStringLiteral("Change icon and colour")));
    tile_->setAccessibleName(QStringLiteral("Change icon and colour"));
    connect(tile_, &QAbstractButton::clicked, this, &DriveRow::openLook);
    main->addWidget(tile_);

    auto* names = new QVBoxLayout;
    names->setSpacing(2);
    auto* nameLine = new QHBoxLayout;
    nameLine->setSpacing(6);
    auto* name = new StyledText(plainRuns(q(drive_.name)), 14, QFont::Medium, Palette::ink, false);
    name->setObjectName(QStringLiteral("name"));
    nameLine->addWidget(name);
    // The chip is left out for a drive that can't be opened, since the lock further along already
    // tells that.
    if (canOpen() && drives.isReadOnly(drive_)) nameLine->addWidget(new ViewOnlyChip);
    nameLine->addStretch(1);
    names->addLayout(nameLine);
    status_ = new StyledText(plainRuns(statusText()), 12, QFont::Normal, Palette::inkSecondary, false);
    status_->setObjectName(QStringLiteral("status"));
    Breathing::apply(status_, busy(), 0.5);
    names->addWidget(status_);
    main->addLayout(names, 1);
    main->addSpacing(12);

    // The locked case adds a symbol and no button, so connection_ stays null there. The other
    // cases set it, and the shared code after the switch names it and puts it in the line.
    switch (connectionKind()) {
        case Connection::locked: {
            auto* lock = new Symbol(QStringLiteral("lock"), 13, true, Palette::inkTertiary);
            lock->setObjectName(QStringLiteral("locked"));
            lock->setToolTip(plainToolTip(QStringLiteral("You're not on this drive")));
            main->addWidget(lock);
            break;
        }
        case Connection::eject: {
            auto* busyLabel = new BusyLabel(new Text(QStringLiteral("Eject")), busy(), ControlSize::small);
            connection_ = new TileButton(busyLabel, true);
            connection_->setAccessibleName(QStringLiteral("Eject"));
            // Disabled while an operation runs, so that a second click can't start another. The
            // Connect button below follows the same rule.
            connection_->setEnabled(!busy());
            connect(connection_, &QAbstractButton::clicked, this, [this] {
                if (drives_) drives_->eject(drive_);
            });
            break;
        }
        case Connection::permissions:
            connection_ = new PillButton(QStringLiteral("Permissions"), PillButton::Options{std::nullopt, true});
            connection_->setAccessibleName(QStringLiteral("Permissions"));
            connect(connection_, &QAbstractButton::clicked, this, [this] {
                // Skips the call when the pane is already the one wanted.
                TeamScreensHost& screens = host_.screens();
                if (screens.settingsPane() != SettingsPane::permissions)
                    screens.setSettingsPane(SettingsPane::permissions);
            });
            break;
        case Connection::connect: {
            auto* busyLabel = new BusyLabel(new Text(QStringLiteral("Connect")), busy(), ControlSize::small);
            connection_ = new PillButton(busyLabel, PillButton::Options{std::nullopt, true});
            connection_->setAccessibleName(QStringLiteral("Connect"));
            connection_->setEnabled(!busy());
            connect(connection_, &QAbstractButton::clicked, this, [this] {
                if (drives_) drives_->open(drive_);
            });
            break;
        }
    }
    if (connection_) {
        connection_->setObjectName(QStringLiteral("connection"));
        main->addWidget(connection_);
    }

    // The menu is not filled here but through fill(), which asks for the entries when it runs.
    more_ = new MenuButton(30, [this](DesignMenu& menu) { fill(menu); });
    more_->setObjectName(QStringLiteral("more"));
    more_->setAccessibleName(QStringLiteral("More"));
    more_->setToolTip(plainToolTip(QStringLiteral("More")));
    main->addWidget(more_);

    const DriveAccessState state = access();
    // Shown whenever the access state carries restriction progress, running or not; the menu, in
    // contrast, looks at the running flag.
    if (state.restricting) column->addWidget(new RestrictProgressRow(drives, drive_, *state.restricting));
    // Either reason is enough. The second applies just to a team with an access backend, so for a
    // personal workspace the first alone decides.
    const bool unconfirmed = drives.openingUnconfirmed(drive_) ||
                             (drives.team() && drives.accessBackend() && !drives.accessConfirmed(drive_.id));
    if (unconfirmed) column->addWidget(new UnconfirmedAccessRow(drives, drive_));
    if (drives.needsNewKey(drive_)) column->addWidget(new NewKeyRow(drives, drive_));
}

// Once the model is gone these answer false, and access() answers open, so the row then reads as a
// drive that can't be opened, is idle and is not private.
bool DriveRow::canOpen() const { return drives_ && drives_->canOpen(drive_); }
bool DriveRow::connected() const { return drives_ && drives_->isMounted(drive_); }
bool DriveRow::busy() const { return drives_ && drives_->isBusy(drive_); }
bool DriveRow::teamViewer() const { return drives_ && drives_->isViewer(); }
DriveAccessState DriveRow::access() const { return drives_ ? drives_->accessState(drive_) : DriveAccessState::open; }

// A drive still being restricted does not count as private yet, so its tile gets no lock while
// that progress is present.
bool DriveRow::isPrivate() const {
    const auto state = access();
    return state.isRestricted && !state.restricting;
}

// Looser than the test that enables the tile, which also asks for a drive that can be opened and a
// person who is not a team viewer. Here those two facts reach the menu rules separately.
bool DriveRow::canEditHere() const { return canChange_ && drives_ && drives_->canEdit(drive_); }

// Collects plain facts and leaves the choice and wording of the line to DrivesPaneRules, so a new
// kind of status needs its fact added here and its text there.
QString DriveRow::statusText() const {
    if (!drives_) return {};
    DrivesPaneRules::StatusFacts facts;
    facts.canOpen = canOpen();
    facts.accessUnread = drives_->accessUnread(drive_);
    facts.busy = busy();
    facts.connected = connected();
    // Without a mount URL the location keeps its default.
    if (auto url = drives_->mountURL(drive_)) facts.location = mountLocationText(*url);
    facts.personalMain = !drives_->team() && drive_.isMain();
    facts.moduleOn = host_.fskitEnabled();
    facts.preview = drives_->preview().has_value();
    // Team name and own id stay unset when there is none, and whoLine() receives them as
    // optionals.
    std::optional<std::string> team;
    if (drives_->team()) team = drives_->team()->name;
    std::optional<std::string> me;
    if (const auto& who = host_.teamModel().me()) me = who->id;
    facts.who = DrivesPaneRules::whoLine(access(), team, me);
    facts.forkedFrom = DrivesPaneRules::forkedFromLine(drive_, drives_->list());
    return q(DrivesPaneRules::statusLine(facts));
}

// Four facts decide the control. A model that is gone gives false for three of them, and the
// setting from the host is read either way.
DrivesPaneRules::Connection DriveRow::connectionKind() const {
    return DrivesPaneRules::connection(canOpen(), connected(), host_.fskitEnabled(),
                                       drives_ && drives_->preview().has_value());
}

std::vector<DrivesPaneRules::MenuEntry> DriveRow::menuEntries() const {
    if (!drives_) return {};
    DrivesPaneRules::MenuFacts facts;
    facts.canOpen = canOpen();
    facts.teamViewer = teamViewer();
    facts.canEditHere = canEditHere();
    facts.team = drives_->team().has_value();
    facts.accessBackend = drives_->accessBackend() != nullptr;
    facts.canManageAccess = drives_->canManageAccess();
    // Read afresh: the menu is built when it opens.
    const auto state = drives_->accessState(drive_);
    facts.restricted = state.isRestricted;
    facts.connected = connected();
    facts.main = drive_.isMain();
    facts.cacheUsage = host_.cacheUsage();
    // Progress that is present but no longer running gives false, so the menu can tell work under
    // way from work that stopped.
    facts.restrictingHere = state.restricting && state.restricting->running;
    return DrivesPaneRules::menu(facts);
}

void DriveRow::fill(DesignMenu& menu) {
    // Built when it first opens; the pane builds the row anew when the
    // models change, so the menu never outlives what it was built from.
    for (const auto& entry : menuEntries()) {
        const QString title = q(DrivesPaneRules::menuTitle(entry.item));
        // Copied so that the handler keeps its own value, because entry ends with each turn of the
        // loop.
        const MenuItem item = entry.item;
        QAction* action = nullptr;
        // Deletion gets a separator before it and the destructive style, and still goes through
        // choose() like the rest.
        if (item == MenuItem::deleteDrive) {
            menu.addSeparator();
            action = menu.addDestructive(title, [this] { choose(MenuItem::deleteDrive); });
        } else {
            action = menu.addItem(title, [this, item] { choose(item); });
        }
        // The check mark starts from proxies_. Choosing the entry flips that flag in choose(),
        // which doesn't ask the action for its state.
        if (item == MenuItem::proxies) {
            action->setCheckable(true);
            action->setChecked(proxies_);
            action->setToolTip(QStringLiteral(
                "Videos bigger than 1080p get a 1080p copy in a hidden Proxy folder beside them, which DaVinci "
                "Resolve uses on its own, so editing 4K feels like it's on this computer."));
        }
        action->setEnabled(entry.enabled);
    }
}

// Each action is tested before its call, so a flow the pane didn't supply does nothing.
void DriveRow::choose(MenuItem item) {
    if (!drives_) return;
    WorkspaceDrives& drives = *drives_;
    switch (item) {
        case MenuItem::fork:
            if (actions_.naming) actions_.naming({DrivesPaneRules::Naming::fork, &drives, drive_});
            break;
        case MenuItem::rename:
            if (actions_.naming) actions_.naming({DrivesPaneRules::Naming::rename, &drives, drive_});
            break;
        case MenuItem::look:
            openLook();
            break;
        case MenuItem::people:
            // People and makePrivate open the same flow; the last value tells them apart, false
            // for the former and true for the latter.
            if (actions_.people) actions_.people({&drives, drive_, false});
            break;
        case MenuItem::makePrivate:
            if (actions_.people) actions_.people({&drives, drive_, true});
            break;
        case MenuItem::reveal:
            drives.reveal(drive_);
            break;
        case MenuItem::proxies:
            // The flag flips first and the host gets the new value: with proxies on, it becomes
            // false and the host is told false.
            proxies_ = !proxies_;
            host_.setProxies(drives.scopeID(drive_), proxies_);
            break;
        case MenuItem::removeProxies:
            askToRemoveProxies();
            break;
        case MenuItem::freeUpSpace:
            host_.clearCache();
            break;
        case MenuItem::deleteDrive:
            if (actions_.deleting) actions_.deleting({&drives, drive_});
            break;
    }
}

void DriveRow::openLook() {
    // One popover at a time. WA_DeleteOnClose destroys the popup when it closes, which clears the
    // QPointer popover_ and lets the next click open a new one.
    if (!drives_ || popover_) return;
    // The drive as the list holds it now, so a look just chosen shows.
    DriveInfo shown = drive_;
    // With no list, or with the drive no longer in it, the copy taken at build time is shown.
    if (const auto& list = drives_->list())
        for (const auto& listed : list->drives)
            if (listed.id == drive_.id) shown = listed;
    // The handler captures a guarded pointer and a copy of the drive rather than the row, and does
    // nothing once the model is gone.
    QPointer<WorkspaceDrives> drives = drives_;
    const DriveInfo drive = drive_;
    auto* picker = new DriveLookPicker(
        shown, isPrivate(), [drives, drive](std::optional<std::string> icon, std::optional<std::string> color) {
            if (drives) drives->restyle(drive, std::move(icon), std::move(color));
        });
    // As a child of the row, the popup is destroyed with it. The layout below takes the picker as
    // the popup's child in turn.
    auto* popup = new QWidget(this, Qt::Popup);
    popup->setAttribute(Qt::WA_DeleteOnClose);
    popup->setObjectName(QStringLiteral("lookPopover"));
    auto* layout = new QVBoxLayout(popup);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(picker);
    popup->adjustSize();
    // Opens 4 below the tile, aligned with its left edge; a popup is a window of its own, so the
    // point must be in global coordinates.
    popup->move(tile_->mapToGlobal(QPoint(0, tile_->height() + 4)));
    popover_ = popup;
    popup->show();
}

void DriveRow::askToRemoveProxies() {
    if (!drives_) return;
    const DriveScope scope{drives_->scopeID(drive_)};
    // Stays empty when there is no catalogue or loading throws, and the question is then put with
    // the usage of an empty list.
    std::vector<DriveEntry> entries;
    // A missing or unreadable catalogue speaks of no proxies.
    try {
        if (auto catalog = DriveCatalog::load(scope)) entries = catalog->entries;
    } catch (const std::exception&) {
    }
    const auto [count, bytes] = Proxier::proxyUsage(entries);
    // The count goes to title, message and button alike, so the three agree. Declining leaves the
    // setting and the queue as they were.
    const bool go =
        confirm_(this, q(DrivesPaneRules::removalTitle(drive_.name, count)),
                 q(DrivesPaneRules::removalMessage(count, bytes)), q(DrivesPaneRules::removalButton(count)));
    if (go) removeProxies();
}

// Asks nothing itself; the question belongs to askToRemoveProxies(). It is public, so it tests the
// model again.
void DriveRow::removeProxies() {
    if (!drives_) return;
    const UUID scope = drives_->scopeID(drive_);
    // Switches the setting off as well as queueing the removal, so the drive isn't left marked for
    // new copies while the old ones wait to go.
    host_.setProxies(scope, false);
    // The proxy pass removes only what its ledger and claim markers say it
    // made; until it runs the drive waits in this set.
    Proxier::pendingRemovals().insert(scope);
    // Keeps the check mark right for a menu built later from this same row.
    proxies_ = false;
}

}  // namespace tarnu
