/*
 * Exercises signature checking for S3 requests in two forms, signed headers and presigned links,
 * along with the parsing of the signing date. Each table row pairs a request with a clock reading
 * and the outcome it must give. Requests are signed first and altered afterwards, so the old
 * signature travels with the new content. The clock is passed in as a value, which keeps the time
 * limits testable without waiting.
 */
#include <gtest/gtest.h>

#include "ObjectServer/Server/RequestSignature.h"
#include "tests/ObjectServer/ObjectServerTest.h"

namespace tarnu {
namespace {

using Outcome = SignatureCheck::Outcome;
using namespace std::chrono_literals;
using test::presignedRequest;
using test::serverKeys;
using test::signedRequest;
using test::signer;
using test::signingTime;

// The check as the service makes it, over the target it acts on.
SignatureCheck checkSignature(const S3Request& request, const AccessKeys& keys,
                              std::chrono::system_clock::time_point now) {
    // A target that can't be parsed ends here as malformed, with an empty payload hash, before
    // keys or time are looked at.
    auto target = parseTarget(request.target);
    if (!target) return SignatureCheck{Outcome::malformed, {}};
    return tarnu::checkSignature(request, *target, keys, now);
}

TEST(RequestSignature, HeaderSignedRequests) {
    // Dot segments joined by escaped slashes, a two-byte UTF-8 character and an escaped space make
    // signer and checker agree on the encoding of awkward paths.
    const std::string path = "/tarnu-test/a/..%2F..%2Fcaf%C3%A9%20x?partNumber=2&uploadId=00ff";
    auto good = [&] { return signedRequest("PUT", path, asBytes(std::string_view("body"))); };
    struct Case {
        std::string name;
        S3Request request;
        std::chrono::system_clock::time_point now;
        Outcome outcome;
    };
    // Signs a fresh request, then changes it without signing again, so rows can't affect one
    // another.
    auto with = [&](auto change) {
        S3Request request = good();
        change(request);
        return request;
    };
    // One credential keeps the id and changes the secret, the other does the reverse. That
    // separates a mismatch from an unknown key.
    AccessKeys otherSecret{serverKeys.accessKeyId, "another secret"};
    AccessKeys otherKey{"AKIDSOMEBODYELSE0000", serverKeys.secretAccessKey};
    // The skew rows bracket the limit: 14 minutes off passes, 16 minutes off in either direction
    // doesn't. A missing Authorization header counts as missing, while one that is present but
    // unreadable is malformed. Changing the last character of the query turns 00ff into 00fe.
    std::vector<Case> cases{
        {"good", good(), signingTime, Outcome::accepted},
        {"good within the skew", good(), signingTime + 14min, Outcome::accepted},
        {"skewed late", good(), signingTime + 16min, Outcome::skewed},
        {"skewed early", good(), signingTime - 16min, Outcome::skewed},
        {"other path", with([](S3Request& r) { r.target = "/tarnu-test/b?partNumber=2&uploadId=00ff"; }), signingTime,
         Outcome::mismatch},
        {"other query", with([](S3Request& r) { r.target.back() = 'e'; }), signingTime, Outcome::mismatch},
        {"other method", with([](S3Request& r) { r.method = "DELETE"; }), signingTime, Outcome::mismatch},
        {"other payload hash",
         with([](S3Request& r) { setHeader(r.headers, "x-amz-content-sha256", std::string(64, 'a')); }), signingTime,
         Outcome::mismatch},
        {"signed header dropped", with([](S3Request& r) { removeHeader(r.headers, "Content-Length"); }), signingTime,
         Outcome::mismatch},
        {"other secret", signedRequest("PUT", path, {}, {}, signer(otherSecret)), signingTime, Outcome::mismatch},
        {"unknown key id", signedRequest("PUT", path, {}, {}, signer(otherKey)), signingTime, Outcome::unknownKey},
        {"no date", with([](S3Request& r) { removeHeader(r.headers, "x-amz-date"); }), signingTime, Outcome::malformed},
        {"unsigned", with([](S3Request& r) { removeHeader(r.headers, "Authorization"); }), signingTime,
         Outcome::missing},
        {"garbage", with([](S3Request& r) { setHeader(r.headers, "Authorization", "AWS4-HMAC-SHA256 x"); }),
         signingTime, Outcome::malformed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SignatureCheck check = checkSignature(c.request, serverKeys, c.now);
        EXPECT_EQ(check.outcome, c.outcome);
        // Acceptance must also hand back the hash of the body; any other outcome in the table must
        // map to status 403.
        if (c.outcome == Outcome::accepted)
            EXPECT_EQ(check.payloadHash, SigV4::sha256Hex(asBytes(std::string_view("body"))));
        else
            EXPECT_EQ(check.refusal().status, 403);
    }
    // These pick rows by position: 2 is "skewed late" and 4 is "other path". A row inserted above
    // them shifts both indexes.
    EXPECT_EQ(checkSignature(cases[2].request, serverKeys, cases[2].now).refusal().errorCode, "RequestTimeTooSkewed");
    EXPECT_EQ(checkSignature(cases[4].request, serverKeys, signingTime).refusal().errorCode, "SignatureDoesNotMatch");
}

TEST(RequestSignature, DatesAreReadStrictly) {
    EXPECT_EQ(parseAmzDate("20261227T120000Z"), signingTime);
    // In order: no final Z, a letter in the day, month 13, a year far ahead, the second before the
    // Unix epoch, and a space instead of the T.
    for (std::string bad : {"20261227T120000", "2026122TT120000Z", "20261327T120000Z", "61211227T120000Z",
                            "19691231T235959Z", "20261227 120000Z"})
        EXPECT_FALSE(parseAmzDate(bad)) << bad;
}

TEST(RequestSignature, PresignedLinks) {
    const std::string path = "/tarnu-test/read%20me+%C3%A9";
    auto link = presignedRequest("GET", path, 300);
    struct Case {
        std::string name;
        S3Request request;
        std::chrono::system_clock::time_point now;
        Outcome outcome;
    };
    // Edits a copy of the one link, leaving its signature as it was.
    auto with = [&](auto change) {
        S3Request request = link;
        change(request);
        return request;
    };
    AccessKeys otherKey{"AKIDSOMEBODYELSE0000", serverKeys.secretAccessKey};
    // With a life of 300 seconds, the link works at 299 and has expired at 301. The "longer life"
    // row is checked at signing time, when either life would still be running, so only the
    // signature can give the edit away. Its replace length of 11 covers "Expires=300" exactly.
    std::vector<Case> cases{
        {"good", link, signingTime + 299s, Outcome::accepted},
        {"expired", link, signingTime + 301s, Outcome::expired},
        {"not yet valid", link, signingTime - 20min, Outcome::skewed},
        {"other key", with([](S3Request& r) { r.target.replace(r.target.find('?'), 0, "x"); }), signingTime,
         Outcome::mismatch},
        {"longer life", with([](S3Request& r) { r.target.replace(r.target.find("Expires=300"), 11, "Expires=900"); }),
         signingTime, Outcome::mismatch},
        {"other method", with([](S3Request& r) { r.method = "DELETE"; }), signingTime, Outcome::mismatch},
        {"other host", with([](S3Request& r) { setHeader(r.headers, "Host", "127.0.0.1:9001"); }), signingTime,
         Outcome::mismatch},
        {"unknown key id", presignedRequest("GET", path, 300, signer(otherKey)), signingTime, Outcome::unknownKey},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(checkSignature(c.request, serverKeys, c.now).outcome, c.outcome);
    }
    // A link is signed without a body hash, so the check reports the unsigned-payload marker
    // instead of a digest.
    EXPECT_EQ(checkSignature(link, serverKeys, signingTime).payloadHash, SigV4::unsignedPayload);
}

}  // namespace
}  // namespace tarnu
