/*
 * Turns what the host and the system report into a list of four items, and that list into a
 * summary card and one row per item. Changes reach the screen through `rebuild`, which the host's
 * observer, the repeating timer, the application becoming active, a revealed hint and a helper run
 * all call. It reads the items afresh but replaces the widgets only when something shown differs.
 * Rows know their item by its position alone, so `shown_`, `buttons_`, `hints_` and `chips_` have
 * to stay in the same order.
 */
#include "Tarnu/Account/PermissionsPane.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QRegularExpression>
#include <QVBoxLayout>
#include <algorithm>

#include "Tarnu/Account/EncryptionPane.h"
#include "Tarnu/Design/Controls.h"
#include "Tarnu/Design/Surfaces.h"
#include "Tarnu/Settings/Kit/SettingsWidgets.h"

namespace tarnu {

namespace {

using State = PermissionItem::State;

// Our own hint templates with **bold** runs, as rich text; everything else is
// escaped, so a sentence from elsewhere never becomes markup.
QString hintHTML(const QString& hint) {
    // Escaping comes first: it leaves asterisks alone, so the bold runs are still found, while the
    // other order would escape our own bold tags too. The lazy `+?` ends a run at the nearest
    // closing pair, so two runs in one hint stay two.
    QString html = hint.toHtmlEscaped();
    static const QRegularExpression bold(QStringLiteral("\\*\\*(.+?)\\*\\*"));
    html.replace(bold, QStringLiteral("<b>\\1</b>"));
    return html;
}

// Looks its colour up at each paint, because the label may stay up for long between two rebuilds.
// `WindowText` is the palette role a label draws its text with.
class HintLabel : public QLabel {
  public:
    explicit HintLabel(const QString& hint) : QLabel(hintHTML(hint)) {
        // Set outright, not left to Qt's guess from the text: a hint with an escaped ampersand and
        // no bold run could pass for plain text and show the entity itself.
        setTextFormat(Qt::RichText);
        setWordWrap(true);
        setFont(designFont(12, QFont::Normal));
    }

  protected:
    void paintEvent(QPaintEvent* event) override {
        QPalette palette = this->palette();
        palette.setColor(QPalette::WindowText, Palette::inkSecondary.resolve(this));
        setPalette(palette);
        QLabel::paintEvent(event);
    }
};

// Compares what can change on screen. `symbol` and `required` are fixed for each row in `items`,
// and `action` is a function, which cannot be compared. Lists of different length are unequal.
bool sameShown(const std::vector<PermissionItem>& a, const std::vector<PermissionItem>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const PermissionItem& x, const PermissionItem& y) {
        return x.title == y.title && x.state == y.state && x.detail == y.detail && x.hint == y.hint &&
               x.actionTitle == y.actionTitle;
    });
}

}  // namespace

// Anything but `on` counts as off, waiting for approval included. With the drive and login on, the
// helper waiting and the badges off, the chip reads "2 of 4 on" and the title "2 optional switches
// are off". A required item that is not on decides the look and title, however many optional ones
// are off too. An empty list counts as all on.
PermissionsSummary PermissionsSummary::of(const std::vector<PermissionItem>& items) {
    PermissionsSummary summary;
    const auto on = std::count_if(items.begin(), items.end(), [](const auto& item) { return item.state == State::on; });
    const auto off = static_cast<long>(items.size()) - on;
    const bool requiredOff = std::any_of(items.begin(), items.end(),
                                         [](const auto& item) { return item.required && item.state != State::on; });
    summary.chipText = QStringLiteral("%1 of %2 on").arg(on).arg(items.size());
    if (off == 0) {
        summary.look = Look::allOn;
        summary.title = QStringLiteral("Everything is allowed");
    } else if (requiredOff) {
        summary.look = Look::requiredOff;
        summary.title = QStringLiteral("The drive needs one switch");
    } else {
        summary.look = Look::optionalOff;
        summary.title = QStringLiteral("%1 optional %2 off")
                            .arg(off)
                            .arg(off == 1 ? QStringLiteral("switch is") : QStringLiteral("switches are"));
    }
    return summary;
}

PermissionsPane::PermissionsPane(PermissionsHost& host, std::shared_ptr<SystemPermissions> system, ViewClock* clock,
                                 QWidget* parent)
    : QWidget(parent), host_(host), system_(std::move(system)), clock_(clock ? clock : ViewClock::shared()) {
    // Holds the current `body_`; `rebuild` casts this layout back to `QVBoxLayout`, so its type
    // must not change alone.
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // Read before the first `rebuild`, since `items` uses the stored answer and does not ask for
    // it.
    badges_ = system_->fileManagerBadges();
    host_.observe(this, [this] { rebuild(); });
    // The cast gives null when there is no GUI application, and the pane then relies on the timer
    // and the observer.
    if (auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        connect(application, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
            if (state == Qt::ApplicationActive) applicationBecameActive();
        });
    rebuild();
    armTimer();
}

// Each run arms the next one after its reread, so the wait counts from the end of the work and
// rereads cannot pile up.
void PermissionsPane::armTimer() {
    timer_ = clock_->after(rereadSeconds, this, [this] {
        reread();
        armTimer();
    });
}

void PermissionsPane::reread() {
    // File checks only: this runs on the main thread every few seconds.
    badges_ = system_->fileManagerBadges();
    // Only the badges are stored here; the other states are asked of the host again while the
    // items are built.
    rebuild();
}

void PermissionsPane::applicationBecameActive() {
    // The host goes first, so that what it has settled by its return is drawn by `reread`. A
    // change it reports afterwards is drawn through the observer.
    host_.refresh();
    reread();
}

// Hints are remembered by item title, each title once. A second click on the same row finds an
// equal list and leaves the widgets as they are.
void PermissionsPane::reveal(const QString& title) {
    if (std::find(revealed_.begin(), revealed_.end(), title) == revealed_.end()) revealed_.push_back(title);
    rebuild();
}

void PermissionsPane::helperAction() {
    // The button stays clickable while it reads "Turning On…", so this test is what drops a second
    // click.
    if (helperRunning_) return;
    // The title has to match the helper item's title in `items` letter for letter, as the hint is
    // looked up by it.
    if (!system_->pkexec()) return reveal(QStringLiteral("Drive in the sidebar"));
    helperRunning_ = true;
    rebuild();
    // The answer may come after the pane is gone. The host's pointer is therefore used only once
    // `self` is known to be alive.
    QPointer<PermissionsPane> self(this);
    PermissionsHost* host = &host_;
    system_->enableHelper([self, host](std::optional<std::string> failure) {
        if (!self) return;
        // Cleared before the host is called: `refresh` may report a change at once, and the
        // rebuild that follows would still draw "Turning On…".
        self->helperRunning_ = false;
        // Passed on after a success too, as an empty value.
        host->setLastError(failure);
        host->refresh();
        self->rebuild();
    });
}

// The order here is the order of the rows. Each action captures its title by copy, because the
// item itself is moved into the list and the action runs much later.
std::vector<PermissionItem> PermissionsPane::items() {
    std::vector<PermissionItem> list;
    auto revealed = [this](const QString& title) {
        return std::find(revealed_.begin(), revealed_.end(), title) != revealed_.end();
    };

    {
        PermissionItem item;
        item.symbol = QStringLiteral("puzzlepiece.extension");
        item.title = QStringLiteral("The drive");
        item.required = true;
        item.state = host_.driveUsable() ? State::on : State::off;
        if (item.state == State::on) {
            item.detail = QStringLiteral("FUSE. Lets the file manager open files from your drive.");
            if (revealed(item.title))
                item.hint = QStringLiteral("Drives mount through **/dev/fuse** and **fusermount3**.");
        } else {
            item.detail = QStringLiteral("FUSE. Required: without it there is no drive.");
            // While the drive is off its hint shows without a click, and the host's own sentence
            // goes before the general advice.
            const std::string problem = host_.driveProblem();
            item.hint = problem.empty() ? QStringLiteral("Install **fuse3** and make sure **/dev/fuse** can be opened.")
                                        : QString::fromStdString(problem);
        }
        item.actionTitle = QStringLiteral("Show me");
        item.action = [this, title = item.title] { reveal(title); };
        list.push_back(std::move(item));
    }
    {
        PermissionItem item;
        item.symbol = QStringLiteral("sidebar.left");
        item.title = QStringLiteral("Drive in the sidebar");
        const auto status = host_.helperStatus();
        // Any status other than these two is shown as off.
        item.state = status == PermissionsHost::HelperStatus::enabled            ? State::on
                     : status == PermissionsHost::HelperStatus::requiresApproval ? State::needsApproval
                                                                                 : State::off;
        item.detail = item.state == State::on
                          ? QStringLiteral("Mount helper. Tarnu shows in the file manager's sidebar.")
                          : QStringLiteral("Mount helper. Recommended: without it the drive lives at ~/Tarnu.");
        const QString command = QStringLiteral("**sudo systemctl enable --now tarnu-mount-helper.socket**");
        // An enabled helper skips this test. One waiting for approval does not: for a program it
        // will not serve it is shown as plainly off, with the detail line set above replaced.
        if (item.state != State::on && !host_.helperServesThisProgram()) {
            // Turning the socket on would change nothing for this program:
            // the helper lets in only the installed Tarnu.
            item.state = State::off;
            item.detail = QStringLiteral("Mount helper. It serves only an installed Tarnu.");
            item.hint = QStringLiteral(
                "This Tarnu runs from a build tree, so its drives mount in your home folder, at **~/Tarnu** and in "
                "**~/Tarnu Drives**.");
            item.actionTitle = QStringLiteral("Show me");
            item.action = [this, title = item.title] { reveal(title); };
            list.push_back(std::move(item));
        } else {
            switch (item.state) {
                case State::on:
                    if (revealed(item.title))
                        item.hint = QStringLiteral("The helper runs from **tarnu-mount-helper.socket**.");
                    item.actionTitle = QStringLiteral("Show me");
                    item.action = [this, title = item.title] { reveal(title); };
                    break;
                case State::needsApproval:
                    item.hint = QStringLiteral("Approve Tarnu's mount helper when your system asks, or run ") +
                                command + QStringLiteral(" in a terminal.");
                    item.actionTitle = QStringLiteral("Show me");
                    item.action = [this, title = item.title] { reveal(title); };
                    break;
                case State::off:
                    // Without pkexec nothing can ask for the password here: the
                    // hint gives the command to run instead.
                    if (!system_->pkexec() || revealed(item.title))
                        item.hint = QStringLiteral("Turn it on in a terminal: ") + command + QStringLiteral(".");
                    // The changed title is also what lets `rebuild` see a difference when a helper
                    // run starts or ends; without it the lists could be equal and the row would
                    // stay as drawn.
                    item.actionTitle = helperRunning_ ? QStringLiteral("Turning On…") : QStringLiteral("Turn On");
                    item.action = [this] { helperAction(); };
                    break;
            }
            list.push_back(std::move(item));
        }
    }
    {
        PermissionItem item;
        item.symbol = QStringLiteral("checkmark.circle.badge.questionmark");
        item.title = QStringLiteral("File-manager badges");
        // The stored answer is used because host changes rebuild the list as well, and those need
        // no new look at the files.
        item.state = badges_ ? State::on : State::off;
        item.detail = QStringLiteral(
            "File-manager extension. Upload state on files, plus Keep on this computer. The drive works without it.");
        if (item.state == State::off)
            item.hint = QStringLiteral(
                "Install Tarnu's extension for **Files** (Nautilus), then restart the file manager with **nautilus "
                "-q**.");
        else if (revealed(item.title))
            item.hint = QStringLiteral("Badges missing? Restart the file manager with **nautilus -q**.");
        item.actionTitle = QStringLiteral("Show me");
        item.action = [this, title = item.title] { reveal(title); };
        list.push_back(std::move(item));
    }
    {
        PermissionItem item;
        item.symbol = QStringLiteral("power");
        item.title = QStringLiteral("Open at login");
        item.state = host_.openAtLogin() ? State::on : State::off;
        item.detail = QStringLiteral("Keeps uploads going and the drive connected after a restart.");
        if (item.state == State::on) {
            if (revealed(item.title))
                item.hint = QStringLiteral("Tarnu starts from **~/.config/autostart/tarnu.desktop**.");
            item.actionTitle = QStringLiteral("Show me");
            item.action = [this, title = item.title] { reveal(title); };
        } else {
            item.actionTitle = QStringLiteral("Turn On");
            // Nothing is redrawn here: the new state shows through the host's observer or at the
            // next reread.
            item.action = [this] { host_.setOpenAtLogin(true); };
        }
        list.push_back(std::move(item));
    }
    return list;
}

void PermissionsPane::rebuild() {
    auto list = items();
    // The timer comes by every few seconds, and drawing again each time would take away the button
    // a person is about to press or has the focus on. Without a `body_` the first call always
    // draws. `summary_` may stay as it is, since equal states give an equal summary.
    if (body_ && sameShown(list, shown_)) {
        // The actions hold this pane's state; keep them current.
        shown_ = std::move(list);
        return;
    }
    shown_ = std::move(list);
    summary_ = PermissionsSummary::of(shown_);
    if (body_) {
        // This call may come from a click on a button inside the old body, so that body must
        // outlive the click and is deleted later. Hiding it at once keeps the two bodies from
        // showing together.
        body_->hide();
        body_->deleteLater();
    }
    body_ = new QWidget(this);
    // These refer to the old body's rows and are filled again below, one entry per row.
    buttons_.clear();
    hints_.clear();
    chips_.clear();
    auto* column = new QVBoxLayout(body_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);

    // The summary card.
    {
        auto* content = new QWidget;
        auto* row = new QHBoxLayout(content);
        row->setContentsMargins(16, 16, 16, 16);
        row->setSpacing(14);
        using Look = PermissionsSummary::Look;
        const Look look = summary_.look;
        row->addWidget(iconTile(
            look == Look::allOn ? QStringLiteral("checkmark.shield") : QStringLiteral("hand.raised"), 20, 44, 13, false,
            look == Look::allOn         ? Palette::good
            : look == Look::requiredOff ? Palette::warn
                                        : Palette::inkSecondary,
            look == Look::allOn         ? Palette::goodSoft
            : look == Look::requiredOff ? Palette::warnSoft
                                        : Palette::fill));
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        texts->addWidget(makeText(summary_.title, 15, QFont::Medium, Palette::ink));
        texts->addWidget(
            new WrappedText(QStringLiteral("Your system, not Tarnu, decides these. Show me says how to turn each on."),
                            12.5, Palette::inkSecondary));
        row->addLayout(texts, 1);
        row->addWidget(new Chip(summary_.chipText,
                                look == Look::allOn         ? Chip::Tone::good
                                : look == Look::requiredOff ? Chip::Tone::warn
                                                            : Chip::Tone::neutral,
                                true, false),
                       0, Qt::AlignVCenter);
        column->addWidget(groupSurface(content, 16));
    }

    auto* group = new RowGroup;
    for (std::size_t index = 0; index < shown_.size(); ++index) {
        const auto& item = shown_[index];
        auto* rowWidget = new QWidget;
        auto* rowColumn = new QVBoxLayout(rowWidget);
        rowColumn->setContentsMargins(16, 12, 16, 12);
        rowColumn->setSpacing(8);
        rowWidget->setMinimumHeight(58);
        auto* line = new QHBoxLayout;
        line->setSpacing(12);
        const bool on = item.state == State::on;
        line->addWidget(iconTile(item.symbol, 14, 32, 9, true, on ? Palette::good : Palette::inkSecondary,
                                 on ? Palette::goodSoft : Palette::fill));
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        texts->addWidget(makeText(item.title, 14, QFont::Medium, Palette::ink));
        texts->addWidget(new WrappedText(item.detail, 12, Palette::inkSecondary));
        line->addLayout(texts, 1);
        line->addSpacing(12);
        const QString chipText = item.state == State::on              ? QStringLiteral("On")
                                 : item.state == State::needsApproval ? QStringLiteral("Waiting for approval")
                                                                      : QStringLiteral("Off");
        // An item that is off warns only when it is required; an optional one stays neutral.
        const Chip::Tone tone = item.state == State::on              ? Chip::Tone::good
                                : item.state == State::needsApproval ? Chip::Tone::warn
                                : item.required                      ? Chip::Tone::warn
                                                                     : Chip::Tone::neutral;
        chips_.push_back(chipText);
        line->addWidget(new Chip(chipText, tone, true, item.state == State::needsApproval), 0, Qt::AlignVCenter);
        auto* button = new TileButton(item.actionTitle, true);
        // The action is looked up when clicked: the item list may have been
        // read again since this row was drawn.
        connect(button, &QAbstractButton::clicked, this, [this, index] {
            if (index < shown_.size() && shown_[index].action) {
                // Runs a copy, because the action may lead to `rebuild`, which replaces `shown_`
                // and would destroy the function while it is still running. The index is tested
                // since the list may have changed after the row was drawn.
                auto action = shown_[index].action;
                action();
            }
        });
        buttons_.push_back(button);
        line->addWidget(button, 0, Qt::AlignVCenter);
        rowColumn->addLayout(line);
        QWidget* hint = nullptr;
        if (item.hint) {
            auto* indent = new QHBoxLayout;
            // 44 is the 32-point icon tile plus the line's spacing of 12, which puts the hint's
            // left edge under the title.
            indent->setContentsMargins(44, 0, 0, 0);
            hint = new HintLabel(*item.hint);
            indent->addWidget(hint);
            rowColumn->addLayout(indent);
        }
        // Null is stored for a row without a hint, so that positions still match the rows.
        hints_.push_back(hint);
        group->add(rowWidget);
    }
    column->addWidget(group);
    column->addWidget(new Footnote(QStringLiteral("Changes made outside Tarnu appear here when you come back.")));
    column->addStretch();
    static_cast<QVBoxLayout*>(layout())->addWidget(body_);
}

// Null for a row outside the list, negative ones included.
DesignButton* PermissionsPane::actionButton(int row) const {
    return row >= 0 && row < static_cast<int>(buttons_.size()) ? buttons_[row] : nullptr;
}

// Null means either no such row or a row that shows no hint now.
QWidget* PermissionsPane::hintLabel(int row) const {
    return row >= 0 && row < static_cast<int>(hints_.size()) ? hints_[row] : nullptr;
}

// An empty string for a row outside the list; a real row has one of the three chip texts.
QString PermissionsPane::chipText(int row) const {
    return row >= 0 && row < static_cast<int>(chips_.size()) ? chips_[row] : QString();
}

}  // namespace tarnu
