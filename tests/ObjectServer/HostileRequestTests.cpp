// Requests other S3 clients send, and hostile ones: each is answered as S3
// answers it or refused with S3's error, and none changes an object it is
// not meant to.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "ObjectServer/Server/ObjectService.h"
#include "TarnuCore/ObjectStore/SigV4.h"
#include "tests/ObjectServer/ObjectServerTest.h"

namespace tarnu {
namespace {

using test::keyPath;
using test::ObjectServiceTest;
using test::served;
using test::signedRequest;

// Adds to the shared fixture a way to take the whole bucket as one string. A test keeps the raw
// body of a listing and compares it with a later one, so a key made or lost shows up without
// parsing the XML.
class HostileRequests : public ObjectServiceTest {
  protected:
    // The bucket's keys as a full listing names them.
    std::string listing() { return service.handle(signedRequest("GET", "/tarnu-test?list-type=2"), {}).body; }
};

// One table drives the test. Each request carries a valid signature, so the expected refusal comes
// from what the request asks for and not from who sends it. All cases share one store with no
// reset between them.
TEST_F(HostileRequests, WhatIsNotOfferedIsRefusedAndChangesNothing) {
    ASSERT_EQ(put("kept", "v1", {{"Content-Type", "text/plain"}}).status, 200);
    const std::string tag = etagOf(get("kept"));
    // The upload is real, so a case that names it is refused for its sub-resource, header or
    // checksum and not because the upload is unknown.
    const std::string uploadId = createUpload("kept");
    const std::string before = listing();
    const std::string body = "<Tagging><TagSet/></Tagging>";

    // Rows that stop after the error code leave `body` empty, and the loop then sends the tagging
    // document in its place. A row needs its own body where the framing matters.
    struct Case {
        std::string name;
        std::string method;
        std::string target;
        HTTPHeaders headers;
        int status;
        std::string code;
        std::string body = {};  // the tagging document when empty
    };
    const std::string object = keyPath("kept");
    // aws-chunked framing of five bytes, "HELLO".
    const std::string framed = "5\r\nHELLO\r\n0\r\n\r\n";
    // Some rows are built to be well formed in all but one respect. `AAAAAA==` decodes to four
    // bytes, the length of a CRC32, so it is refused as a wrong digest and not as a malformed one.
    // The 2100 bytes of metadata exceed S3's limit of 2 KB. `%0D%0A` decodes to a line break,
    // which would start a second header in the answer. The byte 0x07 cannot appear in XML 1.0, so
    // a listing could not name that key.
    const std::vector<Case> cases{
        // Sub-resources of an object the store does not keep.
        {"put tagging", "PUT", object + "?tagging", {}, 501, "NotImplemented"},
        {"put acl", "PUT", object + "?acl", {}, 501, "NotImplemented"},
        {"put retention", "PUT", object + "?retention", {}, 501, "NotImplemented"},
        {"put legal hold", "PUT", object + "?legal-hold", {}, 501, "NotImplemented"},
        {"delete tagging", "DELETE", object + "?tagging", {}, 501, "NotImplemented"},
        {"delete a version", "DELETE", object + "?versionId=3HL4kqtJlcpXroDTDmJ", {}, 501, "NotImplemented"},
        {"get acl", "GET", object + "?acl", {}, 501, "NotImplemented"},
        {"get tagging", "GET", object + "?tagging", {}, 501, "NotImplemented"},
        {"get a version", "GET", object + "?versionId=3HL4kqtJlcpXroDTDmJ", {}, 501, "NotImplemented"},
        {"get a part", "GET", object + "?partNumber=1", {}, 501, "NotImplemented"},
        {"put a part without its upload", "PUT", object + "?partNumber=1", {}, 501, "NotImplemented"},
        {"list parts and tags", "GET", object + "?uploadId=" + uploadId + "&tagging", {}, 501, "NotImplemented"},
        {"restore", "POST", object + "?restore", {}, 501, "NotImplemented"},
        // Bucket sub-resources.
        {"bucket versioning", "PUT", "/tarnu-test?versioning", {}, 501, "NotImplemented"},
        {"bucket object lock", "PUT", "/tarnu-test?object-lock", {}, 501, "NotImplemented"},
        {"bucket lifecycle", "PUT", "/tarnu-test?lifecycle", {}, 501, "NotImplemented"},
        {"bucket policy", "PUT", "/tarnu-test?policy", {}, 501, "NotImplemented"},
        {"bucket location", "GET", "/tarnu-test?location", {}, 501, "NotImplemented"},
        {"list objects version 1", "GET", "/tarnu-test", {}, 501, "NotImplemented"},
        {"list uploads", "GET", "/tarnu-test?uploads", {}, 501, "NotImplemented"},
        {"delete objects", "POST", "/tarnu-test?delete", {}, 501, "NotImplemented"},
        {"delete bucket", "DELETE", "/tarnu-test", {}, 501, "NotImplemented"},
        {"list with owners", "GET", "/tarnu-test?list-type=2&fetch-owner=true", {}, 501, "NotImplemented"},
        {"listing encoded otherwise",
         "GET",
         "/tarnu-test?list-type=2&encoding-type=base64",
         {},
         400,
         "InvalidArgument"},
        {"a method S3 lacks", "PATCH", object, {}, 405, "MethodNotAllowed"},
        // A bucket the store would make without what it asks for.
        {"a bucket with a lock",
         "PUT",
         "/locked-bucket",
         {{"x-amz-bucket-object-lock-enabled", "true"}},
         501,
         "NotImplemented"},
        {"a bucket others may read",
         "PUT",
         "/granted-bucket",
         {{"x-amz-grant-read", "uri=\"http://acs.amazonaws.com/groups/global/AllUsers\""}},
         501,
         "NotImplemented"},
        // Headers asking for what the store does not do.
        {"tags on a write", "PUT", object, {{"x-amz-tagging", "a=b"}}, 501, "NotImplemented"},
        {"encryption", "PUT", object, {{"x-amz-server-side-encryption", "AES256"}}, 501, "NotImplemented"},
        {"a lock", "PUT", object, {{"x-amz-object-lock-mode", "GOVERNANCE"}}, 501, "NotImplemented"},
        {"a public object", "PUT", object, {{"x-amz-acl", "public-read"}}, 501, "NotImplemented"},
        {"another storage class", "PUT", object, {{"x-amz-storage-class", "GLACIER"}}, 501, "NotImplemented"},
        {"a copy", "PUT", object, {{"x-amz-copy-source", "/tarnu-test/other"}}, 501, "NotImplemented"},
        {"a part copy",
         "PUT",
         object + "?partNumber=1&uploadId=" + uploadId,
         {{"x-amz-copy-source", "/tarnu-test/a"}},
         501,
         "NotImplemented"},
        // aws-chunked framing the store would otherwise keep as the bytes.
        {"an aws-chunked body",
         "PUT",
         object,
         {{"Content-Encoding", "aws-chunked"}, {"x-amz-decoded-content-length", "5"}},
         501,
         "NotImplemented",
         framed},
        {"aws-chunked among other codings",
         "PUT",
         object,
         {{"Content-Encoding", "gzip, AWS-Chunked"}},
         501,
         "NotImplemented",
         framed},
        {"a decoded length alone",
         "PUT",
         object,
         {{"x-amz-decoded-content-length", "5"}},
         501,
         "NotImplemented",
         framed},
        {"an aws-chunked part",
         "PUT",
         object + "?partNumber=1&uploadId=" + uploadId,
         {{"Content-Encoding", "aws-chunked"}, {"x-amz-decoded-content-length", "5"}},
         501,
         "NotImplemented",
         framed},
        {"a checksum of no known kind", "PUT", object, {{"x-amz-checksum-xxh3", "AAAA"}}, 501, "NotImplemented"},
        {"a checksum for a trailer", "PUT", object, {{"x-amz-sdk-checksum-algorithm", "CRC32"}}, 400, "InvalidRequest"},
        {"two checksums",
         "PUT",
         object,
         {{"x-amz-checksum-crc32", "AAAAAA=="}, {"x-amz-checksum-sha1", "AA=="}},
         400,
         "InvalidRequest"},
        {"a wrong checksum", "PUT", object, {{"x-amz-checksum-crc32", "AAAAAA=="}}, 400, "BadDigest"},
        {"a wrong part checksum",
         "PUT",
         object + "?partNumber=1&uploadId=" + uploadId,
         {{"x-amz-checksum-crc32c", "AAAAAA=="}},
         400,
         "BadDigest"},
        {"an upload with whole checksums",
         "POST",
         object + "?uploads",
         {{"x-amz-checksum-algorithm", "CRC32"}},
         501,
         "NotImplemented"},
        {"metadata too large", "PUT", object, {{"x-amz-meta-big", std::string(2100, 'x')}}, 400, "MetadataTooLarge"},
        {"a conditional delete that fails", "DELETE", object, {{"If-Match", "\"0123\""}}, 412, "PreconditionFailed"},
        {"a delete on another condition", "DELETE", object, {{"If-None-Match", "*"}}, 501, "NotImplemented"},
        {"an override that ends the header",
         "GET",
         object + "?response-content-type=a%0D%0ASet-Cookie%3A%20x",
         {},
         400,
         "InvalidArgument"},
        {"a key no listing can carry", "PUT", keyPath("bell\x07"), {}, 400, "InvalidArgument"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same bytes are signed and then handed over as the body. If the two differed, a case
        // could fail on its payload hash before reaching the check it is about.
        const std::string& sent = c.body.empty() ? body : c.body;
        S3Response answer = service.handle(signedRequest(c.method, c.target, asBytes(sent), c.headers), asBytes(sent));
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.errorCode, c.code);
        // Read back inside the loop, so a request that altered the object fails under its own name
        // and not under that of a later case.
        S3Response kept = get("kept");
        EXPECT_EQ(served(kept), "v1");
        EXPECT_EQ(etagOf(kept), tag);
    }
    // The object check in the loop sees one key. This one catches a request that left another key
    // behind, such as the one with the bell character.
    EXPECT_EQ(listing(), before);
    // The listing covers the test bucket alone, so the buckets that two cases tried to make are
    // asked for by name.
    for (std::string made : {"/locked-bucket", "/granted-bucket"})
        EXPECT_EQ(service.handle(signedRequest("HEAD", made), {}).status, 404) << made;
    // The same header with the value `false` asks for nothing the store lacks, so the bucket is
    // made: the refusal depends on the header's value and not on its presence.
    EXPECT_EQ(
        service
            .handle(signedRequest("PUT", "/unlocked-bucket", {}, {{"x-amz-bucket-object-lock-enabled", "false"}}), {})
            .status,
        200);
    // The upload holds no part.
    S3Response parts = service.handle(signedRequest("GET", keyPath("kept") + "?uploadId=" + uploadId), {});
    // Three refused cases wrote to part 1 of this upload: the copy, the aws-chunked body and the
    // wrong checksum. None of them may have left a part behind.
    EXPECT_EQ(parts.body.find("<Part>"), std::string::npos) << parts.body;
    // A condition that holds deletes.
    EXPECT_EQ(service.handle(signedRequest("DELETE", object, {}, {{"If-Match", tag}}), {}).status, 204);
    // The matching delete has to come last, since each case above reads the object back and
    // expects it unchanged.
    EXPECT_EQ(get("kept").status, 404);
}

// Each request is signed first and its target changed afterwards. The inserted `#` is the trap: a
// reader that stops at the fragment sees the target that was signed, while one that splits the
// whole text at `&` sees an `uploadId` and would do something else.
TEST_F(HostileRequests, WhatIsSignedIsWhatIsActedOn) {
    ASSERT_EQ(put("kept", "v1").status, 200);
    const std::string uploadId = createUpload("kept");
    // Signed as a plain request; a fragment carries the sub-resource the
    // signer never saw.
    auto appended = [](std::string text) { return [text](const std::string& target) { return target + text; }; };
    // Puts the text right after the question mark: `/b/k?X=1` with `#&uploadId=7` becomes
    // `/b/k?#&uploadId=7&X=1`. The target must already have a query, as a presigned one does.
    // Without one, `npos + 1` wraps to 0 and the text would land before the path. The inner lambda
    // holds its text by copy because it runs after the outer call has returned.
    auto firstInQuery = [](std::string text) {
        return [text](const std::string& target) {
            auto mark = target.find('?');
            return target.substr(0, mark + 1) + text + "&" + target.substr(mark + 1);
        };
    };
    // Holds the request as it was signed and the change apart from it, so that the change is
    // applied after the signature was made.
    struct Case {
        std::string name;
        S3Request request;
        std::function<std::string(const std::string&)> change;
    };
    const std::vector<Case> cases{
        {"a put becomes a part", signedRequest("PUT", keyPath("kept"), asBytes(std::string_view("evil"))),
         appended("?#&partNumber=1&uploadId=" + uploadId)},
        {"a delete becomes an abort", signedRequest("DELETE", keyPath("kept")), appended("?#&uploadId=" + uploadId)},
        {"a presigned read lists parts", test::presignedRequest("GET", keyPath("kept"), 60),
         firstInQuery("#&uploadId=" + uploadId)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy, of which the target alone is rewritten; the headers still carry the signature
        // made for the old target.
        S3Request request = c.request;
        request.target = c.change(request.target);
        S3Response answer = service.handle(request, asBytes(std::string_view("evil")));
        EXPECT_EQ(answer.status, 400);
        // The error names the URI and not the signature, so the target is refused for its form, in
        // header-signed and presigned requests alike.
        EXPECT_EQ(answer.errorCode, "InvalidURI");
        EXPECT_EQ(served(get("kept")), "v1");
    }
    // The status 200 shows that the upload outlived the delete that was turned into an abort, and
    // the missing `<Part>` that the altered put stored nothing in it.
    S3Response parts = service.handle(signedRequest("GET", keyPath("kept") + "?uploadId=" + uploadId), {});
    EXPECT_EQ(parts.status, 200);
    EXPECT_EQ(parts.body.find("<Part>"), std::string::npos) << parts.body;
}

TEST_F(HostileRequests, ACompletionCopiesThePartItChecked) {
    // The last part is uploaded again while the completion copies the first;
    // the object must hold the bytes of the tags it named, or the completion
    // must fail.
    const std::string first(S3Limits::minPartBytes, 'a'), last(64 * 1024, 'z');
    // The outcome depends on timing, so the race is run several times, each round with an upload
    // of its own.
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        std::string id = createUpload("raced");
        std::string tag1 = etagOf(putPart("raced", id, 1, first));
        std::string tag2 = etagOf(putPart("raced", id, 2, last));
        std::atomic<bool> done{false};
        // The replacements are as long as the checked part but filled with `b` to `u`, never `z`.
        // The length cannot tell them apart, yet a single byte of one in the object gives it away.
        std::thread again([&] {
            for (int i = 0; !done; ++i)
                putPart("raced", id, 2, std::string(last.size(), static_cast<char>('b' + i % 20)));
        });
        S3Response completed = complete("raced", id, {{1, tag1}, {2, tag2}});
        // Must be set before the join, since the other thread leaves its loop on this flag alone.
        done = true;
        again.join();
        // A refusal is a correct outcome too: when a replacement is stored before the completion
        // checks the part, `tag2` no longer names what is there. The thread is already joined, so
        // the round can be left here.
        if (completed.status != 200) {
            EXPECT_EQ(completed.errorCode, "InvalidPart");
            continue;
        }
        std::string stored = served(get("raced"));
        // Comparing inside `EXPECT_TRUE` keeps both large bodies out of a failure's message, which
        // shows just the last stored byte: `z` is expected there, and another letter means a
        // replacement got in.
        EXPECT_TRUE(stored == first + last)
            << "the object holds bytes of another upload of the part: " << stored.substr(stored.size() - 1);
    }
}

// What an upload's folder holds, besides temporary files of writers still
// under way.
std::set<std::string> uploadFiles(const std::filesystem::path& folder) {
    // A set, so the order in which the folder is read does not matter. If the folder cannot be
    // opened, the error code takes the place of an exception and the result is empty, which the
    // callers' comparison with `completed` then reports.
    std::set<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
        if (!entry.path().filename().string().starts_with(".tmp-")) names.insert(entry.path().filename());
    return names;
}

TEST_F(HostileRequests, ACompletionRepeatedAnswersAsTheFirstAndEndsTheUpload) {
    // A client whose completion's answer was lost sends it again: the same
    // parts get the same answer; anything else finds the upload gone.
    const std::string first(S3Limits::minPartBytes, 'a');
    const std::string id = createUpload("done");
    const std::string e1 = etagOf(putPart("done", id, 1, first)), e2 = etagOf(putPart("done", id, 2, "end"));
    S3Response done = complete("done", id, {{1, e1}, {2, e2}});
    ASSERT_EQ(done.status, 200);
    const std::string tag = etagOf(get("done"));
    ASSERT_NE(done.body.find("<ETag>" + escapeXMLText(tag) + "</ETag>"), std::string::npos) << done.body;
    // A second object for the case that completes the ended upload under another key: were that
    // accepted, its `v1` would be overwritten.
    ASSERT_EQ(put("after", "v1").status, 200);

    const std::string upload = keyPath("done") + "?uploadId=" + id;
    // `send` is a function so that building the table sends nothing. Each request goes out in the
    // loop, after the checks of the one before it.
    struct Case {
        std::string name;
        std::function<S3Response()> send;
        int status;
        std::string code;
    };
    // In the second row `substr(1, size - 2)` drops the first and last characters, the quotes: a
    // tag of four characters, `"ab"`, is sent as `ab`. Tags are thus compared by value, however
    // the client quotes them.
    const std::vector<Case> cases{
        {"the same completion",
         [&] {
             return complete("done", id, {{1, e1}, {2, e2}});
         },
         200, ""},
        {"the same parts quoted otherwise",
         [&] {
             return complete("done", id, {{1, e1.substr(1, e1.size() - 2)}, {2, e2}});
         },
         200, ""},
        {"other parts",
         [&] {
             return complete("done", id, {{1, e1}});
         },
         404, "NoSuchUpload"},
        {"the same parts for another key",
         [&] {
             return complete("after", id, {{1, e1}, {2, e2}});
         },
         404, "NoSuchUpload"},
        {"a part", [&] { return putPart("done", id, 3, "late"); }, 404, "NoSuchUpload"},
        {"an abort", [&] { return service.handle(signedRequest("DELETE", upload), {}); }, 404, "NoSuchUpload"},
        {"its parts listed", [&] { return service.handle(signedRequest("GET", upload), {}); }, 404, "NoSuchUpload"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        S3Response answer = c.send();
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.errorCode, c.code);
        if (answer.status == 200) {
            EXPECT_NE(answer.body.find("<ETag>" + escapeXMLText(tag) + "</ETag>"), std::string::npos) << answer.body;
        }
        // Checked after refusals and repeats alike. Had the completion with part 1 alone been
        // accepted, the object would lack `end` and carry another tag.
        S3Response object = get("done");
        EXPECT_EQ(etagOf(object), tag);
        EXPECT_EQ(served(object), first + "end");
        EXPECT_EQ(served(get("after")), "v1");
    }
    // What is left of the upload holds none of its parts.
    EXPECT_EQ(uploadFiles(temporary.path() / "data/uploads" / id), (std::set<std::string>{"completed"}));
}

TEST_F(HostileRequests, APartRacingItsCompletionIsKeptBeforeItOrRefused) {
    // Parts keep arriving while the upload is completed: each is answered
    // 200 before the completion or NoSuchUpload after it, and none is left
    // in the upload's folder once it has ended.
    for (int round = 0; round < 20; ++round) {
        // The racers write parts 2, 3 and 4, while the completion names part 1 alone. Nothing
        // replaces the part it names, so it has to succeed in each round.
        SCOPED_TRACE(round);
        const std::string id = createUpload("raced");
        const std::string e1 = etagOf(putPart("raced", id, 1, "whole"));
        std::atomic<bool> done{false};
        std::atomic<int> late{0};
        std::vector<std::thread> racers;
        for (int r = 0; r < 3; ++r)
            racers.emplace_back([&, r] {
                // Until one is sent after the completion has answered.
                for (bool after = false; !after;) {
                    // Read before the part is sent, and the order matters. If it is true here, the
                    // completion had already answered, so a 200 is an error. Read after the
                    // answer, it would also count parts that were rightly taken before the
                    // completion. Each racer stops after one such late part.
                    after = done;
                    S3Response answer = putPart("raced", id, 2 + r, "racing part");
                    EXPECT_TRUE(answer.status == 200 || answer.errorCode == "NoSuchUpload")
                        << answer.status << " " << answer.errorCode;
                    if (after && answer.status == 200) ++late;
                }
            });
        S3Response completed = complete("raced", id, {{1, e1}});
        done = true;
        for (auto& racer : racers) racer.join();
        // Asserted after the joins, because a failed `ASSERT` returns from the test, and
        // destroying a thread that is still joinable ends the process.
        ASSERT_EQ(completed.status, 200);
        EXPECT_EQ(late.load(), 0) << "a part was taken after its upload was completed";
        EXPECT_EQ(served(get("raced")), "whole");
        std::string left;
        // Joined into one string so that a failure shows the names of the parts left behind. Each
        // name is followed by a space, hence the space in the expected value.
        for (const std::string& name : uploadFiles(temporary.path() / "data/uploads" / id)) left += name + " ";
        EXPECT_EQ(left, "completed ");
    }
}

TEST_F(HostileRequests, OfAnAbortAndACompletionRacingOneWins) {
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        // The old bytes are put back in each round, so the object itself tells at the end which
        // side won.
        ASSERT_EQ(put("raced", "old").status, 200);
        const std::string id = createUpload("raced");
        const std::string e1 = etagOf(putPart("raced", id, 1, "new"));
        std::atomic<int> ready{0};
        // A starting gate: each thread counts itself in and spins until all four, one completion
        // and three aborts, have arrived. The 4 must match the number of threads started below;
        // with fewer, they would spin forever.
        auto together = [&] {
            ++ready;
            while (ready < 4) std::this_thread::yield();
        };
        S3Response completed;
        // Sized before the threads start, so each abort writes to an element of its own and the
        // vector never moves under them.
        std::vector<S3Response> aborted(3);
        std::vector<std::thread> threads;
        threads.emplace_back([&] {
            together();
            completed = complete("raced", id, {{1, e1}});
        });
        for (int a = 0; a < 3; ++a)
            threads.emplace_back([&, a] {
                // The wait after the gate grows with the round and the abort's index. Abort 0 goes
                // at once in each round, while abort 2 waits 300 microseconds in round 1 and 5700
                // in round 19.
                together();
                // Staggered, so that some arrive while the completion holds the upload.
                std::this_thread::sleep_for(std::chrono::microseconds(round * 150 * a));
                aborted[a] = service.handle(signedRequest("DELETE", keyPath("raced") + "?uploadId=" + id), {});
            });
        for (auto& thread : threads) thread.join();
        // Counts the winners: one for a completion answered 200 and one for each abort answered
        // 204. A sum of 0 means that nobody ended the upload, and 2 or more that it was ended
        // twice.
        int won = completed.status == 200;
        for (const S3Response& abort : aborted) {
            won += abort.status == 204;
            EXPECT_TRUE(abort.status == 204 || abort.errorCode == "NoSuchUpload") << abort.status;
        }
        EXPECT_TRUE(completed.status == 200 || completed.errorCode == "NoSuchUpload") << completed.status;
        EXPECT_EQ(won, 1) << "completed " << completed.status << ", aborted " << aborted[0].status << " "
                          << aborted[1].status << " " << aborted[2].status;
        // The object must agree with the answers: the new bytes if the completion was told it won,
        // the old ones if an abort was.
        EXPECT_EQ(served(get("raced")), completed.status == 200 ? "new" : "old");
    }
}

TEST_F(HostileRequests, FailuresOfTheDiskAreNamed) {
    // The error is built by hand and passed straight to the mapping, so no disk has to be filled
    // to see how `ENOSPC` is answered.
    S3Response full = ObjectService::failure(ObjectFolderError("write: No space left on device", ENOSPC));
    EXPECT_EQ(full.status, 507);
    EXPECT_EQ(full.errorCode, "InsufficientStorage");
    EXPECT_EQ(full.cause, "write: No space left on device");
    // A folder that cannot be made: the answer is S3's, the cause is kept
    // for the log.
    std::filesystem::path fan = folder->objectPath("tarnu-test", "blocked").parent_path();
    // A plain file now stands where the object's parent folder belongs, so the folder cannot be
    // made and the system reports `Not a directory`. The stream is a temporary, closed at the end
    // of the statement, so the file is written before the put starts.
    std::ofstream(fan) << "not a folder";
    S3Response failed = put("blocked", "bytes");
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.errorCode, "InternalError");
    EXPECT_NE(failed.cause.find("Not a directory"), std::string::npos) << failed.cause;
    // The cause is meant for the log, so it may name the system's error but not the object's key,
    // which here is the word searched for.
    EXPECT_EQ(failed.cause.find("blocked"), std::string::npos) << "the key reached the log";
}

}  // namespace
}  // namespace tarnu
