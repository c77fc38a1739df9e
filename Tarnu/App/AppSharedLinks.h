#pragma once

// The Shared links pane over the root model: one list of the signed-in
// person's links for the life of the application, following the account,
// and its place in the settings window.

#include <QObject>

#include "Tarnu/Share/SharedLinksModel.h"

namespace tarnu {

class AppModel;
class SettingsPanes;

class AppSharedLinks final : public QObject {
  public:
    // `services`: the application's own by default.
    AppSharedLinks(AppModel& model, SharedLinksModel::Services services = SharedLinksModel::Services::standard(),
                   QObject* parent = nullptr);

    void place(SettingsPanes& panes);
    SharedLinksModel& links() { return links_; }

  private:
    void followAccount();

    AppModel& model_;
    SharedLinksModel links_;
};

}  // namespace tarnu
