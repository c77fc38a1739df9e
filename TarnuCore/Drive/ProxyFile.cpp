/*
 * Converts the state of a proxy file to its fixed text and back, giving no state for unknown text.
 */
#include "TarnuCore/Drive/ProxyFile.h"

namespace tarnu {

std::string_view rawValue(ProxyFile::State state) { return state == ProxyFile::State::uploaded ? "uploaded" : "other"; }

std::optional<ProxyFile::State> parseProxyFileState(std::string_view text) {
    if (text == "uploaded") return ProxyFile::State::uploaded;
    if (text == "other") return ProxyFile::State::other;
    return std::nullopt;
}

}  // namespace tarnu
