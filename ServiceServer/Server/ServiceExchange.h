#pragma once

// One request to the service and its answer, free of any HTTP library: the
// front fills a `ServiceRequest`, the endpoint groups answer with a
// `ServiceResponse`. Refusals carry the error body the client parses,
// {"error": code, "message": sentence}.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "TarnuCore/Net/HTTPClient.h"

namespace tarnu {

struct ServiceRequest {
    std::string method;
    std::string target;  // as sent: "/v1/...?query", percent-encoded
    HTTPHeaders headers;
    std::string body;
    std::string peer;  // the caller's address, as the front saw it

    std::optional<std::string> header(std::string_view name) const { return headerValue(headers, name); }
};

struct ServiceResponse {
    int status = 200;
    std::string body;
    HTTPHeaders headers;
    std::string errorCode;  // the refusal's code, for the log line
    std::string route;      // the route's pattern ("/v1/uploads/{}/parts"), for the log line: no ids
};

ServiceResponse jsonAnswer(int status, const nlohmann::json& body);
ServiceResponse refusalAnswer(int status, std::string_view code, std::string_view message = {});

// Thrown by endpoint code to answer with a refusal; nothing it began is kept
// (the transaction around it rolls back).
class ServiceRefusal : public std::exception {
  public:
    ServiceRefusal(int status, std::string code, std::string message = {})
        : status_(status), code_(std::move(code)), message_(std::move(message)) {}
    const char* what() const noexcept override { return code_.c_str(); }
    ServiceResponse response() const { return refusalAnswer(status_, code_, message_); }
    int status() const { return status_; }

  private:
    int status_;
    std::string code_;
    std::string message_;
};

// Bounds on what the service reads from outside.
struct ServiceLimits {
    static constexpr std::size_t maxTargetBytes = 4096;
    static constexpr std::size_t smallBody = 16 * 1024;        // sign-in, profile, settings
    static constexpr std::size_t linksBody = 1024 * 1024;      // batches of object keys
    static constexpr std::size_t photoBody = 2 * 1024 * 1024;  // a Base64 image
    static constexpr std::size_t vaultBody = 4 * 1024 * 1024;  // the sealed vault blob
    static constexpr std::size_t maxPhotoBytes = 1024 * 1024;
    static constexpr std::size_t maxVaultBlobBytes = 3 * 1024 * 1024;
    static constexpr std::size_t maxKeyBytes = 1024;
    static constexpr std::size_t maxKeysPerCall = 1000;
    static constexpr int maxParts = 10000;
    static constexpr std::size_t maxPartsPerCall = 1000;
    static constexpr std::size_t maxNameBytes = 64;
    static constexpr std::size_t maxDeviceNameBytes = 128;
    static constexpr std::size_t maxTokenBytes = 256;
};

// The target split into its decoded path segments and query items. Nothing
// for a target that is not "/..." or too long, or whose escapes do not
// decode to service text.
struct ServiceTarget {
    std::vector<std::string> segments;
    std::vector<std::pair<std::string, std::string>> query;
    std::optional<std::string> value(std::string_view name) const;
};
std::optional<ServiceTarget> parseServiceTarget(std::string_view target);

bool isWellFormedUTF8(std::string_view text);

// Text the service takes in (the target's segments and query, every string
// of a JSON body, member names included): well-formed UTF-8 without U+0000,
// which PostgreSQL cannot keep (libpq ends a text there) and no client sends.
bool isServiceText(std::string_view text);
bool holdsOnlyServiceText(const nlohmann::json& value);

// `text` as a JSON string, as the JSON library writes it, appended to an
// answer written by hand: plain ASCII (links, most names) is copied as it is.
void appendJSONString(std::string& out, std::string_view text);

}  // namespace tarnu
