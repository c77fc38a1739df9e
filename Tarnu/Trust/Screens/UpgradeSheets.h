#pragma once

// The upgrade of an older team to signed history (its plan: who goes in with
// which role and key, who is left out, whether a new key is made, who
// confirms) and the owner's confirmation of what an upgrade wrote, held back
// while there are differences the person has not said they checked.

#include <optional>

#include "Tarnu/Trust/Screens/TrustKit.h"
#include "Tarnu/Trust/TeamTrustBackend.h"

namespace tarnu {

class InkSwitch;

class UpgradeSheet : public FramedSheet {
  public:
    UpgradeSheet(TeamScreensHost& host, TeamWorkspace ws, std::function<void()> onDone, QWidget* parent = nullptr);
    const std::optional<UpgradePlan>& plan() const { return plan_; }
    QAbstractButton* upgradeButton() const { return upgrade_; }
    // The lines under the people list, in order.
    const QStringList& notes() const { return notes_; }
    QWidget* spinner() const { return spinner_; }

  protected:
    TextRuns title() const override;
    QString detail() const override;
    QWidget* makeContent() override;
    QWidget* makeAction() override;

  private:
    TeamWorkspace ws_;
    std::optional<UpgradePlan> plan_;
    QAbstractButton* upgrade_ = nullptr;
    QWidget* spinner_ = nullptr;
    QStringList notes_;
};

class ConfirmUpgradeSheet : public FramedSheet {
  public:
    ConfirmUpgradeSheet(TeamScreensHost& host, TeamWorkspace ws, std::function<void()> onDone,
                        QWidget* parent = nullptr);
    const std::optional<TeamTrustBackend::UpgradeList>& list() const { return list_; }
    bool looked() const { return looked_; }
    QAbstractButton* confirmButton() const { return confirm_; }
    // "I checked these"; none without differences.
    QAbstractButton* lookedSwitch() const { return switch_; }

  protected:
    TextRuns title() const override;
    QString detail() const override;
    QWidget* makeContent() override;
    QWidget* makeAction() override;

  private:
    bool confirmable() const;

    TeamWorkspace ws_;
    std::optional<TeamTrustBackend::UpgradeList> list_;
    bool looked_ = false;
    QAbstractButton* confirm_ = nullptr;
    QAbstractButton* switch_ = nullptr;
};

}  // namespace tarnu
