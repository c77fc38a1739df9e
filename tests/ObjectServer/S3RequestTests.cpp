/*
 * Checks the helpers that turn raw S3 request text into values, and the one that builds an error
 * answer, by calling them directly with no server running. Several tests walk a table of inputs
 * beside the expected results. Target and completion-body parsing report a refusal through an
 * empty result, so the tests assert on it before reading through it.
 */
#include <gtest/gtest.h>

#include "ObjectServer/Server/S3Request.h"

namespace tarnu {
namespace {

TEST(S3Request, TargetsSplitIntoBucketKeyAndQuery) {
    struct Case {
        std::string target;
        std::string bucket, key;
        bool hasKey;
    };
    // Dots are not resolved, whether plain or encoded: "..%2Fx" becomes the key "../x" in the same
    // bucket. A plus in the path stays a plus. hasKey tells "/bucket/", with an empty key, from
    // "/bucket", with none.
    for (const Case& c : std::vector<Case>{
             {"/bucket", "bucket", "", false},
             {"/bucket/", "bucket", "", true},
             {"/bucket/a/../../b", "bucket", "a/../../b", true},
             {"/bucket/..%2Fx", "bucket", "../x", true},
             {"/bucket/caf%C3%A9%20x+y?uploads", "bucket", "caf\xC3\xA9 x+y", true},
         }) {
        SCOPED_TRACE(c.target);
        auto parsed = parseTarget(c.target);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->bucket, c.bucket);
        EXPECT_EQ(parsed->key, c.key);
        EXPECT_EQ(parsed->hasKey, c.hasKey);
    }
    auto query = parseTarget("/b/k?partNumber=3&uploadId=ab%2Bc&uploads");
    ASSERT_TRUE(query);
    EXPECT_EQ(query->value("partNumber"), "3");
    EXPECT_EQ(query->value("uploadId"), "ab+c");
    EXPECT_TRUE(query->has("uploads"));
    EXPECT_FALSE(parseTarget("bucket/key"));
    // The leading slash makes this target one byte longer than maxTargetBytes.
    EXPECT_FALSE(parseTarget("/" + std::string(S3Limits::maxTargetBytes, 'a')));
}

TEST(S3Request, LoggedTargetsLoseTheirQuery) {
    // The query of a presigned URL carries its credential and signature, so the whole query is
    // dropped.
    EXPECT_EQ(loggableTarget("/b/k?X-Amz-Credential=AKID%2F&X-Amz-Signature=abc"), "/b/k");
}

TEST(S3Request, BucketNamesAndKeysFollowS3Rules) {
    // Lengths of 3 and 63 pass here; 2 and 64 are refused below.
    for (const std::string& good : std::vector<std::string>{"abc", "tarnu-test", "a.b-c", std::string(63, 'a')})
        EXPECT_TRUE(isValidBucketName(good));
    for (const std::string& bad :
         std::vector<std::string>{"ab", "-ab", "ab-", "Abc", "a..b", "a_b", std::string(64, 'a'), "..", "a/b"})
        EXPECT_FALSE(isValidBucketName(bad)) << bad;
    std::string longest;
    while (longest.size() + 3 <= S3Limits::maxKeyBytes) longest += "\xE2\x82\xAC";  // three-byte letters
    // The limit counts bytes, not letters. The loop stops at the last multiple of three that fits,
    // so one more letter goes over.
    EXPECT_TRUE(isValidObjectKey(longest));
    EXPECT_FALSE(isValidObjectKey(longest + "\xE2\x82\xAC"));
    EXPECT_FALSE(isValidObjectKey(""));
    // A lead byte without its continuation byte is not valid UTF-8.
    EXPECT_FALSE(isValidObjectKey("\xC3"));
}

TEST(S3Request, RangesAreResolvedAgainstTheSize) {
    using Kind = RangeAnswer::Kind;
    struct Case {
        std::optional<std::string> header;
        Kind kind;
        std::uint64_t offset, length;
    };
    // With 100 bytes, "90-200" is clipped to 90 through 99, ten bytes, and "-30" means the last
    // thirty, from 70. A reversed, multiple, foreign-unit or overflowing range counts as no range
    // and gives the whole.
    for (const Case& c : std::vector<Case>{
             {std::nullopt, Kind::whole, 0, 100},
             {"bytes=0-9", Kind::partial, 0, 10},
             {"bytes=90-200", Kind::partial, 90, 10},
             {"bytes=99-", Kind::partial, 99, 1},
             {"bytes=-30", Kind::partial, 70, 30},
             {"bytes=-300", Kind::partial, 0, 100},
             {"bytes=100-", Kind::unsatisfiable, 0, 0},
             {"bytes=100-200", Kind::unsatisfiable, 0, 0},
             {"bytes=-0", Kind::unsatisfiable, 0, 0},
             {"bytes=5-1", Kind::whole, 0, 100},
             {"bytes=0-1,5-6", Kind::whole, 0, 100},
             {"items=0-1", Kind::whole, 0, 100},
             {"bytes=99999999999999999999-", Kind::whole, 0, 100},
         }) {
        SCOPED_TRACE(c.header.value_or("none"));
        RangeAnswer answer = resolveRange(c.header, 100);
        EXPECT_EQ(answer.kind, c.kind);
        // Offset and length have no meaning when nothing can be served, so they are not compared.
        if (c.kind != Kind::unsatisfiable) {
            EXPECT_EQ(answer.offset, c.offset);
            EXPECT_EQ(answer.length, c.length);
        }
    }
    // An empty object has no first byte, so even offset 0 lies past its end.
    EXPECT_EQ(resolveRange("bytes=0-", 0).kind, Kind::unsatisfiable);
}

TEST(S3Request, CompletionBodiesAreReadStrictly) {
    auto parts = parseCompletionBody(
        "<?xml version=\"1.0\"?><CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
        "<Part><PartNumber>1</PartNumber><ETag>&quot;aa&quot;</ETag></Part>"
        "<Part><ETag>\"bb\"</ETag><PartNumber> 2 </PartNumber></Part></CompleteMultipartUpload>");
    ASSERT_TRUE(parts);
    // Child order is free, blanks around the number are dropped, and the ETag keeps its quotes
    // after entities are decoded.
    EXPECT_EQ(*parts, (std::vector<CompletionPart>{{1, "\"aa\""}, {2, "\"bb\""}}));
    for (std::string bad : {
             "",
             "<CompleteMultipartUpload></CompleteMultipartUpload>",
             "<CompleteMultipartUpload><Part><PartNumber>0</PartNumber><ETag>x</ETag></Part></CompleteMultipartUpload>",
             "<CompleteMultipartUpload><Part><PartNumber>10001</PartNumber><ETag>x</ETag></Part>"
             "</CompleteMultipartUpload>",
             "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber></Part></CompleteMultipartUpload>",
             "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>x</ETag>",
         })
        EXPECT_FALSE(parseCompletionBody(bad)) << bad;
    std::string many = "<CompleteMultipartUpload>";
    // Counting up to and including maxParts gives one part too many.
    for (int i = 0; i <= S3Limits::maxParts; ++i) many += "<Part><PartNumber>1</PartNumber><ETag>x</ETag></Part>";
    EXPECT_FALSE(parseCompletionBody(many + "</CompleteMultipartUpload>"));
}

TEST(S3Request, ErrorsAreS3XML) {
    S3Response error = s3Error(404, "NoSuchKey", "No <such> key.");
    EXPECT_EQ(error.status, 404);
    // Searching within the body leaves room for text before the Error element.
    EXPECT_NE(error.body.find("<Error><Code>NoSuchKey</Code><Message>No &lt;such&gt; key.</Message></Error>"),
              std::string::npos);
}

}  // namespace
}  // namespace tarnu
