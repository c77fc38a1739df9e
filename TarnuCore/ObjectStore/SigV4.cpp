/*
 * Signs requests with AWS Signature Version 4, either through headers set on the request or as a
 * link whose query carries the signature. Both ways parse the URL, read the clock once, write the
 * request as canonical text and pass that to signCanonical(), which hashes it and signs with a key
 * derived from the secret. The server rebuilds the same text, so encoding, sorting and trimming
 * must follow the scheme exactly. Header signing edits the request in place, and a signed header
 * changed afterwards no longer matches its signature.
 */
#include "TarnuCore/ObjectStore/SigV4.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

#include "TarnuCore/Net/URL.h"
#include "TarnuCrypto/Digest.h"

namespace tarnu {

namespace {

using QueryItems = std::vector<std::pair<std::string, std::string>>;

struct Stamp {
    std::string requestTime;  // 20130524T000000Z
    std::string date;         // 20130524
};

// Both strings come from one instant in UTC, so the date in the scope agrees with the request time
// even around midnight.
Stamp stampOf(std::chrono::system_clock::time_point when) {
    std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    Stamp stamp;
    // tm_year counts from 1900 and tm_mon from 0: May 2013 arrives as 113 and 4.
    stamp.date = fmt::format("{:04d}{:02d}{:02d}", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday);
    stamp.requestTime = stamp.date + fmt::format("T{:02d}{:02d}{:02d}Z", utc.tm_hour, utc.tm_min, utc.tm_sec);
    return stamp;
}

URLParts parsed(std::string_view url) {
    auto parts = parseURL(url);
    if (!parts) throw std::invalid_argument("cannot sign a request without a valid URL");
    return *parts;
}

// The port is named only when it differs from the scheme's default: https with 443 gives the bare
// host, https with 8443 gives "host:8443". The signed value has to equal the Host header that is
// sent.
std::string hostOf(const URLParts& url) {
    int defaultPort = url.scheme == "http" ? 80 : 443;
    if (url.port && *url.port != defaultPort) return url.host + ":" + std::to_string(*url.port);
    return url.host;
}

// Decoding first keeps an escaped path from being escaped twice: "/a%20b" becomes "/a b" and then
// "/a%20b" again, not "/a%2520b".
std::string canonicalURI(const URLParts& url) {
    std::string path = percentDecode(url.path);
    if (path.empty()) return "/";
    return SigV4::uriEncode(path, true);
}

QueryItems queryItemsOf(const URLParts& url) {
    QueryItems items;
    if (!url.query || url.query->empty()) return items;
    std::string_view query = *url.query;
    size_t start = 0;
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string_view::npos) end = query.size();
        std::string_view item = query.substr(start, end - start);
        auto equals = item.find('=');
        // Without '=', equals is npos and substr takes the whole item as the name, so "a=1&b"
        // yields ("a", "1") and ("b", "").
        items.emplace_back(percentDecode(item.substr(0, equals)),
                           equals == std::string_view::npos ? std::string() : percentDecode(item.substr(equals + 1)));
        start = end + 1;
    }
    return items;
}

std::string canonicalQuery(const QueryItems& items) {
    QueryItems encoded;
    for (const auto& [name, value] : items)
        encoded.emplace_back(SigV4::uriEncode(name, false), SigV4::uriEncode(value, false));
    // Sorting comes after encoding because the scheme orders the encoded text. Equal names fall
    // back to their values: "b=1&a=2&a=1" becomes "a=1&a=2&b=1".
    std::sort(encoded.begin(), encoded.end());
    std::string out;
    for (const auto& [name, value] : encoded) {
        if (!out.empty()) out += '&';
        out += name + "=" + value;
    }
    return out;
}

// Trims both ends and shrinks each inner run of spaces to one: "  a   b " becomes "a b".
std::string canonicalValue(std::string_view value) {
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    std::string out;
    for (char c : value) {
        if (c == ' ' && !out.empty() && out.back() == ' ') continue;
        out.push_back(c);
    }
    return out;
}

std::string lower(std::string_view text) {
    std::string out(text);
    // The cast to unsigned char matters: tolower is undefined for negative values, which a plain
    // char above 127 may have.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string hmacHex(ByteView key, std::string_view text) {
    auto mac = hmacSHA256(key, asBytes(text));
    return hexLower(mac);
}

}  // namespace

const std::string& SigV4::emptyPayloadSHA256() {
    // Computed on the first call and kept, so the returned reference stays valid.
    static const std::string hash = sha256Hex({});
    return hash;
}

std::string SigV4::sha256Hex(ByteView data) { return hexLower(sha256(data)); }

// Works byte by byte, so a UTF-8 "é" becomes "%C3%A9"; the scheme requires upper-case hex. Paths
// keep their slashes, while in query names and values a slash must become "%2F".
std::string SigV4::uriEncode(std::string_view text, bool keepSlash) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || (keepSlash && c == '/'))
            out.push_back(static_cast<char>(c));
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

namespace {

// Each HMAC result is the key of the next, in the fixed order date, region, service, terminator.
// The final key therefore fits only this scope, which must be the same one the caller names in its
// credential.
SigV4::Signature signCanonical(const SigV4& signer, std::string canonicalRequest, const Stamp& stamp) {
    std::string scope = stamp.date + "/" + signer.region + "/" + signer.service + "/aws4_request";
    SigV4::Signature result;
    result.stringToSign =
        "AWS4-HMAC-SHA256\n" + stamp.requestTime + "\n" + scope + "\n" + SigV4::sha256Hex(asBytes(canonicalRequest));
    std::string secret = "AWS4" + signer.secretAccessKey;
    auto k1 = hmacSHA256(asBytes(secret), asBytes(stamp.date));
    auto k2 = hmacSHA256(k1, asBytes(signer.region));
    auto k3 = hmacSHA256(k2, asBytes(signer.service));
    auto k4 = hmacSHA256(k3, asBytes(std::string_view("aws4_request")));
    result.signature = hmacHex(k4, result.stringToSign);
    // Moved only now, because the hash above still had to read it.
    result.canonicalRequest = std::move(canonicalRequest);
    return result;
}

}  // namespace

// The payload hash is taken as given and not compared with the body. The same text goes into the
// header and the last canonical line.
SigV4::Signature SigV4::sign(HTTPRequest& request, std::string_view payloadSHA256) const {
    URLParts url = parsed(request.url);
    Stamp stamp = stampOf(clock());
    // Removed before the headers are collected, so a request signed earlier can be signed again
    // without its old signature being covered.
    removeHeader(request.headers, "Authorization");
    setHeader(request.headers, "x-amz-date", stamp.requestTime);
    setHeader(request.headers, "x-amz-content-sha256", std::string(payloadSHA256));

    // The map sorts by lower-case name, as the scheme requires, and feeds both header strings in
    // the same order. A Host header in the request replaces the value derived from the URL.
    std::map<std::string, std::string> collected{{"host", hostOf(url)}};
    for (const auto& [name, value] : request.headers) collected[lower(name)] = canonicalValue(value);
    std::string signedHeaders, canonicalHeaders;
    for (const auto& [name, value] : collected) {
        if (!signedHeaders.empty()) signedHeaders += ';';
        signedHeaders += name;
        canonicalHeaders += name + ":" + value + "\n";
    }
    std::string method = request.method.empty() ? "GET" : request.method;
    // canonicalHeaders already ends in a newline, so the one added here produces the required
    // blank line before the signed names.
    std::string canonicalRequest = method + "\n" + canonicalURI(url) + "\n" + canonicalQuery(queryItemsOf(url)) + "\n" +
                                   canonicalHeaders + "\n" + signedHeaders + "\n" + std::string(payloadSHA256);
    Signature result = signCanonical(*this, std::move(canonicalRequest), stamp);
    std::string scope = stamp.date + "/" + region + "/" + service + "/aws4_request";
    setHeader(request.headers, "Authorization",
              "AWS4-HMAC-SHA256 Credential=" + accessKeyId + "/" + scope + ", SignedHeaders=" + signedHeaders +
                  ", Signature=" + result.signature);
    return result;
}

// Signs only the host header and leaves the payload unsigned, so whoever uses the link need not
// send further signed headers. An expiry out of range or an unparsable URL throws.
std::string SigV4::presign(std::string_view urlText, std::string_view method, std::int64_t expires,
                           Signature* details) const {
    if (expires < 1 || expires > maxPresignExpiry)
        throw std::invalid_argument("a presigned link must live from 1 to 604800 seconds");
    URLParts url = parsed(urlText);
    Stamp stamp = stampOf(clock());
    std::string scope = stamp.date + "/" + region + "/" + service + "/aws4_request";
    QueryItems items{{"X-Amz-Algorithm", "AWS4-HMAC-SHA256"},
                     {"X-Amz-Credential", accessKeyId + "/" + scope},
                     {"X-Amz-Date", stamp.requestTime},
                     {"X-Amz-Expires", std::to_string(expires)},
                     {"X-Amz-SignedHeaders", "host"}};
    // Parameters already in the URL are kept and signed together with the signing ones.
    for (auto& item : queryItemsOf(url)) items.push_back(std::move(item));
    std::string query = canonicalQuery(items);
    std::string uri = canonicalURI(url);
    std::string canonicalRequest = std::string(method) + "\n" + uri + "\n" + query + "\nhost:" + hostOf(url) +
                                   "\n\nhost\n" + std::string(unsignedPayload);
    Signature result = signCanonical(*this, std::move(canonicalRequest), stamp);
    std::string authority = url.host + (url.port ? ":" + std::to_string(*url.port) : "");
    // The signature comes last because it cannot cover itself. Path and query are the very strings
    // that were signed.
    std::string out = url.scheme + "://" + authority + uri + "?" + query + "&X-Amz-Signature=" + result.signature;
    if (details) *details = std::move(result);
    return out;
}

}  // namespace tarnu
