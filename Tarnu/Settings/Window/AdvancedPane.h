#pragma once

#include <QWidget>
#include <chrono>
#include <functional>

#include "Tarnu/Design/Surfaces.h"
#include "Tarnu/Settings/Window/ComputerSettings.h"

class QAbstractButton;
class QLabel;

namespace tarnu {

// Whether the pieces of the system work, and the diagnostics support asks
// for.
class AdvancedPane : public QWidget {
  public:
    AdvancedPane(ComputerSettings& settings, QWidget* parent = nullptr);

    struct Status {
        QString detail;
        QString chip;
        Chip::Tone tone;
        bool operator==(const Status&) const = default;
    };
    static Status driveExtension(bool on, const std::string& problem, bool mounted, const std::string& mountPoint);
    static Status driveMounting(bool helperEnabled);
    static QString accountDetail(bool signedIn, bool hasCredentials,
                                 std::optional<std::chrono::system_clock::time_point> lastSync,
                                 std::chrono::system_clock::time_point now);

    // The Danger zone's detail for what keeps the uninstall waiting.
    static QString uninstallDetail(const ComputerSettings::UninstallWait& wait);

    // Asks the person to confirm the uninstall; true to go on.
    using Confirm = std::function<bool(QWidget* parent, const QString& title, const QString& message)>;
    // Replaces the confirmation dialog (tests).
    void setConfirm(Confirm confirm) { confirm_ = std::move(confirm); }
    static const QString confirmTitle, confirmMessage;

    QLabel* detailOf(const QString& title) const;
    Chip* chipOf(const QString& title) const;
    QAbstractButton* copy() const { return copy_; }
    QAbstractButton* showLogs() const { return logs_; }
    QAbstractButton* recheck() const { return recheck_; }
    QAbstractButton* uninstallButton() const { return uninstall_; }
    // Reads what keeps the uninstall waiting again, as the 5-second timer does.
    void readUninstallWait();
    void setClock(std::function<std::chrono::system_clock::time_point()> now) {
        now_ = std::move(now);
        refresh();
    }

  private:
    void refresh();
    void setStatus(const QString& title, const Status& status);
    void askToUninstall();
    ComputerSettings& settings_;
    QWidget* statusRows_[3];
    QAbstractButton* logs_;
    QAbstractButton* recheck_;
    QAbstractButton* copy_;
    QAbstractButton* uninstall_;
    bool copied_ = false;
    // Starts empty, so the row offers the uninstall until the first read.
    ComputerSettings::UninstallWait wait_;
    bool uninstalling_ = false;
    Confirm confirm_;
    std::function<std::chrono::system_clock::time_point()> now_;
};

}  // namespace tarnu
