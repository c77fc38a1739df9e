/*
 * Performs the byte-moving steps of one job, each as a separate blocking call. The steps meet in
 * two places: the staged file, which download() appends to and the later steps read, and the
 * digests in input_.job, which download() extends and checkStaged() compares against. They
 * therefore run in the order download, check, upload, read back, though a later run may enter at a
 * later step. What a retry as it stands can't cure leaves as Failure; errno errors, unusable
 * answers and stops leave as other exceptions.
 */
#include "Tarnu/Proxies/RechunkWorker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>

#include "Tarnu/Proxies/RangedRead.h"
#include "TarnuCore/Drive/RechunkRules.h"
#include "TarnuCore/ObjectStore/EncryptedUploader.h"
#include "TarnuCore/Platform/Cancellation.h"
#include "TarnuCore/Platform/UniqueFd.h"
#include "TarnuCrypto/ChunkCipher.h"
#include "TarnuCrypto/TarnuCryptoError.h"

namespace tarnu {

namespace {

// Used only for the overflow test in checkSizes(); the offsets of stored chunks come from
// ChunkLayout.
constexpr std::uint64_t chunkOverhead = 28;

[[noreturn]] void throwErrno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// The first `count` bytes of an answer the worker may use: 206, or 200 for a
// range that starts at byte 0 (a server that ignores ranges); with at least
// `count` bytes, or exactly `count` when `exact`.
ByteView usableBody(const RangedAnswer& answer, std::uint64_t lower, std::uint64_t count, bool exact) {
    const bool statusOK = answer.status == 206 || (answer.status == 200 && lower == 0);
    // With `exact`, a 206 must deliver just the range: for a count of 100, 120 bytes are refused.
    // A 200 from byte 0 sends the object from its start, so there more than `count` is normal and
    // the first `count` bytes are the range.
    const bool lengthOK = exact && answer.status == 206 ? answer.received == count : answer.received >= count;
    if (!statusOK || !lengthOK || answer.body.size() < count)
        throw RechunkWorker::BadResponse("the store's answer to a ranged read was not usable (HTTP " +
                                         std::to_string(answer.status) + ", " + std::to_string(answer.received) +
                                         " bytes for " + std::to_string(count) + ")");
    return ByteView(answer.body).first(static_cast<std::size_t>(count));
}

// Reads exactly `count` bytes at `offset`; false on a short read.
bool readAt(int fd, std::uint64_t offset, std::span<std::uint8_t> into) {
    std::size_t done = 0;
    // pread may deliver less than asked, so the loop goes on at offset + done; a result of 0 means
    // the file ends before the span is full.
    while (done < into.size()) {
        const ssize_t got = ::pread(fd, into.data() + done, into.size() - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throwErrno("reading the staged copy");
        if (got == 0) return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

// Writes at the descriptor's current position, so the caller must have placed it; download() seeks
// to the end first.
void writeAll(int fd, ByteView bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote < 0) throwErrno("writing the staged copy");
        done += static_cast<std::size_t>(wrote);
    }
}

}  // namespace

RechunkWorker::RechunkWorker(Input input, HTTPSession session, std::shared_ptr<Clock> clock,
                             std::shared_ptr<Clock> uploaderClock)
    : input_(std::move(input)),
      session_(std::move(session)),
      clock_(std::move(clock)),
      uploaderClock_(std::move(uploaderClock)) {}

void RechunkWorker::checkSizes(const RechunkJob& job) {
    for (auto chunkSize : {job.oldChunkSize, job.newChunkSize}) {
        // Tested before the layout is built, so ChunkLayout gets a chunk size of at least 1.
        if (chunkSize < 1) throw Failure("the listed chunk size " + std::to_string(chunkSize) + " is below 1 byte");
        // The stored size is size + 28 per chunk; it must fit in 64 bits.
        const ChunkLayout layout(job.size, chunkSize);
        const std::uint64_t chunks = layout.chunkCount();
        // The form size + chunks * 28 > max, turned round so that the test itself can't overflow.
        // A size of 10 in 3 chunks would be stored as 94 bytes.
        if (chunks > (std::numeric_limits<std::uint64_t>::max() - job.size) / chunkOverhead)
            throw Failure("the listed size " + std::to_string(job.size) + " is too big for a stored copy");
    }
}

int RechunkWorker::chunksPerPart(std::uint64_t size, std::int64_t newChunkSize) {
    const std::int64_t partBytes = size < 268'435'456 ? 8'388'608 : 33'554'432;
    // For new chunks of 1 MiB this gives 8 below the limit and 32 from it on; chunks of 64 MiB
    // divide to 0 and are raised to 1. The inner max keeps a chunk size of 0 from dividing by
    // zero.
    return static_cast<int>(std::max<std::int64_t>(1, partBytes / std::max<std::int64_t>(1, newChunkSize)));
}

void RechunkWorker::download(std::int64_t from, const std::function<void(const std::string&)>& onDigest,
                             std::stop_token stop) {
    checkSizes(input_.job);
    RechunkJob& job = input_.job;
    // Opened without O_TRUNC, because segments staged by an earlier run are kept. The file holds
    // plaintext, hence mode 0600, and O_NOFOLLOW refuses a symbolic link in its place.
    UniqueFd fd(::open(input_.staged.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) throwErrno("opening the staged copy");
    // Bytes past the last recorded digest were never proved: cut them.
    const std::int64_t count = job.segmentCount();
    from = std::max<std::int64_t>(from, 0);
    // With segments of 16 MiB and a file of 40 MiB, two digests keep 32 MiB; three cover
    // everything, and the last, shorter segment makes the answer 40 MiB and not 48.
    const std::uint64_t kept =
        from >= count ? job.size : std::min(static_cast<std::uint64_t>(from) * job.segmentBytes(), job.size);
    // Never lengthened: zeros would pass for downloaded bytes until the check.
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) throwErrno("reading the staged copy's size");
    // Shorter than the digests cover: the re-chunker's next step drops the job.
    if (static_cast<std::uint64_t>(info.st_size) < kept)
        throw std::runtime_error("the staged copy is shorter than the saved progress");
    if (static_cast<std::uint64_t>(info.st_size) > kept && ::ftruncate(fd.get(), static_cast<off_t>(kept)) != 0)
        throwErrno("cutting the staged copy");
    // Opening leaves the position at 0 and ftruncate doesn't move it; without this seek writeAll()
    // would overwrite the first segment.
    if (::lseek(fd.get(), 0, SEEK_END) < 0) throwErrno("seeking in the staged copy");
    // Returns only after the cut, so a download that is already complete still loses any surplus
    // tail.
    if (from >= count) return;

    const ChunkLayout layout(job.size, job.oldChunkSize);
    std::vector<ChunkCipher> ciphers;
    for (const auto& vault : input_.oldVaults)
        ciphers.push_back(vault.cipher(job.oldContentId, job.size, job.oldChunkSize));
    if (ciphers.empty()) throw Failure("no key opens the old copy");
    // The one key that opens this old copy, once known. A lone key is settled from the start;
    // among several, the first to open a chunk serves for all later ones, and from then on a chunk
    // that won't open is an error and not a reason to try the next key.
    std::optional<std::size_t> settled;
    if (ciphers.size() == 1) settled = 0;

    std::string link = input_.store->downloadURL(input_.oldObjectKey, readLinkLifetime);
    auto linkAt = clock_->now();
    Bytes plain;
    for (std::int64_t n = from; n < count; ++n) {
        throwIfCancelled(stop);
        // Links live 3600 s and are renewed after 3000 s, which leaves a request begun just before
        // the renewal more time than its 120 s timeout.
        if (clock_->now() - linkAt > renewLinkAfter) {
            link = input_.store->downloadURL(input_.oldObjectKey, readLinkLifetime);
            linkAt = clock_->now();
        }
        const auto range = job.segment(n);
        const auto chunkSize = static_cast<std::uint64_t>(job.oldChunkSize);
        const std::uint64_t first = range.lower / chunkSize;
        // The upper end is exclusive, hence the - 1: with chunks of 4 bytes, the range 8 to 16
        // covers chunks 2 and 3, not 4.
        const std::uint64_t last = (range.upper - 1) / chunkSize;
        const std::uint64_t lower = layout.ciphertextRange(first).lower;
        const std::uint64_t upper = layout.ciphertextRange(last).upper;
        // A listed chunk size no memory can hold would otherwise come back as
        // a temporary error on every try, and hold up every other file.
        RangedAnswer answer;
        try {
            answer = rangedGet(session_, link, lower, upper, downloadTimeout, stop);
        } catch (const std::length_error&) {
            throw Failure("segment " + std::to_string(n) + " is too big to hold in memory");
        } catch (const std::bad_alloc&) {
            throw Failure("segment " + std::to_string(n) + " is too big to hold in memory");
        }
        // Extra bytes are tolerated here, as every chunk is authenticated below.
        const ByteView body = usableBody(answer, lower, upper - lower, false);

        std::uint64_t length = 0;
        for (std::uint64_t k = first; k <= last; ++k) length += layout.plaintextLength(k);
        // A segment must be made of whole old chunks. With chunks of 4 bytes, a segment from 8 to
        // 14 inside a longer file would add up to 8 bytes instead of 6 and is refused.
        if (length != range.upper - range.lower)
            throw Failure("segment " + std::to_string(n) + " is " + std::to_string(length) + " bytes, expected " +
                          std::to_string(range.upper - range.lower));
        plain.resize(static_cast<std::size_t>(length));
        std::uint64_t at = 0;
        for (std::uint64_t k = first; k <= last; ++k) {
            const auto stored = layout.ciphertextRange(k);
            const ByteView sealed =
                body.subspan(static_cast<std::size_t>(stored.lower - lower), static_cast<std::size_t>(stored.count()));
            const auto out = std::span<std::uint8_t>(plain).subspan(
                static_cast<std::size_t>(at), static_cast<std::size_t>(layout.plaintextLength(k)));
            // Turns only a crypto error into false; anything else thrown while opening leaves
            // download() as it is.
            auto opens = [&](std::size_t candidate) {
                try {
                    ciphers[candidate].open(sealed, k, out);
                    return true;
                } catch (const TarnuCryptoError&) {
                    return false;
                }
            };
            if (!settled) {
                for (std::size_t candidate = 0; candidate < ciphers.size() && !settled; ++candidate)
                    if (opens(candidate)) settled = candidate;
                if (!settled) throw Failure("no key opens the old copy");
            } else if (!opens(*settled)) {
                throw Failure("chunk " + std::to_string(k) + " of the old copy didn't authenticate");
            }
            at += layout.plaintextLength(k);
        }

        const std::string digest = RechunkRules::digest(plain);
        writeAll(fd.get(), plain);
        // The order matters: bytes written, synced, then the digest reported. A crash in between
        // leaves an unrecorded tail, which the next download() cuts; a digest reported earlier
        // could outlive the bytes it vouches for.
        if (::fsync(fd.get()) != 0) throwErrno("syncing the staged copy");
        job.digests.push_back(digest);
        onDigest(digest);
    }
}

void RechunkWorker::checkStaged(std::stop_token stop) const {
    const RechunkJob& job = input_.job;
    std::optional<std::uint64_t> stagedSize;
    struct stat info {};
    if (::stat(input_.staged.c_str(), &info) == 0) stagedSize = static_cast<std::uint64_t>(info.st_size);
    UniqueFd fd(::open(input_.staged.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) throw Failure("staged copy unreadable");
    Bytes buffer;
    const bool same = job.verify(stagedSize, [&](std::int64_t n) -> std::optional<std::string> {
        // Stands outside the try block, so a stop leaves checkStaged() as CancellationError;
        // inside, it would be swallowed and look like a segment without a digest.
        throwIfCancelled(stop);
        try {
            const auto range = job.segment(n);
            buffer.resize(static_cast<std::size_t>(range.upper - range.lower));
            if (!readAt(fd.get(), range.lower, buffer)) return std::nullopt;
            return RechunkRules::digest(buffer);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    });
    if (!same) throw Failure("the staged copy doesn't match what was downloaded");
}

void RechunkWorker::upload(std::stop_token stop) {
    const RechunkJob& job = input_.job;
    checkSizes(job);
    // The cipher is bound to the new content id, the size and the new chunk size; readBack() has
    // to build it from the same three values.
    EncryptedUploader uploader(input_.staged, input_.newVault.cipher(job.newContentId, job.size, job.newChunkSize),
                               input_.store, input_.newObjectKey, input_.stateURL,
                               chunksPerPart(job.size, job.newChunkSize), partsInFlight, input_.pacer, {},
                               uploaderClock_);
    try {
        uploader.upload(std::move(stop));
    } catch (const EncryptedUploader::UploadError& error) {
        // Only the uploader's own error becomes a Failure; a stop or another exception passes
        // through and stays temporary.
        throw Failure(std::string("upload: ") + error.what());
    }
}

int RechunkWorker::readBack(std::stop_token stop) {
    const RechunkJob& job = input_.job;
    checkSizes(job);
    const ChunkLayout layout(job.size, job.newChunkSize);
    const auto stored = input_.store->headObject(input_.newObjectKey);
    if (!stored) throw Failure("new copy missing after upload");
    // The size is compared before any ranged read, and it is the only check when the job names no
    // chunks to spot-check.
    if (*stored != layout.ciphertextSize())
        throw Failure("new copy is " + std::to_string(*stored) + " bytes, expected " +
                      std::to_string(layout.ciphertextSize()));
    const auto checks = job.spotChecks();
    if (checks.empty()) return 0;

    const std::string link = input_.store->downloadURL(input_.newObjectKey, readLinkLifetime);
    UniqueFd fd(::open(input_.staged.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) throwErrno("opening the staged copy");
    const ChunkCipher cipher = input_.newVault.cipher(job.newContentId, job.size, job.newChunkSize);
    Bytes staged;
    for (const std::uint64_t k : checks) {
        throwIfCancelled(stop);
        const auto range = layout.ciphertextRange(k);
        const RangedAnswer answer = rangedGet(session_, link, range.lower, range.upper, readBackTimeout, stop);
        const ByteView body = usableBody(answer, range.lower, range.count(), true);
        Bytes plain;
        try {
            plain = cipher.open(body, k);
        } catch (const TarnuCryptoError&) {
            throw Failure("chunk " + std::to_string(k) + " of the new copy doesn't open");
        }
        staged.resize(plain.size());
        // Plain chunk k starts at k times the new chunk size, so chunk 3 of 1 MiB chunks is at
        // byte 3145728. The buffer takes the opened chunk's length, as the last chunk may be
        // shorter.
        if (!readAt(fd.get(), k * static_cast<std::uint64_t>(job.newChunkSize), staged) || staged != plain)
            throw Failure("chunk " + std::to_string(k) + " of the new copy differs");
    }
    return static_cast<int>(checks.size());
}

RechunkWorker::Outcome RechunkWorker::outcome(int checked) const {
    Outcome outcome;
    outcome.url = input_.store->downloadURL(input_.newObjectKey, handOverLinkLifetime);
    // The recorded expiry follows urlLifetime, not the lifetime asked of the store:
    // Rechunker::run() sets it to 3000 s when the context uses the service.
    outcome.expires = clock_->date() + input_.urlLifetime;
    outcome.checked = checked;
    return outcome;
}

}  // namespace tarnu
