// Sealed objects: the bytes as stored (which, with a fixed key, almost never
// open) and the same bytes as the plaintext of a seal made here, so the
// decoders behind each seal read what the fuzzer writes. Openers throw
// TarnuCryptoError only; whatever opens must seal and open again unchanged.
#include <nlohmann/json.hpp>

#include "TarnuCrypto/ChunkCipher.h"
#include "TarnuCrypto/Manifest.h"
#include "TarnuCrypto/PurposeLabels.h"
#include "TarnuCrypto/ShareKey.h"
#include "TarnuCrypto/TarnuCryptoError.h"
#include "TarnuCrypto/Teams/IdentityKey.h"
#include "TarnuCrypto/Teams/InviteKey.h"
#include "fuzz/FuzzSupport.h"

using namespace tarnu;

namespace {

const UUID fileId = UUID::derived("fuzz file");
const std::string workspaceId = "fuzz-workspace";

const InviteKey& invite() {
    static const InviteKey key(Bytes(InviteKey::secretSize, 0x17));
    return key;
}

// An invite bundle as InviteKey::seal lays it out, around any plaintext.
Bytes sealInviteBundle(ByteView plaintext) {
    SymmetricKey bundleKey = hkdfSHA256Key(invite().secret(), {}, asBytes(labels::invite));
    Bytes associated = toBytes(labels::invite);
    append(associated, "|");
    append(associated, workspaceId);
    return AESGCM::seal(bundleKey, plaintext, associated);
}

template <typename Open>
void swallowingCryptoErrors(Open open) {
    try {
        open();
    } catch (const TarnuCryptoError&) {
    }
}

void openStored(ByteView input) {
    const Vault& vault = fuzz::fixedVault();
    swallowingCryptoErrors([&] { vault.openMetadata(input, labels::manifest, {"a", "b"}); });
    swallowingCryptoErrors([&] { Manifest::open(input, vault); });
    swallowingCryptoErrors([&] { IdentityKey::open(input, vault); });
    swallowingCryptoErrors([&] { invite().openSealed(input, workspaceId); });
    swallowingCryptoErrors([&] { ShareManifest::open(input, ShareKey(Bytes(ShareKey::secretSize, 0x29))); });
    // One chunk of exactly the input's length and one whose length is off.
    std::uint64_t plaintextSize = input.size() > 28 ? input.size() - 28 : 0;
    for (std::uint64_t size : {plaintextSize, plaintextSize + 1}) {
        if (size == 0) continue;
        auto cipher = vault.cipher(fileId, size, std::int64_t(size));
        swallowingCryptoErrors([&] { cipher.open(input, 0); });
    }
}

void openSealedHere(ByteView plaintext) {
    const Vault& vault = fuzz::fixedVault();
    try {
        Manifest manifest = Manifest::open(Manifest::seal(plaintext, vault), vault);
        fuzz::expect(Manifest::open(manifest.seal(vault), vault) == manifest, "a manifest seals as itself");
    } catch (const TarnuCryptoError&) {
    }
    try {
        IdentityKey identity = IdentityKey::open(vault.sealMetadata(plaintext, IdentityKey::purpose), vault);
        IdentityKey again = IdentityKey::open(identity.seal(vault), vault);
        fuzz::expect(again.publicKey() == identity.publicKey() &&
                         again.signingPublicKey() == identity.signingPublicKey() && !again.gainedSigningKey,
                     "an identity seals as itself");
    } catch (const TarnuCryptoError&) {
    }
    try {
        auto bundle = invite().openSealed(sealInviteBundle(plaintext), workspaceId);
        auto again =
            invite().openSealed(invite().seal(bundle.keys, workspaceId, bundle.genesis, bundle.head), workspaceId);
        fuzz::expect(again == bundle, "an invite bundle seals as itself");
    } catch (const TarnuCryptoError&) {
    }
    // A share manifest's key comes from the link, so its plaintext is read
    // as ShareManifest::open reads it.
    auto json = nlohmann::json::parse(plaintext.begin(), plaintext.end(), nullptr, false);
    if (!json.is_discarded()) {
        try {
            ShareManifest manifest;
            json.get_to(manifest);
            ShareKey key(Bytes(ShareKey::secretSize, 0x29));
            fuzz::expect(ShareManifest::open(manifest.seal(key), key) == manifest, "a share manifest seals as itself");
        } catch (const nlohmann::json::exception&) {
        }
    }
    if (!plaintext.empty()) {
        auto cipher = vault.cipher(fileId, plaintext.size(), 4096);
        for (std::uint64_t chunk = 0; chunk < cipher.layout().chunkCount(); ++chunk) {
            auto piece = plaintext.subspan(chunk * 4096, cipher.layout().plaintextLength(chunk));
            fuzz::expect(cipher.open(cipher.seal(piece, chunk), chunk) == Bytes(piece.begin(), piece.end()),
                         "a chunk opens as sealed");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto input = fuzz::bytes(data, size);
    openStored(input);
    openSealedHere(input);
    InviteKey::fromFragment(fuzz::text(data, size));
    ShareKey::fromFragment(fuzz::text(data, size));
    return 0;
}
