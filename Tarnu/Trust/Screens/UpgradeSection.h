#pragma once

// The upgrade part of a team's trust section: the card for a team whose
// member list is not signed yet, and after an upgrade the offer to switch to
// a redone one, the key version this computer has that the upgrade left out,
// the owner's confirmation or the wait for it, the differences against the
// old list and the way to redo it. It keeps two states of its own for as
// long as it exists: the key line was copied, and the person stayed on the
// present upgrade.

#include <QAbstractButton>
#include <QWidget>

#include "Tarnu/Trust/TeamTrust.h"

namespace tarnu {

class TeamScreensHost;
class TrustSheetSlot;

class UpgradeSection : public QWidget {
  public:
    UpgradeSection(TeamScreensHost& host, TeamWorkspace ws, TrustSheetSlot& sheet, QWidget* parent = nullptr);

    void setState(const TeamTrustState& state);

    // The elements it draws, in order.
    enum class Element { notSigned, redone, missingKey, ownerConfirm, waiting, differences, redo };
    static std::vector<Element> elements(const TeamTrustState& state, bool canManage, bool stayed);
    static QString keyLine(const TeamTrustState::MissingKey& key);
    static QString differencesDetail(const std::vector<std::string>& differences);

    const std::vector<Element>& shown() const { return shown_; }
    bool copied() const { return copied_; }
    bool stayed() const { return stayed_; }
    QWidget* element(Element which) const;
    // The buttons of what is drawn now (none when not drawn).
    QAbstractButton* upgradeButton() const { return upgrade_; }
    QAbstractButton* switchButton() const { return switch_; }
    QAbstractButton* stayButton() const { return stay_; }
    QAbstractButton* copyButton() const { return copy_; }
    QAbstractButton* confirmButton() const { return confirm_; }
    QAbstractButton* redoButton() const { return redo_; }

  private:
    void rebuild();
    QWidget* make(Element which);

    TeamScreensHost& host_;
    TeamWorkspace ws_;
    TrustSheetSlot& sheet_;
    TeamTrustState state_;
    bool copied_ = false;
    bool stayed_ = false;
    QWidget* body_ = nullptr;
    std::vector<Element> shown_;
    std::vector<std::pair<Element, QWidget*>> widgets_;
    QAbstractButton* upgrade_ = nullptr;
    QAbstractButton* switch_ = nullptr;
    QAbstractButton* stay_ = nullptr;
    QAbstractButton* copy_ = nullptr;
    QAbstractButton* confirm_ = nullptr;
    QAbstractButton* redo_ = nullptr;
};

}  // namespace tarnu
