#pragma once

#include <string>

namespace tarnu {

// What the team model puts on the system clipboard. The shell fills it with
// the application's clipboard, so the model stays free of the GUI; tests record
// what it was given.
class Clipboard {
  public:
    virtual ~Clipboard() = default;
    // Replaces whatever the clipboard held with `text` as plain text. A secret
    // (an invite link, whose fragment carries the invite's key) is marked so
    // that clipboard managers do not keep it in their history.
    virtual void setText(const std::string& text, bool secret) = 0;
};

// For renders and previews, where nothing may reach the person's clipboard.
class NoClipboard final : public Clipboard {
  public:
    void setText(const std::string&, bool) override {}
};

}  // namespace tarnu
