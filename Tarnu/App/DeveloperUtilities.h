#pragma once

// Small helpers the developer probes and self-tests print with.

#include <filesystem>
#include <optional>
#include <string>

#include "TarnuCrypto/Bytes.h"
#include "TarnuCrypto/UUID.h"

namespace tarnu {

class Uploader;

// The file key a vault over `masterKey` gives the file; nothing unless the
// master key is exactly 32 bytes.
std::optional<Bytes> probeFileKey(ByteView masterKey, const UUID& fileId);

// The first 4 bytes of the SHA-256 digest in lower-case hexadecimal: always 8 characters.
std::string dataFingerprint(ByteView data);
// "-" for no data.
std::string dataFingerprintOrDash(const std::optional<Bytes>& data);

// "--import-r2-env": imports the credentials file into the uploader, then
// replaces <container>/app-probe.log with "import-r2-env: " and "ok", the
// uploader's last error or "failed", and a line feed. Without a container no
// line is written; a failure to write is ignored. True when imported.
bool importR2Environment(Uploader& uploader, const std::filesystem::path& file,
                         const std::optional<std::filesystem::path>& container);

}  // namespace tarnu
