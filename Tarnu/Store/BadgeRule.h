#pragma once

#include <functional>
#include <optional>

#include "Tarnu/Store/CommentBadges.h"
#include "Tarnu/Store/DriveCatalog.h"
#include "Tarnu/Store/DriveIndex.h"

namespace tarnu {

// The one badge an item of a drive shows, from its catalogue entry and its
// comment mark. A file being written or waiting for upload shows uploading
// whatever its mark; otherwise a mark wins (mention over comments is the
// mark's own choice); otherwise an uploaded file is local when every chunk is
// in the chunk cache, else cloud. Deleting, local-only and folder entries
// show nothing.
std::optional<Badge> badge(const DriveEntry& entry, std::optional<CommentBadges::Mark> mark);

// The same rule with the chunk-cache test supplied by the caller, for one
// that remembers what it listed; `fullyCached` is asked only for an uploaded
// entry without a mark.
std::optional<Badge> badge(const DriveEntry& entry, std::optional<CommentBadges::Mark> mark,
                           const std::function<bool(const DriveEntry&)>& fullyCached);

}  // namespace tarnu
