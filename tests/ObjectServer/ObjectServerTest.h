/*
 * Builds the signed requests and the fixture that the object server tests run on, with no socket
 * or HTTP parser involved. signedRequest signs an outgoing HTTPRequest and asReceived turns it
 * into the S3Request the service takes; the ObjectServiceTest helpers sign a body and pass the
 * same bytes to ObjectService::handle. Signatures are made at signingTime unless a test brings its
 * own signer, while the service and its folder read the fixture's `now`, so moving `now` moves the
 * server's clock away from the signatures. served turns an answer back into bytes.
 */
#pragma once

// Requests signed by the project's own client signer, handed to the server's
// library as the HTTP front would.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "ObjectServer/Server/ObjectService.h"
#include "TarnuCore/ObjectStore/SigV4.h"
#include "support/TemporaryFolder.h"

namespace tarnu::test {

inline const AccessKeys serverKeys{"AKIDTARNUSTORE000001", "a-secret-of-forty-characters-0123456789x"};
inline const std::string serverHost = "127.0.0.1:9000";
inline const auto signingTime = std::chrono::system_clock::from_time_t(1798372800);  // 2026-12-27 12:00 UTC

inline SigV4 signer(const AccessKeys& keys = serverKeys, std::chrono::system_clock::time_point at = signingTime) {
    return SigV4{keys.accessKeyId, keys.secretAccessKey, "auto", "s3", [at] { return at; }};
}

inline S3Request asReceived(const HTTPRequest& sent) {
    S3Request request;
    request.method = sent.method;
    std::string prefix = "http://" + serverHost;
    request.target = sent.url.substr(prefix.size());
    request.headers = sent.headers;
    // SigV4 signs the host, so this has to equal the host in the signed URL.
    request.headers.emplace_back("Host", serverHost);
    return request;
}

// `target` is the percent-encoded path and query.
inline S3Request signedRequest(const std::string& method, const std::string& target, ByteView body = {},
                               HTTPHeaders headers = {}, const SigV4& by = signer()) {
    HTTPRequest sent;
    sent.method = method;
    sent.url = "http://" + serverHost + target;
    sent.headers = std::move(headers);
    // Taken from the signed body, so a test that hands over other bytes still declares the signed
    // length.
    if (method == "PUT") sent.headers.emplace_back("Content-Length", std::to_string(body.size()));
    by.sign(sent, SigV4::sha256Hex(body));
    return asReceived(sent);
}

inline S3Request presignedRequest(const std::string& method, const std::string& target, std::int64_t expires,
                                  const SigV4& by = signer()) {
    std::string url = by.presign("http://" + serverHost + target, method, expires);
    S3Request request;
    request.method = method;
    // The signature travels in the query, so Host is the one header set.
    request.target = url.substr(("http://" + serverHost).size());
    request.headers = {{"Host", serverHost}};
    return request;
}

inline std::string text(const S3Response& response) { return response.body; }

// The bytes a file answer would send.
inline std::string served(const S3Response& response) {
    if (!response.spans.empty()) {
        std::string out;
        for (const auto& span : response.spans) {
            std::string piece(span.length, '\0');
            // pread leaves the descriptor's own position alone, and a short read fails the test
            // rather than being retried.
            EXPECT_EQ(::pread(span.file.get(), piece.data(), piece.size(), static_cast<off_t>(span.offset)),
                      static_cast<ssize_t>(piece.size()));
            out += piece;
        }
        EXPECT_EQ(out.size(), response.length);
        return out;
    }
    if (!response.file) return response.body;
    std::string out(response.length, '\0');
    EXPECT_EQ(::pread(response.file.get(), out.data(), out.size(), static_cast<off_t>(response.offset)),
              static_cast<ssize_t>(out.size()));
    return out;
}

inline std::string keyPath(const std::string& key) { return "/tarnu-test/" + SigV4::uriEncode(key, true); }

// A service over a fresh folder with the bucket "tarnu-test", on a clock the
// test sets.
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
        // The opening tag is 10 characters long, so `start` is the first character of the id.
        auto start = created.body.find("<UploadId>") + 10;
        return created.body.substr(start, created.body.find("</UploadId>") - start);
    }
    S3Response putPart(const std::string& key, const std::string& id, int number, std::string_view body) {
        std::string target = keyPath(key) + "?partNumber=" + std::to_string(number) + "&uploadId=" + id;
        return service.handle(signedRequest("PUT", target, asBytes(body)), asBytes(body));
    }
    S3Response complete(const std::string& key, const std::string& id, const std::vector<CompletionPart>& parts,
                        HTTPHeaders headers = {}) {
        // The parts go out in the order given, neither sorted nor checked, so that tests can send
        // a wrong list. Tags keep their quotes, which XML allows in text.
        std::string xml = "<CompleteMultipartUpload>";
        for (const auto& part : parts)
            xml += "<Part><PartNumber>" + std::to_string(part.partNumber) + "</PartNumber><ETag>" + part.etag +
                   "</ETag></Part>";
        xml += "</CompleteMultipartUpload>";
        return service.handle(signedRequest("POST", keyPath(key) + "?uploadId=" + id, asBytes(xml), std::move(headers)),
                              asBytes(xml));
    }

    // Order matters: the folder on disk is made first and removed last, and `now` is set before
    // the two clocks that read it through `this`. `now` is a plain variable, to be set only while
    // no other thread is in the service.
    test::TemporaryFolder temporary;
    std::chrono::system_clock::time_point now = signingTime;
    std::shared_ptr<ObjectFolder> folder =
        std::make_shared<ObjectFolder>(temporary.path() / "data", [this] { return now; });
    ObjectService service{folder, serverKeys, [this] { return now; }};
};

}  // namespace tarnu::test
