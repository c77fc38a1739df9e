/*
 * Turns object-store calls into signed S3-style HTTP requests, and the answers into values or
 * exceptions. Writes, deletes, HEADs and multipart steps go through send(), which builds the URL,
 * signs, transmits and throws for a status outside 200 to 299; whole-object reads go over a
 * presigned link and conditionalRead instead. A multipart upload has a fixed order: creation gives
 * the upload id, each part gives an entity tag, and completion needs both. Copies of a client
 * share one tagForm_, which a conditional write changes when the store proves to compare tags in
 * the other form.
 */
#include "TarnuCore/ObjectStore/R2Client.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "TarnuCore/Net/URL.h"
#include "TarnuCore/Platform/StopScope.h"
#include "TarnuCrypto/Digest.h"

namespace tarnu {

namespace {

bool isHostLabel(std::string_view label) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    // The cast matters: std::isalnum is undefined for a negative char, which a non-ASCII byte can
    // be.
    return std::all_of(label.begin(), label.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; });
}

bool isHostName(std::string_view host) {
    if (host.empty() || host.size() > 253) return false;
    // A bracketed IPv6 literal is checked only for its characters, not for its structure; "[]"
    // fails on length.
    if (host.front() == '[') {
        if (host.back() != ']' || host.size() < 3) return false;
        return std::all_of(host.begin() + 1, host.end() - 1,
                           [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'; });
    }
    size_t start = 0;
    // `<=` makes the loop look once more after a final dot: "a." gives the labels "a" and "", and
    // the empty one is refused, as it is in "a..b". Without a final dot, `start` ends at size + 1
    // and the loop stops.
    while (start <= host.size()) {
        size_t dot = host.find('.', start);
        if (dot == std::string_view::npos) dot = host.size();
        if (!isHostLabel(host.substr(start, dot - start))) return false;
        start = dot + 1;
    }
    return true;
}

// For element text, not attribute values: double quotes, which entity tags usually carry, pass
// through unchanged. Working character by character keeps the '&' of an entity just written from
// being escaped again.
std::string escapeXML(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else
            out.push_back(c);
    }
    return out;
}

bool containsErrorElement(ByteView body) {
    std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
    for (size_t at = text.find("<Error"); at != std::string_view::npos; at = text.find("<Error", at + 1)) {
        // 6 is the length of "<Error". The character after it must end the name, so "<Errors>"
        // does not count while "<Error>" and "<Error xmlns=...>" do.
        size_t next = at + 6;
        if (next < text.size() && (text[next] == '>' || text[next] == ' ')) return true;
    }
    return false;
}

std::optional<std::uint64_t> parseLength(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string_view digits = *text;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    // UINT64_MAX has 20 digits, so longer text is refused, even if it is only padded with zeros.
    if (digits.empty() || digits.size() > 20) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, since unsigned overflow would wrap silently. With value
        // 1844674407370955161, digit 5 passes and gives UINT64_MAX; digit 6 lowers the limit to
        // 1844674407370955160 and is refused.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace

std::string_view entityTagFormName(EntityTagForm form) { return form == EntityTagForm::quoted ? "quoted" : "unquoted"; }

std::optional<EntityTagForm> entityTagFormNamed(std::string_view name) {
    if (name == "quoted") return EntityTagForm::quoted;
    if (name == "unquoted") return EntityTagForm::unquoted;
    return std::nullopt;
}

namespace {

std::string_view bareTag(std::string_view tag) {
    // Strips one surrounding pair at most. The size test keeps a lone quote character from
    // counting as both ends.
    if (tag.size() >= 2 && tag.front() == '"' && tag.back() == '"') tag = tag.substr(1, tag.size() - 2);
    return tag;
}

}  // namespace

std::string entityTagIn(EntityTagForm form, std::string_view tag) {
    std::string bare(bareTag(tag));
    return form == EntityTagForm::quoted ? "\"" + bare + "\"" : bare;
}

bool sameEntityTag(std::string_view a, std::string_view b) { return bareTag(a) == bareTag(b); }

std::string R2Credentials::endpoint() const {
    if (explicitEndpoint) {
        const R2Endpoint& e = *explicitEndpoint;
        if (e.scheme != "https" && e.scheme != "http")
            throw std::invalid_argument("the object store endpoint must use https or http");
        if (!isHostName(e.host)) throw std::invalid_argument("the object store endpoint host is not valid");
        if (e.port < 0 || e.port > 65535) throw std::invalid_argument("the object store endpoint port is not valid");
        return e.scheme + "://" + e.host + (e.port ? ":" + std::to_string(e.port) : "");
    }
    // A single label may hold no dot, slash or colon, so the identifier cannot change which host
    // the URL names.
    if (!isHostLabel(accountId)) throw std::invalid_argument("the object store account identifier is not a host name");
    return "https://" + accountId + std::string(accountHostSuffix);
}

std::string R2Credentials::keyFingerprint() const { return SigV4::sha256Hex(toBytes(accessKeyId)).substr(0, 16); }

void to_json(nlohmann::json& json, const R2Credentials& credentials) {
    json = {{"accountId", credentials.accountId},
            {"accessKeyId", credentials.accessKeyId},
            {"secretAccessKey", credentials.secretAccessKey},
            {"bucket", credentials.bucket}};
    if (const auto& e = credentials.explicitEndpoint)
        json["endpoint"] = {{"scheme", e->scheme}, {"host", e->host}, {"port", e->port}};
}

// A missing required key or a wrong type throws from the JSON library, and fields read before that
// keep their new values. Host, scheme and port are not validated here but in endpoint(), which the
// client's constructor calls.
void from_json(const nlohmann::json& json, R2Credentials& credentials) {
    credentials.accountId = json.at("accountId").get<std::string>();
    credentials.accessKeyId = json.at("accessKeyId").get<std::string>();
    credentials.secretAccessKey = json.at("secretAccessKey").get<std::string>();
    credentials.bucket = json.at("bucket").get<std::string>();
    // Clears an endpoint left from earlier use of the same object, since the JSON may have none.
    credentials.explicitEndpoint.reset();
    if (auto found = json.find("endpoint"); found != json.end() && !found->is_null()) {
        R2Endpoint e;
        e.scheme = found->at("scheme").get<std::string>();
        e.host = found->at("host").get<std::string>();
        e.port = found->value("port", 0);
        credentials.explicitEndpoint = e;
    }
}

// The initialisers depend on the declaration order of the members: credentials_ takes over the
// argument first, and endpoint_ and signer_ then read the member, not the moved-from argument.
R2Client::R2Client(R2Credentials credentials, std::optional<HTTPSession> session, SigV4::Clock clock)
    : credentials_(std::move(credentials)),
      endpoint_(credentials_.endpoint()),
      session_(session ? *session : HTTPSession(HTTPSessionConfiguration{.maxConnectionsPerHost = 8})),
      signer_{credentials_.accessKeyId, credentials_.secretAccessKey, std::string(R2Credentials::region),
              std::string(R2Credentials::service), std::move(clock)} {
    // If the endpoint does not parse, the flag stays false and uploadPart hashes its payload.
    auto parts = parseURL(endpoint_);
    privateTransport_ = parts && (parts->scheme == "https" || isLoopbackHost(parts->host));
}

std::string R2Client::objectURL(const std::string& key, const QueryItems& query) const {
    std::string url = endpoint_ + SigV4::uriEncode("/" + credentials_.bucket + "/" + key, true);
    std::string text;
    // Names and values are encoded before joining, so an '&' or '=' inside an upload id cannot
    // split the query. An absent value gives a bare name, as in "?uploads"; an empty one would
    // give "uploads=".
    for (const auto& [name, value] : query) {
        if (!text.empty()) text += '&';
        text += SigV4::uriEncode(name, false);
        if (value) text += "=" + SigV4::uriEncode(*value, false);
    }
    if (!text.empty()) url += "?" + text;
    return url;
}

// Every status outside 200 to 299 becomes R2Error::http, so callers that accept a 404 or a
// conflict must catch it and test the status. A HEAD answer has no body, which leaves the status
// as the only thing to test there.
HTTPResponse R2Client::send(const std::string& method, const std::string& key, const QueryItems& query,
                            HTTPHeaders headers, ByteView body, bool signPayload, bool bulk) const {
    HTTPRequest request;
    request.method = method;
    request.url = objectURL(key, query);
    request.timeout = std::chrono::seconds(60);
    request.headers = std::move(headers);
    // send() returns only once the transfer has ended, so the caller's bytes
    // can go out as they are.
    request.borrowedBody = body;
    request.bulk = bulk;
    // Signature Version 4 covers the method, path, query and host, so the request must have its
    // final form before this step.
    signer_.sign(request, signPayload ? SigV4::sha256Hex(body) : std::string(SigV4::unsignedPayload));
    HTTPResponse response = session_.send(std::move(request), StopScope::current());
    if (response.status == 0) throw R2Error::malformedResponse("not HTTP");
    if (response.status < 200 || response.status > 299)
        throw R2Error::http(response.status, xmlElementValue("Code", response.body),
                            xmlElementValue("Message", response.body));
    return response;
}

void R2Client::putObject(const std::string& key, ByteView data) {
    // A sealed file small enough for one PUT is a transfer like a part; a
    // small object stays with the control requests.
    send("PUT", key, {}, {}, data, true, data.size() >= bulkPutBytes);
}

EntityTagForm R2Client::entityTagForm() const { return tagForm_->form.load(); }

// Affects all copies of this client, as they share tagForm_, and does not call the listener.
void R2Client::setEntityTagForm(EntityTagForm form) { tagForm_->form.store(form); }

// An empty function turns the notice off.
void R2Client::onTagFormLearned(std::function<void(EntityTagForm)> listener) {
    std::lock_guard guard(tagForm_->mutex);
    tagForm_->learned = std::move(listener);
}

void R2Client::sendConditionalPut(const std::string& key, ByteView data, HTTPHeaders headers) const {
    try {
        send("PUT", key, {}, std::move(headers), data);
    } catch (const R2Error& error) {
        if (error.kind() == R2Error::Kind::http && (error.status() == 409 || error.status() == 412))
            throw WriteConflict();
        throw;
    }
}

// Nothing means either a 404 or an answer without the header; other failures are thrown.
std::optional<std::string> R2Client::currentTag(const std::string& key) const {
    try {
        return send("HEAD", key, {}, {}, {}).header("ETag");
    } catch (const R2Error& error) {
        if (error.kind() == R2Error::Kind::http && error.status() == 404) return std::nullopt;
        throw;
    }
}

// Returns true on every success, so ObjectStore::update takes its `enforced` path with this
// client.
bool R2Client::putObject(const std::string& key, ByteView data, const std::optional<WriteCondition>& condition) {
    if (!condition || condition->kind == WriteCondition::Kind::ifNoneExists) {
        HTTPHeaders headers;
        if (condition) headers.emplace_back("If-None-Match", "*");
        sendConditionalPut(key, data, std::move(headers));
        return true;
    }
    const EntityTagForm form = entityTagForm();
    try {
        sendConditionalPut(key, data, {{"If-Match", entityTagIn(form, condition->etag)}});
        return true;
    } catch (const WriteConflict&) {
        // A refusal is a real conflict unless the object still has the tag
        // that was sent: then only the form of the tag was refused. A look
        // that fails tells nothing, and the conflict stands.
        std::optional<std::string> current;
        try {
            current = currentTag(key);
        } catch (const std::exception&) {
        }
        // Example: the store keeps abc and was sent "abc" with quotes. If HEAD answers abc, only
        // the form differed and the write goes on below; if it answers xyz or finds no object, the
        // conflict is rethrown.
        if (!current || !sameEntityTag(*current, condition->etag)) throw;
    }
    const EntityTagForm other = form == EntityTagForm::quoted ? EntityTagForm::unquoted : EntityTagForm::quoted;
    // Still conditional, so a writer that got in after the HEAD makes this throw WriteConflict,
    // and the new form is not recorded.
    sendConditionalPut(key, data, {{"If-Match", entityTagIn(other, condition->etag)}});
    EntityTagForm expected = form;
    // When several threads discover the form together, only the one whose exchange succeeds calls
    // the listener.
    if (tagForm_->form.compare_exchange_strong(expected, other)) {
        std::function<void(EntityTagForm)> learned;
        {
            // The listener is copied under the lock and called outside it, so it may itself call
            // onTagFormLearned without a deadlock.
            std::lock_guard guard(tagForm_->mutex);
            learned = tagForm_->learned;
        }
        if (learned) learned(other);
    }
    return true;
}

std::string R2Client::createMultipartUpload(const std::string& key) {
    HTTPResponse response = send("POST", key, {{"uploads", std::nullopt}}, {}, {});
    auto uploadId = xmlElementValue("UploadId", response.body);
    if (!uploadId || uploadId->empty()) throw R2Error::malformedResponse("no UploadId");
    return *uploadId;
}

std::string R2Client::createMultipartUpload(const std::string& key, std::uint64_t, int) {
    return createMultipartUpload(key);
}

// The returned tag must be kept with its part number, as completeMultipartUpload needs both. Parts
// are sent as bulk transfers whatever their size.
std::string R2Client::uploadPart(const std::string& key, const std::string& uploadId, int partNumber, ByteView data) {
    // Parts are large and already sealed chunk by chunk; where the transport
    // itself keeps the bytes intact, hashing each byte once more for the
    // signature would cost more CPU than sealing it.
    HTTPResponse response = send("PUT", key, {{"partNumber", std::to_string(partNumber)}, {"uploadId", uploadId}}, {},
                                 data, !privateTransport_, true);
    auto etag = response.header("ETag");
    if (!etag || etag->empty()) throw R2Error::malformedResponse("no ETag for part " + std::to_string(partNumber));
    return *etag;
}

// Takes the list by value because it sorts it. Parts 2 and 1 come out as 1, 2; repeated numbers
// are all written, in the order given.
Bytes R2Client::completionBody(std::vector<CompletedPart> parts) {
    std::stable_sort(parts.begin(), parts.end(),
                     [](const CompletedPart& a, const CompletedPart& b) { return a.partNumber < b.partNumber; });
    std::string xml = "<CompleteMultipartUpload>";
    for (const auto& part : parts)
        xml += "<Part><PartNumber>" + std::to_string(part.partNumber) + "</PartNumber><ETag>" + escapeXML(part.etag) +
               "</ETag></Part>";
    xml += "</CompleteMultipartUpload>";
    return toBytes(xml);
}

// An error found in a successful answer is thrown with that answer's own status, such as 200, so
// the reason lies in the code and message, not in the status.
void R2Client::completeMultipartUpload(const std::string& key, const std::string& uploadId,
                                       const std::vector<CompletedPart>& parts) {
    Bytes body = completionBody(parts);
    HTTPResponse response = send("POST", key, {{"uploadId", uploadId}}, {}, body);
    // The store may refuse a completion after it has already sent 200.
    if (containsErrorElement(response.body))
        throw R2Error::http(response.status, xmlElementValue("Code", response.body),
                            xmlElementValue("Message", response.body));
}

void R2Client::abortMultipartUpload(const std::string& key, const std::string& uploadId) {
    send("DELETE", key, {{"uploadId", uploadId}}, {}, {});
}

void R2Client::deleteObject(const std::string& key) { send("DELETE", key, {}, {}, {}); }

std::optional<std::uint64_t> R2Client::headObject(const std::string& key) {
    try {
        HTTPResponse response = send("HEAD", key, {}, {}, {});
        auto length = parseLength(response.header("Content-Length"));
        // Thrown inside the try, but the handler below swallows only an HTTP 404, so this reaches
        // the caller.
        if (!length) throw R2Error::malformedResponse("no Content-Length");
        return length;
    } catch (const R2Error& error) {
        if (error.kind() == R2Error::Kind::http && error.status() == 404) return std::nullopt;
        throw;
    }
}

std::string R2Client::presignedGET(const std::string& key, std::int64_t expires) const {
    return signer_.presign(objectURL(key), "GET", expires);
}

std::string R2Client::downloadURL(const std::string& key, std::int64_t expires) { return presignedGET(key, expires); }

StoredObject R2Client::getObject(const std::string& key, const std::optional<std::string>& ifNoneMatch) {
    // The signature is in the link, and conditionalRead uses the process's shared session, so a
    // session given to the constructor plays no part in reads. `ifNoneMatch` goes out as given;
    // the learned tag form applies only to "If-Match".
    return conditionalRead(presignedGET(key, 300), key, ifNoneMatch);
}

}  // namespace tarnu
