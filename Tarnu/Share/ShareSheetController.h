#pragma once

#include <QObject>
#include <QPointer>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Tarnu/Share/SharePanel.h"

namespace tarnu {

// The owner of the one share sheet. Main thread only.
class ShareSheetController : public QObject {
    Q_OBJECT

  public:
    static ShareSheetController& shared();

    // Whether a drive belongs to a team, as the uploader knows it; the shell
    // sets it at start-up over a weakly held uploader. Unset, no drive does.
    std::function<bool(const DriveScope&)> teamDrive;
    // The model's outside services for new sheets; the application's by default.
    ShareSheetModel::Services services = ShareSheetModel::Services::standard();

    // Opens a new sheet for the files, closing any open one.
    void show(const std::vector<DriveFile>& files, const std::optional<std::string>& title = std::nullopt);
    // Closes the open sheet, if any; its model goes with it.
    void close();

    SharePanel* panel() const { return panel_; }

    // Where the panel's frame goes on a screen's available area: centred,
    // its top 0.18 of the height minus 40 points below the area's top.
    static QRect placement(const QRect& available);

  private:
    QPointer<SharePanel> panel_;
};

}  // namespace tarnu
