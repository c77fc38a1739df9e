/*
 * Decides whether a request carries a valid AWS Signature Version 4, either in its Authorization
 * header or in the query of a presigned link. checkSignature() picks the form; each path parses
 * the fields, tests the key id and the times, then rebuilds the request as the client signed it
 * and signs it again with the stored secret. Acceptance needs the two signatures to be equal. In
 * both paths the outcome starts as malformed and turns to mismatch just before signing, so a plain
 * early return carries the right reason, which refusal() turns into an answer.
 */
#include "ObjectServer/Server/RequestSignature.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <vector>

#include "TarnuCore/Net/URL.h"
#include "TarnuCore/ObjectStore/SigV4.h"
#include "TarnuCrypto/Digest.h"

namespace tarnu {

namespace {

using Outcome = SignatureCheck::Outcome;

struct Credential {
    std::string accessKeyId, date, region, service;
};

// "AKID/20130524/region/s3/aws4_request"
std::optional<Credential> parseCredential(std::string_view text) {
    std::vector<std::string> fields;
    size_t start = 0;
    while (true) {
        auto slash = text.find('/', start);
        fields.emplace_back(
            text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
        if (fields.size() > 5) return std::nullopt;
    }
    // An empty date or another service gets through here; the callers compare the date with the
    // timestamp's first eight characters and the service with s3.
    if (fields.size() != 5 || fields[4] != "aws4_request" || fields[0].empty() || fields[2].empty())
        return std::nullopt;
    return Credential{fields[0], fields[1], fields[2], fields[3]};
}

// Takes the same time wherever the first difference lies, so timing does not tell how much of a
// signature was right.
bool sameText(std::string_view a, std::string_view b) { return constantTimeEqual(asBytes(a), asBytes(b)); }

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// A Host header that can stand as a URL's authority: no path, query, user.
bool isPlainAuthority(std::string_view host) {
    if (host.empty() || host.size() > 255) return false;
    return std::all_of(host.begin(), host.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
    });
}

// The clock is fixed to the request's own date, since signing at the current time would give a
// different signature. The lambda captures `at` by value because the signer outlives this call.
SigV4 signerFor(const AccessKeys& keys, const Credential& credential, std::chrono::system_clock::time_point at) {
    return SigV4{keys.accessKeyId, keys.secretAccessKey, credential.region, credential.service, [at] { return at; }};
}

SignatureCheck checkHeaderSigned(const S3Request& request, std::string_view authorization, const AccessKeys& keys,
                                 std::chrono::system_clock::time_point now) {
    SignatureCheck check;
    check.outcome = Outcome::malformed;
    constexpr std::string_view algorithm = "AWS4-HMAC-SHA256 ";
    if (!authorization.starts_with(algorithm)) return check;
    std::string_view rest = authorization.substr(algorithm.size());
    std::optional<std::string_view> credentialText, signedHeaders, signature;
    // The fields may come in any order, with or without spaces after the commas; a repeated one
    // replaces the earlier, and an unknown one makes the header malformed.
    while (!rest.empty()) {
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == ',')) rest.remove_prefix(1);
        auto end = rest.find(',');
        std::string_view item = rest.substr(0, end);
        while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
        if (item.starts_with("Credential="))
            credentialText = item.substr(11);
        else if (item.starts_with("SignedHeaders="))
            signedHeaders = item.substr(14);
        else if (item.starts_with("Signature="))
            signature = item.substr(10);
        else if (!item.empty())
            return check;
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    if (!credentialText || !signedHeaders || !signature) return check;
    auto credential = parseCredential(*credentialText);
    if (!credential || credential->service != "s3") return check;
    if (credential->accessKeyId != keys.accessKeyId) {
        check.outcome = Outcome::unknownKey;
        return check;
    }
    auto dateText = request.header("x-amz-date");
    auto payload = request.header("x-amz-content-sha256");
    if (!dateText || !payload) return check;
    auto date = parseAmzDate(*dateText);
    // The credential's day must be that of the timestamp: 20130524T000000Z goes with a credential
    // dated 20130524.
    if (!date || dateText->substr(0, 8) != credential->date) return check;
    if (*date > now + maxClockSkew || *date < now - maxClockSkew) {
        check.outcome = Outcome::skewed;
        return check;
    }
    // The hash is the client's claim, as the body is not seen here. It is either the unsigned
    // marker or 64 lower-case hex digits; anything else is malformed.
    if (*payload != SigV4::unsignedPayload &&
        (payload->size() != 64 || !std::all_of(payload->begin(), payload->end(), [](char c) {
             return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         })))
        return check;

    // The request as the client signed it: exactly the headers it names, the
    // target as sent. The signer adds nothing the client did not sign, so its
    // header list must come out the same.
    HTTPRequest copy;
    copy.method = request.method;
    copy.url = "http://127.0.0.1" + request.target;
    std::vector<std::string> names;
    size_t start = 0;
    // Splits on semicolons: host;x-amz-date is 15 characters, so the second name ends at 15, start
    // becomes 16 and the loop ends. An empty list yields one empty name, which the host test
    // refuses.
    while (start <= signedHeaders->size()) {
        auto end = signedHeaders->find(';', start);
        if (end == std::string_view::npos) end = signedHeaders->size();
        names.push_back(lower(signedHeaders->substr(start, end - start)));
        start = end + 1;
    }
    if (std::find(names.begin(), names.end(), "host") == names.end()) return check;
    for (const auto& name : names) {
        std::string value;
        bool found = false;
        // A header sent more than once is joined with commas in the order it arrived, so values a
        // and b are signed as a,b.
        for (const auto& [headerName, headerValue] : request.headers) {
            if (lower(headerName) != name) continue;
            value += (found ? "," : "") + headerValue;
            found = true;
        }
        if (!found) {
            check.outcome = Outcome::mismatch;
            return check;
        }
        // A signature cannot cover the header that carries it, and the copy's Authorization is
        // read below as the signer's own.
        if (name == "authorization") return check;
        copy.headers.emplace_back(name, value);
    }
    check.outcome = Outcome::mismatch;
    try {
        SigV4::Signature expected = signerFor(keys, *credential, *date).sign(copy, *payload);
        auto produced = headerValue(copy.headers, "Authorization");
        // The comma closes the list, so a signer list of host;x-amz-date does not pass for a
        // client list of host.
        if (!produced || produced->find("SignedHeaders=" + std::string(*signedHeaders) + ",") == std::string::npos)
            return check;
        if (!sameText(expected.signature, *signature)) return check;
    } catch (const std::invalid_argument&) {
        check.outcome = Outcome::malformed;
        return check;
    }
    check.outcome = Outcome::accepted;
    check.payloadHash = *payload;
    return check;
}

SignatureCheck checkPresigned(const S3Request& request, const S3Target& target, const AccessKeys& keys,
                              std::chrono::system_clock::time_point now) {
    SignatureCheck check;
    check.outcome = Outcome::malformed;
    auto algorithm = target.value("X-Amz-Algorithm");
    auto credentialText = target.value("X-Amz-Credential");
    auto dateText = target.value("X-Amz-Date");
    auto expiresText = target.value("X-Amz-Expires");
    auto signedHeaders = target.value("X-Amz-SignedHeaders");
    auto signature = target.value("X-Amz-Signature");
    auto host = request.header("Host");
    // The values are dereferenced only once this test has found them present. The host is checked
    // because it goes into a URL, where a slash or question mark would move the start of the path.
    if (!algorithm || *algorithm != "AWS4-HMAC-SHA256" || !credentialText || !dateText || !expiresText ||
        !signedHeaders || !signature || !host || !isPlainAuthority(*host))
        return check;
    auto credential = parseCredential(*credentialText);
    if (!credential || credential->service != "s3") return check;
    if (credential->accessKeyId != keys.accessKeyId) {
        check.outcome = Outcome::unknownKey;
        return check;
    }
    auto date = parseAmzDate(*dateText);
    auto expires = parseDecimal(*expiresText);
    // The range test comes before the expiry is added to the date below, so a huge X-Amz-Expires
    // never reaches that sum.
    if (!date || dateText->substr(0, 8) != credential->date || !expires || *expires < 1 ||
        *expires > static_cast<std::uint64_t>(SigV4::maxPresignExpiry))
        return check;
    // The client presigns "host" only; a link signing more cannot be checked
    // the same way and is refused rather than half checked.
    if (*signedHeaders != "host") {
        check.outcome = Outcome::mismatch;
        return check;
    }
    // An old date is fine for a link, whose age is limited by its expiry; one too far ahead is
    // not.
    if (*date > now + maxClockSkew) {
        check.outcome = Outcome::skewed;
        return check;
    }
    // A link dated 12:00:00 with 60 seconds to live still works at 12:01:00 and is refused after
    // that.
    if (now > *date + std::chrono::seconds(*expires)) {
        check.outcome = Outcome::expired;
        return check;
    }
    // The link without its signing fields, as the client had it before.
    std::string_view raw = request.target;
    auto mark = raw.find('?');
    std::string url = "http://" + *host + std::string(raw.substr(0, mark));
    std::string kept;
    if (mark != std::string_view::npos) {
        std::string_view query = raw.substr(mark + 1);
        size_t start = 0;
        while (start < query.size()) {
            auto end = query.find('&', start);
            if (end == std::string_view::npos) end = query.size();
            std::string_view item = query.substr(start, end - start);
            // The name is decoded to recognise a signing field however it is escaped, but the item
            // is kept as sent: a=%31&X-Amz-Date=x&b=2 leaves a=%31&b=2.
            std::string name = percentDecode(item.substr(0, item.find('=')));
            if (!item.empty() && !name.starts_with("X-Amz-")) kept += (kept.empty() ? "" : "&") + std::string(item);
            start = end + 1;
        }
    }
    if (!kept.empty()) url += "?" + kept;
    check.outcome = Outcome::mismatch;
    try {
        SigV4::Signature expected;
        signerFor(keys, *credential, *date)
            .presign(url, request.method == "HEAD" ? "HEAD" : request.method, static_cast<std::int64_t>(*expires),
                     &expected);
        if (!sameText(expected.signature, *signature)) return check;
    } catch (const std::invalid_argument&) {
        check.outcome = Outcome::malformed;
        return check;
    }
    check.outcome = Outcome::accepted;
    check.payloadHash = std::string(SigV4::unsignedPayload);
    return check;
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> parseAmzDate(std::string_view text) {
    if (text.size() != 16 || text[8] != 'T' || text[15] != 'Z') return std::nullopt;
    // With digits assured, stoi below can neither throw nor accept a sign.
    for (size_t i = 0; i < 15; ++i)
        if (i != 8 && !std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
    auto number = [&](size_t at, size_t length) { return std::stoi(std::string(text.substr(at, length))); };
    std::tm utc{};
    utc.tm_year = number(0, 4) - 1900;
    utc.tm_mon = number(4, 2) - 1;
    utc.tm_mday = number(6, 2);
    utc.tm_hour = number(9, 2);
    utc.tm_min = number(11, 2);
    utc.tm_sec = number(13, 2);
    // Years the clock's nanosecond time points can hold, with room to spare.
    if (utc.tm_year < 70 || utc.tm_year > 300) return std::nullopt;
    // Second 60 is let through for a leap second, and timegm carries it into the next minute.
    if (utc.tm_mon < 0 || utc.tm_mon > 11 || utc.tm_mday < 1 || utc.tm_mday > 31 || utc.tm_hour > 23 ||
        utc.tm_min > 59 || utc.tm_sec > 60)
        return std::nullopt;
    // timegm reads the fields as UTC, where mktime would apply the machine's time zone.
    return std::chrono::system_clock::from_time_t(timegm(&utc));
}

S3Response SignatureCheck::refusal() const {
    switch (outcome) {
        // Breaks out to the last return, so even an accepted check yields a 403 here; look at the
        // outcome before calling.
        case Outcome::accepted:
            break;
        case Outcome::missing:
            return s3Error(403, "AccessDenied", "Access Denied");
        case Outcome::malformed:
            return s3Error(403, "AccessDenied", "The request's signature fields are malformed.");
        case Outcome::unknownKey:
            return s3Error(403, "InvalidAccessKeyId",
                           "The AWS Access Key Id you provided does not exist in our records.");
        case Outcome::mismatch:
            return s3Error(403, "SignatureDoesNotMatch",
                           "The request signature we calculated does not match the signature you provided.");
        case Outcome::skewed:
            return s3Error(403, "RequestTimeTooSkewed",
                           "The difference between the request time and the current time is too large.");
        case Outcome::expired:
            return s3Error(403, "AccessDenied", "Request has expired");
    }
    return s3Error(403, "AccessDenied", "Access Denied");
}

SignatureCheck checkSignature(const S3Request& request, const S3Target& target, const AccessKeys& keys,
                              std::chrono::system_clock::time_point now) {
    // In a URL a # begins the fragment, so such a target would no longer read as one path and
    // query once placed in the URL to sign.
    if (request.target.find('#') != std::string::npos) return SignatureCheck{Outcome::malformed, {}};
    // The header takes precedence: a request with both forms is judged by it alone.
    if (auto authorization = request.header("Authorization"))
        return checkHeaderSigned(request, *authorization, keys, now);
    // Either field marks the request as a presigned link, so one that lacks the other is reported
    // as malformed and not as missing.
    if (target.has("X-Amz-Signature") || target.has("X-Amz-Credential"))
        return checkPresigned(request, target, keys, now);
    return SignatureCheck{Outcome::missing, {}};
}

}  // namespace tarnu
