#pragma once

// The recovery key file the set-up saves, which --recovery-key-file reads:
// a heading, the key on a line of its own, and a note. Text only; the
// callers read and write the file.

#include <string>
#include <string_view>

namespace tarnu {

std::string recoveryKeyFileText(std::string_view key);
// The key of such a file: the first line that starts with "TARNU-" in any
// case, else the first line that is not empty (a file holding only the key
// as a person typed it). Empty when there is none.
std::string recoveryKeyInFileText(std::string_view text);

}  // namespace tarnu
