/*
 * Stores objects by asking the service client for a link and then sending the bytes to that link
 * with put. Single puts fetch a fresh link each time through uploadLink. Multipart uploads take
 * theirs from partLinks_, which createMultipartUpload fills, partLink extends on demand, and a
 * successful complete or abort empties for that upload. Replies are decoded strictly before any
 * state changes, so a failed request leaves the known part links as they were.
 */
#include "TarnuCore/Service/ServiceObjectStore.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "TarnuCore/Net/BoundedSend.h"
#include "TarnuCore/ObjectStore/R2Client.h"
#include "TarnuCore/Service/EndpointSupport.h"
#include "TarnuCore/Service/ProxyUploads.h"
#include "TarnuCore/Service/TarnuAPI.h"

namespace tarnu {

using nlohmann::json;
using namespace ServiceJSON;
using endpoint::decodeWith;

namespace {

// 1048576 bytes; put reports a longer answer as a malformed response.
constexpr std::uint64_t maxUploadReplyBytes = std::uint64_t{1} << 20;

// A value stored as signed is accepted when it is not negative; -1 and 3.0 both throw.
std::uint64_t asUnsigned(const json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::uint64_t>();
    throw ShapeError("expected an unsigned integer");
}

// A member name that reads as a decimal integer: an optional sign, then digits only.
std::optional<int> partNumberNamed(std::string_view name) {
    std::string_view digits = name;
    bool negative = false;
    // The sign is taken off by hand because std::from_chars does not accept a leading "+".
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    // Requiring digits here also stops a second sign from reaching from_chars, which would accept
    // a minus. "+07" gives 7 and "-3" gives -3, while "", "+-5" and "7a" give nothing.
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    int value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;  // out of range: no part
    return negative ? -value : value;
}

// The reply's "parts" object as part links. Members that name no number are
// dropped; of two spellings of one number ("7", "07") the later name in text
// order wins.
std::map<int, std::string> partLinksOf(const json& reply) {
    std::map<int, std::string> out;
    for (const auto& [name, link] : asObject(required(reply, "parts")).items()) {
        // Read before the name is looked at, so a link that is not a string fails the reply even
        // under a name that would be dropped.
        std::string text = asString(link);
        if (auto number = partNumberNamed(name)) out.insert_or_assign(*number, std::move(text));
    }
    return out;
}

// Adds the proxy member for keys marked as editing-proxy uploads.
void addProxyFlag(json& body, const std::string& key) {
    // For an unmarked key the member is left out altogether, not sent as false.
    if (auto proxy = ProxyUploads::flag(key)) body["proxy"] = *proxy;
}

std::string uploadPath(const std::string& uploadId) { return "/v1/uploads/" + percentEncodePathSegment(uploadId); }

}  // namespace

ServiceObjectStore::UploadError::UploadError(int status)
    : std::runtime_error(fmt::format("The object store refused the upload (HTTP {}).", status)), status_(status) {}

ServiceObjectStore::ServiceObjectStore(std::shared_ptr<TarnuAPI> service, std::optional<HTTPSession> session)
    : service_(std::move(service)),
      session_(session ? *session : HTTPSession(HTTPSessionConfiguration{.maxConnectionsPerHost = 8})) {
    // Refused at construction because the methods dereference service_ without checking it.
    if (!service_) throw std::invalid_argument("A service-brokered store needs a service client.");
}

std::string ServiceObjectStore::put(ByteView data, const std::string& link, const HTTPHeaders& headers) {
    HTTPRequest request;
    request.method = "PUT";
    request.url = link;
    request.headers = headers;
    // sendBounded returns only once the transfer has ended, so the caller's
    // bytes (a sealed part) go out as they are, and a large body goes on
    // the engine's transfer loops.
    request.borrowedBody = data;
    request.bulk = data.size() >= R2Client::bulkPutBytes;
    request.timeout = std::chrono::seconds(60);
    // The store's answer to a put is a few headers; nothing long is read.
    HTTPResponse response;
    try {
        response = sendBounded(session_, std::move(request), maxUploadReplyBytes);
    } catch (const ResponseTooLarge& error) {
        throw R2Error::malformedResponse(std::string("upload answer: ") + error.what());
    }
    // Even 201 or 204 counts as a refusal. Callers rely on the status in the error: uploadPart
    // looks for 403, the conditional putObject for 409 and 412.
    if (response.status != 200) throw UploadError(response.status);
    return response.header("ETag").value_or("");
}

// Asks for a batch of one. The size announced is that of the body, so the link must be used for
// the same data the caller passed in.
std::pair<std::string, HTTPHeaders> ServiceObjectStore::uploadLink(const std::string& key, std::size_t size) {
    json item{{"key", key}, {"size", size}};
    addProxyFlag(item, key);
    auto links = service_->authorized<TarnuAPI::Links>("POST", "/v1/links", json{{"put", json::array({item})}});
    auto link = links.put.find(key);
    if (link == links.put.end()) throw TarnuAPI::ServiceError::unreachable("no upload link for " + key);
    HTTPHeaders headers;
    // Headers are optional both for the reply and for the key. When present they must go out with
    // the put, so they are returned beside the link.
    if (links.putHeaders) {
        if (auto found = links.putHeaders->find(key); found != links.putHeaders->end()) {
            for (const auto& [name, value] : found->second) headers.emplace_back(name, value);
        }
    }
    return {link->second, std::move(headers)};
}

void ServiceObjectStore::putObject(const std::string& key, ByteView data) {
    auto [link, headers] = uploadLink(key, data.size());
    put(data, link, headers);
}

bool ServiceObjectStore::putObject(const std::string& key, ByteView data,
                                   const std::optional<WriteCondition>& condition) {
    auto [link, headers] = uploadLink(key, data.size());
    // The condition joins the headers that came with the link and travels in the same PUT.
    // ifNoneExists uses "*", which matches any existing object.
    if (condition) {
        if (condition->kind == WriteCondition::Kind::ifNoneExists) {
            setHeader(headers, "If-None-Match", "*");
        } else {
            setHeader(headers, "If-Match", condition->etag);
        }
    }
    try {
        put(data, link, headers);
    } catch (const UploadError& error) {
        // Only this overload translates the status; from the unconditional putObject a 409 stays
        // an UploadError.
        if (error.status() == 409 || error.status() == 412) throw WriteConflict();
        throw;
    }
    return false;
}

std::string ServiceObjectStore::createMultipartUpload(const std::string& key, std::uint64_t size, int parts) {
    static constexpr std::string_view path = "/v1/uploads";
    json body{{"key", key}, {"size", size}, {"parts", parts}};
    addProxyFlag(body, key);
    // The identifier and the links are both read inside the decoder, so a reply lacking either
    // fails before anything is stored.
    auto [uploadId, links] = decodeWith(service_->authorizedRaw("POST", path, body), path, [](const json& reply) {
        return std::pair{requiredString(reply, "uploadId"), partLinksOf(reply)};
    });
    std::lock_guard lock(mutex_);
    partLinks_.insert_or_assign(uploadId, std::move(links));
    return uploadId;
}

std::string ServiceObjectStore::partLink(const std::string& key, const std::string& uploadId, int partNumber,
                                         bool refresh) {
    // A refresh skips the lookup, since the known link is the one that was just refused.
    if (!refresh) {
        std::lock_guard lock(mutex_);
        if (auto upload = partLinks_.find(uploadId); upload != partLinks_.end()) {
            if (auto link = upload->second.find(partNumber); link != upload->second.end()) return link->second;
        }
    }
    const auto missing = [&] {
        return TarnuAPI::ServiceError::unreachable(fmt::format("no link for part {}", partNumber));
    };
    // Outside 1...10000 no link can exist; asking would only cost a request.
    if (partNumber < firstPart || partNumber > lastPart) throw missing();

    json batch = json::array();
    // Asks ahead for the parts likely to follow. Part 5 requests 5 to 104; part 9950 requests 9950
    // to 10000, because min(10050, 10001) ends the loop after the last valid number.
    for (int n = partNumber; n < std::min(partNumber + partLinkBatch, lastPart + 1); ++n) batch.push_back(n);
    const std::string path = uploadPath(uploadId) + "/parts";
    // No lock is held here, so two threads missing the same part may both ask; the reply stored
    // later replaces the earlier links.
    auto links = decodeWith(service_->authorizedRaw("POST", path, json{{"key", key}, {"parts", std::move(batch)}}),
                            path, [](const json& reply) { return partLinksOf(reply); });

    std::lock_guard lock(mutex_);
    // Creates the entry when this object does not know the upload, so parts can also be sent for
    // an upload it did not create.
    PartLinks& known = partLinks_[uploadId];
    for (auto& [number, link] : links) known.insert_or_assign(number, std::move(link));
    auto link = known.find(partNumber);
    // The reply may omit the part asked for. Links it did bring for other parts stay stored.
    if (link == known.end()) throw missing();
    return link->second;
}

// Returns the ETag of the stored part, which the caller passes back in completeMultipartUpload.
std::string ServiceObjectStore::uploadPart(const std::string& key, const std::string& uploadId, int partNumber,
                                           ByteView data) {
    std::string link = partLink(key, uploadId, partNumber, false);
    try {
        return put(data, link, {});
    } catch (const UploadError& error) {
        // An expired link answers 403: fetch the batch afresh and try once more.
        if (error.status() != 403) throw;
    }
    // Outside the try block, so a second 403 reaches the caller. The refresh also renews the links
    // of up to 99 following parts.
    return put(data, partLink(key, uploadId, partNumber, true), {});
}

// Does nothing for an unknown identifier.
void ServiceObjectStore::forget(const std::string& uploadId) {
    std::lock_guard lock(mutex_);
    partLinks_.erase(uploadId);
}

void ServiceObjectStore::completeMultipartUpload(const std::string& key, const std::string& uploadId,
                                                 const std::vector<CompletedPart>& parts) {
    const std::string path = uploadPath(uploadId) + "/complete";
    json list = json::array();
    // Parts are sent in the caller's order; nothing is sorted or checked here.
    for (const CompletedPart& part : parts) list.push_back(json{{"n", part.partNumber}, {"etag", part.etag}});
    decodeWith(service_->authorizedRaw("POST", path, json{{"key", key}, {"parts", std::move(list)}}), path,
               [](const json& reply) { return asUnsigned(required(reply, "size")); });
    // Reached only after the reply decoded, so a failed completion keeps the links and can be
    // tried again.
    forget(uploadId);
}

void ServiceObjectStore::abortMultipartUpload(const std::string& key, const std::string& uploadId) {
    // The key goes into the query because this DELETE is sent without a body.
    const std::string path = uploadPath(uploadId) + "?key=" + percentEncodeQueryValue(key);
    decodeWith(service_->authorizedRaw("DELETE", path), path,
               [](const json& reply) { return requiredBool(reply, "aborted"); });
    forget(uploadId);
}

void ServiceObjectStore::deleteObject(const std::string& key) {
    static constexpr std::string_view path = "/v1/objects/delete";
    // The reply must list "deleted" as strings, but the list is not compared with the key.
    decodeWith(service_->authorizedRaw("POST", path, json{{"keys", json::array({key})}}), path,
               [](const json& reply) { return requiredTexts(reply, "deleted"); });
}

std::optional<std::uint64_t> ServiceObjectStore::headObject(const std::string& key) {
    static constexpr std::string_view path = "/v1/objects/head";
    return decodeWith(service_->authorizedRaw("POST", path, json{{"keys", json::array({key})}}), path,
                      [&key](const json& reply) -> std::optional<std::uint64_t> {
                          std::optional<std::uint64_t> size;
                          // Every entry is checked, so a malformed size under another key fails
                          // the reply too. A null size and an absent key both come out as nothing.
                          for (const auto& [name, value] : asObject(required(reply, "sizes")).items()) {
                              std::optional<std::uint64_t> entry;
                              if (!value.is_null()) entry = asUnsigned(value);
                              if (name == key) size = entry;
                          }
                          return size;
                      });
}

std::string ServiceObjectStore::downloadURL(const std::string& key, std::int64_t) {
    return service_->downloadURL(key, false);
}

// Asks the service client for the link on each call and leaves the ifNoneMatch handling to
// conditionalRead.
StoredObject ServiceObjectStore::getObject(const std::string& key, const std::optional<std::string>& ifNoneMatch) {
    return conditionalRead(service_->downloadURL(key, false), key, ifNoneMatch);
}

}  // namespace tarnu
