/*
 * Turns keys and import results into short text and bytes a developer can compare, so that reports
 * show a fingerprint in place of the key itself.
 */
#include "Tarnu/App/DeveloperUtilities.h"

#include "Tarnu/App/AppEngines.h"
#include "TarnuCore/Platform/AtomicFile.h"
#include "TarnuCrypto/Digest.h"
#include "TarnuCrypto/Vault.h"

namespace tarnu {

std::optional<Bytes> probeFileKey(ByteView masterKey, const UUID& fileId) {
    if (masterKey.size() != SymmetricKey::size) return std::nullopt;
    auto key = Vault(SymmetricKey(masterKey)).fileKey(fileId);
    return Bytes(key.bytes().begin(), key.bytes().end());
}

std::string dataFingerprint(ByteView data) {
    // Different data can share these 4 bytes, so equal fingerprints are a strong hint and no
    // proof. Empty data still gets 8 characters, unlike absent data.
    auto digest = sha256(data);
    return hexLower(ByteView(digest.data(), 4));
}

std::string dataFingerprintOrDash(const std::optional<Bytes>& data) { return data ? dataFingerprint(*data) : "-"; }

bool importR2Environment(Uploader& uploader, const std::filesystem::path& file,
                         const std::optional<std::filesystem::path>& container) {
    const bool imported = uploader.importR2Credentials(file);
    if (container) {
        // lastError is consulted only after a failed import. Mode 0600 keeps the log readable by
        // its owner alone.
        std::string line =
            "import-r2-env: " + (imported ? std::string("ok") : uploader.lastError.value_or("failed")) + "\n";
        writeFileAtomically(*container / "app-probe.log", asBytes(line), 0600);
    }
    return imported;
}

}  // namespace tarnu
