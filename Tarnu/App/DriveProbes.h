#pragma once

// Developer probes that reach the object store directly with the stored keys.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Tarnu/Store/DriveScope.h"
#include "Tarnu/Store/StoreJSON.h"
#include "Tarnu/Uploads/UploadPass.h"
#include "TarnuCore/ObjectStore/R2Client.h"
#include "TarnuCrypto/Bytes.h"

namespace tarnu {

// "--list-manifest": the main drive's catalogue object ("manifest.enc" at the
// top of the bucket) opened with the master key, one line per live file,
// "  <path>  <size>", sorted by the whole line, after "list-manifest:". A
// missing key or credentials, a failed download, a master key that is not
// 32 bytes and a catalogue that does not open each end the report with one
// line. Blocks on the network.
std::vector<std::string> listManifestProbe(const std::optional<R2Credentials>& credentials,
                                           const std::optional<Bytes>& masterKey);

// "--check-r2-keys": asks the store about the stored keys and about a copy
// whose secret is reversed, one after the other; the report's one line.
// Blocks on the network; never throws.
std::string checkR2KeysProbe(const R2Credentials& credentials, const UploadPass::StoreMaker& makeStore = {});

// "--flip-byte": flips the lowest bit of one byte of the stored object of the
// uploaded file at `path` (folders and name joined by "/") of the drive, and
// asks the application to free the file's cached copy, so its next read
// fetches the damaged object. Answers the report's one line.
std::string flipByteProbe(const std::string& path, std::int64_t offset, const std::optional<R2Credentials>& credentials,
                          const DriveScope& scope, StoreDate now);

}  // namespace tarnu
