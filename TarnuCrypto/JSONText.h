#pragma once

#include <string>
#include <string_view>

// The text pieces shared by the system's JSON writers whose bytes are fixed:
// canonical JSON for signatures, the stored catalogue and the container's
// files. Each writer keeps its own layout and errors; the way a string is
// checked and escaped is decided here once, so the formats cannot drift apart.
namespace tarnu::JSONText {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no
// truncated sequence.
bool isValidUTF8(std::string_view text);

// Whether "/" is written as "\/" (the catalogue and the container's files) or
// as itself (canonical JSON).
enum class Slash { plain, escaped };

// Appends `text` in double quotes: '"' and '\' escaped, the control
// characters as \b \f \n \r \t or \u00xx (lower-case hex), "/" as the style
// says, every other byte as it is. Does not check UTF-8: callers that must
// refuse ill-formed text check it first with isValidUTF8.
void appendQuoted(std::string& out, std::string_view text, Slash slash);

}  // namespace tarnu::JSONText
