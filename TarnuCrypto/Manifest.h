#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "TarnuCrypto/Bytes.h"
#include "TarnuCrypto/UUID.h"
#include "TarnuCrypto/Vault.h"

namespace tarnu {

// The older form of a drive catalogue, which newer catalogues still carry, and
// the sealing every catalogue object goes through.
struct Manifest {
    struct Entry {
        UUID fileId;
        std::string path;
        std::uint64_t plaintextSize = 0;
        std::int64_t chunkSize = 0;

        // "v/" and the file id in lower case: where the file's content is stored.
        std::string objectKey() const;

        bool operator==(const Entry&) const = default;
    };

    std::vector<Entry> entries;

    bool operator==(const Manifest&) const = default;

    // The manifest as plain JSON, sealed with seal(json, vault).
    Bytes seal(const Vault& vault) const;
    // Metadata sealing under the manifest label, no context.
    static Bytes seal(ByteView json, const Vault& vault);
    // The same sealing for a document handed over in pieces.
    static AESGCM::Sealer sealer(const Vault& vault, std::size_t expectedSize = 0);
    // Both fail with authenticationFailed and the all-ones chunk number, also
    // when the opened bytes are not a valid manifest.
    static Bytes openJSON(ByteView sealed, const Vault& vault);
    static Manifest open(ByteView sealed, const Vault& vault);
};

// File ids are written in upper case and read in either. Reading refuses an
// entry whose layout could not be used (chunk size below 1, a stored size past
// 64 bits), so a damaged catalogue never reaches the chunk arithmetic.
void to_json(nlohmann::json& json, const Manifest::Entry& entry);
void from_json(const nlohmann::json& json, Manifest::Entry& entry);
void to_json(nlohmann::json& json, const Manifest& manifest);
void from_json(const nlohmann::json& json, Manifest& manifest);

}  // namespace tarnu
