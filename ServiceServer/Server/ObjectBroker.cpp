/*
 * Signs links to objects in an S3-compatible store with Signature Version 4, and reads and lists
 * the store through such links. The base class builds its range reads, listings and batches on the
 * virtual presign; S3ObjectBroker answers that with a LinkSigner and leaves multipart, delete and
 * head requests to its R2Client. LinkSigner keeps the last second's signing state under a mutex
 * and hands it out as a shared immutable object, so signing itself runs without the lock. The
 * single and batch signing paths must produce the same bytes for the same key and moment. The
 * credentials for all this come from a KEY=VALUE text parsed at the end.
 */
#include "ServiceServer/Server/ObjectBroker.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <map>
#include <stdexcept>

#include "ServiceServer/Server/Hashing.h"
#include "TarnuCore/Net/HTTPClient.h"
#include "TarnuCore/Net/URL.h"

namespace tarnu {

std::optional<Bytes> ObjectBroker::readRange(const std::string& key, std::uint64_t offset, std::uint64_t length) {
    // A Range header names its last byte, so an empty range cannot be written: it would end before
    // it starts.
    if (length == 0) return Bytes{};
    HTTPRequest request;
    request.url = presign("GET", key, {}, 300);
    // The end is inclusive: offset 100 and length 50 ask for bytes=100-149.
    request.headers.emplace_back("Range",
                                 "bytes=" + std::to_string(offset) + "-" + std::to_string(offset + length - 1));
    request.timeout = std::chrono::seconds(30);
    HTTPResponse response = HTTPSession::shared().send(std::move(request));
    if (response.status == 404) return std::nullopt;
    // The range starts past the end of the object, which is an empty read and not a missing
    // object.
    if (response.status == 416) return Bytes{};
    if (response.status == 206) return std::move(response.body);
    if (response.status == 200) {
        // A store that ignores ranges sends the whole object.
        if (offset >= response.body.size()) return Bytes{};
        // Cuts the range at the end of the object, as a 206 answer would: with 120 bytes stored,
        // offset 100 and length 50 give the last 20.
        const auto end = std::min<std::uint64_t>(response.body.size(), offset + length);
        return Bytes(response.body.begin() + static_cast<std::ptrdiff_t>(offset),
                     response.body.begin() + static_cast<std::ptrdiff_t>(end));
    }
    throw std::runtime_error("the store answered " + std::to_string(response.status));
}

std::vector<std::string> ObjectBroker::presignAll(const std::string& method, const std::vector<std::string>& keys,
                                                  std::int64_t expires) {
    std::vector<std::string> links;
    links.reserve(keys.size());
    for (const auto& key : keys) links.push_back(presign(method, key, {}, expires));
    return links;
}

void ObjectBroker::presignEach(const std::string& method, const std::vector<std::string_view>& keys,
                               std::int64_t expires, const LinkSink& each) {
    // The link is a temporary that lasts only for the call to each, so a sink that wants to keep
    // it must copy it.
    for (std::size_t i = 0; i < keys.size(); ++i) each(i, presign(method, std::string(keys[i]), {}, expires));
}

namespace {

// One pass from left to right, and text already replaced is not read again: "&amp;lt;" becomes
// "&lt;" and not "<". An ampersand that starts none of the listed entities is copied as it is.
std::string unescapedXML(std::string_view text) {
    static constexpr std::pair<std::string_view, char> entities[] = {
        {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&amp;", '&'}};
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        bool replaced = false;
        if (text[at] == '&')
            for (const auto& [entity, plain] : entities)
                if (text.substr(at, entity.size()) == entity) {
                    out += plain;
                    at += entity.size();
                    replaced = true;
                    break;
                }
        if (!replaced) out += text[at++];
    }
    return out;
}

// The texts of each <tag> inside each <within> element of a listing, in order.
std::vector<std::string> elementsIn(std::string_view xml, std::string_view within, std::string_view tag) {
    // A plain text search, not an XML parser. An element without the inner tag adds nothing to the
    // result, and only the first inner tag of an element counts.
    std::vector<std::string> out;
    const std::string open = "<" + std::string(within) + ">", close = "</" + std::string(within) + ">";
    const std::string innerOpen = "<" + std::string(tag) + ">", innerClose = "</" + std::string(tag) + ">";
    for (std::size_t at = 0; (at = xml.find(open, at)) != std::string_view::npos;) {
        const std::size_t end = xml.find(close, at);
        // An element that is never closed ends the search; what was found before it is still
        // returned.
        if (end == std::string_view::npos) break;
        const std::string_view block = xml.substr(at, end - at);
        const std::size_t start = block.find(innerOpen);
        if (start != std::string_view::npos) {
            const std::size_t stop = block.find(innerClose, start);
            if (stop != std::string_view::npos)
                out.push_back(unescapedXML(block.substr(start + innerOpen.size(), stop - start - innerOpen.size())));
        }
        at = end + close.size();
    }
    return out;
}

}  // namespace

ObjectBroker::Listing ObjectBroker::list(const std::string& prefix, const std::string& delimiter, std::size_t most) {
    Listing listing;
    std::optional<std::string> token;
    do {
        QueryItems query{{"list-type", "2"}, {"prefix", prefix}};
        if (!delimiter.empty()) query.emplace_back("delimiter", delimiter);
        if (token) query.emplace_back("continuation-token", *token);
        HTTPRequest request;
        // The empty key addresses the bucket itself, and the query is signed into the link, so it
        // cannot be changed after this.
        request.url = presign("GET", "", query, 300);
        request.timeout = std::chrono::seconds(30);
        HTTPResponse response = HTTPSession::shared().send(std::move(request));
        if (response.status != 200) throw std::runtime_error("the store answered " + std::to_string(response.status));
        // A view into the response body, valid only within this turn of the loop; elementsIn
        // returns strings of its own.
        const std::string_view xml(reinterpret_cast<const char*>(response.body.data()), response.body.size());
        const auto keys = elementsIn(xml, "Contents", "Key");
        const auto sizes = elementsIn(xml, "Contents", "Size");
        // Keys and sizes come from two separate searches and are paired by position, so this
        // relies on each Contents element holding both. A key past the end of the sizes gets 0.
        for (std::size_t i = 0; i < keys.size(); ++i) {
            std::uint64_t size = 0;
            if (i < sizes.size()) size = std::strtoull(sizes[i].c_str(), nullptr, 10);
            listing.objects.emplace_back(keys[i], size);
        }
        for (auto& group : elementsIn(xml, "CommonPrefixes", "Prefix")) listing.groups.push_back(std::move(group));
        // Exactly most entries do not count as truncated; it takes one more to stop here. The
        // surplus is cut off after sorting.
        if (listing.objects.size() + listing.groups.size() > most) {
            listing.truncated = true;
            break;
        }
        auto next = elementsIn(xml, "ListBucketResult", "NextContinuationToken");
        token = next.empty() || next.front().empty() ? std::nullopt : std::optional<std::string>(next.front());
    } while (token);
    std::sort(listing.objects.begin(), listing.objects.end());
    std::sort(listing.groups.begin(), listing.groups.end());
    if (listing.objects.size() > most) listing.objects.resize(most);
    // Objects go first and groups fill what is left: with most at 10, 8 objects and 5 groups
    // become 8 and 2. The subtraction cannot go below zero, because the objects were cut to most
    // just before.
    if (listing.objects.size() + listing.groups.size() > most) listing.groups.resize(most - listing.objects.size());
    return listing;
}

namespace {

// SigV4::uriEncode's characters kept as they are: 1 for the unreserved, 2
// for the slash (kept in a path). A table, since a links call encodes every
// byte of a hundred keys.
constexpr auto keptCharacters = [] {
    std::array<std::uint8_t, 256> table{};
    for (int c = 0; c < 256; ++c)
        table[c] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                           c == '_' || c == '~'
                       ? 1
                       : 0;
    // The values are bits, not ranks, so a caller can test for either kind or both with one mask.
    table['/'] = 2;
    return table;
}();

// SigV4::uriEncode, appending.
void appendEncoded(std::string& out, std::string_view text, bool keepSlash) {
    static constexpr char digits[] = "0123456789ABCDEF";
    // 3 accepts both bits, so the slash stays; 1 accepts the unreserved characters alone, so it is
    // escaped. "a b/c" becomes "a%20b/c" with keepSlash and "a%20b%2Fc" without.
    const std::uint8_t kept = keepSlash ? 3 : 1;
    std::size_t at = 0;
    while (at < text.size()) {
        // The run of characters kept as they are, in one append.
        std::size_t end = at;
        while (end < text.size() && (keptCharacters[static_cast<unsigned char>(text[end])] & kept)) ++end;
        out.append(text.data() + at, end - at);
        if (end == text.size()) break;
        // Unsigned, so that the shift gives a digit index from 0 to 15 for bytes above 0x7F too.
        const auto c = static_cast<unsigned char>(text[end]);
        const char escape[3] = {'%', digits[c >> 4], digits[c & 0x0f]};
        out.append(escape, 3);
        at = end + 1;
    }
}

std::string encoded(std::string_view text, bool keepSlash) {
    std::string out;
    out.reserve(text.size() + 8);
    appendEncoded(out, text, keepSlash);
    return out;
}

// For values from 0 to 99: 7 gives "07". Dates and times in a signature have a fixed width, so the
// zero must not be dropped.
std::string twoDigits(int n) { return {static_cast<char>('0' + n / 10 % 10), static_cast<char>('0' + n % 10)}; }

}  // namespace

LinkSigner::LinkSigner(const R2Credentials& credentials, SigV4::Clock clock)
    : accessKeyId_(credentials.accessKeyId),
      secretAccessKey_(credentials.secretAccessKey),
      bucketPath_(encoded("/" + credentials.bucket + "/", true)),
      clock_(std::move(clock)) {
    // The endpoint as SigV4 reads it from an object's URL.
    auto url = parseURL(credentials.endpoint());
    if (!url) throw std::invalid_argument("the object store endpoint is not a URL");
    // Keeps a port just as the endpoint gives it, while host_ below drops the scheme's default
    // one, as clients do in the Host header. With https and port 443 only origin_ carries the
    // port; with 9000 both do. A signed host that differs from the header sent would make the
    // store refuse the link.
    origin_ = url->scheme + "://" + url->host + (url->port ? ":" + std::to_string(*url->port) : "");
    const int defaultPort = url->scheme == "http" ? 80 : 443;
    host_ = url->port && *url->port != defaultPort ? url->host + ":" + std::to_string(*url->port) : url->host;
}

// Returns a shared pointer to a constant, so a caller's Moment stays valid and unchanged while
// another thread puts a newer one in last_. Callers should take it once per link or batch, so that
// the date in the query and the one in the signed text agree.
std::shared_ptr<const LinkSigner::Moment> LinkSigner::moment() const {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(clock_());
    std::lock_guard lock(mutex_);
    if (last_ && last_->second == seconds) return last_;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    const std::string date = std::to_string(utc.tm_year + 1900) + twoDigits(utc.tm_mon + 1) + twoDigits(utc.tm_mday);
    const std::string requestTime =
        date + "T" + twoDigits(utc.tm_hour) + twoDigits(utc.tm_min) + twoDigits(utc.tm_sec) + "Z";
    // The signing key depends on the date alone: derived again only when it turns.
    if (last_ && last_->scope.compare(0, date.size(), date) == 0) {
        // The new object copies from the old one, which stays alive until the assignment replaces
        // it.
        last_ =
            std::make_shared<const Moment>(Moment{seconds, requestTime, last_->credential, last_->scope, last_->key});
        return last_;
    }
    const std::string scope =
        date + "/" + std::string(R2Credentials::region) + "/" + std::string(R2Credentials::service) + "/aws4_request";
    // The key is derived in a chain in which each result keys the next HMAC. The order of date,
    // region, service and the closing word is fixed by the signing scheme and matches the parts of
    // the scope.
    const std::string secret = "AWS4" + secretAccessKey_;
    auto key = ServiceHashing::hmac(asBytes(secret), date);
    key = ServiceHashing::hmac(key, R2Credentials::region);
    key = ServiceHashing::hmac(key, R2Credentials::service);
    key = ServiceHashing::hmac(key, "aws4_request");
    // The credential is stored already encoded, its slashes as %2F, since it is used only as a
    // query value. The scope stays plain for the text to sign.
    last_ = std::make_shared<const Moment>(
        Moment{seconds, requestTime, encoded(accessKeyId_ + "/" + scope, false), scope, ServiceHashing::HMACKey(key)});
    return last_;
}

namespace {

void checkLifetime(std::int64_t expires) {
    // Both bounds are allowed: 1 and the maximum pass, while 0 or a negative lifetime throws.
    if (expires < 1 || expires > SigV4::maxPresignExpiry)
        throw std::invalid_argument("a presigned link must live from 1 to 604800 seconds");
}

}  // namespace

std::string LinkSigner::presign(std::string_view method, std::string_view key, const R2Client::QueryItems& query,
                                std::int64_t expires) const {
    checkLifetime(expires);
    // The temporary pointer from moment() lives until sign returns, so the reference stays valid.
    return sign(*moment(), method, key, query, expires);
}

std::vector<std::string> LinkSigner::presignAll(std::string_view method, const std::vector<std::string>& keys,
                                                std::int64_t expires) const {
    std::vector<std::string> links;
    links.reserve(keys.size());
    const std::vector<std::string_view> views(keys.begin(), keys.end());
    // The view is good only during the callback, so each link is copied into the result.
    presignEach(method, views, expires, [&](std::size_t, std::string_view link) { links.emplace_back(link); });
    return links;
}

void LinkSigner::presignEach(std::string_view method, const std::vector<std::string_view>& keys, std::int64_t expires,
                             const ObjectBroker::LinkSink& each) const {
    // Checked before the empty case, so a bad lifetime throws even when there are no keys.
    checkLifetime(expires);
    if (keys.empty()) return;
    // Held for the whole batch, so its links carry the same time even if the second turns while
    // they are made.
    const auto now = moment();
    // A key of its own for the bucket itself, whose path has no slash.
    if (std::any_of(keys.begin(), keys.end(), [](std::string_view key) { return key.empty(); })) {
        for (std::size_t i = 0; i < keys.size(); ++i) each(i, sign(*now, method, keys[i], {}, expires));
        return;
    }
    // Every link of the batch shares all but its key and signature: the
    // query, the signed header, the string to sign up to its hash (exactly a
    // block of SHA-256 for this scope), and the canonical request up to
    // where the keys part. Those are built and digested once.
    std::string query = "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=";
    query += now->credential;
    query += "&X-Amz-Date=";
    query += now->requestTime;
    query += "&X-Amz-Expires=";
    query += std::to_string(expires);
    query += "&X-Amz-SignedHeaders=host";
    // Everything in the canonical request after the path: the query, the host header, the blank
    // line that closes the headers, the list of signed headers and the payload marker.
    const std::string tail = "\n" + query + "\nhost:" + host_ + "\n\nhost\n" + std::string(SigV4::unsignedPayload);
    const std::string linkStart = origin_ + bucketPath_;
    const std::string linkQuery = "?" + query + "&X-Amz-Signature=";
    // Most keys hold all of the shared part found so far: one memcmp each,
    // the byte-by-byte search only where a key parts earlier.
    const std::string_view first = keys.front();
    // Only ever shrinks, down to the beginning that all keys have in common. For "p/a1", "p/a2"
    // and "p/b" it goes from 4 to 3 to 2. With a single key it covers the whole key, and the
    // remainder encoded later is empty.
    std::size_t shared = first.size();
    for (const auto& key : keys) {
        if (key.size() >= shared && std::memcmp(key.data(), first.data(), shared) == 0) continue;
        shared = static_cast<std::size_t>(
            std::mismatch(key.begin(), key.begin() + static_cast<std::ptrdiff_t>(std::min(shared, key.size())),
                          first.begin())
                .first -
            key.begin());
    }
    // Percent-encoding goes byte by byte, so the shared beginning of the
    // keys encodes to the shared beginning of their encodings.
    std::string start = std::string(method) + "\n" + bucketPath_;
    const std::size_t encodedAt = start.size();
    appendEncoded(start, first.substr(0, shared), true);
    // A view into start, so start must not be changed from here on. The split may fall inside a
    // UTF-8 character: keys that part between C3 A9 and C3 A8 share "%C3" and differ in "%A9" and
    // "%A8".
    const std::string_view sharedEncoded = std::string_view(start).substr(encodedAt);
    const ServiceHashing::PrefixDigest canonical(start);
    const ServiceHashing::HMACKey key =
        now->key.afterPrefix("AWS4-HMAC-SHA256\n" + now->requestTime + "\n" + now->scope + "\n");

    // Each link is made in one buffer of this call's own (`each` may sign
    // again), which keeps the links' shared beginning (the key's shared part
    // encoded once), its canonical request digested from the shared state
    // and its signature written into the room left for it.
    std::string link;
    // An escaped byte takes three characters, and a hex signature 64. The size is judged by the
    // first key; a longer one just makes the buffer grow.
    link.reserve(linkStart.size() + linkQuery.size() + 64 + 3 * first.size());
    link += linkStart;
    link += sharedEncoded;
    const std::size_t rest = link.size();  // where the key past its shared part goes
    char hashed[64];
    for (std::size_t i = 0; i < keys.size(); ++i) {
        // Drops the last link's key remainder, query and signature, and keeps the shared
        // beginning.
        link.resize(rest);
        appendEncoded(link, keys[i].substr(shared), true);
        const std::size_t queryAt = link.size();
        link += linkQuery;
        // Hashes the encoded remainder of the key straight out of the link. This must come before
        // the append below, which could move the buffer under the view.
        ServiceHashing::writeHex(hashed, canonical.of(std::string_view(link).substr(rest, queryAt - rest), tail));
        link.append(64, '0');
        // Overwrites the 64 zeros just added. They are only room for the signature and are not
        // part of what is signed.
        ServiceHashing::writeHex(link.data() + link.size() - 64, key.sign(std::string_view(hashed, sizeof hashed)));
        each(i, link);
    }
}

std::string LinkSigner::sign(const Moment& now, std::string_view method, std::string_view key,
                             const R2Client::QueryItems& query, std::int64_t expires) const {
    // Each thread builds its strings in buffers of its own, kept between
    // links: a batch signs hundreds.
    thread_local std::string canonical, toSign;
    // Clearing keeps the capacity, so later links on this thread seldom allocate. The result is
    // returned in a string of its own, since the next call reuses these buffers.
    canonical.clear();
    canonical.append(method).push_back('\n');
    // Positions and not pointers, because the buffer may move as it grows. The path and the query
    // are later copied from these spans, so the URL holds exactly the bytes that were signed.
    const std::size_t uriStart = canonical.size();
    // No key: the bucket itself (a listing), "/bucket" without the slash
    // that would name an object of an empty key.
    if (key.empty())
        canonical.append(bucketPath_, 0, bucketPath_.size() - 1);
    else
        canonical += bucketPath_;
    appendEncoded(canonical, key, true);
    const std::size_t uriEnd = canonical.size();
    canonical.push_back('\n');
    const std::size_t queryStart = canonical.size();
    // Takes the append step as a parameter, so the same items can go straight into the request or
    // into a list to be sorted. The values must already be encoded: encoding the credential again
    // would turn %2F into %252F.
    auto signing = [&](auto&& append) {
        append("X-Amz-Algorithm", "AWS4-HMAC-SHA256");
        append("X-Amz-Credential", now.credential);
        append("X-Amz-Date", now.requestTime);
        append("X-Amz-Expires", std::to_string(expires));
        append("X-Amz-SignedHeaders", "host");
    };
    auto appendItem = [&](std::string_view name, std::string_view value) {
        if (canonical.size() != queryStart) canonical.push_back('&');
        canonical += name;
        canonical.push_back('=');
        canonical += value;
    };
    if (query.empty()) {
        // The signing items alone, already in their canonical order.
        signing(appendItem);
    } else {
        // The query in canonical order: encoded names and values, sorted.
        std::vector<std::pair<std::string, std::string>> items;
        signing([&](std::string_view name, std::string_view value) { items.emplace_back(name, value); });
        // An item without a value is signed as an empty one, with its equals sign.
        for (const auto& [name, value] : query)
            items.emplace_back(encoded(name, false), encoded(value.value_or(""), false));
        // Sorted after encoding and by byte value, so upper case comes first: X-Amz-Date stands
        // before list-type.
        std::sort(items.begin(), items.end());
        for (const auto& [name, value] : items) appendItem(name, value);
    }
    const std::size_t queryEnd = canonical.size();
    canonical += "\nhost:";
    canonical += host_;
    canonical += "\n\nhost\n";
    canonical += SigV4::unsignedPayload;

    toSign.clear();
    toSign += "AWS4-HMAC-SHA256\n";
    toSign += now.requestTime;
    toSign.push_back('\n');
    toSign += now.scope;
    toSign.push_back('\n');
    // The text to sign ends with the hash of the canonical request and has no line break after it.
    ServiceHashing::appendHex(toSign, ServiceHashing::sha256(canonical));

    std::string url;
    url.reserve(origin_.size() + (queryEnd - uriStart) + 96);
    url += origin_;
    url.append(canonical, uriStart, uriEnd - uriStart);
    url.push_back('?');
    url.append(canonical, queryStart, queryEnd - queryStart);
    // The signature goes last and outside the signed query, since it cannot cover itself.
    url += "&X-Amz-Signature=";
    ServiceHashing::appendHex(url, now.key.sign(toSign));
    return url;
}

// The client and the signer are built from the same credentials, so links and direct requests
// reach the same bucket.
S3ObjectBroker::S3ObjectBroker(R2Credentials credentials) : client_(credentials), signer_(credentials) {}

std::string S3ObjectBroker::presign(const std::string& method, const std::string& key, const QueryItems& query,
                                    std::int64_t expires) {
    return signer_.presign(method, key, query, expires);
}

std::vector<std::string> S3ObjectBroker::presignAll(const std::string& method, const std::vector<std::string>& keys,
                                                    std::int64_t expires) {
    return signer_.presignAll(method, keys, expires);
}

// Replaces the base class's loop of single links, so the batch shares one moment and the work on
// its common parts.
void S3ObjectBroker::presignEach(const std::string& method, const std::vector<std::string_view>& keys,
                                 std::int64_t expires, const LinkSink& each) {
    signer_.presignEach(method, keys, expires, each);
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
        // A last line without a line break empties the text, which ends the loop after that line
        // is handled.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        // The trailing CR goes too, so files with CRLF line ends read the same.
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.remove_suffix(1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        if (line.empty() || line.front() == '#') continue;
        auto equals = line.find('=');
        // A line without an equals sign or without a name is skipped and not an error. The split
        // is at the first equals sign, so a value may contain more of them.
        if (equals == std::string_view::npos || equals == 0) continue;
        std::string_view name = line.substr(0, equals);
        std::string_view value = line.substr(equals + 1);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        // Strips one matching pair of quotes, and spaces inside them stay: R2_BUCKET = "my files"
        // gives my files. The length test keeps a lone quote from counting as both ends.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        // When a name appears twice, the later line wins.
        values[std::string(name)] = std::string(value);
    }
    // A missing name and an empty value both come back as an empty string, so the checks below
    // treat them alike.
    auto take = [&](std::string_view name) {
        auto found = values.find(name);
        return found == values.end() ? std::string() : found->second;
    };
    R2Credentials credentials{take("R2_ACCOUNT_ID"), take("R2_ACCESS_KEY_ID"), take("R2_SECRET_ACCESS_KEY"),
                              take("R2_BUCKET"), std::nullopt};
    if (credentials.accessKeyId.empty() || credentials.secretAccessKey.empty() || credentials.bucket.empty())
        throw std::invalid_argument("the store keys need R2_ACCESS_KEY_ID, R2_SECRET_ACCESS_KEY and R2_BUCKET");
    // An endpoint given here makes the account id optional. It may have a path of at most "/" and
    // no query, and plain http is accepted for a loopback host only.
    if (auto endpoint = take("R2_ENDPOINT"); !endpoint.empty()) {
        auto parts = parseURL(endpoint);
        if (!parts || (parts->scheme != "https" && !(parts->scheme == "http" && isLoopbackHost(parts->host))) ||
            (!parts->path.empty() && parts->path != "/") || parts->query)
            throw std::invalid_argument("R2_ENDPOINT must be https://host[:port], or http:// on this computer only");
        // The port is stored as 0 when the URL names none.
        credentials.explicitEndpoint = R2Endpoint{parts->scheme, parts->host, parts->port.value_or(0)};
    } else if (credentials.accountId.empty()) {
        throw std::invalid_argument("the store keys need R2_ACCOUNT_ID or R2_ENDPOINT");
    }
    return credentials;
}

}  // namespace tarnu
