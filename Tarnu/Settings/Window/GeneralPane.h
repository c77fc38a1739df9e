#pragma once

#include <QAbstractButton>
#include <QWidget>

#include "Tarnu/Settings/Kit/SettingsWidgets.h"
#include "Tarnu/Settings/Window/ComputerSettings.h"

class QComboBox;
class QLabel;

namespace tarnu {

class Text;

// One choice of theme: a miniature window in that theme over its name.
class ThemeThumb : public QAbstractButton {
  public:
    using Appearance = ComputerSettings::Appearance;
    ThemeThumb(Appearance appearance, QWidget* parent = nullptr);
    Appearance appearance() const { return appearance_; }
    void setSelected(bool selected);
    bool selected() const { return selected_; }
    // The preview's place within the button.
    QRect previewRect() const;
    static constexpr int previewWidth = 112, previewHeight = 72;
    // The halo ring's room around the preview: 3 points out, 3 wide.
    static constexpr int haloRoom = 6;
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    Appearance appearance_;
    bool selected_ = false;
    Text* name_;
};

// What a person sets once: updates, start-up, the launcher's shortcut, the
// theme and the way back into the welcome steps.
class GeneralPane : public QWidget {
  public:
    explicit GeneralPane(ComputerSettings& settings, QWidget* parent = nullptr);

    static QString versionLine(const std::string& version, bool updatesConfigured);
    static QString shortcutDetail(bool registered, bool available = true);
    static QString shortcutLabel(ComputerSettings::LauncherShortcut shortcut);

    QAbstractButton* checkForUpdates() const { return check_; }
    Text* version() const { return version_; }
    Switch* openAtLogin() const { return openAtLogin_; }
    Switch* connectAtLogin() const { return connectAtLogin_; }
    QComboBox* shortcut() const { return shortcut_; }
    QLabel* shortcutDetailText() const { return shortcutDetail_; }
    Text* lastError() const { return error_; }
    ThemeThumb* thumb(ComputerSettings::Appearance appearance) const { return thumbs_[static_cast<int>(appearance)]; }
    QAbstractButton* welcomeAgain() const { return welcome_; }

  private:
    void refresh();

    ComputerSettings& settings_;
    bool refreshing_ = false;
    QAbstractButton* check_;
    Text* version_;
    Switch* openAtLogin_;
    Switch* connectAtLogin_;
    QComboBox* shortcut_;
    QLabel* shortcutDetail_ = nullptr;
    Text* error_;
    ThemeThumb* thumbs_[3];
    QAbstractButton* welcome_;
};

}  // namespace tarnu
