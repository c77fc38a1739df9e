/*
 * Checks the developer helpers that fingerprint data, derive a file's key from raw master bytes,
 * and import store credentials from an env file. The import test runs three files in turn through
 * one engine, reading the outcome from the return value, app-probe.log and finally the keychain.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Tarnu/App/AppEngines.h"
#include "Tarnu/App/DeveloperUtilities.h"
#include "Tarnu/Uploads/UploadEngine.h"
#include "TarnuCore/ObjectStore/R2Client.h"
#include "TarnuCore/Platform/AtomicFile.h"
#include "TarnuCore/Platform/SharedKeychain.h"
#include "TarnuCrypto/Vault.h"
#include "support/TemporaryFolder.h"

namespace tarnu {
namespace {

TEST(DeveloperUtilities, FingerprintsAndProbeKeys) {
    EXPECT_EQ(dataFingerprint({}), "e3b0c442");  // SHA-256 of no bytes
    // A fingerprint is the first eight hex digits of the SHA-256. Below, missing data gives a dash
    // while present but empty data still gets its hash, so the two can be told apart.
    EXPECT_EQ(dataFingerprint(asBytes("abc")), "ba7816bf");
    EXPECT_EQ(dataFingerprintOrDash(std::nullopt), "-");
    EXPECT_EQ(dataFingerprintOrDash(Bytes{}), "e3b0c442");

    const UUID file = UUID::random();
    const Bytes master(32, 9);
    auto expected = Vault(SymmetricKey(master)).fileKey(file);
    EXPECT_EQ(probeFileKey(master, file), Bytes(expected.bytes().begin(), expected.bytes().end()));
    // Only a master key of exactly 32 bytes yields a file key; an empty one and those one byte
    // short or long give nothing.
    for (std::size_t size : {0, 31, 33}) EXPECT_FALSE(probeFileKey(Bytes(size, 9), file)) << size;
}

TEST(DeveloperUtilities, ImportedCredentialsAndTheProbeLine) {
    test::TemporaryFolder container;
    ::setenv("TARNU_CONTAINER", container.path().c_str(), 1);
    auto uploader = makeUploadEngine(container.path(), {"tarnu", "--import-r2-env"});
    const auto file = container.path() / "keys.env";
    // Returns the whole log, so the exact comparisons below also show that each import replaces
    // the previous line instead of adding to it.
    auto probeLog = [&] {
        std::error_code error;
        auto bytes = readFile(container.path() / "app-probe.log", error);
        return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("(none)");
    };

    EXPECT_FALSE(importR2Environment(*uploader, container.path() / "absent.env", container.path()));
    EXPECT_EQ(probeLog(), "import-r2-env: Couldn't read that file.\n");

    // Three of the four required names are present. The import must name the missing one and leave
    // the engine without credentials.
    writeFileAtomically(file, asBytes("R2_ACCOUNT_ID=acct\nR2_ACCESS_KEY_ID=key\nR2_BUCKET=b\n"), 0600);
    EXPECT_FALSE(importR2Environment(*uploader, file, container.path()));
    EXPECT_EQ(probeLog(), "import-r2-env: That file gives no R2_SECRET_ACCESS_KEY.\n");
    EXPECT_FALSE(uploader->hasOwnCredentials());

    // Covers what the parser has to accept: double and single quotes, spaces around a name and its
    // equals sign, and a value that contains an equals sign. 's=cret' must arrive as s=cret, so
    // only the first sign on a line separates name from value.
    writeFileAtomically(
        file, asBytes("R2_ACCOUNT_ID=\"acct\"\n R2_ACCESS_KEY_ID = key\nR2_SECRET_ACCESS_KEY='s=cret'\nR2_BUCKET=b\n"),
        0600);
    EXPECT_TRUE(importR2Environment(*uploader, file, container.path()));
    EXPECT_EQ(probeLog(), "import-r2-env: ok\n");
    EXPECT_TRUE(uploader->hasOwnCredentials());
    auto item = SharedKeychain(container.path()).read("r2-credentials");
    ASSERT_TRUE(item.data);
    auto stored = nlohmann::json::parse(item.data->begin(), item.data->end()).get<R2Credentials>();
    // The file names no endpoint, so the last field stays empty.
    EXPECT_EQ(stored, (R2Credentials{"acct", "key", "s=cret", "b", std::nullopt}));
}

}  // namespace
}  // namespace tarnu
