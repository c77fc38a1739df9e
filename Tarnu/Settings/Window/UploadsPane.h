#pragma once

#include <QAbstractButton>
#include <QWidget>
#include <functional>

#include "Tarnu/Design/Surfaces.h"
#include "Tarnu/Settings/Kit/SettingsWidgets.h"
#include "Tarnu/Settings/Window/ComputerSettings.h"
#include "Tarnu/Settings/Window/UploadsState.h"

class QComboBox;
class QVBoxLayout;

namespace tarnu {

class Text;

// One upload: its symbol on a tile, the name over the detail, and a trailing
// view.
class UploadRow : public QWidget {
  public:
    UploadRow(const QString& symbol, Chip::Tone tone, const QString& name, const QString& detail, QWidget* trailing,
              QWidget* parent = nullptr);
    static constexpr int minimumHeight = 54;
    Text* detail() const { return detail_; }
    const QString& name() const { return name_; }

  private:
    QString name_;
    Text* detail_;
};

// The upload queue drawn from one state: the paused banner, then the empty
// state or the summary card and the groups.
class UploadsList : public QWidget {
  public:
    struct Actions {
        std::function<void(const UUID&)> uploadAnyway;
        std::function<void()> uploadAllAnyway;
        std::function<void(const UUID&)> retry;
    };
    UploadsList(Actions actions, QWidget* parent = nullptr);
    void setState(UploadsState state);
    const UploadsState& state() const { return state_; }
    // The "now" the failed rows count their retry from; the system clock
    // when unset.
    void setClock(std::function<std::chrono::system_clock::time_point()> now) { now_ = std::move(now); }

  private:
    void rebuild();
    Actions actions_;
    UploadsState state_;
    QVBoxLayout* column_;
    std::function<std::chrono::system_clock::time_point()> now_;
};

// What the uploader is doing, why it pauses, what reached the cloud lately,
// and the two upload settings.
class UploadsPane : public QWidget {
  public:
    UploadsPane(UploadEngine& engine, ComputerSettings& settings, QWidget* parent = nullptr);

    struct SpeedChoice {
        const char* label;
        std::int64_t bytesPerSecond;
    };
    static const std::vector<SpeedChoice>& speedChoices();

    UploadsList* list() const { return list_; }
    Switch* waitForWiFi() const { return wifi_; }
    QComboBox* speed() const { return speed_; }
    QWidget* recent() const { return recent_; }

  private:
    void refresh();
    UploadEngine& engine_;
    ComputerSettings& settings_;
    UploadsList* list_;
    QWidget* recent_ = nullptr;
    QVBoxLayout* recentHolder_;
    Switch* wifi_;
    QComboBox* speed_;
    bool refreshing_ = false;
};

}  // namespace tarnu
