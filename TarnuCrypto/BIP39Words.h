#pragma once

#include <array>
#include <string_view>

namespace tarnu {

// "abandon" first, "zoo" last.
extern const std::array<std::string_view, 2048> bip39EnglishWords;

}  // namespace tarnu
