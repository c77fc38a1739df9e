#pragma once

// The upload engine's small rules, free of state so that the pass and the
// screens share one answer: job identity, retry back-off, part geometry, the
// key fields of an uploaded record, the texts of failures and the reading of
// an object-store credentials file.

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "TarnuCore/Catalog/SyncManifest.h"
#include "TarnuCore/ObjectStore/R2Client.h"
#include "TarnuCore/Platform/SharedKeychain.h"
#include "TarnuCrypto/UUID.h"

namespace tarnu::UploadRules {

// Files above this wait for an unmetered network (50 MiB).
inline constexpr std::uint64_t wifiThreshold = 52'428'800;
inline constexpr std::uint64_t smallPartTarget = 8'388'608;
inline constexpr std::uint64_t largePartTarget = 33'554'432;
inline constexpr std::uint64_t largeFileSize = 268'435'456;
// Seven days less one minute: the longest signed link the store gives.
inline constexpr std::chrono::seconds linkLifetime{604'740};
inline constexpr std::chrono::seconds serviceLinkLifetime{3'000};
inline constexpr std::chrono::seconds renewalHorizon{86'400};
inline constexpr std::chrono::seconds streamRetryDelay{30};
inline constexpr std::chrono::seconds keyCheckInterval{600};
inline constexpr std::chrono::seconds rejectedKeyCheckInterval{60};
// A drive changed here syncs this long after its previous sync began.
inline constexpr std::chrono::seconds changedSyncDelay{5};
inline constexpr int maxUploads = 2;
// Uploads of small files, each sent in one put, may run this many at once
// (large multipart ones still at most maxUploads among them): with two, many
// small files wait on each other's round trips rather than on the store.
inline constexpr int maxSinglePutUploads = 8;
inline constexpr int maxStreams = 2;

// No settings window exists on Linux yet, so the sentence names the command
// that imports new keys (README, "Using it") where the window's Advanced pane
// will be.
inline constexpr std::string_view rejectedKeysText =
    "R2 rejected your keys (expired or revoked). Uploads and streaming are paused until you import new ones with "
    "scripts/run --import-r2-env FILE.";
inline constexpr std::string_view missingNamesText =
    "That file is missing R2_ACCOUNT_ID, R2_ACCESS_KEY_ID, R2_SECRET_ACCESS_KEY or R2_BUCKET.";
inline constexpr std::string_view badEndpointText =
    "That file's R2_ENDPOINT isn't a store address (https://host[:port], or http:// on this computer only).";

// Why something could not be kept in the key store, and what to do: a
// locked keyring (its dialog cancelled, or none can be shown) is the
// person's to open; any other status is named.
std::string keychainRefusal(KeychainStatus status);

// The main drive's files keep their own id; any other drive's file id is
// combined with the drive id byte by byte (exclusive or), so that applying
// it twice gives the file id back.
UUID jobID(const UUID& drive, const UUID& file);

// 10, 20, 40, 80, 160, then 300 seconds for the attempt'th failure in a row.
std::chrono::seconds retryDelay(int attempts);

// Whole chunks per part for a part target; at least one.
int chunksPerPart(std::uint64_t target, std::int64_t chunkSize);
// 32 MiB for a file that was streamed or is 256 MiB or more, else 8 MiB.
std::uint64_t partTarget(std::uint64_t size, bool streamed);
// Whether a file of `size` bytes in chunks of `chunkSize` fits in one part,
// and so goes to the store in a single put.
bool isSinglePut(std::uint64_t size, std::int64_t chunkSize);

// What an uploaded record says about the key that sealed the content.
struct KeyFields {
    std::optional<std::string> keyScope;
    std::optional<UUID> keyAccess;
    std::optional<std::int64_t> keyVersion;
    bool operator==(const KeyFields&) const = default;
};
KeyFields keyFields(const ContentKey& key, bool personal, const std::optional<UUID>& driveAccess);
// The key an uploaded entry names: team scope without a scope text, the
// restricted scope for a text that names no scope, version 1 without one.
ContentKey entryKey(const std::optional<std::string>& scope, const std::optional<std::int64_t>& version);

// The object store or the service turned the keys away.
bool isKeyRefusal(const std::exception& error);
// The text the screens show for a failure.
std::string message(const std::exception& error);
// The store is away rather than refusing: nothing answers, the line drops
// or times out, or the store answers 5xx (or 429). Uploads and the file
// list wait for it; the files stay on this computer.
bool meansStoreAway(const std::exception& error);
// What the terminal and the tray say while it is away, `reason` being
// UploadActivity::storeAway.
std::string waitingForStoreText(std::string_view reason);
// How many file-list writes in a row may lose to another writer before a
// person is told; each already ran its own attempts.
inline constexpr int conflictsBeforeTelling = 3;

// The first 16 lower-case hex digits of the SHA-256 of the access key id.
std::string keyFingerprint(const std::string& accessKeyId);

// Reads a KEY=VALUE file's text into credentials (blank lines and # comments
// aside, "export " allowed, the last line of a name winning). Throws
// std::invalid_argument with the sentence to show for a line that is not
// KEY=VALUE (by its number, never its text) and for missing or empty names,
// each named. An optional R2_ENDPOINT names another S3-compatible store, which
// needs no R2_ACCOUNT_ID; one that is not https (or http on a loopback host,
// so requests never cross the network unencrypted) throws with
// `badEndpointText`. Never answers nothing.
std::optional<R2Credentials> parseCredentials(std::string_view text);

}  // namespace tarnu::UploadRules
