#pragma once

// The Workspace pane for the personal workspace: who owns it and how many
// drives and computers it has, its name and identifier, and what it stores
// in the cloud, with the versions card the shell hands in.

#include <QObject>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Tarnu/Settings/Kit/CatalogStats.h"
#include "TarnuCore/Service/TarnuAPI.h"
#include "TarnuCrypto/Bytes.h"

class QVBoxLayout;

namespace tarnu {

class Text;
class RowGroup;

// What the pane needs of the root model, which the shell implements. Main
// thread only, but for the two readers, which run on a worker and may
// outlive the source, so they own what they use.
class WorkspaceSource : public QObject {
    Q_OBJECT
  public:
    using Account = TarnuAPI::Session::User;

    virtual std::optional<Account> account() const = 0;
    virtual bool vaultUnlocked() const = 0;
    // The personal workspace's drives (the main drive alone before a list).
    virtual int driveCount() const = 0;
    // Reads the vault master key from the key store; blocking.
    virtual std::function<std::optional<Bytes>()> vaultKeyReader() const = 0;
    // Asks the service who is signed in; nothing on any failure. Blocking.
    virtual std::function<std::optional<TarnuAPI::Me>()> meReader() const = 0;
    // The versions storage card, or nothing.
    virtual QWidget* makeVersionsCard() { return nullptr; }
    // What one statistics read computes.
    virtual CatalogStatsReader::Load statsLoad() const { return {}; }

  signals:
    void accountChanged();
    void vaultStateChanged();
    void drivesChanged();
};

class WorkspacePane : public QWidget {
    Q_OBJECT
  public:
    explicit WorkspacePane(WorkspaceSource& source, QWidget* parent = nullptr);

    // "0123 4567 …": the identifier four characters at a time.
    static QString grouped(const QString& identifier);
    // "Owner · 3 drives · 2 computers".
    static QString countLine(int drives, int computers);
    // The line about proxies for editing, or nothing.
    static std::optional<QString> proxyLine(const std::optional<WorkspaceSource::Account>& account, std::uint64_t used,
                                            std::uint64_t statsProxyBytes);

    const std::optional<QString>& workspaceID() const { return workspaceID_; }
    const std::optional<int>& computers() const { return computers_; }
    CatalogStatsReader* statsReader() const { return reader_; }
    // Copies the identifier as stored (no spaces).
    void copyWorkspaceID();
    // Reads the identifier / counts the computers again, on workers.
    void loadWorkspaceID();
    void countComputers();

  protected:
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;

  private:
    void rebuild();

    WorkspaceSource& source_;
    CatalogStatsReader* reader_;
    QVBoxLayout* column_;
    QWidget* content_ = nullptr;
    QPointer<QWidget> versionsCard_;
    std::optional<QString> workspaceID_;
    std::optional<int> computers_;
    bool copied_ = false;
    std::uint64_t idGeneration_ = 0;
    std::uint64_t meGeneration_ = 0;
};

}  // namespace tarnu
