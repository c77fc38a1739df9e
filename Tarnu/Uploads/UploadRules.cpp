/*
 * Answers the upload engine's questions from the arguments alone: which id a job has, how long to
 * wait, how large a part is, what a failure means and what a credentials file holds. The part
 * functions build on each other, with isSinglePut asking partTarget and then chunksPerPart. Among
 * the failure functions isKeyRefusal comes first: message and meansStoreAway both ask it before
 * they look at the error's type. parseCredentials splits the text into lines, gathers the names
 * and values, and checks them only once all lines are read.
 */
#include "Tarnu/Uploads/UploadRules.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <vector>

#include "Tarnu/Store/DriveScope.h"
#include "TarnuCore/Net/HTTPClient.h"
#include "TarnuCore/Net/URL.h"
#include "TarnuCore/ObjectStore/R2Error.h"
#include "TarnuCore/ObjectStore/SigV4.h"
#include "TarnuCore/Service/TarnuAPI.h"

namespace tarnu::UploadRules {

UUID jobID(const UUID& drive, const UUID& file) {
    if (drive == DriveScope::main.id) return file;
    UUID result;
    // Exclusive or undoes itself: 0x5A ^ 0x0F is 0x55, and 0x55 ^ 0x0F is 0x5A again. The same
    // file id in two different drives thus gives two job ids.
    for (std::size_t i = 0; i < result.bytes.size(); ++i) result.bytes[i] = drive.bytes[i] ^ file.bytes[i];
    return result;
}

std::string keychainRefusal(KeychainStatus status) {
    if (status == KeychainStatusCode::interactionNotAllowed)
        return "Couldn't save to the Keychain: the desktop's keyring is locked, or its dialog was cancelled. Unlock "
               "the keyring (or let it make a new one when it asks) and try again.";
    return "Couldn't save to the Keychain (" + SharedKeychain::describe(status) + ").";
}

std::chrono::seconds retryDelay(int attempts) {
    // Both bounds keep the shift below in range. Attempt 5 gives 10 << 4 = 160; attempt 6 gives
    // 320, which the minimum brings down to 300.
    if (attempts < 1) attempts = 1;
    if (attempts > 6) return std::chrono::seconds(300);
    return std::chrono::seconds(std::min<std::int64_t>(300, std::int64_t{10} << (attempts - 1)));
}

int chunksPerPart(std::uint64_t target, std::int64_t chunkSize) {
    // The sign is tested before the cast, which would turn a negative size into a huge one; zero
    // would divide by zero. A chunk larger than the target still travels whole, so that part
    // exceeds the target.
    if (chunkSize <= 0 || static_cast<std::uint64_t>(chunkSize) > target) return 1;
    return static_cast<int>(target / static_cast<std::uint64_t>(chunkSize));
}

std::uint64_t partTarget(std::uint64_t size, bool streamed) {
    return streamed || size >= largeFileSize ? largePartTarget : smallPartTarget;
}

bool isSinglePut(std::uint64_t size, std::int64_t chunkSize) {
    if (chunkSize <= 0) return false;
    const auto chunk = static_cast<std::uint64_t>(chunkSize);
    // Rounds up, and an empty file counts as one chunk. With chunks of 4 MiB, a file of 8 MiB has
    // 2 and fits the 8 MiB target; one byte more makes 3, which does not.
    const std::uint64_t chunks = std::max<std::uint64_t>(1, (size + chunk - 1) / chunk);
    return chunks <= static_cast<std::uint64_t>(chunksPerPart(partTarget(size, false), chunkSize));
}

KeyFields keyFields(const ContentKey& key, bool personal, const std::optional<UUID>& driveAccess) {
    KeyFields fields;
    // Defaults are left out of the record, and entryKey puts them back on reading: no scope text
    // stands for team, no version for 1.
    if (key.scope != KeyScope::team) fields.keyScope = std::string(rawValue(key.scope));
    if (key.scope == KeyScope::restricted) fields.keyAccess = driveAccess;
    if (!personal) fields.keyVersion = key.version;
    return fields;
}

ContentKey entryKey(const std::optional<std::string>& scope, const std::optional<std::int64_t>& version) {
    ContentKey key;
    // An unknown scope text falls to restricted, not to team, so an unfamiliar record is never
    // taken for one under the team's key.
    if (scope) key.scope = parseKeyScope(*scope).value_or(KeyScope::restricted);
    key.version = version.value_or(1);
    return key;
}

bool isKeyRefusal(const std::exception& error) {
    // For a service error only signedOut counts, whatever its text says.
    if (auto* service = dynamic_cast<const TarnuAPI::ServiceError*>(&error))
        return service->errorCase() == TarnuAPI::ServiceError::Case::signedOut;
    if (auto* store = dynamic_cast<const R2Error*>(&error)) {
        // The status decides for HTTP errors, but a listed code is enough by itself: a 400 with
        // "ExpiredToken" is a refusal too.
        if (store->kind() == R2Error::Kind::http && (store->status() == 401 || store->status() == 403)) return true;
        static const std::vector<std::string> codes{"InvalidAccessKeyId", "SignatureDoesNotMatch", "ExpiredToken",
                                                    "InvalidToken", "AccessDenied"};
        return store->code() && std::find(codes.begin(), codes.end(), *store->code()) != codes.end();
    }
    return false;
}

std::string message(const std::exception& error) {
    if (isKeyRefusal(error)) return "The cloud refused the upload's keys.";
    if (auto* http = dynamic_cast<const HTTPError*>(&error)) {
        if (http->code() == HTTPError::Code::timedOut) return "The connection timed out.";
        // A host that cannot be found or reached keeps the transport's own words.
        if (http->code() == HTTPError::Code::connectionLost) return "The network dropped.";
    }
    // Gives, for example, "The cloud answered 503 (SlowDown).", or the number alone when the store
    // sent no code.
    if (auto* store = dynamic_cast<const R2Error*>(&error); store && store->kind() == R2Error::Kind::http) {
        std::string text = "The cloud answered " + std::to_string(store->status());
        if (store->code()) text += " (" + *store->code() + ")";
        return text + ".";
    }
    return error.what();
}

bool meansStoreAway(const std::exception& error) {
    // Asked first, so an answer carrying a refusal code is not taken for an outage, even with a
    // 5xx status. Of the rest, 503 and 429 mean away and 404 does not.
    if (isKeyRefusal(error)) return false;
    if (dynamic_cast<const HTTPError*>(&error)) return true;
    auto* store = dynamic_cast<const R2Error*>(&error);
    return store && store->kind() == R2Error::Kind::http && (store->status() >= 500 || store->status() == 429);
}

std::string waitingForStoreText(std::string_view reason) {
    return "Waiting for the store (" + std::string(reason) + "); files are kept on this computer";
}

std::string keyFingerprint(const std::string& accessKeyId) {
    auto hex =
        SigV4::sha256Hex(ByteView(reinterpret_cast<const std::uint8_t*>(accessKeyId.data()), accessKeyId.size()));
    // Keeps 8 of the digest's 32 bytes, enough to compare key ids without showing them.
    return hex.substr(0, 16);
}

namespace {

// Lines end at LF, CR, CR LF, VT, FF, NEL, LS and PS.
std::vector<std::string_view> splitLines(std::string_view text) {
    // The views point into `text`, so it must outlive them.
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    auto push = [&](std::size_t end) {
        if (end > start) lines.push_back(text.substr(start, end - start));
    };
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // The number of bytes in the line break at `i`, or 0 for none. CR LF counts as one break
        // of two bytes.
        std::size_t width = 0;
        if (c == '\n' || c == '\v' || c == '\f')
            width = 1;
        else if (c == '\r')
            width = (i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
        else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85)
            width = 2;
        else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9))
            width = 3;
        if (width == 0) {
            ++i;
            continue;
        }
        push(i);
        i += width;
        start = i;
    }
    // The last line may have no break after it.
    push(text.size());
    return lines;
}

std::string_view trimmed(std::string_view text, std::string_view set) {
    auto first = text.find_first_not_of(set);
    // A text made up only of characters from `set` gives an empty view; past this check the search
    // from the end always finds something.
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(set) - first + 1);
}

}  // namespace

std::optional<R2Credentials> parseCredentials(std::string_view text) {
    std::map<std::string, std::string> values;
    int number = 0;
    for (auto line : splitLines(text)) {
        ++number;
        line = trimmed(line, " \t");
        if (line.empty() || line.front() == '#') continue;
        // A shell's environment file names its lines so.
        if (line.starts_with("export ")) line = trimmed(line.substr(7), " \t");
        // Only the first '=' splits, so a value may hold more of them. Without one the name stays
        // empty and the check below throws, before `eq + 1` is used.
        auto eq = line.find('=');
        auto name = eq == std::string_view::npos ? std::string_view() : trimmed(line.substr(0, eq), " \t");
        // Never quoted back: the line may hold the secret.
        if (name.empty() || name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_") !=
                                std::string_view::npos)
            throw std::invalid_argument(fmt::format("Line {} of that file isn't a KEY=VALUE line.", number));
        // Blanks go first, then quotes, so blanks inside the quotes are kept.
        auto value = trimmed(trimmed(line.substr(eq + 1), " \t"), "\"'");
        values[std::string(name)] = std::string(value);
    }
    // A name that is absent and one with an empty value look the same from here on.
    auto take = [&](const char* name) {
        auto found = values.find(name);
        return found == values.end() ? std::string() : found->second;
    };
    const std::string endpoint = take("R2_ENDPOINT");
    // The account only makes Cloudflare R2's address; another store is named
    // by its own.
    std::vector<std::string> missing;
    for (const char* name : {"R2_ACCOUNT_ID", "R2_ACCESS_KEY_ID", "R2_SECRET_ACCESS_KEY", "R2_BUCKET"})
        if (take(name).empty() && !(endpoint.size() && std::string_view(name) == "R2_ACCOUNT_ID"))
            missing.emplace_back(name);
    if (!missing.empty()) {
        std::string list = missing.front();
        // Three names read "A, B and C", two read "A and B".
        for (std::size_t i = 1; i < missing.size(); ++i)
            list += (i + 1 == missing.size() ? " and " : ", ") + missing[i];
        throw std::invalid_argument(fmt::format("That file gives no {}{}.", list,
                                                endpoint.empty() && take("R2_ACCOUNT_ID").empty()
                                                    ? " (R2_ACCOUNT_ID only for Cloudflare R2: another store is "
                                                      "named by R2_ENDPOINT)"
                                                    : ""));
    }
    R2Credentials credentials{take("R2_ACCOUNT_ID"), take("R2_ACCESS_KEY_ID"), take("R2_SECRET_ACCESS_KEY"),
                              take("R2_BUCKET"), std::nullopt};
    if (!endpoint.empty()) {
        auto parts = parseURL(endpoint);
        // The endpoint holds only scheme, host and port, so a path other than "/" or a query is
        // refused, not dropped. An address without a port is stored with port 0.
        if (!parts || !TarnuAPI::isAcceptableBaseURL(endpoint) || (!parts->path.empty() && parts->path != "/") ||
            parts->query)
            throw std::invalid_argument(std::string(badEndpointText));
        credentials.explicitEndpoint = R2Endpoint{parts->scheme, parts->host, parts->port.value_or(0)};
    }
    return credentials;
}

}  // namespace tarnu::UploadRules
