#pragma once

// The Agents pane of the settings window: the folders this person gave to
// agents with one status line each, "Let in" and "Revoke" (after an alert),
// the give-folder sheet, and a set-up guide with the commands to run on the
// agent's computer. It keeps no agent state: everything comes from the
// agents model through the host, and every action is a call on it.

#include <QDialog>
#include <QPointer>
#include <QWidget>
#include <optional>

#include "Tarnu/Agents/AgentsModel.h"

class QVBoxLayout;

namespace tarnu {

class AgentsHost;
class ChevronGlyph;
class GiveFolderSheet;

class AgentsPane : public QWidget {
    Q_OBJECT
  public:
    explicit AgentsPane(AgentsHost& host, QWidget* parent = nullptr);

    // What the state part shows, the first that fits.
    enum class Content { signedOut, error, loading, empty, rows };
    Content content() const;
    bool guideOpen() const;
    void toggleGuide();

    // The buttons' actions.
    void giveFolder();
    void askRevoke(const AgentsModel::Row& row);
    void confirmRevoke();
    void cancelRevoke();

    // The open sheet and alert, if any.
    GiveFolderSheet* sheet() const;
    QDialog* revokeAlert() const { return alert_; }
    const std::optional<AgentsModel::Row>& revoking() const { return revoking_; }

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    void rebuild();
    void startRefresh();
    QWidget* makeRows(const std::vector<AgentsModel::Row>& rows, bool ended);
    QWidget* makeRow(const AgentsModel::Row& row);
    QWidget* makeGuide();

    AgentsHost& host_;
    AgentsModel& model_;
    QVBoxLayout* column_;
    QWidget* giveButton_;
    QWidget* state_ = nullptr;
    QWidget* guideSteps_ = nullptr;
    ChevronGlyph* chevron_ = nullptr;
    QPointer<QDialog> sheetDialog_;
    QPointer<QDialog> alert_;
    std::optional<AgentsModel::Row> revoking_;
    std::optional<bool> guideOpen_;
    // The account the last refresh was started for.
    std::optional<std::string> shownFor_;
};

}  // namespace tarnu
