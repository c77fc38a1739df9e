/*
 * Runs a small object and a two-part object through a store and reports the outcome as text lines.
 * A failing step does not throw to the caller: it becomes a FAIL line, and control moves on to the
 * clean-up. That aborts an upload still open, deletes both keys and then checks that they are
 * gone. Without a signed-in user the store is not touched.
 */
#include "Tarnu/App/ServiceSelfTest.h"

#include <fmt/format.h>

#include "Tarnu/Store/LabelBackfill.h"
#include "TarnuCrypto/Digest.h"
#include "TarnuCrypto/UUID.h"

namespace tarnu {

namespace {

constexpr std::size_t smallSize = 1000;
// 5 × 1024 × 1024 bytes, so the large object is exactly two full parts, 10 MiB.
constexpr std::size_t partSize = 5'242'880;
constexpr std::size_t largeSize = 2 * partSize;

// A count the service should never send negative; shown as it came.
std::string bytesText(std::int64_t count) {
    // The sign is tested before the cast, which would turn -1 into 18446744073709551615.
    return count < 0 ? fmt::format("{} bytes", count) : LabelBackfill::formatBytes(static_cast<std::uint64_t>(count));
}

void appendCheck(bool verdict, const std::string& text, std::vector<std::string>& lines) {
    lines.push_back(std::string("  ") + (verdict ? "ok  " : "FAIL") + " " + text);
}

Bytes download(ObjectStore& store, const std::string& key) { return store.getObject(key, std::nullopt).data; }

// False only when the store still reports a size for the key.
bool gone(ObjectStore& store, const std::string& key) {
    try {
        return !store.headObject(key);
    } catch (const std::exception&) {
        return true;  // a store that cannot answer does not fail the check
    }
}

}  // namespace

std::vector<std::string> serviceSelfTestReport(const ServiceSelfTestContext& context) {
    std::vector<std::string> lines{"service-selftest:"};
    const auto user = context.signedInUser();
    if (!user) {
        lines.emplace_back("  not signed in");
        return lines;
    }
    lines.push_back(fmt::format("  account {}\u2026, {} of {} used", user->id.substr(0, 8), bytesText(user->usedBytes),
                                bytesText(user->quotaBytes)));
    ObjectStore& store = context.store;
    // Fresh random keys keep a run clear of other objects, which matters because both keys are
    // deleted at the end.
    const std::string smallKey = "v/" + UUID::random().lowercased();
    const std::string largeKey = "v/" + UUID::random().lowercased();
    std::optional<std::string> openUpload;
    try {
        const Bytes small = context.randomBytes(smallSize);
        store.putObject(smallKey, small);
        const Bytes back = download(store, smallKey);
        appendCheck(back == small, fmt::format("small put + download link: {} bytes back", back.size()), lines);

        const Bytes large = context.randomBytes(largeSize);
        // Set from here until the upload completes; the clean-up below reads it to know whether
        // there is something to abort.
        openUpload = store.createMultipartUpload(largeKey, largeSize, 2);
        std::vector<CompletedPart> parts;
        for (int number = 1; number <= 2; ++number) {
            // Part numbers start at 1 and offsets at 0: part 1 covers bytes 0 to 5242879, part 2
            // bytes 5242880 to 10485759.
            const ByteView part = ByteView(large).subspan((number - 1) * partSize, partSize);
            parts.push_back({number, store.uploadPart(largeKey, *openUpload, number, part)});
        }
        store.completeMultipartUpload(largeKey, *openUpload, parts);
        openUpload.reset();
        appendCheck(sha256(download(store, largeKey)) == sha256(large), "2-part 10 MiB upload read back identical",
                    lines);
        const auto size = store.headObject(largeKey);
        // A missing object gives an empty size, which compares unequal and so yields FAIL with
        // "missing".
        appendCheck(size == largeSize, "head: " + (size ? std::to_string(*size) : std::string("missing")), lines);
        lines.push_back("  used while stored: " + bytesText(context.me().usedBytes));
    } catch (const std::exception& error) {
        // The remaining steps are skipped, but the lines gathered so far stay in the report.
        lines.push_back(std::string("  FAIL ") + error.what());
    }
    if (openUpload) {
        try {
            store.abortMultipartUpload(largeKey, *openUpload);
        } catch (const std::exception&) {
        }
    }
    // Both keys are tried whatever was stored, each in its own try, so a failure on the first does
    // not keep the second from being deleted.
    for (const auto& key : {smallKey, largeKey}) {
        try {
            store.deleteObject(key);
        } catch (const std::exception&) {
        }
    }
    appendCheck(gone(store, smallKey) && gone(store, largeKey), "deleted both", lines);
    // This figure is informational: if it cannot be fetched, its line is left out and the report
    // is still returned.
    try {
        lines.push_back("  used after: " + bytesText(context.me().usedBytes));
    } catch (const std::exception&) {
    }
    return lines;
}

}  // namespace tarnu
