#pragma once

// The application's windows opened by identifier beyond the settings window
// ("team-setup"): each is made on first open and exists at most once; opening
// it again brings the open one forward. Models and sheets reach it through
// the root model's `openWindow`, the stored opener.

#include <QPointer>
#include <QWidget>
#include <functional>
#include <map>
#include <string>

namespace tarnu {

class WindowRegistry {
  public:
    using Factory = std::function<QWidget*()>;
    void add(const std::string& id, Factory make);
    // False for an identifier nobody registered.
    bool open(const std::string& id);
    // Whether the window is made and visible.
    bool isOpen(const std::string& id) const;
    QWidget* window(const std::string& id) const;
    ~WindowRegistry();

  private:
    struct Entry {
        Factory make;
        QPointer<QWidget> window;
    };
    std::map<std::string, Entry> entries_;
};

}  // namespace tarnu
