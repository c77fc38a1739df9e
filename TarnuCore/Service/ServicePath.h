#pragma once

#include <string>
#include <string_view>

namespace tarnu {

// Encoders for identifiers put into service paths and queries, so that an
// identifier can never change which resource an authorized request names.
// Unreserved characters (letters, digits, "-", ".", "_", "~") stay as they
// are, so ordinary identifiers are byte-identical; everything else, "/", "?",
// "#" and "%" included, becomes "%XY" of each UTF-8 byte.

// One path segment. A segment of only dots ("." or "..") has its dots encoded
// as well, since servers resolve those as dot segments. Throws
// std::invalid_argument for an empty segment, which would name the parent.
std::string percentEncodePathSegment(std::string_view segment);

// One query name or value.
std::string percentEncodeQueryValue(std::string_view value);

}  // namespace tarnu
