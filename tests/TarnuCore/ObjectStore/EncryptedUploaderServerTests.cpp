/*
 * Sends encrypted files to an S3 test server in several parts and proves the result by reading the
 * object back and decrypting it. The fixture supplies the source file, key, vault and state file;
 * the uploader seals chunks of the source and records finished parts in the state file, from which
 * a later uploader for the same file and key carries on.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "TarnuCore/ObjectStore/EncryptedUploader.h"
#include "TarnuCore/ObjectStore/R2Client.h"
#include "TarnuCore/Platform/AtomicFile.h"
#include "TarnuCore/Platform/Cancellation.h"
#include "TarnuCrypto/Vault.h"
#include "support/RecordingObjectStore.h"
#include "support/S3TestServer.h"
#include "support/TemporaryFolder.h"
#include "tests/TarnuCore/ObjectStore/UploadTestData.h"

namespace tarnu {
namespace {

using test::decrypt;
using test::MiB;
using test::pattern;
using test::S3TestServer;
using test::writeBytes;

// Reads the object back through a link and opens every chunk.
Bytes downloadAndDecrypt(ObjectStore& store, const std::string& key, const ChunkCipher& cipher) {
    // A missing object is only noted as a failure and the function goes on, because GoogleTest's
    // ASSERT macros can't be used in a function that returns a value.
    auto object = store.getObject(key, std::nullopt);
    EXPECT_EQ(object.kind, StoredObject::Kind::found);
    return decrypt(cipher, object.data);
}

// The order of the members matters: source and stateFile are built from folder, and key from
// fileId.
class EncryptedUploaderServer : public ::testing::Test {
  protected:
    // The server without auth: the only one whose objects can be read back
    // through a link.
    std::shared_ptr<R2Client> client = std::make_shared<R2Client>(S3TestServer::get().presignCredentials());
    test::TemporaryFolder folder;
    std::filesystem::path source = folder.path() / "file";
    std::filesystem::path stateFile = folder.path() / "state.json";
    Vault vault = Vault::generate();
    UUID fileId = UUID::random();
    std::string key = S3TestServer::uniquePrefix() + "v/" + fileId.lowercased();
};

TEST_F(EncryptedUploaderServer, HundredMebibytesRoundTrip) {
    auto bytes = pattern(100 * MiB + 12345, 1);
    writeBytes(source, bytes);
    auto cipher = vault.cipher(fileId, bytes.size(), 4 * MiB);
    EncryptedUploader uploader(source, cipher, client, key, stateFile, 2, 3);
    EXPECT_EQ(uploader.upload(), cipher.layout().ciphertextSize());
    EXPECT_EQ(client->headObject(key), cipher.layout().ciphertextSize());
    // Compared inside EXPECT_TRUE so that a mismatch doesn't try to print 100 MiB of bytes.
    EXPECT_TRUE(downloadAndDecrypt(*client, key, cipher) == bytes);
    // The state only serves to resume, so a finished upload must remove it.
    EXPECT_FALSE(std::filesystem::exists(stateFile));
}

TEST_F(EncryptedUploaderServer, InterruptedUploadResumesWithOnlyTheMissingParts) {
    // In 4 MiB chunks this makes 13, the last holding 3 bytes. With two chunks to a part that is
    // seven parts, the seventh holding a single chunk.
    auto bytes = pattern(48 * MiB + 3, 2);
    writeBytes(source, bytes);
    auto cipher = vault.cipher(fileId, bytes.size(), 4 * MiB);

    // Stopped from inside when the fourth part starts, as a quit would: the
    // stop ends that part's call, so three parts are kept.
    auto interrupted = std::make_shared<test::RecordingObjectStore>(client);
    std::stop_source stop;
    int partsStarted = 0;
    // The plain counter relies on parts being sent one at a time, which the uploader's last
    // argument of 1 asks for. It also makes the count exact: parts 1 to 3 are finished when the
    // fourth starts.
    interrupted->beforeCall = [&](int, const std::string& operation) {
        if (operation == "part" && ++partsStarted == 4) stop.request_stop();
    };
    EXPECT_THROW(EncryptedUploader(source, cipher, interrupted, key, stateFile, 2, 1).upload(stop.get_token()),
                 CancellationError);
    std::error_code error;
    auto raw = readFile(stateFile, error);
    ASSERT_TRUE(raw);
    auto state = EncryptedUploader::State::decode(*raw);
    ASSERT_TRUE(state);
    ASSERT_EQ(state->completed.size(), 3u);
    // Parts of an unfinished multipart upload are not yet an object, so the key must still be
    // absent.
    EXPECT_EQ(client->headObject(key), std::nullopt);

    auto resumed = std::make_shared<test::RecordingObjectStore>(client);
    EncryptedUploader(source, cipher, resumed, key, stateFile, 2, 3).upload();
    // No new multipart upload was begun: the second uploader continued the one named in the state
    // file and sent only parts 4 to 7.
    EXPECT_TRUE(resumed->creations().empty());
    EXPECT_THAT(resumed->partNumbers(), ::testing::ElementsAre(4, 5, 6, 7));
    EXPECT_TRUE(downloadAndDecrypt(*client, key, cipher) == bytes);
}

}  // namespace
}  // namespace tarnu
