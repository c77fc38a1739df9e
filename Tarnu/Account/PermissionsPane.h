#pragma once

// The settings window's Permissions pane: the four things this system must
// allow for the drive to work well, each with its state, what it is for, how
// to turn it on and one button that turns it on or shows how. It re-reads
// every 3 seconds and whenever the application becomes active.

#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Tarnu/Account/SystemPermissions.h"
#include "Tarnu/Design/ViewClock.h"

namespace tarnu {

class Chip;
class DesignButton;
class Footnote;
class Text;

// What the pane needs of the root model.
class PermissionsHost {
  public:
    enum class HelperStatus { notRegistered, enabled, requiresApproval, notFound };
    virtual ~PermissionsHost() = default;

    // FUSE lets drives mount here.
    virtual bool driveUsable() const = 0;
    // What keeps drives from mounting (empty when nothing does).
    virtual std::string driveProblem() const = 0;
    virtual HelperStatus helperStatus() const = 0;
    // The mount helper serves this program: false for a Tarnu run from a
    // build tree, which the helper never lets in.
    virtual bool helperServesThisProgram() const = 0;
    // The XDG autostart entry starts Tarnu at login.
    virtual bool openAtLogin() const = 0;
    // Writes the autostart entry; a failure becomes the last error.
    virtual void setOpenAtLogin(bool on) = 0;
    virtual void setLastError(std::optional<std::string> error) = 0;
    // The root model's refresh (module, helper and login item read again).
    virtual void refresh() = 0;
    // `changed` runs whenever something the pane shows may have changed.
    virtual void observe(QObject* context, std::function<void()> changed) = 0;
};

// One row of the list.
struct PermissionItem {
    enum class State { on, off, needsApproval };
    QString symbol;
    QString title;
    bool required = false;
    State state = State::off;
    QString detail;
    // Where to turn it on, with **bold** markup; shown while the item is not
    // on, or once "Show me" asked for it.
    std::optional<QString> hint;
    QString actionTitle;
    std::function<void()> action;
};

// The summary of a list: the title, the chip's text and tone, and the tile.
struct PermissionsSummary {
    enum class Look { allOn, requiredOff, optionalOff };
    Look look = Look::allOn;
    QString title;
    QString chipText;
    static PermissionsSummary of(const std::vector<PermissionItem>& items);
};

class PermissionsPane : public QWidget {
  public:
    // The facts the pane reads itself; the timer runs on `clock` (the
    // shared view clock when null).
    PermissionsPane(PermissionsHost& host, std::shared_ptr<SystemPermissions> system, ViewClock* clock = nullptr,
                    QWidget* parent = nullptr);

    static constexpr double rereadSeconds = 3;

    // The four items as they stand now.
    std::vector<PermissionItem> items();
    // The application became active: the root model refreshes, then the
    // pane's own facts are read again.
    void applicationBecameActive();
    // Reads this system's facts again and redraws (the timer's step).
    void reread();

    // What is drawn now, for tests.
    const std::vector<PermissionItem>& shownItems() const { return shown_; }
    const PermissionsSummary& summary() const { return summary_; }
    DesignButton* actionButton(int row) const;
    // The hint's label of a row; nothing when none shows.
    QWidget* hintLabel(int row) const;
    QString chipText(int row) const;

  private:
    void rebuild();
    void armTimer();
    void helperAction();
    void reveal(const QString& title);

    PermissionsHost& host_;
    std::shared_ptr<SystemPermissions> system_;
    ViewClock* clock_;
    Delay timer_;
    // Read on build, on each tick and on activation.
    bool badges_ = false;
    bool helperRunning_ = false;
    // Rows whose hint "Show me" opened.
    std::vector<QString> revealed_;

    QWidget* body_ = nullptr;
    std::vector<PermissionItem> shown_;
    PermissionsSummary summary_;
    std::vector<DesignButton*> buttons_;
    std::vector<QWidget*> hints_;
    std::vector<QString> chips_;
};

}  // namespace tarnu
