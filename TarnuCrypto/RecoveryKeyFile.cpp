/*
 * Puts a recovery key into a readable note and finds it again by its prefix rather than its
 * position, so edited notes and bare keys also work.
 */
#include "TarnuCrypto/RecoveryKeyFile.h"

namespace tarnu {

std::string recoveryKeyFileText(std::string_view key) {
    return "Tarnu recovery key\n\n" + std::string(key) +
           "\n\nKeep this somewhere safe. With it, anyone can read your Tarnu files; without it, a forgotten "
           "passphrase can't be recovered.\n";
}

std::string recoveryKeyInFileText(std::string_view text) {
    std::string firstLine;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // The last line may lack a line feed; npos + 1 would wrap to 0 and read the same text
        // forever.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
            line.remove_suffix(1);
        if (line.empty()) continue;
        std::string head(line.substr(0, 6));
        // Upper-cases a copy for comparison; the heading gives "TARNU ", which has no hyphen and
        // so isn't taken for the key.
        for (char& c : head) c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        if (head == "TARNU-") return std::string(line);
        if (firstLine.empty()) firstLine = line;
    }
    return firstLine;
}

}  // namespace tarnu
