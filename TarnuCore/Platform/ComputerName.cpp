/*
 * Tries the sources of a name in turn and takes the first that is not blank after trimming. The
 * two-argument computerName() holds that order, and the one without arguments feeds it the
 * machine's own file and host name. The helpers report a failure as an empty string, which moves
 * the search on to the next source.
 */
#include "TarnuCore/Platform/ComputerName.h"

#include <limits.h>
#include <unistd.h>

#include <fstream>
#include <string_view>

namespace tarnu {

namespace {

std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r");
    return std::string(text.substr(first, last - first + 1));
}

// machine-info is an environment-style file: KEY=VALUE lines whose value may
// be quoted, with backslash escapes inside double quotes.
std::string prettyName(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    constexpr std::string_view key = "PRETTY_HOSTNAME=";
    while (std::getline(in, line)) {
        if (!line.starts_with(key)) continue;
        std::string_view value = std::string_view(line).substr(key.size());
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
            const char quote = value.front();
            value = value.substr(1, value.size() - 2);
            std::string plain;
            for (std::size_t i = 0; i < value.size(); ++i) {
                // The backslash is dropped and the character after it kept as it stands. One at
                // the very end has nothing to escape and stays.
                if (quote == '"' && value[i] == '\\' && i + 1 < value.size()) ++i;
                plain += value[i];
            }
            return trimmed(plain);
        }
        return trimmed(value);
    }
    return {};
}

std::string systemHostName() {
    char name[HOST_NAME_MAX + 1] = {};
    // One byte is held back so that the zeroed array still ends in NUL when the name fills the
    // rest.
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

}  // namespace

std::string computerName(const std::filesystem::path& machineInfo, const std::string& hostName) {
    if (auto pretty = prettyName(machineInfo); !pretty.empty()) return pretty;
    if (auto host = trimmed(hostName); !host.empty()) return host;
    return "Computer";
}

std::string computerName() { return computerName("/etc/machine-info", systemHostName()); }

}  // namespace tarnu
