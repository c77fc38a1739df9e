#include "TarnuCore/ObjectStore/ObjectStore.h"

#include <random>
#include <stdexcept>

#include "TarnuCore/Net/BoundedSend.h"
#include "TarnuCore/Net/HTTPClient.h"
#include "TarnuCore/Platform/Cancellation.h"
#include "TarnuCore/Platform/StopScope.h"

namespace tarnu {

namespace {

// Invalid UTF-8 sequences become U+FFFD, as a lenient text decoder would.
std::string decodeUTF8Leniently(ByteView bytes) {
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        std::uint8_t lead = bytes[i];
        size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
        bool valid = length > 0 && i + length <= bytes.size();
        std::uint32_t code = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
        for (size_t k = 1; valid && k < length; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80)
                valid = false;
            else
                code = (code << 6) | (bytes[i + k] & 0x3F);
        }
        if (valid && length > 1) {
            static constexpr std::uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
            valid = code >= minimum[length] && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF);
        }
        if (valid) {
            out.append(reinterpret_cast<const char*>(&bytes[i]), length);
            i += length;
        } else {
            out += replacement;
            ++i;
        }
    }
    return out;
}

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
    size_t position = 0;
    while ((position = text.find(from, position)) != std::string::npos) {
        text.replace(position, from.size(), to);
        position += to.size();
    }
}

int backoffJitterMilliseconds() {
    static thread_local std::random_device source;
    return std::uniform_int_distribution<int>(0, 299)(source);
}

}  // namespace

std::optional<std::string> xmlElementValue(std::string_view name, ByteView body) {
    std::string text = decodeUTF8Leniently(body);
    std::string open = "<" + std::string(name) + ">";
    std::string close = "</" + std::string(name) + ">";
    auto start = text.find(open);
    if (start == std::string::npos) return std::nullopt;
    start += open.size();
    auto end = text.find(close, start);
    if (end == std::string::npos) return std::nullopt;
    std::string value = text.substr(start, end - start);
    replaceAll(value, "&quot;", "\"");
    replaceAll(value, "&apos;", "'");
    replaceAll(value, "&lt;", "<");
    replaceAll(value, "&gt;", ">");
    replaceAll(value, "&amp;", "&");
    return value;
}

StoredObject conditionalRead(const std::string& link, const std::string& key,
                             const std::optional<std::string>& ifNoneMatch, std::uint64_t limit) {
    HTTPRequest request;
    request.method = "GET";
    request.url = link;
    request.timeout = std::chrono::seconds(60);
    if (ifNoneMatch) request.headers.emplace_back("If-None-Match", *ifNoneMatch);
    HTTPResponse response;
    try {
        response = sendBounded(HTTPSession::shared(), std::move(request), limit, StopScope::current());
    } catch (const ResponseTooLarge& tooLarge) {
        throw R2Error::malformedResponse("GET " + key + ": " + tooLarge.what());
    }
    switch (response.status) {
        case 404:
            return StoredObject::missing();
        case 304:
            return StoredObject::unchanged();
        case 200:
            return StoredObject::found(std::move(response.body), response.header("ETag"));
        default:
            throw R2Error::http(response.status, xmlElementValue("Code", response.body), "GET " + key);
    }
}

StoredObject ObjectStore::getObject(const std::string& key, const std::optional<std::string>& ifNoneMatch) {
    return conditionalRead(downloadURL(key, 300), key, ifNoneMatch);
}

std::optional<std::string> ObjectStore::update(const std::string& key, int attempts, const UpdateBody& body,
                                               std::stop_token stop, const Sleeper& sleep) {
    if (attempts < 1) throw std::invalid_argument("update needs at least one attempt");
    for (int attempt = 1;; ++attempt) {
        bool lost = false;
        StoredObject current = getObject(key, std::nullopt);
        std::optional<Bytes> currentBytes;
        std::optional<std::string> currentTag;
        if (current.kind == StoredObject::Kind::found) {
            currentBytes = std::move(current.data);
            currentTag = std::move(current.etag);
        }
        std::optional<Bytes> next = body(currentBytes);
        if (!next) return currentTag;

        std::optional<WriteCondition> condition;
        if (currentTag)
            condition = WriteCondition::ifMatch(*currentTag);
        else if (!currentBytes)
            condition = WriteCondition::ifNoneExists();
        // An object that exists but came without a tag cannot be written
        // conditionally, and an unconditional write could silently drop a
        // concurrent writer's change. Treat the attempt as lost: a fresh read
        // normally carries the tag again, and if the store keeps omitting it
        // the caller gets WriteConflict rather than a lost update.
        if (!condition) lost = true;

        if (!lost) {
            try {
                bool enforced = putObject(key, *next, condition);
                StoredObject after = getObject(key, std::nullopt);
                const bool ours = after.kind == StoredObject::Kind::found && after.data == *next;
                // Another writer may have replaced the object since: its tag
                // is not the tag of what this call wrote.
                if (enforced) return ours ? after.etag : std::nullopt;
                if (ours) return after.etag;
                lost = true;
            } catch (const WriteConflict&) {
                lost = true;
            } catch (const R2Error& error) {
                // Some stores answer the loser of two overlapping writes 500:
                // the object may have changed, or the write may even have
                // landed. Read again and merge at once rather than wait as
                // for a store that is away: this call's bytes found mean
                // written; other bytes mean lost, and on the last attempt the
                // store's own error is passed on.
                if (error.kind() != R2Error::Kind::http || error.status() < 500) throw;
                StoredObject after = getObject(key, std::nullopt);
                if (after.kind == StoredObject::Kind::found && after.data == *next) return after.etag;
                if (attempt >= attempts) throw;
                lost = true;
            }
        }
        if (attempt >= attempts) throw WriteConflict();
        auto wait = std::chrono::milliseconds(200 * attempt + backoffJitterMilliseconds());
        bool completed = sleep ? sleep(wait, stop) : sleepFor(wait, stop);
        if (!completed || stop.stop_requested()) throw CancellationError();
    }
}

}  // namespace tarnu
