// Ranged reads of a drive's stored files: no cache, no hedging, no
// read-ahead. The covering chunks are fetched in groups, one ranged GET per
// group, with a fixed window of groups in flight; the groups are opened and
// handed out strictly in file order on the calling thread.

#include <deque>
#include <limits>
#include <mutex>
#include <stdexcept>

#include "TarnuCore/Drive/DriveClient.h"
#include "TarnuCore/ObjectStore/RangeAttempt.h"
#include "TarnuCore/Platform/Cancellation.h"
#include "TarnuCrypto/TarnuCryptoError.h"

namespace tarnu {

namespace {

// One group of chunks and the fetch of its stored bytes.
struct PendingGroup {
    DriveClient::FetchTask task;
    ChunkIndexRange chunks;
    HalfOpenRange<std::uint64_t> bytes;
};

// Ranged GETs of one object through fresh links from the store. A link is a
// bearer secret: it never leaves this file, not even in an error text.
class GroupFetcher {
  public:
    GroupFetcher(ObjectStore& store, std::string key, HTTPSession session)
        : store_(store), key_(std::move(key)), session_(std::move(session)) {}

    DriveClient::FetchTask start(const HalfOpenRange<std::uint64_t>& bytes) const {
        HTTPRequest request;
        request.url = store_.downloadURL(key_, DriveClient::readLinkLifetime);
        request.headers.emplace_back("Range",
                                     "bytes=" + std::to_string(bytes.lower) + "-" + std::to_string(bytes.upper - 1));
        auto attempt = RangeAttempt::make();
        attempt->start(std::move(request), session_, bytes.count());
        return attempt;
    }

    // The exact bytes of the range, or the failure. An answer of 401 or 403
    // means the link went stale: one fresh link is tried.
    Bytes wait(const PendingGroup& group, const std::stop_token& stop) const {
        auto attempt = group.task;
        for (int round = 0;; ++round) {
            {
                std::stop_callback cancel(stop, [&] {
                    if (auto task = attempt->task()) task->cancel();
                });
                attempt->waitDone();
            }
            throwIfCancelled(stop);
            if (auto failure = attempt->failure()) std::rethrow_exception(failure);
            int status = attempt->response() ? attempt->response()->status : 0;
            if ((status == 401 || status == 403) && round == 0) {
                attempt = start(group.bytes);
                continue;
            }
            if (status != 206) throw R2Error::http(status, std::nullopt, "ranged GET " + key_);
            Bytes body = attempt->body();
            if (attempt->received() != group.bytes.count() || body.size() != group.bytes.count()) {
                throw R2Error::malformedResponse("ranged GET " + key_ + ": expected " +
                                                 std::to_string(group.bytes.count()) + " bytes, got " +
                                                 std::to_string(attempt->received()));
            }
            return body;
        }
    }

  private:
    ObjectStore& store_;
    std::string key_;
    HTTPSession session_;
};

bool isAuthenticationFailure(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const TarnuCryptoError& crypto) {
        return crypto.code() == TarnuCryptoError::Code::authenticationFailed;
    } catch (...) {
        return false;
    }
}

}  // namespace

ChunkIndexRange DriveClient::chunkGroup(std::uint64_t start, std::uint64_t last, int per) {
    const std::uint64_t size = static_cast<std::uint64_t>(std::max(per, 1));
    return {start, (last - start < size) ? last : start + size - 1};
}

std::vector<ChunkIndexRange> DriveClient::chunkGroups(std::uint64_t first, std::uint64_t last, int per) {
    std::vector<ChunkIndexRange> groups;
    for (std::uint64_t start = first;;) {
        groups.push_back(chunkGroup(start, last, per));
        if (groups.back().upper == last) break;
        start = groups.back().upper + 1;
    }
    return groups;
}

void DriveClient::cancelAll(const std::vector<FetchTask>& tasks) {
    for (const auto& attempt : tasks) {
        if (!attempt) continue;
        if (auto task = attempt->task()) task->cancel();
    }
}

void DriveClient::read(const SyncItem& item, std::uint64_t offset, std::optional<std::uint64_t> length,
                       int chunksPerRequest, int parallel, const Consumer& into, std::stop_token stop) const {
    if (item.folder) throw DriveClientError::isAFolder(item.name);

    // Candidate file keys, the right one normally first.
    std::vector<SymmetricKey> candidates;
    if (workspace.folderScope && item.keyScope != KeyScope::folder) {
        // An agent holds no team or drive keys: such an item carries its own.
        if (!item.fileKey || item.fileKey->size() != SymmetricKey::size) throw DriveClientError::noKey(item.keyVersion);
        if (!item.contentId) throw DriveClientError::isAFolder(item.name);
        candidates.emplace_back(*item.fileKey);
    } else {
        auto vaults = keys().vaults(item.contentKey());
        if (vaults.empty()) throw DriveClientError::noKey(item.keyVersion);
        if (!item.contentId) throw DriveClientError::isAFolder(item.name);
        for (const auto& vault : vaults) candidates.push_back(vault.fileKey(*item.contentId));
    }

    if (item.chunkSize < 1) throw std::invalid_argument(item.name + ": the stored chunk size is below 1");
    if (length && *length > std::numeric_limits<std::uint64_t>::max() - offset) {
        throw std::out_of_range("read past the largest byte offset");
    }
    const std::uint64_t effectiveLength = length.value_or(item.size - std::min(offset, item.size));
    const ChunkLayout layout(item.size, item.chunkSize);
    const auto covering = layout.chunksCovering(offset, effectiveLength);
    if (!covering) return;

    const int window = std::max(parallel, 1);
    const std::string key = keys().objectKey(*item.contentId, item.contentKey());
    const HTTPSession session = rangeSession.value_or(HTTPSession());
    const GroupFetcher fetcher(*store(), key, session);

    for (std::size_t candidate = 0; candidate < candidates.size(); ++candidate) {
        const ChunkCipher cipher(candidates[candidate], *item.contentId, layout);
        std::deque<PendingGroup> pending;
        // Groups are planned as they start: a catalogue entry may claim a
        // size with more chunks than memory could list.
        std::optional<std::uint64_t> nextToStart = covering->lower;
        bool firstGroupOut = false;
        std::exception_ptr consumerFailure;

        auto cancelPending = [&] {
            std::vector<FetchTask> tasks;
            for (const auto& group : pending) tasks.push_back(group.task);
            cancelAll(tasks);
            pending.clear();
        };
        auto fill = [&] {
            while (pending.size() < static_cast<std::size_t>(window) && nextToStart) {
                const auto chunks = chunkGroup(*nextToStart, covering->upper, chunksPerRequest);
                nextToStart = chunks.upper == covering->upper ? std::nullopt : std::optional(chunks.upper + 1);
                HalfOpenRange<std::uint64_t> bytes{layout.ciphertextRange(chunks.lower).lower,
                                                   layout.ciphertextRange(chunks.upper).upper};
                pending.push_back({nullptr, chunks, bytes});
                pending.back().task = fetcher.start(bytes);
            }
        };

        try {
            fill();
            while (!pending.empty()) {
                throwIfCancelled(stop);
                PendingGroup group = pending.front();
                pending.pop_front();
                Bytes stored = fetcher.wait(group, stop);
                for (std::uint64_t chunk = group.chunks.lower; chunk <= group.chunks.upper; ++chunk) {
                    auto range = layout.ciphertextRange(chunk);
                    Bytes plain =
                        cipher.open(ByteView(stored).subspan(range.lower - group.bytes.lower, range.count()), chunk);
                    auto slice = layout.slice(chunk, offset, effectiveLength);
                    try {
                        into(ByteView(plain).subspan(static_cast<std::size_t>(slice.lower),
                                                     static_cast<std::size_t>(slice.count())));
                    } catch (...) {
                        consumerFailure = std::current_exception();
                        throw;
                    }
                }
                if (nextToStart || !pending.empty()) firstGroupOut = true;
                fill();
            }
            return;
        } catch (...) {
            cancelPending();
            auto failure = std::current_exception();
            // Only a wrong key moves the read on: it shows on the first
            // chunk, before anything of the first group was handed out.
            bool next = !consumerFailure && !firstGroupOut && candidate + 1 < candidates.size() &&
                        isAuthenticationFailure(failure);
            if (!next) std::rethrow_exception(failure);
        }
    }
}

}  // namespace tarnu
