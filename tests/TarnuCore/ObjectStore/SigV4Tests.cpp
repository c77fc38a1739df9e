#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "TarnuCore/ObjectStore/SigV4.h"

namespace tarnu {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;

std::chrono::system_clock::time_point at(int64_t epochSeconds) {
    return std::chrono::system_clock::time_point(std::chrono::seconds(epochSeconds));
}

constexpr int64_t may24of2013 = 1369353600;  // 2013-05-24T00:00:00Z

nlohmann::json vectors() {
    std::ifstream file(std::string(std::getenv("TARNU_TEST_DATA")) + "/sigv4-s3-examples.json");
    return nlohmann::json::parse(file);
}

SigV4 signerFor(const nlohmann::json& v, int64_t when = may24of2013) {
    return SigV4{v.at("access_key_id"), v.at("secret_access_key"), v.at("region"), v.at("service"),
                 [when] { return at(when); }};
}

std::string headerOf(const HTTPRequest& request, const std::string& name) {
    return headerValue(request.headers, name).value_or("<none>");
}

TEST(SigV4, PublishedHeaderExamplesReproduceEveryStep) {
    auto v = vectors();
    ASSERT_FALSE(v.at("cases").empty());
    for (const auto& c : v.at("cases")) {
        SCOPED_TRACE(c.at("name").get<std::string>());
        HTTPRequest request;
        request.method = c.at("method");
        std::string host = c.at("headers").at("Host");
        request.url = "https://" + host + c.at("path").get<std::string>();
        if (!c.at("query").get<std::string>().empty()) request.url += "?" + c.at("query").get<std::string>();
        // The signer sets the date and the payload hash itself.
        for (const auto& [name, value] : c.at("headers").items())
            if (name != "x-amz-date" && name != "x-amz-content-sha256")
                request.headers.emplace_back(name, value.get<std::string>());
        std::string payloadHash = SigV4::sha256Hex(asBytes(c.at("payload").get<std::string>()));
        EXPECT_EQ(payloadHash, c.at("headers").at("x-amz-content-sha256"));

        auto signature = signerFor(v).sign(request, payloadHash);
        EXPECT_EQ(signature.canonicalRequest, c.at("canonical_request"));
        EXPECT_EQ(signature.stringToSign, c.at("string_to_sign"));
        EXPECT_EQ(signature.signature, c.at("signature"));
        EXPECT_EQ(headerOf(request, "Authorization"),
                  "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
                  "SignedHeaders=" +
                      c.at("signed_headers").get<std::string>() +
                      ", Signature=" + c.at("signature").get<std::string>());
        EXPECT_EQ(headerOf(request, "x-amz-date"), "20130524T000000Z");
    }
}

TEST(SigV4, PublishedPresignedExampleReproducesExactly) {
    auto v = vectors();
    const auto& p = v.at("presigned");
    SigV4::Signature details;
    std::string url =
        signerFor(v).presign("https://" + p.at("host").get<std::string>() + p.at("path").get<std::string>(),
                             p.at("method").get<std::string>(), p.at("expires").get<int64_t>(), &details);
    EXPECT_EQ(details.canonicalRequest, p.at("canonical_request"));
    EXPECT_EQ(details.stringToSign, p.at("string_to_sign"));
    EXPECT_EQ(details.signature, p.at("signature"));
    EXPECT_EQ(url, p.at("url"));
}

SigV4 testSigner() {
    return SigV4{"AKID", "secret", "auto", "s3", [] { return at(may24of2013); }};
}

TEST(SigV4, SignsEveryHeaderSetBeforeSigningWithCanonicalValues) {
    HTTPRequest request;
    request.method = "PUT";
    request.url = "https://store.example/bucket/key";
    request.headers = {{"If-Match", "\"abc\""}, {"X-Spaced", "  two   words\tand tab  "}, {"Authorization", "old"}};
    auto signature = testSigner().sign(request, SigV4::emptyPayloadSHA256());
    EXPECT_THAT(signature.canonicalRequest, HasSubstr("\nhost;if-match;x-amz-content-sha256;x-amz-date;x-spaced\n"));
    EXPECT_THAT(signature.canonicalRequest, HasSubstr("\nx-spaced:two words\tand tab\n"));
    EXPECT_THAT(headerOf(request, "Authorization"), HasSubstr("SignedHeaders=host;if-match;"));
    EXPECT_EQ(std::count_if(request.headers.begin(), request.headers.end(),
                            [](const auto& h) { return h.first == "Authorization"; }),
              1);
    EXPECT_EQ(SigV4::emptyPayloadSHA256(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(SigV4, CanonicalQueryAndURITable) {
    struct Case {
        std::string url;
        std::string canonicalURI;
        std::string canonicalQuery;
        std::string host;
    };
    std::vector<Case> cases = {
        // A bare item is signed with "=", although the URL carries the bare name.
        {"https://h.example/b/k?uploads", "/b/k", "uploads=", "h.example"},
        // Equal names are ordered by their encoded values.
        {"https://h.example/b/k?x=2&x=10&a=%2F", "/b/k", "a=%2F&x=10&x=2", "h.example"},
        // A blank, a plus and a non-ASCII letter, in the path and the query.
        {"https://h.example/b/a%20b+c%C3%A9", "/b/a%20b%2Bc%C3%A9", "", "h.example"},
        {"https://h.example", "/", "", "h.example"},
        {"https://h.example:443/b", "/b", "", "h.example"},
        {"https://h.example:8443/b", "/b", "", "h.example:8443"},
        {"http://127.0.0.1:80/b", "/b", "", "127.0.0.1"},
        {"http://127.0.0.1:9000/b", "/b", "", "127.0.0.1:9000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        HTTPRequest request;
        request.url = c.url;
        auto signature = testSigner().sign(request, SigV4::emptyPayloadSHA256());
        EXPECT_THAT(signature.canonicalRequest, ::testing::StartsWith("GET\n" + c.canonicalURI + "\n" +
                                                                      c.canonicalQuery + "\nhost:" + c.host + "\n"));
    }
}

TEST(SigV4, PresignLifetimeBoundsAndShape) {
    auto signer = testSigner();
    std::string url = signer.presign("https://h.example/bucket/dir/a b", "GET", SigV4::maxPresignExpiry);
    EXPECT_THAT(url, ::testing::StartsWith("https://h.example/bucket/dir/a%20b?X-Amz-Algorithm=AWS4-HMAC-SHA256&"
                                           "X-Amz-Credential=AKID%2F20130524%2Fauto%2Fs3%2Faws4_request&"));
    EXPECT_THAT(url, HasSubstr("&X-Amz-Expires=604800&"));
    std::string signature = url.substr(url.rfind("&X-Amz-Signature=") + 17);
    EXPECT_EQ(signature.size(), 64u);
    EXPECT_THROW(signer.presign("https://h.example/b/k", "GET", SigV4::maxPresignExpiry + 1), std::invalid_argument);
    EXPECT_THROW(signer.presign("https://h.example/b/k", "GET", 0), std::invalid_argument);
    EXPECT_NO_THROW(signer.presign("https://h.example/b/k", "GET", 1));
}

TEST(SigV4, URIEncoding) {
    EXPECT_EQ(SigV4::uriEncode("", true), "");
    EXPECT_EQ(SigV4::uriEncode("aZ09-._~/ +é", true), "aZ09-._~/%20%2B%C3%A9");
    EXPECT_EQ(SigV4::uriEncode("a/b", false), "a%2Fb");
}

}  // namespace
}  // namespace tarnu
