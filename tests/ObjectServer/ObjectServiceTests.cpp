#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "ObjectServer/Server/ObjectService.h"
#include "TarnuCore/ObjectStore/SigV4.h"
#include "support/TemporaryFolder.h"
#include "tests/ObjectServer/ObjectServerTest.h"

namespace tarnu {
namespace {

using namespace std::chrono_literals;
using test::serverKeys;
using test::signedRequest;
using test::signingTime;

// The bytes a file answer would send.
std::string served(const S3Response& response) {
    if (!response.file) return response.body;
    std::string out(response.length, '\0');
    EXPECT_EQ(::pread(response.file.get(), out.data(), out.size(), static_cast<off_t>(response.offset)),
              static_cast<ssize_t>(out.size()));
    return out;
}

std::string keyPath(const std::string& key) { return "/tarnu-test/" + SigV4::uriEncode(key, true); }

class ObjectServiceTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(service.handle(signedRequest("PUT", "/tarnu-test"), {}).status, 200); }

    S3Response put(const std::string& key, std::string_view body, HTTPHeaders headers = {}) {
        return service.handle(signedRequest("PUT", keyPath(key), asBytes(body), std::move(headers)), asBytes(body));
    }
    S3Response get(const std::string& key, HTTPHeaders headers = {}) {
        return service.handle(signedRequest("GET", keyPath(key), {}, std::move(headers)), {});
    }
    std::string etagOf(const S3Response& response) { return headerValue(response.headers, "ETag").value_or(""); }

    std::string createUpload(const std::string& key) {
        S3Response created = service.handle(signedRequest("POST", keyPath(key) + "?uploads"), {});
        EXPECT_EQ(created.status, 200);
        auto start = created.body.find("<UploadId>") + 10;
        return created.body.substr(start, created.body.find("</UploadId>") - start);
    }
    S3Response putPart(const std::string& key, const std::string& id, int number, std::string_view body) {
        std::string target = keyPath(key) + "?partNumber=" + std::to_string(number) + "&uploadId=" + id;
        return service.handle(signedRequest("PUT", target, asBytes(body)), asBytes(body));
    }
    S3Response complete(const std::string& key, const std::string& id, const std::vector<CompletionPart>& parts,
                        HTTPHeaders headers = {}) {
        std::string xml = "<CompleteMultipartUpload>";
        for (const auto& part : parts)
            xml += "<Part><PartNumber>" + std::to_string(part.partNumber) + "</PartNumber><ETag>" + part.etag +
                   "</ETag></Part>";
        xml += "</CompleteMultipartUpload>";
        return service.handle(signedRequest("POST", keyPath(key) + "?uploadId=" + id, asBytes(xml), std::move(headers)),
                              asBytes(xml));
    }

    test::TemporaryFolder temporary;
    std::chrono::system_clock::time_point now = signingTime;
    std::shared_ptr<ObjectFolder> folder =
        std::make_shared<ObjectFolder>(temporary.path() / "data", [this] { return now; });
    ObjectService service{folder, serverKeys, [this] { return now; }};
};

TEST_F(ObjectServiceTest, OddKeysAreStoredApartAndNeverAsPaths) {
    std::string longest;
    while (longest.size() + 3 <= S3Limits::maxKeyBytes) longest += "\xE2\x82\xAC";
    longest += "a";  // exactly 1024 bytes
    ASSERT_EQ(longest.size(), S3Limits::maxKeyBytes);
    std::vector<std::string> keys{"../x", "a/../../b", "a/b", "..", "./", longest, "caf\xC3\xA9 +x"};
    for (const auto& key : keys) ASSERT_EQ(put(key, key).status, 200) << key;
    for (const auto& key : keys) EXPECT_EQ(served(get(key)), key);
    // Nothing outside the data folder, and no file named after a key.
    EXPECT_FALSE(std::filesystem::exists(temporary.path() / "x"));
    EXPECT_FALSE(std::filesystem::exists(temporary.path() / "b"));
    for (const auto& entry : std::filesystem::recursive_directory_iterator(temporary.path() / "data"))
        EXPECT_LE(entry.path().filename().string().size(), 70u) << entry.path();
    EXPECT_EQ(put("", "x").status, 400);
    EXPECT_EQ(put(longest + "b", "x").status, 400);
}

TEST_F(ObjectServiceTest, RangesAnswerExactlyAnd416PastTheEnd) {
    ASSERT_EQ(put("ranged", "0123456789").status, 200);
    S3Response part = get("ranged", {{"Range", "bytes=2-5"}});
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(served(part), "2345");
    EXPECT_EQ(headerValue(part.headers, "Content-Range"), "bytes 2-5/10");
    S3Response past = get("ranged", {{"Range", "bytes=10-"}});
    EXPECT_EQ(past.status, 416);
    EXPECT_EQ(headerValue(past.headers, "Content-Range"), "bytes */10");
    S3Response whole = get("ranged");
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(served(whole), "0123456789");
    EXPECT_EQ(etagOf(whole), "\"781e5e245d69b566979b86e28d23f2c7\"");  // MD5 of the bytes
    EXPECT_EQ(get("ranged", {{"If-None-Match", etagOf(whole)}}).status, 304);
    EXPECT_EQ(get("missing").status, 404);
    // A reader keeps the object it opened while a writer replaces it.
    S3Response open = get("ranged");
    ASSERT_EQ(put("ranged", "replaced!!").status, 200);
    EXPECT_EQ(served(open), "0123456789");
}

TEST_F(ObjectServiceTest, RefusedRequestsChangeNothing) {
    ASSERT_EQ(put("kept", "v1").status, 200);
    // A body other than the one signed.
    S3Request request = signedRequest("PUT", keyPath("kept"), asBytes(std::string_view("v2")));
    S3Response tampered = service.handle(request, asBytes(std::string_view("v3")));
    EXPECT_EQ(tampered.status, 400);
    EXPECT_EQ(tampered.errorCode, "XAmzContentSHA256Mismatch");
    // A signature over another secret, and one made too long ago.
    AccessKeys wrong{serverKeys.accessKeyId, "wrong"};
    S3Response forged =
        service.handle(signedRequest("PUT", keyPath("kept"), asBytes(std::string_view("v4")), {}, test::signer(wrong)),
                       asBytes(std::string_view("v4")));
    EXPECT_EQ(forged.status, 403);
    EXPECT_NE(forged.body.find("<Code>SignatureDoesNotMatch</Code>"), std::string::npos);
    now = signingTime + 1h;
    EXPECT_EQ(service.handle(signedRequest("DELETE", keyPath("kept")), {}).errorCode, "RequestTimeTooSkewed");
    now = signingTime;
    EXPECT_EQ(put("kept", "v5", {{"Content-MD5", "AAAAAAAAAAAAAAAAAAAAAA=="}}).errorCode, "BadDigest");
    EXPECT_EQ(served(get("kept")), "v1");
    // No temporary file stays behind.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(temporary.path() / "data"))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp-")) << entry.path();
    EXPECT_EQ(service
                  .handle(signedRequest("PUT", "/other-bucket/key", asBytes(std::string_view("x"))),
                          asBytes(std::string_view("x")))
                  .errorCode,
              "NoSuchBucket");
}

TEST_F(ObjectServiceTest, ExactlyOneOfRacingCreatesWins) {
    constexpr int writers = 8;
    std::atomic<int> won{0}, refused{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < writers; ++i)
        threads.emplace_back([&, i] {
            int status = put("record", "writer " + std::to_string(i), {{"If-None-Match", "*"}}).status;
            (status == 200 ? won : refused)++;
            EXPECT_TRUE(status == 200 || status == 412) << status;
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(won.load(), 1);
    EXPECT_EQ(refused.load(), writers - 1);

    // Racing updates under the same tag: one wins, the rest see 412.
    std::string tag = etagOf(get("record"));
    won = 0;
    threads.clear();
    for (int i = 0; i < writers; ++i)
        threads.emplace_back([&, i] {
            if (put("record", "update " + std::to_string(i), {{"If-Match", tag}}).status == 200) won++;
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(won.load(), 1);
    EXPECT_EQ(put("record", "late", {{"If-Match", tag}}).status, 412);
}

TEST_F(ObjectServiceTest, MultipartCompletesWholeOrNotAtAll) {
    const std::string first(S3Limits::minPartBytes, 'a'), second(S3Limits::minPartBytes, 'b'), last = "tail";
    std::string id = createUpload("big");
    std::string e3 = etagOf(putPart("big", id, 3, last));
    std::string e1 = etagOf(putPart("big", id, 1, first));
    std::string e2 = etagOf(putPart("big", id, 2, second));
    ASSERT_FALSE(e1.empty());
    ASSERT_EQ(put("big", "old").status, 200);

    struct Case {
        std::string name;
        std::vector<CompletionPart> parts;
        std::string code;
    };
    for (const Case& c : std::vector<Case>{
             {"wrong tag", {{1, e1}, {2, e1}, {3, e3}}, "InvalidPart"},
             {"missing part", {{1, e1}, {4, e3}}, "InvalidPart"},
             {"out of order", {{2, e2}, {1, e1}, {3, e3}}, "InvalidPartOrder"},
             {"small inner part", {{1, e1}, {3, e3}, {4, e3}}, "InvalidPart"},
             {"small inner part kept", {{3, e3}, {4, e3}}, "InvalidPart"},
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(complete("big", id, c.parts).errorCode, c.code);
        EXPECT_EQ(served(get("big")), "old");
    }
    EXPECT_EQ(complete("big", id, {{1, e1}, {2, e2}, {3, e3}}, {{"If-None-Match", "*"}}).status, 412);
    EXPECT_EQ(served(get("big")), "old");

    S3Response listed = service.handle(signedRequest("GET", keyPath("big") + "?uploadId=" + id), {});
    EXPECT_NE(listed.body.find("<PartNumber>3</PartNumber>"), std::string::npos);
    S3Response done = complete("big", id, {{1, e1}, {2, e2}, {3, e3}});
    ASSERT_EQ(done.status, 200);
    S3Response whole = get("big");
    EXPECT_EQ(served(whole), first + second + last);
    EXPECT_TRUE(etagOf(whole).ends_with("-3\"")) << etagOf(whole);
    EXPECT_FALSE(std::filesystem::exists(temporary.path() / "data/uploads" / id));
    EXPECT_EQ(complete("big", id, {{1, e1}, {2, e2}, {3, e3}}).errorCode, "NoSuchUpload");

    std::string small = createUpload("small");
    std::string s1 = etagOf(putPart("small", small, 1, "x"));
    std::string s2 = etagOf(putPart("small", small, 2, "y"));
    EXPECT_EQ(complete("small", small, {{1, s1}, {2, s2}}).errorCode, "EntityTooSmall");
    EXPECT_EQ(service.handle(signedRequest("DELETE", keyPath("small") + "?uploadId=" + small), {}).status, 204);
    EXPECT_EQ(putPart("small", small, 3, "z").errorCode, "NoSuchUpload");
}

TEST_F(ObjectServiceTest, LeftoversAreNeverServedAndSweptAfterADay) {
    ASSERT_EQ(put("object", "whole").status, 200);
    // A crash between writing and renaming: a temporary file beside the object.
    std::filesystem::path objectFile = folder->objectPath("tarnu-test", "object");
    std::filesystem::path torn = objectFile.parent_path() / ".tmp-0123456789abcdef";
    std::ofstream(torn) << "torn bytes";
    // And a file cut short where the object should be, which no rename makes.
    std::filesystem::path cut = folder->objectPath("tarnu-test", "cut");
    std::filesystem::create_directories(cut.parent_path());
    std::filesystem::copy_file(objectFile, cut);
    std::filesystem::resize_file(cut, ObjectFolder::headerBytes + 2);
    EXPECT_EQ(get("cut").status, 404);
    EXPECT_EQ(served(get("object")), "whole");

    std::string abandoned = createUpload("abandoned");
    ASSERT_EQ(putPart("abandoned", abandoned, 1, "part").status, 200);
    std::string active = createUpload("active");

    EXPECT_EQ(folder->sweep().uploads, 0);
    EXPECT_TRUE(std::filesystem::exists(torn));
    // A day later; only the active upload was touched meanwhile.
    auto setTimes = [](const std::filesystem::path& path, std::chrono::system_clock::time_point when) {
        utimbuf times{std::chrono::system_clock::to_time_t(when), std::chrono::system_clock::to_time_t(when)};
        ::utime(path.c_str(), &times);
    };
    for (const auto& entry : std::filesystem::recursive_directory_iterator(temporary.path() / "data"))
        setTimes(entry.path(), signingTime - 1h);
    for (const auto& entry : std::filesystem::directory_iterator(temporary.path() / "data/uploads" / active))
        setTimes(entry.path(), signingTime + 24h);
    now = signingTime + 25h;
    ObjectFolder::SweepCount swept = folder->sweep();
    EXPECT_EQ(swept.uploads, 1);
    EXPECT_EQ(swept.temporaries, 1);
    EXPECT_FALSE(std::filesystem::exists(torn));
    EXPECT_FALSE(std::filesystem::exists(temporary.path() / "data/uploads" / abandoned));
    EXPECT_TRUE(std::filesystem::exists(temporary.path() / "data/uploads" / active));
    now = signingTime;
    EXPECT_EQ(served(get("object")), "whole");
}

TEST_F(ObjectServiceTest, ListingFollowsPrefixAndContinuation) {
    for (std::string key : {"p/a", "p/b", "p/c", "q/a"}) ASSERT_EQ(put(key, key).status, 200);
    S3Response first = service.handle(signedRequest("GET", "/tarnu-test?list-type=2&prefix=p%2F&max-keys=2"), {});
    EXPECT_NE(first.body.find("<Key>p/a</Key><"), std::string::npos);
    EXPECT_NE(first.body.find("<IsTruncated>true</IsTruncated>"), std::string::npos);
    auto start = first.body.find("<NextContinuationToken>") + 23;
    std::string token = first.body.substr(start, first.body.find("</NextContinuationToken>") - start);
    S3Response second = service.handle(
        signedRequest("GET", "/tarnu-test?continuation-token=" + token + "&list-type=2&prefix=p%2F&max-keys=2"), {});
    EXPECT_NE(second.body.find("<Key>p/c</Key>"), std::string::npos);
    EXPECT_EQ(second.body.find("q/a"), std::string::npos);
    EXPECT_NE(second.body.find("<IsTruncated>false</IsTruncated>"), std::string::npos);
}

}  // namespace
}  // namespace tarnu
