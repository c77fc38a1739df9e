/*
 * Drives ObjectService through signed requests and checks both the answers and the files left
 * under the temporary data folder. Requests go in whole through ObjectService::handle, or piece by
 * piece through putInPieces, which uses begin, receive and finish. Crashes, age and unreadable
 * files are staged on the disk itself: by planting files, setting their times, or taking away
 * their modes under ModesHold. Signatures stay at signingTime, so a test that moves `now` has to
 * set it back before a request that should be accepted. XML answers are picked apart by plain text
 * search, with elements where whole lists are compared.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utime.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "ObjectServer/Server/ObjectService.h"
#include "TarnuCore/ObjectStore/SigV4.h"
#include "TarnuCrypto/Digest.h"
#include "support/TemporaryFolder.h"
#include "tests/ObjectServer/ObjectServerTest.h"

namespace tarnu {
namespace {

using namespace std::chrono_literals;
using test::keyPath;
using test::ObjectServiceTest;
using test::served;
using test::serverKeys;
using test::signedRequest;
using test::signingTime;

// Each key is stored with itself as the body, and all are written before the first is read, so two
// keys sharing a file would show as a wrong body.
TEST_F(ObjectServiceTest, OddKeysAreStoredApartAndNeverAsPaths) {
    // 341 characters of three bytes make 1023 bytes and the 'a' completes 1024. In the target each
    // of those 1023 bytes becomes a three-character escape, so the limit has to apply to the
    // decoded key and not to the path.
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
    // An object's file is named by 64 digits and ".obj", 68 characters however long the key is.
    // The longer names of multipart parts do not occur here.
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
    // The last byte is number 9, so a range from 10 has nothing to send. The answer still names
    // the size, from which a client can ask again.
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
    // The new body is ten bytes long as well, so the length could not give a reopened file away;
    // only the content can. The answer holds an open descriptor, which goes on reading the old
    // file after another takes its name.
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
    // Only the server's clock moves; the request is still signed at signingTime and so looks an
    // hour old.
    now = signingTime + 1h;
    EXPECT_EQ(service.handle(signedRequest("DELETE", keyPath("kept")), {}).errorCode, "RequestTimeTooSkewed");
    now = signingTime;
    // This body matches its signature, so the separate Content-MD5 check has to catch it.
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

// Takes the digest straight from OpenSSL, as a value to hold the server's entity tags against.
// `length` becomes 16 for MD5, which gives 32 hex digits; the rest of the buffer is not filled and
// must be left out.
std::string md5Hex(ByteView bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
    return hexLower(ByteView(digest, length));
}

// The low byte of i * 131 repeats every 256 bytes and i >> 11 steps every 2048, so the whole
// pattern repeats only after 512 KiB: byte 0 is 0, byte 2048 is 1. Pieces written in a wrong order
// or at a wrong offset nearby then change the content, which a constant fill would hide.
Bytes patterned(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 131) ^ (i >> 11));
    return bytes;
}

// `sent` as the front hands a body on: in pieces of uneven sizes. The
// request is signed for `signedBody`; `upTo` bytes are given before the
// answer is asked for, or the exchange is dropped.
std::optional<S3Response> putInPieces(ObjectService& service, const std::string& target, const Bytes& signedBody,
                                      const Bytes& sent, HTTPHeaders headers = {}, std::size_t upTo = SIZE_MAX) {
    // The signature covers the hash of `signedBody`, so a `sent` that differs can be found out
    // only once its bytes are in.
    auto exchange = service.begin(signedRequest("PUT", target, signedBody, std::move(headers)));
    constexpr std::size_t pieces[] = {1, 4093, 65536, 300007};
    const std::size_t end = std::min(upTo, sent.size());
    // The sizes are used in turn: a large body begins with pieces of 1, 4093, 65536 and 300007
    // bytes and then starts over at 1. The last piece is cut to what remains, and an empty body
    // makes no call to receive.
    for (std::size_t at = 0, i = 0; at < end; ++i) {
        const std::size_t size = std::min(pieces[i % 4], end - at);
        exchange->receive(ByteView(sent.data() + at, size));
        at += size;
    }
    // Returning here drops the exchange without a finish, which is what a lost connection looks
    // like to the service.
    if (end < sent.size()) return std::nullopt;
    return exchange->finish();
}

// Bodies on both sides of the size from which the entity tag is taken beside
// the write, and past the point where the disk starts on the first bytes.
TEST_F(ObjectServiceTest, LargeBodiesKeepTheirTagsAndEveryCheckInAnyPieces) {
    constexpr std::size_t MiB = 1024 * 1024;
    for (std::size_t size : {MiB - 1, MiB, 9 * MiB + 7}) {
        SCOPED_TRACE(size);
        const Bytes body = patterned(size);
        auto put = putInPieces(service, keyPath("large"), body, body);
        ASSERT_EQ(put->status, 200) << put->body;
        EXPECT_EQ(etagOf(*put), "\"" + md5Hex(body) + "\"");
        S3Response got = get("large");
        EXPECT_EQ(etagOf(got), etagOf(*put));
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print megabytes on a mismatch.
        EXPECT_TRUE(served(got) == std::string(body.begin(), body.end()));
        const std::string id = createUpload("large-parts");
        S3Response part =
            putPart("large-parts", id, 1, std::string_view(reinterpret_cast<const char*>(body.data()), size));
        EXPECT_EQ(etagOf(part), "\"" + md5Hex(body) + "\"");
    }

    // Refused whole, and the object there stays: a body other than the one
    // signed (its last byte), one other than its Content-MD5, and one whose
    // connection went away halfway.
    const Bytes kept = patterned(2 * MiB);
    ASSERT_EQ(putInPieces(service, keyPath("kept"), kept, kept)->status, 200);
    Bytes other = patterned(3 * MiB);
    Bytes tampered = other;
    // With only the last byte changed, the mismatch cannot be known before the whole body has been
    // received.
    tampered.back() ^= 1;
    EXPECT_EQ(putInPieces(service, keyPath("kept"), other, tampered)->errorCode, "XAmzContentSHA256Mismatch");
    EXPECT_EQ(
        putInPieces(service, keyPath("kept"), other, other, {{"Content-MD5", "AAAAAAAAAAAAAAAAAAAAAA=="}})->errorCode,
        "BadDigest");
    // Half of the 3 MiB is received and the exchange dropped; the empty optional says that no
    // answer was asked for.
    EXPECT_FALSE(putInPieces(service, keyPath("kept"), other, other, {}, 3 * MiB / 2));
    S3Response got = get("kept");
    EXPECT_EQ(etagOf(got), "\"" + md5Hex(kept) + "\"");
    EXPECT_TRUE(served(got) == std::string(kept.begin(), kept.end()));
    for (const auto& entry : std::filesystem::recursive_directory_iterator(temporary.path() / "data"))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp-")) << entry.path();
}

// The iterator's own descriptor on /proc/self/fd is counted too. It is there in every call, so two
// counts can still be compared.
std::size_t openDescriptors() {
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
}

// A file an object replaces, or a removal or an abort unlinks, is held open
// only until the folder's disk threads let go of it: large and small
// objects replaced, a part uploaded again, an aborted upload, an object
// kept as its parts replaced and a removal leave no descriptor behind, and
// every key reads as its last write.
TEST_F(ObjectServiceTest, WhatWritersReplaceOrRemoveIsLetGoOf) {
    constexpr std::size_t MiB = 1024 * 1024;
    // Taken after SetUp, so what the service already keeps open for itself is in the baseline.
    const std::size_t before = openDescriptors();
    const Bytes large = patterned(5 * MiB + 3);
    for (int round = 0; round < 3; ++round) {
        Bytes body = large;
        // Round 0 flips byte 0, round 1 byte 1 and round 2 byte 2, each time from the untouched
        // `large`. The last write is therefore the one rebuilt below with last[2].
        body[round] ^= 1;
        ASSERT_EQ(putInPieces(service, keyPath("large"), body, body)->status, 200);
        ASSERT_EQ(put("small", "round " + std::to_string(round)).status, 200);
    }
    const std::string part(S3Limits::minPartBytes, 'p');
    const std::string aborted = createUpload("aborted");
    ASSERT_EQ(putPart("aborted", aborted, 1, "first").status, 200);
    ASSERT_EQ(putPart("aborted", aborted, 1, part).status, 200);
    EXPECT_EQ(service.handle(signedRequest("DELETE", keyPath("aborted") + "?uploadId=" + aborted), {}).status, 204);
    const std::string id = createUpload("parts");
    std::vector<CompletionPart> parts{{1, etagOf(putPart("parts", id, 1, part))},
                                      {2, etagOf(putPart("parts", id, 2, "end"))}};
    ASSERT_EQ(complete("parts", id, parts).status, 200);
    ASSERT_EQ(put("parts", "plain").status, 200);
    EXPECT_EQ(service.handle(signedRequest("DELETE", keyPath("small")), {}).status, 204);

    Bytes last = large;
    last[2] ^= 1;
    // The answers here are temporaries, so the files they hold open are closed again before
    // descriptors are counted.
    EXPECT_TRUE(served(get("large")) == std::string(last.begin(), last.end()));
    EXPECT_EQ(served(get("parts")), "plain");
    EXPECT_EQ(get("small").status, 404);
    // Files are let go of on other threads, so the count is polled for up to 1000 times 10 ms, ten
    // seconds, before the exact comparison.
    for (int wait = 0; wait < 1000 && openDescriptors() > before; ++wait) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(openDescriptors(), before);
}

// Eight threads call the one service at once, each with a body of its own. The winner of the first
// round gives the tag under which the updates of the second compete, and the first update to land
// makes that tag stale for the rest.
TEST_F(ObjectServiceTest, ExactlyOneOfRacingCreatesWins) {
    constexpr int writers = 8;
    std::atomic<int> won{0}, refused{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < writers; ++i)
        threads.emplace_back([&, i] {
            int status = put("record", "writer " + std::to_string(i), {{"If-None-Match", "*"}}).status;
            (status == 200 ? won : refused)++;
            // `refused` counts whatever is not 200, so the status itself has to be checked here.
            EXPECT_TRUE(status == 200 || status == 412) << status;
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(won.load(), 1);
    EXPECT_EQ(refused.load(), writers - 1);

    // Racing updates under the same tag: one wins, the rest see 412.
    std::string tag = etagOf(get("record"));
    won = 0;
    // The joined threads must leave the vector: joining one a second time throws.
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
    // The parts arrive as 3, 1, 2; the number and not the time of arrival gives a part its place.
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
    // In the last two cases the four-byte part 3 stands before part 4, yet the answer is
    // InvalidPart and not EntityTooSmall, as part 4 was never uploaded. None of the refusals ends
    // the upload: the full list still completes further down.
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
    // A multipart tag ends in a dash and the number of parts, here three, so it is not the plain
    // MD5 of the whole.
    EXPECT_TRUE(etagOf(whole).ends_with("-3\"")) << etagOf(whole);
    // A different list of parts is not taken for the same completion repeated, and the upload it
    // names is over.
    EXPECT_EQ(complete("big", id, {{1, e1}, {2, e2}}).errorCode, "NoSuchUpload");

    std::string small = createUpload("small");
    std::string s1 = etagOf(putPart("small", small, 1, "x"));
    std::string s2 = etagOf(putPart("small", small, 2, "y"));
    // Both parts exist and their tags are right, but part 1 is one byte long without being the
    // last. The refusal leaves the upload open, so it takes the abort below to end it.
    EXPECT_EQ(complete("small", small, {{1, s1}, {2, s2}}).errorCode, "EntityTooSmall");
    EXPECT_EQ(service.handle(signedRequest("DELETE", keyPath("small") + "?uploadId=" + small), {}).status, 204);
    EXPECT_EQ(putPart("small", small, 3, "z").errorCode, "NoSuchUpload");
}

// Covers what interrupted work leaves on disk: a temporary file, a shortened object, an upload
// nobody finished and the record of a finished one. Once a day has gone by, a sweep takes the
// temporary file and the idle uploads.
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
    // A completed upload's record, which answers the completion repeated.
    std::string completed = createUpload("completed");
    const std::vector<CompletionPart> completedParts{{1, etagOf(putPart("completed", completed, 1, "part"))}};
    ASSERT_EQ(complete("completed", completed, completedParts).status, 200);

    EXPECT_EQ(folder->sweep().uploads, 0);
    EXPECT_TRUE(std::filesystem::exists(torn));
    // A day later; only the active upload was touched meanwhile.
    auto setTimes = [](const std::filesystem::path& path, std::chrono::system_clock::time_point when) {
        // The sweep compares file times with the folder's clock, so files are aged by setting
        // their times instead of waiting. utime works in whole seconds and sets access and
        // modification time together.
        utimbuf times{std::chrono::system_clock::to_time_t(when), std::chrono::system_clock::to_time_t(when)};
        ::utime(path.c_str(), &times);
    };
    for (const auto& entry : std::filesystem::recursive_directory_iterator(temporary.path() / "data"))
        setTimes(entry.path(), signingTime - 1h);
    // Only the files inside the active upload are made newer, not the folder around them. At
    // signingTime + 25h they are one hour old and the other files 26 hours, so it is its files
    // that keep the upload.
    for (const auto& entry : std::filesystem::directory_iterator(temporary.path() / "data/uploads" / active))
        setTimes(entry.path(), signingTime + 24h);
    now = signingTime + 25h;
    ObjectFolder::SweepCount swept = folder->sweep();
    EXPECT_EQ(swept.uploads, 2);
    EXPECT_EQ(swept.temporaries, 1);
    EXPECT_FALSE(std::filesystem::exists(torn));
    EXPECT_FALSE(std::filesystem::exists(temporary.path() / "data/uploads" / abandoned));
    EXPECT_FALSE(std::filesystem::exists(temporary.path() / "data/uploads" / completed));
    EXPECT_TRUE(std::filesystem::exists(temporary.path() / "data/uploads" / active));
    // Back to the signing time, or the next requests would be refused as 25 hours old.
    now = signingTime;
    EXPECT_EQ(complete("completed", completed, completedParts).errorCode, "NoSuchUpload");
    EXPECT_EQ(served(get("object")), "whole");
}

// With two keys to a page, p/a and p/b fill the first and p/c is left for the second; q/a is
// outside the prefix.
TEST_F(ObjectServiceTest, ListingFollowsPrefixAndContinuation) {
    for (std::string key : {"p/a", "p/b", "p/c", "q/a"}) ASSERT_EQ(put(key, key).status, 200);
    S3Response first = service.handle(signedRequest("GET", "/tarnu-test?list-type=2&prefix=p%2F&max-keys=2"), {});
    EXPECT_NE(first.body.find("<Key>p/a</Key><"), std::string::npos);
    EXPECT_NE(first.body.find("<IsTruncated>true</IsTruncated>"), std::string::npos);
    // The opening tag is 23 characters long. The token goes into the next query as it came, with
    // no percent-encoding, so it has to be made of characters a query can carry.
    auto start = first.body.find("<NextContinuationToken>") + 23;
    std::string token = first.body.substr(start, first.body.find("</NextContinuationToken>") - start);
    S3Response second = service.handle(
        signedRequest("GET", "/tarnu-test?continuation-token=" + token + "&list-type=2&prefix=p%2F&max-keys=2"), {});
    EXPECT_NE(second.body.find("<Key>p/c</Key>"), std::string::npos);
    EXPECT_EQ(second.body.find("q/a"), std::string::npos);
    EXPECT_NE(second.body.find("<IsTruncated>false</IsTruncated>"), std::string::npos);
}

// The texts of every <name>...</name> in order.
std::vector<std::string> elements(const std::string& xml, const std::string& name) {
    // A plain text search: a tag with attributes is not found, and a text without its closing tag
    // runs to the end of the string. A text found may hold elements itself and can be passed in
    // again, as is done for CommonPrefixes.
    std::vector<std::string> found;
    const std::string open = "<" + name + ">", close = "</" + name + ">";
    for (auto at = xml.find(open); at != std::string::npos; at = xml.find(open, at)) {
        at += open.size();
        found.push_back(xml.substr(at, xml.find(close, at) - at));
    }
    return found;
}

using Names = std::vector<std::string>;

TEST_F(ObjectServiceTest, ConditionalReadsFollowHTTPsOrder) {
    now = signingTime;
    ASSERT_EQ(put("doc", "text").status, 200);
    const std::string tag = etagOf(get("doc"));
    // The server's clock stands at noon on 27 December when the object is written, one day after
    // `before` and two days ahead of `after`.
    const std::string before = "Sat, 26 Dec 2026 12:00:00 GMT", after = "Tue, 29 Dec 2026 12:00:00 GMT";
    struct Case {
        std::string name;
        HTTPHeaders headers;
        int status;
    };
    // In HTTP's order If-Match displaces If-Unmodified-Since, and If-None-Match displaces
    // If-Modified-Since: with a matching tag the failing date is not looked at, and with another
    // tag `after` no longer gives 304. A date that cannot be parsed counts as not given.
    for (const Case& c : std::vector<Case>{
             {"if-match holds", {{"If-Match", tag}}, 200},
             {"if-match in a list", {{"If-Match", "\"other\", " + tag}}, 200},
             {"if-match fails", {{"If-Match", "\"other\""}}, 412},
             {"unmodified since after", {{"If-Unmodified-Since", after}}, 200},
             {"unmodified since before", {{"If-Unmodified-Since", before}}, 412},
             {"if-match outranks unmodified-since", {{"If-Match", tag}, {"If-Unmodified-Since", before}}, 200},
             {"if-none-match holds", {{"If-None-Match", tag}}, 304},
             {"if-none-match other", {{"If-None-Match", "\"other\""}}, 200},
             {"modified since before", {{"If-Modified-Since", before}}, 200},
             {"modified since after", {{"If-Modified-Since", after}}, 304},
             {"modified since, older form", {{"If-Modified-Since", "Tuesday, 29-Dec-26 12:00:00 GMT"}}, 304},
             {"if-none-match outranks modified-since",
              {{"If-None-Match", "\"other\""}, {"If-Modified-Since", after}},
              200},
             {"a date that is not one", {{"If-Modified-Since", "yesterday"}}, 200},
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(get("doc", c.headers).status, c.status);
        EXPECT_EQ(service.handle(signedRequest("HEAD", keyPath("doc"), {}, c.headers), {}).status, c.status);
    }
}

TEST_F(ObjectServiceTest, ListingServesDelimitersPagesAndEncoding) {
    for (std::string key : {"a/1", "a/2", "a/b/3", "b", "c/1", "c/2", "d", "e f+g"})
        ASSERT_EQ(put(key, key).status, 200);
    struct Case {
        std::string name;
        std::string query;
        Names keys;
        Names prefixes;
        bool truncated;
    };
    // With the delimiter / the keys a/1, a/2 and a/b/3 fold into a/, and c/1 and c/2 into c/. A
    // folded prefix takes up one place of max-keys, so a/ and b fill a page of two. start-after
    // leaves out the key it names. With the delimiter b, a/b/3 folds at its first b into a/b, and
    // the key b into itself.
    for (const Case& c : std::vector<Case>{
             {"everything", "", {"a/1", "a/2", "a/b/3", "b", "c/1", "c/2", "d", "e f+g"}, {}, false},
             {"top level", "&delimiter=%2F", {"b", "d", "e f+g"}, {"a/", "c/"}, false},
             {"one level down", "&delimiter=%2F&prefix=a%2F", {"a/1", "a/2"}, {"a/b/"}, false},
             {"a prefix that is no folder", "&prefix=a%2Fb", {"a/b/3"}, {}, false},
             {"a page of entries", "&delimiter=%2F&max-keys=2", {"b"}, {"a/"}, true},
             {"after a key", "&start-after=c%2F1", {"c/2", "d", "e f+g"}, {}, false},
             {"no keys asked", "&max-keys=0", {}, {}, false},
             {"a delimiter of its own",
              "&delimiter=b",
              {"a/1", "a/2", "c/1", "c/2", "d", "e f+g"},
              {"a/b", "b"},
              false},
         }) {
        SCOPED_TRACE(c.name);
        S3Response listed = service.handle(signedRequest("GET", "/tarnu-test?list-type=2" + c.query), {});
        ASSERT_EQ(listed.status, 200) << listed.body;
        // The listing also has a Prefix element of its own, echoing the request, so common
        // prefixes are read from inside CommonPrefixes.
        Names keys = elements(listed.body, "Key"), prefixes;
        for (const auto& common : elements(listed.body, "CommonPrefixes"))
            prefixes.push_back(elements(common, "Prefix").at(0));
        EXPECT_EQ(keys, c.keys);
        EXPECT_EQ(prefixes, c.prefixes);
        EXPECT_EQ(elements(listed.body, "IsTruncated").at(0), c.truncated ? "true" : "false");
        EXPECT_EQ(elements(listed.body, "NextContinuationToken").size(), c.truncated ? 1u : 0u);
        EXPECT_EQ(elements(listed.body, "KeyCount").at(0), std::to_string(keys.size() + prefixes.size()));
    }

    // Page by page with a delimiter: every entry once, in order.
    Names seen;
    std::string token;
    // Five pages are expected; the bound of ten ends the loop should a token fail to move on.
    // After a/ the next page has to skip the keys under it, or a/ would be seen again.
    for (int page = 0; page < 10; ++page) {
        std::string query = "/tarnu-test?list-type=2&delimiter=%2F&max-keys=1";
        if (!token.empty()) query += "&continuation-token=" + token;
        std::string body = service.handle(signedRequest("GET", query), {}).body;
        for (const auto& key : elements(body, "Key")) seen.push_back(key);
        for (const auto& common : elements(body, "CommonPrefixes")) seen.push_back(elements(common, "Prefix").at(0));
        auto next = elements(body, "NextContinuationToken");
        if (next.empty()) break;
        token = next.at(0);
    }
    EXPECT_EQ(seen, (Names{"a/", "b", "c/", "d", "e f+g"}));

    // URL encoding: names a reader decodes, the marker saying so.
    std::string encoded =
        service.handle(signedRequest("GET", "/tarnu-test?list-type=2&encoding-type=url&prefix=e%20"), {}).body;
    // The space becomes %20 and the plus %2B, so a reader who decodes cannot take a literal plus
    // for a space. The prefix comes back encoded too.
    EXPECT_EQ(elements(encoded, "Key"), Names{"e%20f%2Bg"});
    EXPECT_EQ(elements(encoded, "Prefix"), Names{"e%20"});
    EXPECT_EQ(elements(encoded, "EncodingType"), Names{"url"});
}

TEST_F(ObjectServiceTest, ListingKeepsUpWithWritesFromNamesAlone) {
    for (std::string key : {"k1", "k2", "k3"}) ASSERT_EQ(put(key, key).status, 200);
    auto keys = [&] {
        return elements(service.handle(signedRequest("GET", "/tarnu-test?list-type=2"), {}).body, "Key");
    };
    // This first listing makes the service read the names, so that the put, the removal and the
    // completion after it have to be worked into names already read.
    EXPECT_EQ(keys(), (Names{"k1", "k2", "k3"}));
    ASSERT_EQ(put("k0", "new").status, 200);
    ASSERT_EQ(service.handle(signedRequest("DELETE", keyPath("k2")), {}).status, 204);
    std::string id = createUpload("k9");
    ASSERT_EQ(complete("k9", id, {{1, etagOf(putPart("k9", id, 1, "whole"))}}).status, 200);
    EXPECT_EQ(keys(), (Names{"k0", "k1", "k3", "k9"}));
    // A torn file, one under another key's name and a folder named like an
    // object are never listed.
    std::filesystem::path torn = folder->objectPath("tarnu-test", "torn");
    std::filesystem::create_directories(torn.parent_path());
    std::filesystem::copy_file(folder->objectPath("tarnu-test", "k1"), torn);
    std::filesystem::create_directories(folder->objectPath("tarnu-test", "a folder"));
    // Read afresh from what lies on disk (a copy: the folder is this service's).
    std::filesystem::copy(temporary.path() / "data", temporary.path() / "copy",
                          std::filesystem::copy_options::recursive);
    auto reopened = std::make_shared<ObjectFolder>(temporary.path() / "copy", [this] { return now; });
    ObjectService again{reopened, test::serverKeys, [this] { return now; }};
    EXPECT_EQ(elements(again.handle(signedRequest("GET", "/tarnu-test?list-type=2"), {}).body, "Key"),
              (Names{"k0", "k1", "k3", "k9"}));
}

// While it lives, this thread is held to the modes of files as their owner
// is, root included.
class ModesHold {
  public:
    // A holder of these two capabilities, as root usually is, opens files whatever their modes,
    // and the tests would then see no refusal. They are taken out of the effective set alone: the
    // permitted set still has them, which lets the destructor put them back.
    ModesHold() {
        ::syscall(SYS_capget, &header_, before_);
        __user_cap_data_struct held[2] = {before_[0], before_[1]};
        held[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        EXPECT_EQ(::syscall(SYS_capset, &header_, held), 0);
    }
    ~ModesHold() { ::syscall(SYS_capset, &header_, before_); }

  private:
    // Pid 0 means the calling thread, so file work done on another thread is not held to the
    // modes. Version 3 of the call takes its sets in two 32-bit words, hence the arrays of two.
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct before_[2]{};
};

// A listing that left out what it could not read would look complete, so it has to fail as a
// whole, and the failure must not be remembered.
TEST_F(ObjectServiceTest, AListingThatCannotReadTheFolderFailsAndTheNextReadsItAgain) {
    for (std::string key : {"k1", "k2"}) ASSERT_EQ(put(key, key).status, 200);
    const std::filesystem::path object =
        folder->objectPath("tarnu-test", "k1").lexically_relative(temporary.path() / "data");
    const S3Request list = signedRequest("GET", "/tarnu-test?list-type=2");
    // The bucket's folder, a fan-out folder, an object: each unreadable at
    // the first listing of a store opened afresh, then readable again.
    int round = 0;
    for (const std::filesystem::path& inside : {object.parent_path().parent_path(), object.parent_path(), object}) {
        SCOPED_TRACE(inside.string());
        const std::filesystem::path copy = temporary.path() / ("copy-" + std::to_string(round++));
        // Each round gets a new copy and a new store, whose names have not been read yet.
        std::filesystem::copy(temporary.path() / "data", copy, std::filesystem::copy_options::recursive);
        ObjectService fresh{std::make_shared<ObjectFolder>(copy, [this] { return now; }), test::serverKeys,
                            [this] { return now; }};
        const std::filesystem::path closed = copy / inside;
        auto mode = std::filesystem::status(closed).permissions();
        std::filesystem::permissions(closed, std::filesystem::perms::none);
        S3Response failed;
        {
            // Held for the one request only. The mode is put back after it, outside the hold, so
            // that the same store can read the place again.
            ModesHold hold;
            failed = fresh.handle(list, {});
        }
        std::filesystem::permissions(closed, mode);
        EXPECT_EQ(failed.status, 500);
        EXPECT_EQ(failed.errorCode, "InternalError");
        EXPECT_NE(failed.cause.find("Permission denied"), std::string::npos) << failed.cause;
        EXPECT_EQ(elements(fresh.handle(list, {}).body, "Key"), (Names{"k1", "k2"}));
    }
}

// Two kinds of trouble on one page: a file that is gone counts as removed and its key is passed
// over, while one that is there and cannot be opened fails the page.
TEST_F(ObjectServiceTest, APageLeavesOutOnlyTheKeysWhoseFilesAreGone) {
    for (std::string key : {"k1", "k2", "k3"}) ASSERT_EQ(put(key, key).status, 200);
    const S3Request list = signedRequest("GET", "/tarnu-test?list-type=2");
    // This listing must come first: the files are changed behind the service's back, after it
    // knows the three names.
    ASSERT_EQ(elements(service.handle(list, {}).body, "Key"), (Names{"k1", "k2", "k3"}));
    // Once the names are read, k1's file cannot be opened and k3's is gone.
    const std::filesystem::path closed = folder->objectPath("tarnu-test", "k1");
    auto mode = std::filesystem::status(closed).permissions();
    std::filesystem::permissions(closed, std::filesystem::perms::none);
    ASSERT_TRUE(std::filesystem::remove(folder->objectPath("tarnu-test", "k3")));
    S3Response failed;
    {
        ModesHold hold;
        failed = service.handle(list, {});
    }
    std::filesystem::permissions(closed, mode);
    EXPECT_EQ(failed.status, 500) << failed.body;
    EXPECT_EQ(failed.errorCode, "InternalError");
    EXPECT_NE(failed.cause.find("Permission denied"), std::string::npos) << failed.cause;
    EXPECT_EQ(elements(service.handle(list, {}).body, "Key"), (Names{"k1", "k2"}));
}

// Whether a create-only write may go ahead depends on the object there. One that cannot be read
// must not pass for absent, or the write would replace it.
TEST_F(ObjectServiceTest, ACreateOnlyWriteThatCannotReadTheObjectThereFailsAndWritesNothing) {
    ASSERT_EQ(put("kept", "old").status, 200);
    const std::string id = createUpload("kept");
    const std::string e1 = etagOf(putPart("kept", id, 1, "new"));
    const std::filesystem::path object = folder->objectPath("tarnu-test", "kept");
    const auto mode = std::filesystem::status(object).permissions();
    const HTTPHeaders createOnly{{"If-None-Match", "*"}};
    // The writes are kept as functions since each runs twice: once with the object closed and once
    // with it readable again. Every call signs a new request.
    const std::vector<std::pair<std::string, std::function<S3Response()>>> writes{
        {"PutObject", [&] { return put("kept", "new", createOnly); }},
        {"CompleteMultipartUpload",
         [&] {
             return complete("kept", id, {{1, e1}}, createOnly);
         }},
    };
    for (const auto& [name, write] : writes) {
        SCOPED_TRACE(name);
        std::filesystem::permissions(object, std::filesystem::perms::none);
        S3Response failed;
        {
            ModesHold hold;
            failed = write();
        }
        std::filesystem::permissions(object, mode);
        EXPECT_EQ(failed.status, 500) << failed.body;
        EXPECT_EQ(failed.errorCode, "InternalError");
        EXPECT_NE(failed.cause.find("Permission denied"), std::string::npos) << failed.cause;
        EXPECT_EQ(served(get("kept")), "old");
        for (const auto& entry : std::filesystem::recursive_directory_iterator(temporary.path() / "data"))
            EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp-")) << entry.path();
        // Once it reads, the object is seen; the upload is still there.
        EXPECT_EQ(write().status, 412);
    }
}

TEST_F(ObjectServiceTest, ListingPartsThatCannotBeReadFails) {
    const std::string id = createUpload("parted");
    for (int number : {1, 2}) ASSERT_EQ(putPart("parted", id, number, "part").status, 200);
    const std::filesystem::path upload = temporary.path() / "data/uploads" / id;
    const S3Request list = signedRequest("GET", keyPath("parted") + "?uploadId=" + id);
    // A part's file, and the upload's folder (its files open, its names cannot be read).
    using std::filesystem::perms;
    // With owner_exec alone a folder can be passed through to a file whose name is known, while
    // reading its names is refused. The upload itself can then still be opened, and it is the
    // search for parts that fails.
    for (const auto& [closed, perm] : std::vector<std::pair<std::filesystem::path, perms>>{
             {upload / "part-00001", perms::none}, {upload, perms::owner_exec}}) {
        SCOPED_TRACE(closed.string());
        auto mode = std::filesystem::status(closed).permissions();
        std::filesystem::permissions(closed, perm);
        S3Response failed;
        {
            ModesHold hold;
            failed = service.handle(list, {});
        }
        std::filesystem::permissions(closed, mode);
        EXPECT_EQ(failed.status, 500) << failed.body;
        EXPECT_EQ(failed.errorCode, "InternalError");
        EXPECT_NE(failed.cause.find("Permission denied"), std::string::npos) << failed.cause;
        EXPECT_EQ(elements(service.handle(list, {}).body, "PartNumber"), (Names{"1", "2"}));
    }
}

TEST_F(ObjectServiceTest, WritersHeadersAndMetadataComeBack) {
    // The metadata names come in two spellings, and the Author one is asked for in lower case when
    // read back. The last value holds UTF-8 beyond ASCII, whose bytes must come back unchanged.
    const HTTPHeaders given{{"Content-Type", "text/markdown"},
                            {"Cache-Control", "max-age=60"},
                            {"Content-Disposition", "attachment; filename=\"notes.md\""},
                            {"Content-Encoding", "gzip"},
                            {"Content-Language", "fi"},
                            {"Expires", "Thu, 01 Jan 2037 00:00:00 GMT"},
                            {"X-Amz-Meta-Author", "Aino"},
                            {"x-amz-meta-note", "kahvi \xE2\x98\x95"}};
    ASSERT_EQ(put("notes", "# notes", given).status, 200);
    // An upload takes its headers when it is created; the completion below sends none of them.
    S3Request create = signedRequest("POST", keyPath("parted") + "?uploads", {}, given);
    S3Response created = service.handle(create, {});
    ASSERT_EQ(created.status, 200);
    std::string upload = elements(created.body, "UploadId").at(0);
    ASSERT_EQ(complete("parted", upload, {{1, etagOf(putPart("parted", upload, 1, "# notes"))}}).status, 200);
    for (std::string key : {"notes", "parted"}) {
        SCOPED_TRACE(key);
        for (std::string method : {"GET", "HEAD"}) {
            S3Response read = service.handle(signedRequest(method, keyPath(key)), {});
            EXPECT_EQ(headerValue(read.headers, "Content-Type"), "text/markdown");
            EXPECT_EQ(headerValue(read.headers, "Cache-Control"), "max-age=60");
            EXPECT_EQ(headerValue(read.headers, "Content-Disposition"), "attachment; filename=\"notes.md\"");
            EXPECT_EQ(headerValue(read.headers, "Content-Encoding"), "gzip");
            EXPECT_EQ(headerValue(read.headers, "Content-Language"), "fi");
            EXPECT_EQ(headerValue(read.headers, "Expires"), "Thu, 01 Jan 2037 00:00:00 GMT");
            EXPECT_EQ(headerValue(read.headers, "x-amz-meta-author"), "Aino");
            EXPECT_EQ(headerValue(read.headers, "x-amz-meta-note"), "kahvi \xE2\x98\x95");
        }
    }
    // A reader's overrides replace what is sent, not what is kept.
    S3Response overridden = service.handle(
        signedRequest("GET", keyPath("notes") + "?response-content-type=text%2Fplain&response-cache-control=no-store"
                                                "&response-content-disposition=inline"),
        {});
    EXPECT_EQ(overridden.status, 200);
    EXPECT_EQ(headerValue(overridden.headers, "Content-Type"), "text/plain");
    EXPECT_EQ(headerValue(overridden.headers, "Cache-Control"), "no-store");
    EXPECT_EQ(headerValue(overridden.headers, "Content-Disposition"), "inline");
    EXPECT_EQ(headerValue(get("notes").headers, "Content-Type"), "text/markdown");
}

TEST_F(ObjectServiceTest, ChecksumsGivenAreCheckedAndKept) {
    // "123456789" under each algorithm, as S3 writes the values.
    struct Case {
        std::string header;
        std::string value;
    };
    // All the values are for the same nine bytes and go to the same key, so each round replaces an
    // object that has another algorithm's checksum.
    for (const Case& c : std::vector<Case>{
             {"x-amz-checksum-crc32", "y/Q5Jg=="},
             {"x-amz-checksum-crc32c", "4waSgw=="},
             {"x-amz-checksum-crc64nvme", "rosUhgp5mIg="},
             {"x-amz-checksum-sha1", "98O8HYCOBHMq32eZZczDTKeuNEE="},
             {"x-amz-checksum-sha256", "FeKw08M4keuw8e9gnsQZQgwg4yDOlMZfvIwzEkSOsiU="},
         }) {
        SCOPED_TRACE(c.header);
        S3Response stored = put("summed", "123456789", {{c.header, c.value}});
        ASSERT_EQ(stored.status, 200) << stored.body;
        EXPECT_EQ(headerValue(stored.headers, c.header), c.value);
        EXPECT_EQ(headerValue(get("summed", {{"x-amz-checksum-mode", "ENABLED"}}).headers, c.header), c.value);
        EXPECT_EQ(headerValue(get("summed").headers, c.header), std::nullopt);
        std::string wrong = c.value;
        // Changing one character keeps the length, so the value still reads as a checksum and
        // fails on comparison: y/Q5Jg== becomes A/Q5Jg==.
        wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
        EXPECT_EQ(put("summed", "123456789", {{c.header, wrong}}).errorCode, "BadDigest");
    }
}

TEST_F(ObjectServiceTest, ListBucketsNamesTheBuckets) {
    ASSERT_EQ(service.handle(signedRequest("PUT", "/second-bucket"), {}).status, 200);
    S3Response listed = service.handle(signedRequest("GET", "/"), {});
    ASSERT_EQ(listed.status, 200);
    EXPECT_EQ(elements(listed.body, "Name"), (Names{"second-bucket", "tarnu-test"}));
    EXPECT_EQ(elements(listed.body, "CreationDate").size(), 2u);
    EXPECT_EQ(service.handle(signedRequest("GET", "/?max-buckets=1"), {}).errorCode, "NotImplemented");
}

// sweep(true) is the sweep for a start, when no writer can be under way: it takes temporary files
// whatever their age, where the plain sweep leaves fresh ones. That holds only because one process
// owns the folder.
TEST_F(ObjectServiceTest, LeftoversOfACrashGoAtTheStartAndOneProcessOwnsTheFolder) {
    ASSERT_EQ(put("object", "whole").status, 200);
    std::string id = createUpload("resumed");
    ASSERT_EQ(putPart("resumed", id, 1, "part").status, 200);
    std::filesystem::path inFan = folder->objectPath("tarnu-test", "object").parent_path() / ".tmp-00000000000000aa";
    std::filesystem::path inUpload = temporary.path() / "data/uploads" / id / ".tmp-00000000000000bb";
    std::ofstream(inFan) << "cut off";
    std::ofstream(inUpload) << "cut off";
    // An upload's folder whose description is gone (an end cut off, or a
    // part that came as it ended) holds nothing anyone can reach.
    const std::filesystem::path bare = temporary.path() / "data/uploads" / std::string(32, 'b');
    std::filesystem::create_directory(bare);
    std::ofstream(bare / "part-00001") << "unreachable";
    // A completion cut off once its record was written: the rest of the
    // upload goes, the record stays.
    std::string ended = createUpload("ended");
    const std::vector<CompletionPart> endedParts{{1, etagOf(putPart("ended", ended, 1, "part"))}};
    const std::filesystem::path endedFolder = temporary.path() / "data/uploads" / ended;
    // The completion deletes the upload's description, so a copy is set aside before and put back
    // after. Together with the stray part this is the state of a completion stopped during its
    // clearing up.
    std::filesystem::copy_file(endedFolder / "upload", temporary.path() / "description");
    ASSERT_EQ(complete("ended", ended, endedParts).status, 200);
    std::filesystem::copy_file(temporary.path() / "description", endedFolder / "upload");
    std::ofstream(endedFolder / "part-00001") << "left behind";
    // `folder` still has the data folder, so a second one over it must fail to open.
    EXPECT_THROW(ObjectFolder(temporary.path() / "data"), ObjectFolderError);
    EXPECT_EQ(folder->sweep().temporaries, 0);  // fresh: maybe a writer's
    EXPECT_TRUE(std::filesystem::exists(bare));
    ObjectFolder::SweepCount swept = folder->sweep(true);
    EXPECT_EQ(swept.temporaries, 2);
    // The bare folder is the one counted. What is left of `ended` is cleared as well, but its
    // record stays and so it does not count.
    EXPECT_EQ(swept.uploads, 1);
    EXPECT_FALSE(std::filesystem::exists(inFan));
    EXPECT_FALSE(std::filesystem::exists(inUpload));
    EXPECT_FALSE(std::filesystem::exists(bare));
    std::set<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(endedFolder)) left.insert(entry.path().filename());
    EXPECT_EQ(left, std::set<std::string>{"completed"});
    // The same list again is answered from the record, though the upload's parts are gone.
    EXPECT_EQ(complete("ended", ended, endedParts).status, 200);
    EXPECT_EQ(putPart("ended", ended, 2, "late").errorCode, "NoSuchUpload");
    EXPECT_EQ(served(get("object")), "whole");
    // An upload that is merely unfinished survives the sweep at the start and can be gone on with.
    S3Response parts = service.handle(signedRequest("GET", keyPath("resumed") + "?uploadId=" + id), {});
    EXPECT_EQ(elements(parts.body, "PartNumber"), Names{"1"});
}

// The files of the key's fan-out folder, besides temporary ones.
std::set<std::string> filesBeside(const std::filesystem::path& object) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(object.parent_path()))
        names.insert(entry.path().filename());
    return names;
}

TEST_F(ObjectServiceTest, AMultipartObjectIsKeptAsItsPartsAndServedAsOne) {
    const std::string first(S3Limits::minPartBytes, 'a'), second(S3Limits::minPartBytes, 'b'), last = "tail";
    const std::string whole = first + second + last;
    // Uploads a three-part object under the one key. Number 5 after 2 is allowed: numbers must
    // rise, but need not follow on one another.
    auto upload = [&](const std::string& a, const std::string& b, const std::string& c) {
        std::string id = createUpload("big");
        std::vector<CompletionPart> parts{{1, etagOf(putPart("big", id, 1, a))},
                                          {2, etagOf(putPart("big", id, 2, b))},
                                          {5, etagOf(putPart("big", id, 5, c))}};
        return complete("big", id, parts);
    };
    ASSERT_EQ(upload(first, second, last).status, 200);
    const std::filesystem::path object = folder->objectPath("tarnu-test", "big");
    // Nothing copied: the object's own file holds its header and the part sizes.
    EXPECT_LT(std::filesystem::file_size(object), ObjectFolder::headerBytes + 64);
    // Three part files and the object's own.
    EXPECT_EQ(filesBeside(object).size(), 4u);

    S3Response got = get("big");
    EXPECT_EQ(served(got), whole);
    EXPECT_TRUE(etagOf(got).ends_with("-3\""));
    S3Response head = service.handle(signedRequest("HEAD", keyPath("big")), {});
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.length, whole.size());
    const std::uint64_t p = S3Limits::minPartBytes;
    // With p bytes in each of the first two parts and four in the last, the whole ends at 2p + 3.
    // The ranges lie inside part 1, cross one seam (p - 3 to p + 2 is aaabbb), take part 2 with
    // one byte before it and the tail after, match the last part exactly, and leave out just the
    // first byte.
    for (auto [from, to] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
             {0, 9}, {p - 3, p + 2}, {p - 1, 2 * p + 3}, {2 * p, 2 * p + 3}, {1, 2 * p + 3}}) {
        SCOPED_TRACE(fmt::format("{}-{}", from, to));
        S3Response ranged = get("big", {{"Range", fmt::format("bytes={}-{}", from, to)}});
        EXPECT_EQ(ranged.status, 206);
        EXPECT_EQ(served(ranged), whole.substr(from, to - from + 1));
    }
    S3Response listed = service.handle(signedRequest("GET", "/tarnu-test?list-type=2"), {});
    // The size listed is that of the parts together, not of the small file under the object's own
    // name.
    EXPECT_EQ(elements(listed.body, "Size"), Names{std::to_string(whole.size())});

    // A reader that opened it keeps its bytes through a replace, and the
    // replaced object's parts go; so do they when it is replaced by parts
    // again, or removed.
    S3Response before = get("big");
    ASSERT_EQ(put("big", "plain").status, 200);
    EXPECT_EQ(served(before), whole);
    EXPECT_EQ(filesBeside(object), std::set<std::string>{object.filename()});
    ASSERT_EQ(upload(first, second, last).status, 200);
    ASSERT_EQ(upload(second, first, "end").status, 200);
    EXPECT_EQ(served(get("big")), second + first + "end");
    // Four files again and not seven: the three parts of the replaced object are gone.
    EXPECT_EQ(filesBeside(object).size(), 4u);
    EXPECT_EQ(service.handle(signedRequest("DELETE", keyPath("big")), {}).status, 204);
    // The fan-out folder itself stays, or reading its names would throw.
    EXPECT_TRUE(filesBeside(object).empty());
    EXPECT_EQ(get("big").status, 404);
}

TEST_F(ObjectServiceTest, PartsNoObjectNamesGoAtTheStartAndAMissingPartFailsTheReadsReachingIt) {
    const std::string first(S3Limits::minPartBytes, 'a');
    std::string id = createUpload("big");
    std::vector<CompletionPart> parts{{1, etagOf(putPart("big", id, 1, first))},
                                      {2, etagOf(putPart("big", id, 2, "z"))}};
    ASSERT_EQ(complete("big", id, parts).status, 200);
    const std::filesystem::path object = folder->objectPath("tarnu-test", "big");
    const std::set<std::string> kept = filesBeside(object);
    std::string part;
    // The set is sorted, so the name kept is that of the highest part, part 2, whose file is the
    // single byte z.
    for (const auto& name : kept)
        if (!name.ends_with(".obj")) part = name;
    // The stem is the object's name without .obj, 64 digits. A part's file adds a dot, 16 digits,
    // a dot and the part number in five digits, so substr(64, 18) is the middle with both its
    // dots.
    const std::string sha = object.stem();
    // A completion cut off before its object was renamed into place, and
    // one for a key never completed.
    const std::filesystem::path fan = object.parent_path();
    // Hard links to a real part, so their content gives nothing away, only their names: the first
    // has the object's digits with another middle, the second the object's own middle with a
    // number it does not list, the third digits that no object here has.
    std::filesystem::create_hard_link(fan / part, fan / (sha + ".00000000000000aa.00001"));
    std::filesystem::create_hard_link(fan / part, fan / (sha + part.substr(64, 18) + "00009"));
    std::filesystem::create_hard_link(fan / part, fan / (std::string(64, 'c') + ".00000000000000aa.00001"));
    EXPECT_EQ(folder->sweep().temporaries, 0);  // maybe a completion's, under way
    EXPECT_EQ(folder->sweep(true).temporaries, 3);
    EXPECT_EQ(filesBeside(object), kept);
    EXPECT_EQ(served(get("big")), first + "z");

    // A read that reaches the missing part fails; one that does not, and a
    // HEAD, open only what they send (nothing, for the HEAD).
    std::filesystem::remove(fan / part);
    // The answer is 500 and not 200 with a short body, so the parts a read needs must be opened
    // before the status is settled.
    S3Response broken = get("big");
    EXPECT_EQ(broken.status, 500);
    EXPECT_FALSE(broken.cause.empty());
    EXPECT_EQ(get("big", {{"Range", "bytes=0-"}}).status, 500);
    // Bytes 5 to p - 1 end with part 1, so part 2 is not needed.
    S3Response inFirst = get("big", {{"Range", fmt::format("bytes=5-{}", first.size() - 1)}});
    EXPECT_EQ(inFirst.status, 206);
    EXPECT_EQ(served(inFirst), first.substr(5));
    S3Response head = service.handle(signedRequest("HEAD", keyPath("big")), {});
    EXPECT_EQ(head.status, 200);
    // The length, part 1 and one byte more, is known without opening the parts.
    EXPECT_EQ(head.length, first.size() + 1);
    // A 304 carries no body and so does not reach the missing part either.
    EXPECT_EQ(get("big", {{"If-None-Match", etagOf(head)}}).status, 304);
}

}  // namespace
}  // namespace tarnu
