#pragma once

#include "Tarnu/Settings/Window/SearchPane.h"

namespace tarnu {

class AppModel;

// The Search pane's view of the root model: the label backfill and the
// mounter that connects the personal drive for it. The launcher keeps no
// drive index here yet, so Rebuild changes only the time and the figures.
class AppSearch final : public SearchSource {
  public:
    explicit AppSearch(AppModel& model);
    ~AppSearch() override;

    Backfill backfill() const override;
    void refreshBackfill() override;
    void labelNow() override;
    void stopLabelling() override;

  private:
    AppModel& model_;
};

}  // namespace tarnu
