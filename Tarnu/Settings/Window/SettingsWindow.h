#pragma once

#include <QAbstractButton>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "Tarnu/Settings/Kit/SettingsPane.h"
#include "Tarnu/Settings/Window/SettingsHost.h"

class QLineEdit;
class QVBoxLayout;
class QScrollArea;

namespace tarnu {

class Text;

// What each pane shows, registered by identifier: subsystems whose panes
// land later add theirs from the shell, so nothing here links back to them.
// A pane without a view shows only its header.
class SettingsPanes {
  public:
    using Factory = std::function<QWidget*()>;
    void add(SettingsPane pane, Factory factory) { factories_[pane] = std::move(factory); }
    // A new view of the pane, or nothing when none is registered.
    QWidget* make(SettingsPane pane) const;
    bool has(SettingsPane pane) const { return factories_.count(pane) > 0; }

    // The head of the sidebar, placed by the shell: made once per view and
    // told whether the Account pane is shown; without one the least header
    // row stands there.
    struct Head {
        std::function<QWidget*(bool selected)> make;
        std::function<void(QWidget* head, bool selected)> select;
    };
    void setHead(Head head) { head_ = std::move(head); }
    const Head& head() const { return head_; }

  private:
    std::map<SettingsPane, Factory> factories_;
    Head head_;
};

// One row of the sidebar: the pane's symbol and title; the shown pane's row
// sits on the selection fill.
class SidebarRow : public QAbstractButton {
  public:
    SidebarRow(const QString& symbol, const QString& title, bool selected, QWidget* parent = nullptr);
    bool selected() const { return selected_; }
    static constexpr double height = 26, radius = 7;

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    bool selected_;
};

// The settings window's content: the sidebar with its search, and the pane
// the host holds, with its title and subtitle. It follows the host's pane at
// once; picking a row writes the host's pane.
class SettingsView : public QWidget {
  public:
    SettingsView(SettingsHost& host, const SettingsPanes& panes, QWidget* parent = nullptr);
    static constexpr int contentWidth = 900, contentHeight = 598;
    static constexpr double sidebarWidth = 224;
    static constexpr const char* windowName = "Tarnu Settings";

    // The search field's text; the sidebar narrows as it changes.
    void setQuery(const QString& query);
    QString query() const;
    std::vector<SettingsPane> visiblePanes() const;
    // Return in the search field.
    void selectFirstMatch();
    // A row or the footer was picked.
    void select(SettingsPane pane);
    // Makes the shown pane's view anew (its state goes with the old one).
    void reloadPane() { showPane(); }

    // What is drawn now, for tests.
    SettingsPane shownPane() const { return shown_; }
    std::vector<QString> shownSections() const;
    SidebarRow* rowOf(SettingsPane pane) const;
    SidebarRow* header() const { return header_; }
    QAbstractButton* footer() const { return footer_; }
    Text* paneTitle() const { return title_; }
    Text* paneSubtitle() const { return subtitle_; }
    QWidget* paneContent() const { return content_; }
    QLineEdit* searchField() const { return search_; }
    QWidget* sidebar() const { return sidebar_; }
    // The head the shell placed; nothing when the least header row shows.
    QWidget* head() const { return head_; }

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    void rebuildSidebar();
    void showPane();

    SettingsHost& host_;
    const SettingsPanes& panes_;
    SettingsPane shown_;
    QWidget* sidebar_;
    QLineEdit* search_;
    SidebarRow* header_ = nullptr;
    QWidget* head_ = nullptr;
    QWidget* sections_;
    QVBoxLayout* sectionsLayout_;
    std::map<SettingsPane, SidebarRow*> rows_;
    std::vector<QString> sectionTitles_;
    QAbstractButton* footer_ = nullptr;
    QVBoxLayout* detail_;
    Text* title_;
    Text* subtitle_;
    QWidget* content_ = nullptr;
};

// The one settings window: opened from the tray, Ctrl+, and any screen that
// sets the host's pane; a second opening raises it. It closes itself and
// hands over to the welcome window whenever nobody, or another account, is
// signed in.
class SettingsWindow : public QObject {
  public:
    explicit SettingsWindow(SettingsHost& host, QObject* parent = nullptr);
    ~SettingsWindow() override;

    SettingsPanes& panes() { return panes_; }
    // Opens the window, or raises the open one.
    void open();
    // Sets the pane (only when it differs), then opens.
    void openAt(SettingsPane pane);
    void close();
    // Makes the open window's view of `pane` anew when it is the shown one.
    void reload(SettingsPane pane);
    // Runs each time a new window has opened (the shell presents its sheets).
    void setOnOpen(std::function<void(SettingsView&)> onOpen) { onOpen_ = std::move(onOpen); }
    // The open window's content; nothing while closed.
    SettingsView* view() const { return view_; }
    // How many windows were made so far, for tests.
    int made() const { return made_; }

  private:
    void closeIfNeedsOnboarding();
    void accountChanged();

    SettingsHost& host_;
    SettingsPanes panes_;
    QPointer<SettingsView> view_;
    std::function<void(SettingsView&)> onOpen_;
    int made_ = 0;
    bool needsOnboarding_;
};

}  // namespace tarnu
