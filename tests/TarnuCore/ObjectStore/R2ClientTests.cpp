/*
 * R2Client is tested here against a local HTTP stub that gives scripted answers and records what
 * it receives, which allows replies a real store seldom gives and a look at the exact bytes sent.
 * A test scripts answers for a path, calls the client, then reads the recorded requests back. The
 * stub keeps one list for all paths in order of arrival, so the indexes count requests the client
 * makes on its own, such as the HEAD after a refused condition. Scripted paths begin with "/b/"
 * because the bucket is named "b" and goes into the path, not the host name.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "TarnuCore/ObjectStore/R2Client.h"
#include "TarnuCrypto/Digest.h"
#include "support/FaultStub.h"

namespace tarnu {
namespace {

using test::FaultStub;
using Answer = FaultStub::Answer;

R2Client clientFor(const FaultStub& stub) {
    R2Credentials credentials{"acct", "AKID", "secret", "b", R2Endpoint{"http", "127.0.0.1", stub.port()}};
    return R2Client(credentials);
}

template <typename Call>
R2Error r2ErrorOf(Call call) {
    // Only R2Error is caught; another exception type leaves the helper and fails the test. If
    // nothing is thrown, the failure is recorded and a dummy error returned, so the caller's
    // comparison still has a value to work on.
    try {
        call();
    } catch (const R2Error& error) {
        return error;
    }
    ADD_FAILURE() << "no R2Error";
    return R2Error::malformedResponse("none");
}

TEST(R2Credentials, EndpointFormsAndJSON) {
    R2Credentials credentials{"abc123", "AKID", "secret", "bucket", std::nullopt};
    EXPECT_EQ(credentials.endpoint(), "https://abc123.r2.cloudflarestorage.com");
    nlohmann::json json = credentials;
    // An endpoint that is not set leaves no key in the JSON at all, not a null.
    EXPECT_EQ(json, nlohmann::json::parse(
                        R"({"accountId":"abc123","accessKeyId":"AKID","secretAccessKey":"secret","bucket":"bucket"})"));
    EXPECT_EQ(json.get<R2Credentials>(), credentials);

    credentials.explicitEndpoint = R2Endpoint{"http", "127.0.0.1", 9000};
    EXPECT_EQ(credentials.endpoint(), "http://127.0.0.1:9000");
    EXPECT_EQ(nlohmann::json(credentials).get<R2Credentials>(), credentials);

    // The account id becomes the first label of the host name, so it has to be a plain label. With
    // "evil.com#", for example, the rest of the host would turn into a URL fragment and requests
    // would go to another host. The constructor refuses such ids before any request is made.
    for (std::string bad : {"", "a/b", "a.b", "evil.com#", "-x", "x@y"}) {
        R2Credentials wrong{bad, "AKID", "secret", "bucket", std::nullopt};
        EXPECT_THROW(R2Client{wrong}, std::invalid_argument) << bad;
    }
    // The scheme of an explicit endpoint is checked in the constructor too.
    R2Credentials badScheme{"a", "k", "s", "b", R2Endpoint{"ftp", "host", 0}};
    EXPECT_THROW(R2Client{badScheme}, std::invalid_argument);
}

TEST(R2Client, SignedRequestsCarryTheBodyHashAndPathStyleURL) {
    FaultStub stub;
    stub.script("/b/dir/a b", Answer{.status = 200});
    auto client = clientFor(stub);
    client.putObject("dir/a b", toBytes("payload"));
    client.deleteObject("dir/a b");
    auto requests = stub.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "PUT");
    // The header holds the SHA-256 of the body, which ties the signature to these exact bytes.
    EXPECT_EQ(headerValue(requests[0].headers, "x-amz-content-sha256"), SigV4::sha256Hex(asBytes("payload")));
    EXPECT_EQ(requests[0].body, "payload");
    EXPECT_FALSE(headerValue(requests[0].headers, "Content-Type"));
    // A DELETE has no body, yet the hash header is still sent, with the hash of zero bytes.
    EXPECT_EQ(headerValue(requests[1].headers, "x-amz-content-sha256"), SigV4::emptyPayloadSHA256());
    EXPECT_THAT(headerValue(requests[1].headers, "Authorization").value_or(""),
                ::testing::StartsWith("AWS4-HMAC-SHA256 Credential=AKID/"));
    // Slashes in the key separate path segments and stay, while a slash in a query value becomes
    // %2F. "+" must become %2B, since many servers read a bare plus as a blank, and a parameter
    // without a value is written without "=".
    EXPECT_EQ(client.objectURL("dir/a b+\xC3\xA9", {{"uploads", std::nullopt}, {"x", "a/b"}}),
              "http://127.0.0.1:" + std::to_string(stub.port()) + "/b/dir/a%20b%2B%C3%A9?uploads&x=a%2Fb");
}

TEST(R2Client, PartsGoUnhashedOnlyWhereTheTransportKeepsThemIntact) {
    FaultStub stub;
    stub.script("/b/part", Answer{.status = 200, .headers = {{"ETag", "\"e\""}}});
    auto body = toBytes("sealed part");
    // "127.1" reaches the same stub but is not a host this client takes for
    // loopback, so it stands for plain http to another computer.
    for (std::string host : {"127.0.0.1", "127.1"}) {
        R2Credentials credentials{"acct", "AKID", "secret", "b", R2Endpoint{"http", host, stub.port()}};
        R2Client client(credentials);
        EXPECT_EQ(client.uploadPart("part", "u", 1, body), "\"e\"") << host;
    }
    auto requests = stub.requests();
    ASSERT_EQ(requests.size(), 2u);
    // Requests are recorded in the order of the hosts above. Loopback traffic goes without a body
    // hash; for the other host the hash is sent, because plain http alone would not reveal a
    // changed body.
    EXPECT_EQ(headerValue(requests[0].headers, "x-amz-content-sha256"), "UNSIGNED-PAYLOAD");
    EXPECT_EQ(headerValue(requests[1].headers, "x-amz-content-sha256"), SigV4::sha256Hex(body));
    for (const auto& request : requests) EXPECT_EQ(request.body, "sealed part");
}

TEST(R2Client, AnswersThatLackWhatTheClientNeeds) {
    FaultStub stub;
    auto client = clientFor(stub);
    // The element is present but empty. An empty upload id is as useless as none, so both must end
    // in the same error.
    stub.script("/b/create", Answer{.status = 200, .body = "<InitiateMultipartUploadResult><UploadId></UploadId>"});
    EXPECT_EQ(r2ErrorOf([&] { client.createMultipartUpload("create", 10, 2); }),
              R2Error::malformedResponse("no UploadId"));
    // The completion request has to list a tag for each part, so an upload that succeeds without
    // an ETag is an error right away, and the message names the part.
    stub.script("/b/part", Answer{.status = 200});
    EXPECT_EQ(r2ErrorOf([&] { client.uploadPart("part", "u", 7, toBytes("x")); }),
              R2Error::malformedResponse("no ETag for part 7"));
    // S3 can report a failed completion in the body of a 200 answer, so the status alone proves
    // nothing. The client has to look for an Error element, or it would take an unassembled object
    // for a stored one.
    stub.script("/b/done",
                Answer{.status = 200, .body = "<Error><Code>InternalError</Code><Message>try again</Message></Error>"});
    auto completion = r2ErrorOf([&] { client.completeMultipartUpload("done", "u", {{1, "\"e\""}}); });
    EXPECT_EQ(completion, R2Error::http(200, "InternalError", "try again"));
    // The code makes this retryable; the status 200 would not.
    EXPECT_TRUE(completion.isRetryable());
    stub.script("/b/head-denied", Answer{.status = 403, .body = "<Error><Code>AccessDenied</Code></Error>"});
    stub.script("/b/head-missing", Answer{.status = 404});
    EXPECT_EQ(client.headObject("head-missing"), std::nullopt);
    EXPECT_EQ(r2ErrorOf([&] { client.headObject("head-denied"); }), R2Error::http(403));  // a HEAD answer has no body

    auto sent = stub.requests();
    EXPECT_EQ(sent[0].method, "POST");
    // Index 2 is the completion, after the create and the part upload.
    EXPECT_EQ(sent[2].body,
              "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>\"e\"</ETag></Part>"
              "</CompleteMultipartUpload>");
    // Parts come out by number whatever order they are given in, and tags are escaped as XML text:
    // "a&b" becomes "a&amp;b". Quotes, as in the body above, need no escaping there.
    EXPECT_EQ(toString(R2Client::completionBody({{3, "c"}, {1, "a&b"}, {2, "<b>"}})),
              "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>a&amp;b</ETag></Part><Part>"
              "<PartNumber>2</PartNumber><ETag>&lt;b&gt;</ETag></Part><Part><PartNumber>3</PartNumber><ETag>c</ETag>"
              "</Part></CompleteMultipartUpload>");
}

TEST(R2Client, ConditionalPutConflictsAndConditionalReadStatuses) {
    FaultStub stub;
    auto client = clientFor(stub);
    // A refused "If-Match" is checked against the object's current tag
    // (here another one: a real conflict).
    stub.script(
        "/b/k",
        std::vector<Answer>{
            {.status = 412}, {.status = 200, .headers = {{"ETag", "\"u\""}}}, {.status = 409}, {.status = 403}});
    // This call uses up two of the answers: the 412 for the PUT and the 200 for the HEAD that
    // fetches the current tag. That tag is "u" and not the expected "t", so the conflict stands.
    EXPECT_THROW(client.putObject("k", toBytes("x"), WriteCondition::ifMatch("\"t\"")), WriteConflict);
    // A 409 counts as a conflict just as a 412 does.
    EXPECT_THROW(client.putObject("k", toBytes("x"), WriteCondition::ifNoneExists()), WriteConflict);
    EXPECT_EQ(r2ErrorOf([&] { client.putObject("k", toBytes("x"), std::nullopt); }).status(), 403);
    auto sent = stub.requests();
    EXPECT_EQ(headerValue(sent[0].headers, "If-Match"), "\"t\"");
    EXPECT_EQ(sent[1].method, "HEAD");
    // Index 2, since the HEAD took index 1.
    EXPECT_EQ(headerValue(sent[2].headers, "If-None-Match"), "*");
    // The semicolons show the name inside the list of signed headers, so the condition is covered
    // by the signature.
    EXPECT_THAT(headerValue(sent[0].headers, "Authorization").value_or(""), ::testing::HasSubstr(";if-match;"));

    // The five answers are given out one per read, in this order, so the calls below must keep the
    // same order.
    stub.script("/b/r", std::vector<Answer>{{.status = 200, .body = "no tag"},
                                            {.status = 304},
                                            {.status = 404},
                                            {.status = 206, .body = "part"},
                                            {.status = 500, .body = "<Error><Code>InternalError</Code></Error>"}});
    // A store may leave out the tag; the object still counts as found and its tag is nullopt.
    EXPECT_EQ(client.getObject("r", std::nullopt), StoredObject::found(toBytes("no tag"), std::nullopt));
    EXPECT_EQ(client.getObject("r", "\"t\""), StoredObject::unchanged());
    EXPECT_EQ(client.getObject("r", std::nullopt), StoredObject::missing());
    // No range was asked for, so a 206 holds only part of the object. Accepting it would pass off
    // a fragment as the whole, hence the error, though the status is in the 2xx range.
    EXPECT_EQ(r2ErrorOf([&] { client.getObject("r", std::nullopt); }), R2Error::http(206, std::nullopt, "GET r"));
    auto failed = r2ErrorOf([&] { client.getObject("r", std::nullopt); });
    EXPECT_EQ(failed, R2Error::http(500, "InternalError", "GET r"));
    EXPECT_TRUE(failed.isRetryable());
    auto reads = stub.requests();
    // The list still holds the four requests for "k", so the reads start at index 4 and this is
    // the second one, the read that was given a tag.
    EXPECT_EQ(headerValue(reads[5].headers, "If-None-Match"), "\"t\"");
    EXPECT_FALSE(headerValue(reads[5].headers, "Authorization"));  // presigned link, not a signed request
}

}  // namespace
}  // namespace tarnu
