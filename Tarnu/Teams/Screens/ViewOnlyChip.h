#pragma once

// The small outlined chip beside a drive the person only reads: "View only".

#include "Tarnu/Design/Surfaces.h"

namespace tarnu {

class ViewOnlyChip : public Chip {
  public:
    explicit ViewOnlyChip(QWidget* parent = nullptr);
};

}  // namespace tarnu
