#include "Tarnu/Mounting/SafeName.h"

#include <climits>

#include "TarnuCrypto/JSONText.h"

namespace tarnu {

namespace {

// Room kept for " <n>", the suffix of the numbered generation folders (at
// most six of them, so one digit).
constexpr std::size_t generationSuffix = 2;
constexpr std::size_t maxBytes = NAME_MAX - generationSuffix;

bool continuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::optional<std::string> safeName(std::string_view name) {
    if (name.empty() || name.front() == '.' || name.find('\0') != std::string_view::npos) return std::nullopt;
    // drive.json, which the volume program reads, holds only UTF-8 text.
    if (!JSONText::isValidUTF8(name)) return std::nullopt;
    std::string safe(name);
    for (char& c : safe)
        if (c == '/') c = '-';
    if (safe.size() > maxBytes) {
        // Never half a UTF-8 sequence.
        std::size_t cut = maxBytes;
        while (continuationByte(safe[cut])) --cut;
        safe.resize(cut);
    }
    return safe;
}

}  // namespace tarnu
