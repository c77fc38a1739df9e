#pragma once

#include "Tarnu/Teams/Clipboard.h"

namespace tarnu {

// The clipboard of the running application. Main thread only.
class ApplicationClipboard final : public Clipboard {
  public:
    // The type clipboard managers read to leave an entry out of their history.
    static constexpr const char* secretHintType = "x-kde-passwordManagerHint";

    void setText(const std::string& text, bool secret) override;
};

}  // namespace tarnu
