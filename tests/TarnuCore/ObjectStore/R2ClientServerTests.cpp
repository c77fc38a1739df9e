/*
 * R2Client is run here against a live S3-compatible test server, so signing, key encoding,
 * conditions, multipart uploads and ranged reads are judged by an independent implementation. Two
 * clients are used: one for the endpoint that verifies signatures, the other for the endpoint
 * where presigned links work, and a test picks the one its calls need. The server is shared by the
 * tests, so each takes its keys from a unique prefix and relies on finding them absent at first.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "TarnuCore/ObjectStore/R2Client.h"
#include "TarnuCore/ObjectStore/RangeAttempt.h"
#include "TarnuCore/Teams/ReadOnlyObjectStore.h"
#include "support/S3TestServer.h"

namespace tarnu {
namespace {

using test::S3TestServer;

// The server that checks signatures.
R2Client signedClient() { return R2Client(S3TestServer::get().credentials()); }
// The server without auth: the only one where presigned links (getObject, update) work.
R2Client presignClient() { return R2Client(S3TestServer::get().presignCredentials()); }

TEST(S3TestServerFixture, AnswersSignedRequestsAndRefusesAWrongSecret) {
    auto client = signedClient();
    std::string key = S3TestServer::uniquePrefix() + "probe";
    EXPECT_EQ(client.headObject(key), std::nullopt);

    auto credentials = S3TestServer::get().credentials();
    // The access key id stays valid and only the secret changes, so the server knows the key and
    // fails on the signature itself. This shows that the signed tests below would notice a signing
    // mistake.
    credentials.secretAccessKey += "x";
    R2Client wrong(credentials);
    try {
        wrong.putObject(key, toBytes("x"));
        ADD_FAILURE() << "a wrong secret was accepted";
    } catch (const R2Error& error) {
        EXPECT_EQ(error.kind(), R2Error::Kind::http);
        EXPECT_EQ(error.status(), 403);
        EXPECT_EQ(error.code(), "SignatureDoesNotMatch");
        EXPECT_THAT(error.what(), ::testing::StartsWith("R2 HTTP 403 SignatureDoesNotMatch: "));
        EXPECT_FALSE(error.isRetryable());
    }
    // The refused write must leave no object behind.
    EXPECT_EQ(client.headObject(key), std::nullopt);
}

TEST(R2ClientServer, PutHeadDeleteWithAwkwardKeys) {
    auto client = signedClient();
    std::string prefix = S3TestServer::uniquePrefix();
    // These keys test the path encoding: a blank must be escaped, the "." segment must not be
    // collapsed by URL normalisation, and "~", "_", "-" and "." must stay as they are. The path
    // that is signed and the path that is sent have to agree.
    for (std::string name : {"plain", "with blank", "dir/./dot", "a~b_c-d.e"}) {
        SCOPED_TRACE(name);
        std::string key = prefix + name;
        // Catching inside the loop lets the remaining keys run when one of them fails.
        try {
            client.putObject(key, toBytes("hello " + name));
            // "hello " is 6 bytes, so "plain" should give a size of 11.
            EXPECT_EQ(client.headObject(key), 6 + name.size());
            client.deleteObject(key);
            EXPECT_EQ(client.headObject(key), std::nullopt);
        } catch (const std::exception& error) {
            ADD_FAILURE() << error.what();
        }
    }
    client.putObject(prefix + "empty", {});
    // An empty object has size 0, which must not be confused with nullopt for a missing one.
    EXPECT_EQ(client.headObject(prefix + "empty"), 0u);

    // moto cannot verify signatures over keys with "+" or non-ASCII letters
    // (its own canonical path differs; boto3 fails the same way), so these
    // round-trip on the server without auth: same path encoding, and the
    // presigned link finds the object written by the signed request.
    auto open = presignClient();
    for (std::string name : {"plus+sign", "caf\xC3\xA9", "sp ace+plus\xC3\xA9"}) {
        SCOPED_TRACE(name);
        std::string key = prefix + name;
        open.putObject(key, toBytes(name));
        // The size counts bytes, not letters: the second name shows as four letters but takes five
        // bytes.
        EXPECT_EQ(open.headObject(key), name.size());
        EXPECT_EQ(open.getObject(key, std::nullopt).data, toBytes(name));
    }
}

TEST(R2ClientServer, ConditionalPutsWinOrConflict) {
    auto client = presignClient();
    std::string key = S3TestServer::uniquePrefix() + "record";
    EXPECT_TRUE(client.putObject(key, toBytes("v1"), WriteCondition::ifNoneExists()));
    EXPECT_THROW(client.putObject(key, toBytes("v2"), WriteCondition::ifNoneExists()), WriteConflict);
    EXPECT_THROW(client.putObject(key, toBytes("v2"), WriteCondition::ifMatch("\"not-the-tag\"")), WriteConflict);
    // The tag the store gave is taken, in whatever form the store compares it.
    auto first = client.getObject(key, std::nullopt);
    ASSERT_TRUE(first.etag);
    EXPECT_TRUE(client.putObject(key, toBytes("v3"), WriteCondition::ifMatch(*first.etag)));
    EXPECT_EQ(client.getObject(key, std::nullopt).data, toBytes("v3"));
    // The "v3" write replaced the contents and with them the tag, so the tag read from "v1" no
    // longer matches.
    EXPECT_THROW(client.putObject(key, toBytes("v4"), WriteCondition::ifMatch(*first.etag)), WriteConflict)
        << "a tag gone stale";
    // A nullopt condition means a plain overwrite, which wins whatever is stored.
    EXPECT_TRUE(client.putObject(key, toBytes("v5!"), std::nullopt));
    EXPECT_EQ(client.headObject(key), 3u);
}

TEST(R2ClientServer, MultipartWithPartsSentOutOfOrder) {
    auto client = signedClient();
    std::string key = S3TestServer::uniquePrefix() + "big";
    // Every part but the last must be at least 5 MiB.
    Bytes first(5 * 1024 * 1024, 'a'), second(5 * 1024 * 1024, 'b'), third = toBytes("tail");
    std::string id = client.createMultipartUpload(key, 0, 3);
    std::string e3 = client.uploadPart(key, id, 3, third);
    std::string e1 = client.uploadPart(key, id, 1, first);
    std::string e2 = client.uploadPart(key, id, 2, second);
    // S3 expects the completion list in ascending part number, so this shuffled list works only if
    // the client sorts it before sending.
    client.completeMultipartUpload(key, id, {{2, e2}, {3, e3}, {1, e1}});
    EXPECT_EQ(client.headObject(key), first.size() + second.size() + third.size());

    std::string aborted = client.createMultipartUpload(key + "-aborted");
    client.uploadPart(key + "-aborted", aborted, 1, toBytes("x"));
    client.abortMultipartUpload(key + "-aborted", aborted);
    // After the abort the upload id is dead, so a further part under it must be an error.
    EXPECT_THROW(client.uploadPart(key + "-aborted", aborted, 2, toBytes("y")), R2Error);
}

TEST(R2ClientServer, ConditionalReadThroughPresignedLinks) {
    auto client = presignClient();
    std::string key = S3TestServer::uniquePrefix() + "read me";
    EXPECT_EQ(client.getObject(key, std::nullopt), StoredObject::missing());
    client.putObject(key, toBytes("contents"));
    auto found = client.getObject(key, std::nullopt);
    ASSERT_EQ(found.kind, StoredObject::Kind::found);
    EXPECT_EQ(found.data, toBytes("contents"));
    ASSERT_TRUE(found.etag);
    // Sending back the tag just received makes this a conditional read: the server confirms the
    // match and no contents are returned.
    EXPECT_EQ(client.getObject(key, found.etag), StoredObject::unchanged());

    auto link = client.downloadURL(key, 600);
    EXPECT_THAT(link, ::testing::HasSubstr("&X-Amz-Signature="));
    // The link carries its signature in the query, so a bare GET with no Authorization header is
    // enough.
    auto response = HTTPSession::shared().send(HTTPRequest{.url = link});
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, toBytes("contents"));

    ReadOnlyObjectStore readOnly(std::make_shared<R2Client>(client), "Atlas");
    EXPECT_EQ(readOnly.getObject(key, std::nullopt), found);
    EXPECT_THROW(readOnly.deleteObject(key), TeamError);
    EXPECT_EQ(client.headObject(key), 8u);
}

TEST(R2ClientServer, RangedGetAnswers206WithTheExactLength) {
    auto client = presignClient();
    std::string key = S3TestServer::uniquePrefix() + "ranged";
    Bytes data(1000);
    // Multiples of 7 modulo 256 repeat only after 256 bytes, so within the 100 bytes fetched a
    // range off by even one position would not match. Byte 100, for instance, is 700 mod 256 =
    // 188.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    client.putObject(key, data);
    auto attempt = RangeAttempt::make();
    // An HTTP range includes both ends: 100-199 is 100 bytes, matching the half-open slice from
    // 100 to 200 used below.
    attempt->start(HTTPRequest{.url = client.presignedGET(key, 60), .headers = {{"Range", "bytes=100-199"}}},
                   HTTPSession::shared());
    // The request runs on its own after start, so the response and body are read only once it is
    // done. The failure check then comes before the response is dereferenced.
    attempt->waitDone();
    ASSERT_FALSE(attempt->failure());
    EXPECT_EQ(attempt->response()->status, 206);
    EXPECT_EQ(attempt->body(), Bytes(data.begin() + 100, data.begin() + 200));
}

TEST(R2ClientServer, TwoConcurrentUpdatersBothLand) {
    auto client = std::make_shared<R2Client>(presignClient());
    std::string key = S3TestServer::uniquePrefix() + "counter";
    auto addLine = [](std::string line) {
        return [line](const std::optional<Bytes>& current) {
            Bytes next = current.value_or(Bytes{});
            append(next, line + "\n");
            return std::optional<Bytes>(next);
        };
    };
    // A failure is told by the test, not thrown out of its thread (which
    // would end the whole test program).
    auto updater = [&](std::string line, std::string& failure) {
        // The line is copied because the parameter ends when this lambda returns, while the thread
        // goes on. The failure string belongs to the caller and is written through the reference,
        // one string per thread.
        return std::jthread([&, line] {
            try {
                client->update(key, 5, addLine(line));
            } catch (const std::exception& error) {
                failure = error.what();
            }
        });
    };
    std::string failedA, failedB;
    {
        // Leaving this block joins both jthreads. Without it the failure strings and the object
        // would be read while the updaters may still be running.
        auto a = updater("a", failedA);
        auto b = updater("b", failedB);
    }
    EXPECT_EQ(failedA, "");
    EXPECT_EQ(failedB, "");
    auto stored = client->getObject(key, std::nullopt);
    std::string text = toString(stored.data);
    // Either order is right, as it depends on who wrote first. A text with just one line would
    // mean that one updater overwrote the other.
    EXPECT_TRUE(text == "a\nb\n" || text == "b\na\n") << text;
}

}  // namespace
}  // namespace tarnu
