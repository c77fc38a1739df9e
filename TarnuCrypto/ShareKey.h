#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TarnuCrypto/Bytes.h"
#include "TarnuCrypto/Primitives.h"
#include "TarnuCrypto/UUID.h"
#include "TarnuCrypto/Vault.h"

namespace tarnu {

// The key of a share link: a 32-byte secret that travels only in the link's
// fragment, optionally strengthened by a password the recipient must also
// know. The access secret (whose hash the service keeps) and the manifest key
// both come from the secret and the password key together, so the link alone
// neither proves access nor opens the manifest of a password link.
class ShareKey {
  public:
    static constexpr std::size_t secretSize = 32;
    static constexpr std::size_t saltSize = 16;
    static constexpr std::uint32_t pbkdf2Iterations = 600000;
    // A link's iteration count is outside input: none would fail in PBKDF2
    // and a huge one would hang the recipient. Same ceiling as vault files.
    static constexpr std::uint32_t maxIterations = VaultFile::maxIterations;

    // Requires 32 secret bytes. A non-empty password (valid UTF-8, taken in
    // NFC) uses the given salt or 16 fresh bytes, and requires 1 to
    // maxIterations iterations; without one (or with an empty one) salt and
    // iterations are dropped.
    explicit ShareKey(ByteView secret, std::optional<std::string_view> password = std::nullopt,
                      std::optional<Bytes> salt = std::nullopt, std::uint32_t iterations = pbkdf2Iterations);
    static ShareKey generate(std::optional<std::string_view> password = std::nullopt);
    // Rebuilds a link's key from its fragment (and, for a password link, the
    // link's salt and iteration count). Nothing when the fragment is not
    // URL-safe base64 of 32 bytes, or the password is not UTF-8, or the
    // iteration count is out of bounds.
    static std::optional<ShareKey> fromFragment(std::string_view fragment,
                                                std::optional<std::string_view> password = std::nullopt,
                                                std::optional<Bytes> salt = std::nullopt,
                                                std::uint32_t iterations = pbkdf2Iterations);

    std::span<const std::uint8_t, secretSize> secret() const { return secret_.bytes(); }
    const std::optional<Bytes>& salt() const { return salt_; }
    std::optional<std::uint32_t> iterations() const { return iterations_; }

    // 43 characters, no padding.
    std::string fragment() const;
    // The 32-byte access secret and its SHA-256 in lower-case hexadecimal,
    // which is what the service is told.
    Bytes access() const;
    std::string accessHash() const;

  private:
    friend struct ShareManifest;
    SymmetricKey derive(std::string_view label) const;

    SymmetricKey secret_;
    std::optional<SymmetricKey> passwordKey_;
    std::optional<Bytes> salt_;
    std::optional<std::uint32_t> iterations_;
};

// The list of shared files a link holder may fetch and decrypt: for each its
// object, size, chunk size and its own content key.
struct ShareManifest {
    struct File {
        std::string path;
        std::uint64_t size = 0;
        std::int64_t chunkSize = 0;
        std::string contentId;  // lower-case UUID text
        std::string key;        // standard base64 of the content key
        std::optional<std::string> type;

        File() = default;
        File(std::string path, std::uint64_t size, std::int64_t chunkSize, const UUID& contentId,
             const SymmetricKey& key, std::optional<std::string> type = std::nullopt);

        // Where the file's encrypted object lies in the store.
        std::string objectKey() const { return "v/" + contentId; }

        bool operator==(const File&) const = default;
    };

    std::int64_t v = 1;
    std::string title;
    std::int64_t created = 0;  // whole seconds since 1970, the fraction dropped toward zero
    std::vector<File> files;

    ShareManifest() = default;
    ShareManifest(std::string title, std::chrono::system_clock::time_point created, std::vector<File> files);

    Bytes seal(const ShareKey& key) const;
    // Fails with `authenticationFailed` (all-ones chunk number) for a wrong
    // key or password, damage and an unreadable manifest alike.
    static ShareManifest open(ByteView sealed, const ShareKey& key);

    bool operator==(const ShareManifest&) const = default;
};

// All keys are required on reading, with exact JSON types; `type` may be
// absent (or null). Throws nlohmann::json's errors.
void to_json(nlohmann::json& json, const ShareManifest::File& file);
void from_json(const nlohmann::json& json, ShareManifest::File& file);
void to_json(nlohmann::json& json, const ShareManifest& manifest);
void from_json(const nlohmann::json& json, ShareManifest& manifest);

}  // namespace tarnu
