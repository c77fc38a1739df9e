#pragma once

#include <QRectF>
#include <functional>
#include <memory>
#include <optional>

#include "Tarnu/Mover/MenuBarDrop.h"

namespace tarnu {

class AppModel;

// The drop target's view of the root model: the person's drives and the
// mounted team drives, set-up, the mounter, recent uploads and the logs.
class AppDropHost final : public DropHost {
  public:
    // `trayIcon` gives the tray icon's frame when the tray knows it.
    AppDropHost(AppModel& model, std::function<std::optional<QRectF>()> trayIcon = {});

    std::vector<Drive> personalDrives() override;
    std::vector<Drive> teamDrives() override;
    bool onboarded() override;
    std::optional<std::filesystem::path> mountURL(const UUID& drive) override;
    void connectMain(std::function<void()> done) override;
    std::vector<std::string> recentUploadPaths() override;
    std::filesystem::path ownDefaults() override;
    void log(std::string_view line) override;
    std::optional<QRectF> trayIcon() override;

    std::function<std::optional<QRectF>()> trayIconFrame;

  private:
    AppModel& model_;
};

}  // namespace tarnu
