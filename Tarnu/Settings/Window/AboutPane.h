/*
 * Declares the About pane, which takes everything it shows through its constructor and exposes its
 * link group so callers can inspect the rows.
 */
#pragma once

#include <QWidget>
#include <string>

#include "Tarnu/Settings/Kit/SettingsWidgets.h"

namespace tarnu {

// Which version runs, and the product's links.
class AboutPane : public QWidget {
  public:
    explicit AboutPane(const std::string& version, const SettingsLinks& links = settingsLinks(),
                       QWidget* parent = nullptr);
    RowGroup* links() const { return links_; }
    static constexpr const char* tagline = "Everything in the file manager. Nothing on disk.";

  private:
    RowGroup* links_;
};

}  // namespace tarnu
