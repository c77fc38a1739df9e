#include "ServiceServer/Server/ObjectBroker.h"

#include <algorithm>
#include <map>
#include <stdexcept>

#include "TarnuCore/Net/HTTPClient.h"
#include "TarnuCore/Net/URL.h"

namespace tarnu {

std::optional<Bytes> ObjectBroker::readRange(const std::string& key, std::uint64_t offset, std::uint64_t length) {
    if (length == 0) return Bytes{};
    HTTPRequest request;
    request.url = presign("GET", key, {}, 300);
    request.headers.emplace_back("Range",
                                 "bytes=" + std::to_string(offset) + "-" + std::to_string(offset + length - 1));
    request.timeout = std::chrono::seconds(30);
    HTTPResponse response = HTTPSession::shared().send(std::move(request));
    if (response.status == 404) return std::nullopt;
    if (response.status == 416) return Bytes{};
    if (response.status == 206) return std::move(response.body);
    if (response.status == 200) {
        // A store that ignores ranges sends the whole object.
        if (offset >= response.body.size()) return Bytes{};
        const auto end = std::min<std::uint64_t>(response.body.size(), offset + length);
        return Bytes(response.body.begin() + static_cast<std::ptrdiff_t>(offset),
                     response.body.begin() + static_cast<std::ptrdiff_t>(end));
    }
    throw std::runtime_error("the store answered " + std::to_string(response.status));
}

S3ObjectBroker::S3ObjectBroker(R2Credentials credentials)
    : client_(credentials),
      signer_{credentials.accessKeyId, credentials.secretAccessKey, std::string(R2Credentials::region),
              std::string(R2Credentials::service)} {}

std::string S3ObjectBroker::presign(const std::string& method, const std::string& key, const QueryItems& query,
                                    std::int64_t expires) {
    return signer_.presign(client_.objectURL(key, query), method, expires);
}

std::string S3ObjectBroker::createMultipartUpload(const std::string& key) { return client_.createMultipartUpload(key); }

void S3ObjectBroker::completeMultipartUpload(const std::string& key, const std::string& uploadId,
                                             const std::vector<CompletedPart>& parts) {
    client_.completeMultipartUpload(key, uploadId, parts);
}

void S3ObjectBroker::abortMultipartUpload(const std::string& key, const std::string& uploadId) {
    client_.abortMultipartUpload(key, uploadId);
}

void S3ObjectBroker::deleteObject(const std::string& key) { client_.deleteObject(key); }

std::optional<std::uint64_t> S3ObjectBroker::headObject(const std::string& key) { return client_.headObject(key); }

R2Credentials parseStoreKeys(std::string_view text) {
    std::map<std::string, std::string, std::less<>> values;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.remove_suffix(1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        if (line.empty() || line.front() == '#') continue;
        auto equals = line.find('=');
        if (equals == std::string_view::npos || equals == 0) continue;
        std::string_view name = line.substr(0, equals);
        std::string_view value = line.substr(equals + 1);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        values[std::string(name)] = std::string(value);
    }
    auto take = [&](std::string_view name) {
        auto found = values.find(name);
        return found == values.end() ? std::string() : found->second;
    };
    R2Credentials credentials{take("R2_ACCOUNT_ID"), take("R2_ACCESS_KEY_ID"), take("R2_SECRET_ACCESS_KEY"),
                              take("R2_BUCKET"), std::nullopt};
    if (credentials.accessKeyId.empty() || credentials.secretAccessKey.empty() || credentials.bucket.empty())
        throw std::invalid_argument("the store keys need R2_ACCESS_KEY_ID, R2_SECRET_ACCESS_KEY and R2_BUCKET");
    if (auto endpoint = take("R2_ENDPOINT"); !endpoint.empty()) {
        auto parts = parseURL(endpoint);
        if (!parts || (parts->scheme != "https" && !(parts->scheme == "http" && isLoopbackHost(parts->host))) ||
            (!parts->path.empty() && parts->path != "/") || parts->query)
            throw std::invalid_argument("R2_ENDPOINT must be https://host[:port], or http:// on this computer only");
        credentials.explicitEndpoint = R2Endpoint{parts->scheme, parts->host, parts->port.value_or(0)};
    } else if (credentials.accountId.empty()) {
        throw std::invalid_argument("the store keys need R2_ACCOUNT_ID or R2_ENDPOINT");
    }
    return credentials;
}

}  // namespace tarnu
