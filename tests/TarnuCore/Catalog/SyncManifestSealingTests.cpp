/*
 * Seals a small catalogue manifest with a vault and checks what opens it again. sample() builds
 * the manifest, the tests pass its sealed bytes through SyncManifest or Manifest, and
 * expectDoesNotOpen takes the cases that must end in an authentication error. The second test
 * covers what happens around the encryption: unknown keys carried over, and a document that opens
 * but cannot be decoded.
 */
#include <gtest/gtest.h>

#include "TarnuCore/Catalog/SyncManifest.h"
#include "TarnuCrypto/Manifest.h"
#include "TarnuCrypto/TarnuCryptoError.h"
#include "TarnuCrypto/Vault.h"
#include "tests/TarnuCore/Catalog/CatalogFixtures.h"

namespace tarnu {
namespace {

using namespace tarnu::testing;

SyncManifest sample() {
    return manifestOf({folderItem(1, "Docs", std::nullopt, 10), fileItem(2, "a.txt", id(1), id(0xC), 5, 20.5)});
}

void expectDoesNotOpen(ByteView sealed, const Vault& vault) {
    try {
        SyncManifest::open(sealed, vault);
        ADD_FAILURE() << "opened";
    } catch (const TarnuCryptoError& error) {
        EXPECT_EQ(error, TarnuCryptoError::authenticationFailed());
    }
}

TEST(CatalogSealing, SealsAndOpensWithTheSameVaultOnly) {
    auto vault = Vault::generate();
    auto manifest = sample();
    auto sealed = manifest.seal(vault);
    EXPECT_EQ(SyncManifest::open(sealed, vault), manifest);
    // Callers holding several vaults open the bytes themselves, then decode.
    EXPECT_EQ(Manifest::openJSON(sealed, vault), manifest.encode());

    expectDoesNotOpen(sealed, Vault::generate());
    auto tampered = sealed;
    tampered[tampered.size() / 2] ^= 1;
    expectDoesNotOpen(tampered, vault);
    expectDoesNotOpen(Bytes(27, 0), vault);
    // The catalogue label is not the one of other sealed metadata.
    expectDoesNotOpen(vault.sealMetadata(manifest.encode(), "tarnu-other-v1"), vault);
}

TEST(CatalogSealing, KeepsUnknownKeysAndReportsBadDocuments) {
    auto vault = Vault::generate();
    auto manifest = sample();
    auto previous = textOf(manifest.encode());
    // The check below compares text, so the unknown key must come back at this exact place, just
    // before "format".
    previous.insert(previous.find(R"("format")"), R"("extra":1,)");
    auto sealed = manifest.sealKeepingUnknownFieldsOf(vault, asBytes(previous));
    EXPECT_EQ(textOf(Manifest::openJSON(sealed, vault)), previous);

    // The seal itself is valid here, so the failure comes from decoding and is a CatalogError, not
    // a TarnuCryptoError.
    EXPECT_THROW(SyncManifest::open(Manifest::seal(asBytes(R"({"items":[]})"), vault), vault), CatalogError);
}

}  // namespace
}  // namespace tarnu
