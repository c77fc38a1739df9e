#pragma once

// Requests signed by the project's own client signer, handed to the server's
// library as the HTTP front would.

#include <chrono>
#include <string>

#include "ObjectServer/Server/ObjectService.h"
#include "TarnuCore/ObjectStore/SigV4.h"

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
    if (method == "PUT") sent.headers.emplace_back("Content-Length", std::to_string(body.size()));
    by.sign(sent, SigV4::sha256Hex(body));
    return asReceived(sent);
}

inline S3Request presignedRequest(const std::string& method, const std::string& target, std::int64_t expires,
                                  const SigV4& by = signer()) {
    std::string url = by.presign("http://" + serverHost + target, method, expires);
    S3Request request;
    request.method = method;
    request.target = url.substr(("http://" + serverHost).size());
    request.headers = {{"Host", serverHost}};
    return request;
}

inline std::string text(const S3Response& response) { return response.body; }

}  // namespace tarnu::test
