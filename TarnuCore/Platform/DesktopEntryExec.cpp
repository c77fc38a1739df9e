/*
 * Turns one argument into Exec text in two passes, first quoting it for the command line, then
 * escaping the string value that holds the result.
 */
#include "TarnuCore/Platform/DesktopEntryExec.h"

namespace tarnu {

std::optional<std::string> desktopExecArgument(std::string_view argument) {
    if (argument.empty() || argument.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos)
        return std::nullopt;
    if (argument.find_first_of(" \t\"'\\><~|&;$*?#()`") == std::string_view::npos) {
        std::string plain;
        for (char c : argument) plain += c == '%' ? std::string("%%") : std::string(1, c);
        return plain;
    }
    std::string quoted = "\"";
    for (char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') {
            quoted += "%%";
            continue;
        }
        quoted += c;
    }
    quoted += '"';
    // For example, a$b c is "a\$b c" after the first pass and "a\\$b c" after this one.
    std::string value;
    for (char c : quoted) {
        if (c == '\\') value += '\\';
        value += c;
    }
    return value;
}

}  // namespace tarnu
