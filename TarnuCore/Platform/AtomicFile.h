#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "TarnuCrypto/Bytes.h"

namespace tarnu {

// Whole-file reads and writes for the small stores of the system (keys,
// defaults, records). A write either leaves the old content or the new one in
// place, never a partial file and never a moment without the file: the bytes go
// to a temporary file in the same folder, are flushed, and the temporary file
// is renamed over the target, after which the folder itself is flushed.
//
// Temporary files are named ".<name>.tmp-<random>"; a crash can leave one
// behind, which no reader ever mistakes for the target.

// Writes `data` as the file `name` inside the open folder `directory` with
// permission bits `mode` (not subject to the umask). `name` must be one safe
// path component and the target is never followed if it is a symbolic link.
std::error_code writeFileAtomicallyAt(int directory, std::string_view name, ByteView data, mode_t mode);

// The same without either flush, for a writer that places many files in one
// folder and flushes the folder once after them: a reader still sees the old
// file or the new one whole, but until that flush a crash can leave the old
// one, or the new one short.
std::error_code placeFileAt(int directory, std::string_view name, ByteView data, mode_t mode);

// The same as writeFileAtomicallyAt for a full path; the parent folder must exist.
std::error_code writeFileAtomically(const std::filesystem::path& path, ByteView data, mode_t mode);

// Reads the whole file `name` inside `directory` without following a symbolic
// link. A missing file gives nothing with ENOENT in `error`.
std::optional<Bytes> readFileAt(int directory, std::string_view name, std::error_code& error);

// The same for a full path (the last component is not followed).
std::optional<Bytes> readFile(const std::filesystem::path& path, std::error_code& error);

}  // namespace tarnu
