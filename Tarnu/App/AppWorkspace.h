#pragma once

#include <memory>
#include <optional>

#include "Tarnu/Settings/Window/WorkspacePane.h"

namespace tarnu {

class AppModel;

// The Workspace pane's view of the root model: the account, the vault, the
// person's drives, the key store and the service for the device count, and
// the versions card over the upload engine.
class AppWorkspace final : public WorkspaceSource {
  public:
    AppWorkspace(AppModel& model, std::optional<std::filesystem::path> container);

    std::optional<Account> account() const override;
    bool vaultUnlocked() const override;
    int driveCount() const override;
    std::function<std::optional<Bytes>()> vaultKeyReader() const override;
    std::function<std::optional<TarnuAPI::Me>()> meReader() const override;
    QWidget* makeVersionsCard() override;

  private:
    AppModel& model_;
    std::optional<std::filesystem::path> container_;
};

}  // namespace tarnu
