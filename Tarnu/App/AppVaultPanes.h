#pragma once

// The Encryption and Permissions panes over the root model: the shell's side
// of the hosts the account folder declares, and their place in the settings
// window.

#include <QObject>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "Tarnu/Account/EncryptionPane.h"
#include "Tarnu/Account/PermissionsPane.h"

namespace tarnu {

class AppModel;
class SettingsPanes;

class AppVaultPanes final : public QObject, public EncryptionHost, public PermissionsHost {
  public:
    explicit AppVaultPanes(AppModel& model, QObject* parent = nullptr);

    // Registers both panes; `system` gives the Permissions pane's own facts.
    void place(SettingsPanes& panes, std::shared_ptr<SystemPermissions> system = nullptr);

    // EncryptionHost
    EncryptionHost::VaultState vaultState() const override;
    void observeVaultState(QObject* context, std::function<void()> changed) override;
    void unlock(std::string passphrase, Done done) override;
    void revealRecoveryKey(std::string passphrase, Revealed done) override;
    void changePassphrase(std::string current, std::string replacement,
                          std::function<void(const Change&)> done) override;
    std::optional<std::string> lock() override;

    // PermissionsHost
    bool driveUsable() const override;
    std::string driveProblem() const override;
    PermissionsHost::HelperStatus helperStatus() const override;
    bool helperServesThisProgram() const override;
    bool openAtLogin() const override;
    void setOpenAtLogin(bool on) override;
    void setLastError(std::optional<std::string> error) override;
    void refresh() override;
    void observe(QObject* context, std::function<void()> changed) override;

  private:
    AppModel& model_;
};

}  // namespace tarnu
