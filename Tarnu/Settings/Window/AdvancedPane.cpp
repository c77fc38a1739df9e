/*
 * Builds a settings page of three status rows, a diagnostics group and an uninstall row, and keeps
 * them in step with the ComputerSettings object it is given. Static functions turn plain values
 * into wording, and refresh() puts that wording into rows it finds again by object name. It runs
 * on the changed signal, on a 30-second timer and whenever the pane's own state changes. What
 * blocks an uninstall is read separately every 5 seconds into wait_, which refresh() only
 * displays. An uninstall must pass the cached wait, the confirmation and settings_.uninstall(), in
 * that order.
 */
#include "Tarnu/Settings/Window/AdvancedPane.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <cmath>

#include "Tarnu/Design/Controls.h"
#include "Tarnu/Settings/Kit/SettingsFormat.h"
#include "Tarnu/Settings/Kit/SettingsWidgets.h"

namespace tarnu {
namespace {

int px(double points) { return static_cast<int>(std::lround(points)); }

// Each title is both the text of its row and the row's object name, the key by which setStatus(),
// detailOf() and chipOf() find it. Two rows with one title would make the lookup return only the
// first.
const QString extensionTitle = QStringLiteral("Drive extension");
const QString mountingTitle = QStringLiteral("Drive mounting");
const QString accountTitle = QStringLiteral("Tarnu account");
const QString uninstallTitle = QStringLiteral("Uninstall Tarnu");

void setButtonText(QAbstractButton* button, const QString& text) {
    if (auto* design = dynamic_cast<DesignButton*>(button))
        if (auto* label = dynamic_cast<Text*>(design->label())) label->setText(text);
}

// A row whose trailing view is a holder the status chip is swapped into.
Row* statusRow(const QString& title) {
    // The holder starts with an empty layout; setStatus() adds the first chip and later swaps it.
    // The single space holds the detail's place until the first refresh() fills the row's QLabel.
    auto* holder = new QWidget;
    auto* line = new QHBoxLayout(holder);
    line->setContentsMargins(0, 0, 0, 0);
    auto* row = new Row(title, QStringLiteral(" "), holder);
    row->setObjectName(title);
    return row;
}

}  // namespace

AdvancedPane::Status AdvancedPane::driveExtension(bool on, const std::string& problem, bool mounted,
                                                  const std::string& mountPoint) {
    // While the extension is off, mounted and mountPoint have no say. With the problem text "No
    // module." the detail becomes "Off. Turn it on in Permissions. No module."; an empty problem
    // adds nothing, not even the space.
    if (!on) {
        // What keeps FUSE from mounting here follows, so the person knows what to fix.
        QString detail = QStringLiteral("Off. Turn it on in Permissions.");
        if (!problem.empty()) detail += QStringLiteral(" ") + QString::fromStdString(problem);
        return {detail, QStringLiteral("Off"), Chip::Tone::warn};
    }
    if (mounted)
        return {QStringLiteral("Running. The drive is at ") + QString::fromStdString(mountPoint) + QStringLiteral("."),
                QStringLiteral("Running"), Chip::Tone::good};
    return {QStringLiteral("On. The drive isn't connected."), QStringLiteral("On"), Chip::Tone::good};
}

AdvancedPane::Status AdvancedPane::driveMounting(bool helperEnabled) {
    if (helperEnabled)
        return {QStringLiteral("Mount helper puts the drive at /media/tarnu/Tarnu."), QStringLiteral("Helper on"),
                Chip::Tone::good};
    return {QStringLiteral("Without the mount helper the drive goes in ~/Tarnu."), QStringLiteral("Home folder"),
            Chip::Tone::neutral};
}

QString AdvancedPane::accountDetail(bool signedIn, bool hasCredentials,
                                    std::optional<std::chrono::system_clock::time_point> lastSync,
                                    std::chrono::system_clock::time_point now) {
    // Only the lack of both a sign-in and stored keys gives this sentence. When both are present
    // the account wins below: signed in and never synced reads "Uploads go through your account ·
    // not synced yet".
    if (!signedIn && !hasCredentials) return QStringLiteral("Not signed in. New files stay on this computer.");
    QString detail = signedIn ? QStringLiteral("Uploads go through your account")
                              : QStringLiteral("Uploads go to R2 with this computer's keys");
    detail += QString::fromUtf8(" · ");
    detail += lastSync ? QStringLiteral("synced ") + QString::fromStdString(relativeTimeText(*lastSync, now))
                       : QStringLiteral("not synced yet");
    return detail;
}

// The package manager owns the program here, so the dialog says what is
// left for it.
const QString AdvancedPane::confirmTitle = QStringLiteral("Uninstall Tarnu from this computer?");
const QString AdvancedPane::confirmMessage = QStringLiteral(
    "Every drive disconnects and Tarnu quits. Your files stay in your account. Removing the tarnu package finishes "
    "it.");

QString AdvancedPane::uninstallDetail(const ComputerSettings::UninstallWait& wait) {
    // Waiting files are reported before an unreadable list, so when both hold the person sees the
    // count first. With files = 3 the markers become "3" and "s", giving "Wait until 3 files
    // finish uploading."
    if (wait.files > 0)
        return QStringLiteral("Wait until %1 file%2 finish uploading.")
            .arg(wait.files)
            .arg(wait.files == 1 ? QString() : QStringLiteral("s"));
    // A file list that does not read may hold files that never uploaded.
    if (wait.unreadable) return QStringLiteral("Wait until every drive's file list can be read.");
    return QStringLiteral(
        "Ejects every drive and removes the login entry, mount helper, sidebar bookmarks and cache from this "
        "computer. Your files stay in your account. Removing the tarnu package finishes it.");
}

// The buttons have to exist before the closing refresh(), which uses copy_ and uninstall_ without
// a null check. The pane keeps only a reference to settings, so that object must outlive it.
AdvancedPane::AdvancedPane(ComputerSettings& settings, QWidget* parent) : QWidget(parent), settings_(settings) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(px(20));

    auto* status = new RowGroup(QStringLiteral("Status"));
    int index = 0;
    for (const QString& title : {extensionTitle, mountingTitle, accountTitle}) {
        auto* row = statusRow(title);
        statusRows_[index++] = row;
        status->add(row);
    }
    column->addWidget(status);

    auto* diagnostics = new RowGroup(QStringLiteral("Diagnostics"));
    auto* logs = new TileButton(QStringLiteral("Show in File Manager"), true);
    logs_ = logs;
    connect(logs, &QAbstractButton::clicked, this, [this] { settings_.showLogs(); });
    diagnostics->add(new Row(QStringLiteral("Logs"),
                             QStringLiteral("What the drive and uploader did, for support. No keys, no file contents."),
                             logs));
    auto* recheck = new TileButton(QStringLiteral("Re-check"), true);
    recheck_ = recheck;
    connect(recheck, &QAbstractButton::clicked, this, [this] { settings_.recheck(); });
    diagnostics->add(new Row(QStringLiteral("Re-check status"),
                             QStringLiteral("Reads the drive, helper, extension and account state again."), recheck));
    auto* copy = new TileButton(QStringLiteral("Copy"), true);
    copy_ = copy;
    connect(copy, &QAbstractButton::clicked, this, [this] {
        if (auto* clipboard = QGuiApplication::clipboard()) {
            clipboard->clear();
            clipboard->setText(QString::fromStdString(settings_.lastMountOutput()));
        }
        copied_ = true;
        refresh();
    });
    auto* output = new Row(QStringLiteral("Last mount output"), QStringLiteral(" "), copy);
    // refresh() finds this row by the same literal; a change to one has to be made in both places,
    // or the detail stays a blank space.
    output->setObjectName(QStringLiteral("Last mount output"));
    diagnostics->add(output);
    column->addWidget(diagnostics);

    auto* danger = new RowGroup(QStringLiteral("Danger zone"));
    auto* uninstall = new DangerButton(QStringLiteral("Uninstall…"));
    uninstall_ = uninstall;
    connect(uninstall, &QAbstractButton::clicked, this, &AdvancedPane::askToUninstall);
    auto* uninstallRow = new Row(uninstallTitle, QStringLiteral(" "), uninstall);
    uninstallRow->setObjectName(uninstallTitle);
    danger->add(uninstallRow);
    column->addWidget(danger);
    // The Danger zone's detail changes length as files wait and go: height
    // left over from a longer text goes below the groups, not into them.
    column->addStretch(1);
    confirm_ = [](QWidget* parent, const QString& title, const QString& message) {
        QMessageBox box(QMessageBox::Warning, title, title, QMessageBox::NoButton, parent);
        box.setInformativeText(message);
        auto* go = box.addButton(QStringLiteral("Uninstall"), QMessageBox::DestructiveRole);
        box.addButton(QMessageBox::Cancel);
        box.exec();
        return box.clickedButton() == go;
    };

    connect(&settings_, &ComputerSettings::changed, this, &AdvancedPane::refresh);
    // The account row's "synced …" stays current while the pane is open.
    auto* timeline = new QTimer(this);
    connect(timeline, &QTimer::timeout, this, &AdvancedPane::refresh);
    timeline->start(30'000);
    // What waits to upload is read every 5 seconds while the pane exists.
    auto* waitTimer = new QTimer(this);
    connect(waitTimer, &QTimer::timeout, this, &AdvancedPane::readUninstallWait);
    waitTimer->start(5'000);
    // The zero delay runs the first read as soon as the event loop turns. Without it the row would
    // offer the uninstall for the first 5 seconds, whatever is still waiting.
    QTimer::singleShot(0, this, &AdvancedPane::readUninstallWait);
    refresh();
}

void AdvancedPane::readUninstallWait() {
    // This is the only place that asks for the wait. refresh() reuses the stored copy, so a
    // changed signal or the 30-second timer does not go to the disk for it.
    wait_ = settings_.uninstallWait();
    refresh();
}

void AdvancedPane::askToUninstall() {
    // This repeats the condition that disables the button in refresh(), so a request arriving by
    // another route is turned away too.
    if (uninstalling_ || wait_.any()) return;
    QPointer<AdvancedPane> self(this);
    // A Confirm that is an empty function counts as a refusal. The call may run an event loop, and
    // self becomes null if the pane is destroyed meanwhile, which is why it is tested before any
    // member is used again.
    const bool go = confirm_ && confirm_(this, confirmTitle, confirmMessage);
    if (!self || !go) return;
    // The host reads the wait afresh: a file that became pending while the
    // dialog was open stops it, and the row shows why.
    if (!settings_.uninstall()) {
        readUninstallWait();
        return;
    }
    uninstalling_ = true;
    refresh();
}

QLabel* AdvancedPane::detailOf(const QString& title) const {
    // The search covers nested children and matches the object name exactly. An unknown title
    // gives null, and otherwise the first QLabel in the row is taken as its detail.
    auto* row = findChild<Row*>(title);
    return row ? row->findChild<QLabel*>() : nullptr;
}

Chip* AdvancedPane::chipOf(const QString& title) const {
    auto* row = findChild<Row*>(title);
    if (!row || !row->trailing() || !row->trailing()->layout() || row->trailing()->layout()->count() == 0)
        return nullptr;
    return dynamic_cast<Chip*>(row->trailing()->layout()->itemAt(0)->widget());
}

void AdvancedPane::setStatus(const QString& title, const Status& status) {
    auto* row = findChild<Row*>(title);
    if (!row) return;
    if (auto* detail = row->findChild<QLabel*>()) detail->setText(status.detail);
    auto* line = row->trailing()->layout();
    if (line->count() > 0) {
        // takeAt() hands over the layout item but not its widget, so each is disposed of
        // separately. The widget is hidden and unparented at once, so it leaves the row before the
        // new chip arrives, while deleteLater() frees it only when the event loop runs again.
        auto* old = line->takeAt(0);
        if (auto* widget = old->widget()) {
            widget->hide();
            widget->setParent(nullptr);
            widget->deleteLater();
        }
        delete old;
    }
    line->addWidget(new Chip(status.chip, status.tone, true));
}

void AdvancedPane::refresh() {
    const auto now = now_ ? now_() : std::chrono::system_clock::now();
    setStatus(extensionTitle, driveExtension(settings_.driveExtensionOn(), settings_.driveExtensionProblem(),
                                             settings_.isMounted(), settings_.mountPointText()));
    setStatus(mountingTitle, driveMounting(settings_.helperEnabled()));
    // Read once so that the detail, the chip text and its tone describe the same state. A computer
    // with keys but no account therefore reads "Signed out" beside a detail about uploads to R2.
    const bool signedIn = settings_.signedIn();
    setStatus(accountTitle, {accountDetail(signedIn, settings_.hasCredentials(), settings_.lastSync(), now),
                             signedIn ? QStringLiteral("Signed in") : QStringLiteral("Signed out"),
                             signedIn ? Chip::Tone::good : Chip::Tone::neutral});
    const auto output = settings_.lastMountOutput();
    if (auto* detail = detailOf(QStringLiteral("Last mount output")))
        detail->setText(output.empty() ? QStringLiteral("Nothing yet.")
                                       : QString::fromStdString(settings_.mounterStatus()));
    copy_->setEnabled(!output.empty());
    if (auto* label = copy_->findChild<Text*>())
        label->setText(copied_ ? QStringLiteral("Copied") : QStringLiteral("Copy"));
    if (auto* detail = detailOf(uninstallTitle)) detail->setText(uninstallDetail(wait_));
    setButtonText(uninstall_, uninstalling_ ? QStringLiteral("Uninstalling…") : QStringLiteral("Uninstall…"));
    uninstall_->setEnabled(!uninstalling_ && !wait_.any());
}

}  // namespace tarnu
