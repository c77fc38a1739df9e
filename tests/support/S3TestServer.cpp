/*
 * Reads the address and keys of the S3 test servers from a JSON state file and turns them into
 * credentials for the store client. The state is loaded once and shared, while buckets and key
 * prefixes can be made fresh so that tests do not meet each other's objects.
 */
#include "support/S3TestServer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>

#include "TarnuCore/Net/HTTPClient.h"
#include "TarnuCore/Net/URL.h"
#include "TarnuCore/ObjectStore/SigV4.h"

namespace tarnu::test {

namespace {

// Both endpoints share the access keys and the bucket; only the address differs.
R2Credentials credentialsFor(const S3TestServer& server, const std::string& endpoint) {
    auto url = parseURL(endpoint);
    if (!url) throw std::runtime_error("S3 test server state holds a bad endpoint");
    R2Credentials credentials;
    credentials.accountId = "test";
    credentials.accessKeyId = server.accessKeyId;
    credentials.secretAccessKey = server.secretAccessKey;
    credentials.bucket = server.bucket;
    // A URL without a port gives port 0 here.
    credentials.explicitEndpoint = R2Endpoint{url->scheme, url->host, url->port.value_or(0)};
    return credentials;
}

}  // namespace

const S3TestServer& S3TestServer::get() {
    // Loaded on first use and then kept for the whole process; a load that throws is tried again
    // on the next call.
    static const S3TestServer server = [] {
        const char* dir = std::getenv("TARNU_S3SERVER_STATE");
        if (!dir) throw std::runtime_error("TARNU_S3SERVER_STATE is not set: run through ctest (fixture S3Server)");
        std::ifstream file(std::string(dir) + "/state.json");
        if (!file) throw std::runtime_error("no S3 test server state: the S3Server fixture is not running");
        auto json = nlohmann::json::parse(file);
        S3TestServer s;
        // at() throws when a key is missing, so an incomplete state file fails here and not in a
        // later request.
        s.endpoint = json.at("endpoint");
        s.presignEndpoint = json.at("presignEndpoint");
        s.region = json.at("region");
        s.accessKeyId = json.at("accessKeyId");
        s.secretAccessKey = json.at("secretAccessKey");
        s.bucket = json.at("bucket");
        return s;
    }();
    return server;
}

R2Credentials S3TestServer::credentials() const { return credentialsFor(*this, endpoint); }
R2Credentials S3TestServer::presignCredentials() const { return credentialsFor(*this, presignEndpoint); }

R2Credentials S3TestServer::presignCredentialsInNewBucket() const {
    std::random_device random;
    // Two random numbers, each padded to eight hex digits, give names of one fixed length in lower
    // case, as S3 requires of bucket names.
    const std::string bucket = fmt::format("tarnu-{:08x}{:08x}", random(), random());
    HTTPRequest request;
    // Method and URL are set before signing because the signature covers both.
    request.method = "PUT";
    request.url = presignEndpoint + "/" + bucket;
    // moto's presign server takes any signature but makes the bucket in the
    // region it names, and refuses "auto"; tarnu-store checks the signature
    // and takes any region.
    SigV4{accessKeyId, secretAccessKey, "us-east-1", "s3"}.sign(request, SigV4::emptyPayloadSHA256());
    auto response = HTTPSession::shared().send(std::move(request));
    if (response.status != 200) throw std::runtime_error(fmt::format("making a bucket answered {}", response.status));
    auto credentials = presignCredentials();
    // Replaces the shared bucket in this copy only; the server state stays as it was.
    credentials.bucket = bucket;
    return credentials;
}

std::string S3TestServer::uniquePrefix() {
    static std::atomic<int> counter{0};
    std::string name = "test";
    // Outside a running test there is no test info, and the name stays "test".
    if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info())
        name = std::string(info->test_suite_name()) + "." + info->name();
    // Names of parameterised tests contain slashes: "Sizes/Upload.Works/0" becomes
    // "Sizes_Upload.Works_0", which leaves the final slash as the only one in the prefix.
    for (char& c : name)
        if (c == '/') c = '_';
    std::random_device random;
    // The counter separates calls within one process, and the random number separates processes
    // running the same test. The closing slash lets a key be appended directly.
    return name + "-" + std::to_string(random()) + "-" + std::to_string(++counter) + "/";
}

}  // namespace tarnu::test
