#pragma once

// Developer probes that reach the object store directly with the stored keys.

#include <cstdint>
#include <optional>
#include <string>

#include "Tarnu/Store/DriveScope.h"
#include "Tarnu/Store/StoreJSON.h"
#include "TarnuCore/ObjectStore/R2Client.h"

namespace tarnu {

// "--flip-byte": flips the lowest bit of one byte of the stored object of the
// uploaded file at `path` (folders and name joined by "/") of the drive, and
// asks the application to free the file's cached copy, so its next read
// fetches the damaged object. Answers the report's one line.
std::string flipByteProbe(const std::string& path, std::int64_t offset, const std::optional<R2Credentials>& credentials,
                          const DriveScope& scope, StoreDate now);

}  // namespace tarnu
