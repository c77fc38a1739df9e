#pragma once

#include "Tarnu/Settings/Window/SearchPane.h"

namespace tarnu {

class AppModel;

// The Search pane's view of the root model: the label backfill, the
// mounter that connects the personal drive for it, and the launcher whose
// drive index Rebuild starts afresh.
class AppSearch final : public SearchSource {
  public:
    explicit AppSearch(AppModel& model);
    ~AppSearch() override;

    Backfill backfill() const override;
    void refreshBackfill() override;
    void labelNow() override;
    void stopLabelling() override;
    bool rebuildLauncherIndex() override;

  private:
    AppModel& model_;
};

}  // namespace tarnu
