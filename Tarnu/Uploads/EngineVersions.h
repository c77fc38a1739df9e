#pragma once

// What the versions panel asks of the upload engine, answered by the
// application's engine. Holds the engine weakly: once it is gone no drive
// has a live sync or keys.

#include <filesystem>
#include <memory>

#include "Tarnu/Uploads/UploadEngine.h"
#include "Tarnu/Versions/VersionsModel.h"
#include "TarnuCore/Platform/SharedDefaults.h"

namespace tarnu {

class EngineVersions final : public VersionsUploader {
  public:
    EngineVersions(std::weak_ptr<UploadEngine> engine, std::filesystem::path container);

    bool hasLiveSync(const DriveScope& drive) override;
    void changeRequests(const DriveScope& drive, const std::function<void(SyncRequests&)>& change) override;
    std::optional<DriveKeys> keys(const UUID& drive) override;
    void setDriveDirty(const DriveScope& drive) override;
    void tick() override;

  private:
    std::weak_ptr<UploadEngine> engine_;
    SharedDefaults defaults_;
};

}  // namespace tarnu
