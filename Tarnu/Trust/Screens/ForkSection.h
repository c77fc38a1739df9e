#pragma once

// The history split part of a team's trust section: the offer to switch to
// the history the admins kept (or the note that it waits, or that the person
// stays), the two heads with the choice of the one to keep and the requests
// of others, and the changes to make again after a switch. Texts from other
// members (authors, reasons, questions) are plain text. It keeps one state of
// its own, whether the person declined the offer, for as long as it exists.

#include <QAbstractButton>
#include <QWidget>
#include <vector>

#include "Tarnu/Trust/TeamTrust.h"

class QVBoxLayout;

namespace tarnu {

class RowGroup;
class TeamScreensHost;
class TrustSheetSlot;

class ForkSection : public QWidget {
  public:
    ForkSection(TeamScreensHost& host, TeamWorkspace ws, TrustSheetSlot& sheet, QWidget* parent = nullptr);

    // Whether a fork state shows this section at all.
    static bool shows(const TeamTrustState::Fork& fork);
    // Draws the section for `fork`.
    void setFork(const TeamTrustState::Fork& fork);

    static QString offerMessage(const TeamTrustState::Fork::Offer& offer);
    static QString requestTitle(const TeamTrustState::Fork::Request& request);
    static QString requestDetail(const TeamTrustState::Fork::Request& request);
    static QString redoDetail(const TeamTrustState::Fork::Redo& redo);
    static constexpr const char* note =
        "Compare the history codes with the owner or another admin: whoever has the other one sees where it split. "
        "Keeping one is signed by the owner, or by most of the admins who were admins on both.";

    bool declined() const { return declined_; }
    // What is drawn now, for tests: the groups by label and the buttons by
    // their part.
    RowGroup* historiesGroup() const { return histories_; }
    RowGroup* requestsGroup() const { return requests_; }
    RowGroup* redoGroup() const { return redo_; }
    QWidget* offerCard() const { return offer_; }
    QWidget* notice() const { return notice_; }
    const std::vector<QAbstractButton*>& keepButtons() const { return keeps_; }
    const std::vector<QAbstractButton*>& approveButtons() const { return approves_; }
    QAbstractButton* switchButton() const { return switch_; }
    QAbstractButton* declineButton() const { return decline_; }
    QAbstractButton* doneButton() const { return done_; }

  private:
    void rebuild();
    QWidget* makeOffer(QVBoxLayout* column);
    void makeHistories(QVBoxLayout* column, const TeamTrustState::Fork::HistoriesDiffer& differ);
    void makeRedo(QVBoxLayout* column);

    TeamScreensHost& host_;
    TeamWorkspace ws_;
    TrustSheetSlot& sheet_;
    TeamTrustState::Fork fork_;
    bool declined_ = false;
    QWidget* body_ = nullptr;
    RowGroup* histories_ = nullptr;
    RowGroup* requests_ = nullptr;
    RowGroup* redo_ = nullptr;
    QWidget* offer_ = nullptr;
    QWidget* notice_ = nullptr;
    std::vector<QAbstractButton*> keeps_;
    std::vector<QAbstractButton*> approves_;
    QAbstractButton* switch_ = nullptr;
    QAbstractButton* decline_ = nullptr;
    QAbstractButton* done_ = nullptr;
};

}  // namespace tarnu
