#pragma once

// uploader.log in the shared Drive folder: one line per event, the time in
// UTC with whole seconds, a blank, the text. Support reads it, so it must
// hold no secret: links, signatures, tokens and keys are cut out of every
// line before it is written. It is bounded: once the file would pass the
// limit it becomes uploader.log.1 (replacing the one before) and a new file
// starts, so at most twice the limit stays on disk.
//
// Appends never fail and never throw: a missing container or Drive folder,
// or a file that cannot be written, loses the line silently. The Drive folder
// is not created here. Appends from several threads are serialised.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "TarnuCore/Platform/ContinuousClock.h"

namespace tarnu::UploadLog {

inline constexpr std::string_view fileName = "uploader.log";
inline constexpr std::string_view previousFileName = "uploader.log.1";
// 1 MiB: months of ordinary activity, small enough to attach to a report.
inline constexpr std::uint64_t defaultLimit = 1'048'576;
// One caller's text beyond this is cut (an error text that quotes a body).
inline constexpr std::size_t maxTextBytes = 4096;

// `text` with every link ("scheme://..." up to the next blank) replaced by
// "<link>", the value after "Bearer " and the value of every name=value or
// name: value pair whose name speaks of a signature, credential, token,
// secret, password or authorization replaced by "<redacted>".
std::string redacted(std::string_view text);

// The line written for `text` at `now`, line feed included; every control
// character of the text (line breaks among them) becomes a blank.
std::string line(std::string_view text, Date now);

// Appends to `folder`/uploader.log, rotating first when the file holds bytes
// and the line would take it past `limit`.
void append(const std::filesystem::path& folder, std::string_view text, Date now, std::uint64_t limit = defaultLimit);

// Appends to the log in the shared Drive folder.
void append(std::string_view text, Date now);

}  // namespace tarnu::UploadLog
