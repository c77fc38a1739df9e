#pragma once

// One argument of a desktop entry's Exec key, as the desktop-entry format
// reads it. The login item and the tarnu: link handler both name this
// program there, so both quote its path the same way.

#include <optional>
#include <string>
#include <string_view>

namespace tarnu {

// `argument` as it goes after "Exec=": plain where it holds nothing the
// format reserves (simple openers, xdg-open's generic one among them, read
// the first word without unquoting it), else inside double quotes with '"',
// '`', '$' and '\' escaped; '%' doubled either way (a field code escape);
// then every backslash doubled once more, as the value is itself an escaped
// string. Nothing for an empty argument or one holding a line break or NUL,
// which no entry can hold.
std::optional<std::string> desktopExecArgument(std::string_view argument);

}  // namespace tarnu
