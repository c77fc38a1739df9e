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

    QLabel* detailOf(const QString& title) const;
    Chip* chipOf(const QString& title) const;
    QAbstractButton* copy() const { return copy_; }
    QAbstractButton* showLogs() const { return logs_; }
    QAbstractButton* recheck() const { return recheck_; }
    void setClock(std::function<std::chrono::system_clock::time_point()> now) {
        now_ = std::move(now);
        refresh();
    }

  private:
    void refresh();
    void setStatus(const QString& title, const Status& status);
    ComputerSettings& settings_;
    QWidget* statusRows_[3];
    QAbstractButton* logs_;
    QAbstractButton* recheck_;
    QAbstractButton* copy_;
    bool copied_ = false;
    std::function<std::chrono::system_clock::time_point()> now_;
};

}  // namespace tarnu
