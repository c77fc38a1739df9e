#pragma once

// The step after a new vault was made: its recovery key, shown once, with
// Copy, Save and Print. The key lives in the flow, which wipes it when the
// window closes; the step keeps no copy of its own beyond the view's.

#include <QWidget>

#include "Tarnu/Onboarding/RecoveryKeyView.h"

namespace tarnu {

class RecoveryStep : public QWidget {
  public:
    RecoveryStep(const QString& key, RecoveryKeyView::Platform platform = RecoveryKeyView::Platform::standard(),
                 QWidget* parent = nullptr);
    RecoveryKeyView* keyView() const { return view_; }

  private:
    RecoveryKeyView* view_;
};

}  // namespace tarnu
