#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "TarnuCore/Teams/TeamTypes.h"

namespace tarnu {

// The rules for team names. Names are shown and compared, never used as
// paths or object keys.
namespace TeamNames {

// The most characters a name may have, as people count them (grapheme
// clusters, not bytes).
inline constexpr int maxLength = 64;

// The name to store: trimmed of Unicode white space at both ends (inner
// white space stays). Throws TeamError::badName when nothing is left, when
// more than maxLength characters are, or when the text is not UTF-8.
std::string check(std::string_view name);

// The team the text names: the first whose name equals it after canonical
// composition and the locale-independent lower-case mapping; failing that,
// the first whose id equals the text exactly. A name always wins over an
// id, wherever the two stand in the list. Throws TeamError::notFound with
// the text as given.
TeamWorkspace find(std::string_view text, const std::vector<TeamWorkspace>& teams);

}  // namespace TeamNames

}  // namespace tarnu
