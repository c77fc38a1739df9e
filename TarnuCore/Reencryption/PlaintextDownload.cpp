// One stored, chunk-encrypted content object read back into a plaintext file.
// Small objects come whole; larger ones in ranged requests whose answers are
// opened and written strictly in chunk order on the calling thread, while the
// next requests are already in flight on threads of their own.

#include "TarnuCore/Reencryption/PlaintextDownload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <future>
#include <system_error>
#include <thread>

#include "TarnuCore/Drive/DriveClient.h"
#include "TarnuCore/Drive/DriveClientError.h"
#include "TarnuCore/Platform/Cancellation.h"
#include "TarnuCore/Platform/PathSafety.h"
#include "TarnuCore/Reader/HTTPRangeFetcher.h"
#include "TarnuCore/Reencryption/ContentRef.h"
#include "TarnuCore/Reencryption/ReencryptionError.h"
#include "TarnuCore/Workspace/Workspace.h"
#include "TarnuCrypto/ChunkCipher.h"
#include "TarnuCrypto/TarnuCryptoError.h"

namespace tarnu {

namespace {

namespace fs = std::filesystem;

// The destination, opened without following a link in its place and only as
// a regular file, emptied.
UniqueFd openDestination(const fs::path& destination) {
    std::error_code error;
    const fs::path parent = destination.has_parent_path() ? destination.parent_path() : fs::path(".");
    UniqueFd folder = openDirectory(parent, error);
    if (!folder) throw std::system_error(error, "cannot open the folder of the plaintext file");
    UniqueFd file =
        openRegularAt(folder.get(), destination.filename().string(), O_WRONLY | O_CREAT | O_TRUNC, 0600, error);
    if (!file) throw std::system_error(error, "cannot open the plaintext file");
    // A file left with wider rights than the creation mode gives keeps them
    // through O_TRUNC: plaintext is never readable by others.
    if (::fchmod(file.get(), 0600) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot restrict the plaintext file");
    return file;
}

void append(int fd, ByteView bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "cannot write the plaintext file");
        }
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
}

// One group of chunks and the fetch of its stored bytes, on a thread of its
// own that ends when its stop source is asked to stop.
struct PendingGroup {
    ChunkIndexRange chunks;
    ByteRange bytes;
    std::future<Bytes> answer;
    std::jthread fetch;
};

}  // namespace

void Workspace::downloadPlaintext(const ContentRef& ref, const Vault& opener, const std::string& objectKey,
                                  const fs::path& destination, std::optional<HTTPSession> rangeSession,
                                  std::stop_token stop) const {
    const auto stored = ref.storedSize();
    if (!stored) throw ReencryptionError::badContent("", ref.chunkSize, ref.size);
    const ChunkLayout layout(ref.size, ref.chunkSize);
    const ChunkCipher cipher(opener.fileKey(ref.id), ref.id, layout);
    throwIfCancelled(stop);
    const UniqueFd file = openDestination(destination);

    if (*stored <= PlaintextDownload::wholeReadLimit) {
        auto object = store->getObject(objectKey, std::nullopt);
        if (object.kind != StoredObject::Kind::found) throw DriveClientError::notFound(objectKey);
        if (object.data.size() != *stored) throw TarnuCryptoError::authenticationFailed(TarnuCryptoError::noChunk);
        for (std::uint64_t chunk = 0; chunk < layout.chunkCount(); ++chunk) {
            const auto range = layout.ciphertextRange(chunk);
            append(file.get(), cipher.open(ByteView(object.data).subspan(range.lower, range.count()), chunk));
        }
        return;
    }

    // The link is a bearer secret: it stays inside the fetcher.
    auto objects = store;
    HTTPRangeFetcher fetcher(std::move(rangeSession), nullptr,
                             [objects, objectKey](bool, std::stop_token) -> std::optional<std::string> {
                                 try {
                                     return objects->downloadURL(objectKey, PlaintextDownload::linkLifetime);
                                 } catch (...) {
                                     return std::nullopt;
                                 }
                             });
    // Requests in flight stop with the caller, and on the first failure; the
    // file keeps what was written before.
    std::stop_source inFlight;
    std::stop_callback passOn(stop, [&] { inFlight.request_stop(); });

    const auto covering = layout.chunksCovering(0, ref.size);
    std::optional<std::uint64_t> nextToStart = covering->lower;
    std::deque<PendingGroup> pending;
    auto fill = [&] {
        while (pending.size() < static_cast<std::size_t>(PlaintextDownload::requestsInFlight) && nextToStart) {
            const auto chunks =
                DriveClient::chunkGroup(*nextToStart, covering->upper, PlaintextDownload::chunksPerRequest);
            nextToStart = chunks.upper == covering->upper ? std::nullopt : std::optional(chunks.upper + 1);
            const ByteRange bytes{layout.ciphertextRange(chunks.lower).lower,
                                  layout.ciphertextRange(chunks.upper).upper};
            std::promise<Bytes> promise;
            PendingGroup group{chunks, bytes, promise.get_future(), {}};
            group.fetch =
                std::jthread([&fetcher, bytes, token = inFlight.get_token(), promise = std::move(promise)]() mutable {
                    try {
                        promise.set_value(fetcher.fetch(bytes, false, token));
                    } catch (...) {
                        promise.set_exception(std::current_exception());
                    }
                });
            pending.push_back(std::move(group));
        }
    };
    try {
        fill();
        while (!pending.empty()) {
            PendingGroup group = std::move(pending.front());
            pending.pop_front();
            const Bytes answer = group.answer.get();
            throwIfCancelled(stop);
            for (std::uint64_t chunk = group.chunks.lower; chunk <= group.chunks.upper; ++chunk) {
                const auto range = layout.ciphertextRange(chunk);
                append(file.get(),
                       cipher.open(ByteView(answer).subspan(range.lower - group.bytes.lower, range.count()), chunk));
            }
            fill();
        }
    } catch (...) {
        inFlight.request_stop();
        pending.clear();  // each thread ends with its cancelled fetch
        throw;
    }
}

}  // namespace tarnu
