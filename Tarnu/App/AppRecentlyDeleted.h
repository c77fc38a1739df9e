#pragma once

#include "Tarnu/DrivesPane/RecentlyDeletedModel.h"

namespace tarnu {

class AppModel;

// The Recently deleted sheet's view of the root model: the upload engine's
// live syncs and keys, the person's drive list and the mounter. With another
// uploader than the engine (tests) no drive is synced.
class AppRecentlyDeleted final : public RecentlyDeletedHost {
  public:
    explicit AppRecentlyDeleted(AppModel& model) : model_(model) {}

    std::vector<DriveScope> allSyncs() override;
    std::vector<DriveInfo> personalDrives() override;
    std::optional<std::filesystem::path> mountPoint(const DriveScope& drive) override;
    bool hasLiveSync(const UUID& drive) override;
    std::optional<DriveKeys> driveKeys(const UUID& drive) override;
    void syncSoon(const UUID& drive) override;
    std::optional<std::filesystem::path> container() override;

  private:
    AppModel& model_;
};

}  // namespace tarnu
