#pragma once

// The fixed comment thread of a team in which requests to keep one side of a
// split history and their approvals travel: one drive id that names no drive,
// and an item id derived from the team's id, the same on every computer.

#include <string_view>

#include "TarnuCore/Collaboration/Comment.h"
#include "TarnuCrypto/UUID.h"

namespace tarnu::ResolveChannel {

// "e3f0a5d1-7c2b-4e6a-9d10-5ec0f0f0f0f0".
UUID driveId();
// A version-4 shaped id from the SHA-256 of the resolve-thread label and the
// team id.
UUID itemId(std::string_view team);
// The drive id and item id, no version, no creator.
CommentTarget target(std::string_view team);

}  // namespace tarnu::ResolveChannel
