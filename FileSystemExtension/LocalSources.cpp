/*
 * Provides the byte sources that need no network of their own, above all the staged copy, a file
 * on disk read and written by position. A staged copy tracks its size, the range given back to the
 * disk and the space it occupies, all under its lock, and moves a process-wide total with every
 * change. Reads that touch the released range go to a separate thread, which waits for a successor
 * source and hands the request on. The last class builds a replacement copy out of sight and gives
 * it the final name when asked.
 */
#include "FileSystemExtension/LocalSources.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <thread>

#include "TarnuCore/Platform/Cancellation.h"

namespace tarnu {

namespace {
// Keeps an error result from carrying 0 when a failed call left errno unset.
int errnoOr(int fallback) { return errno != 0 ? errno : fallback; }
}  // namespace

void InMemorySource::read(std::uint64_t offset, std::int64_t length, ReadCompletion completion) {
    if (offset >= data.size() || length <= 0) return completion(Bytes{});
    // The offset check above keeps this subtraction from wrapping: with 10 bytes held, offset 8
    // and length 5 give 2 bytes.
    auto count = std::min<std::uint64_t>(data.size() - offset, static_cast<std::uint64_t>(length));
    auto begin = data.begin() + static_cast<std::ptrdiff_t>(offset);
    completion(Bytes(begin, begin + static_cast<std::ptrdiff_t>(count)));
}

void UnavailableSource::read(std::uint64_t, std::int64_t, ReadCompletion completion) {
    completion(VolumeError{EACCES});
}

std::shared_ptr<StagingSource> StagingSource::open(const std::filesystem::path& path, bool create,
                                                   std::shared_ptr<Clock> clock) {
    // O_NONBLOCK, and only a regular file: a FIFO in a staged copy's place
    // would hold every read of it under the volume lock.
    int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (create ? O_CREAT : 0);
    int fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0) throw std::system_error(errnoOr(EIO), std::generic_category(), "cannot open a staged copy");
    struct stat info {};
    const bool examined = ::fstat(fd, &info) == 0;
    if (!examined || !S_ISREG(info.st_mode)) {
        // errno is read before the descriptor is closed, as close may overwrite it.
        int error = examined ? EINVAL : errnoOr(EIO);
        ::close(fd);
        throw std::system_error(error, std::generic_category(), "cannot read a staged copy's size");
    }
    auto source = std::shared_ptr<StagingSource>(
        new StagingSource(fd, static_cast<std::uint64_t>(info.st_size), std::move(clock)));
    // A copy left from before (the program restarted) may have holes.
    auto allocated = static_cast<std::uint64_t>(info.st_blocks) * 512;
    // Blocks are counted in units of 512 bytes: a file of 1,048,576 bytes with 8 blocks has 4,096
    // allocated and so has holes. The constructor counted the full size, and countStored brings
    // the total down to what is allocated.
    if (allocated < static_cast<std::uint64_t>(info.st_size)) {
        std::lock_guard guard(source->lock_);
        auto before = source->storedLocked();
        source->sparse_ = true;
        source->allocated_ = allocated;
        source->countStored(before);
    }
    return source;
}

std::shared_ptr<StagingSource> StagingSource::adopt(UniqueFd fd, std::shared_ptr<Clock> clock) {
    // The size starts at 0 without asking the file, which is why the descriptor must be of an
    // empty one; the source closes it from now on.
    return std::shared_ptr<StagingSource>(new StagingSource(fd.release(), 0, std::move(clock)));
}

StagingSource::StagingSource(int fd, std::uint64_t size, std::shared_ptr<Clock> clock)
    : fd_(fd), clock_(std::move(clock)), size_(size) {
    // The destructor takes off whatever storedLocked says at that time, so the total balances only
    // if each change in between goes through countStored.
    allStored_ += size;
}

StagingSource::~StagingSource() {
    allStored_ -= storedLocked();
    ::close(fd_);
}

std::uint64_t StagingSource::size() const {
    std::lock_guard guard(lock_);
    return size_;
}

void StagingSource::read(std::uint64_t offset, std::int64_t length, ReadCompletion completion) {
    std::uint64_t size;
    std::optional<ByteRange> released;
    {
        // The state is copied and the lock dropped before the disk is read or the completion runs,
        // so a completion may call back into this source.
        std::lock_guard guard(lock_);
        size = size_;
        released = released_;
    }
    if (offset >= size) return completion(Bytes{});
    auto wanted = static_cast<std::uint64_t>(std::max<std::int64_t>(length, 0));
    // Any overlap sends the whole request to the successor. With [0, 4096) released, a read of 200
    // bytes at 4000 waits, although its last 104 bytes are still here.
    if (released && !released->empty() && wanted > 0 && released->start < offset + wanted && offset < released->end) {
        // Those bytes are no longer on the disk: wait for the uploaded copy
        // without holding up the caller.
        std::thread([self = shared_from_this(), offset, length, completion = std::move(completion)]() mutable {
            self->waitForSuccessor(offset, length, std::move(completion));
        }).detach();
        return;
    }
    auto count = std::min(size - offset, wanted);
    Bytes data(count);
    ssize_t got;
    do {
        got = ::pread(fd_, data.data(), count, static_cast<off_t>(offset));
    } while (got < 0 && errno == EINTR);
    if (got < 0) return completion(VolumeError{errnoOr(EIO)});
    // The read may bring fewer bytes than asked for, and the completion gets exactly those.
    data.resize(static_cast<std::size_t>(got));
    completion(std::move(data));
}

void StagingSource::waitForSuccessor(std::uint64_t offset, std::int64_t length, ReadCompletion completion) {
    // With the limits in the header this makes about 480 looks; the lock is held only during each
    // look, so setSuccessor can get in between.
    auto deadline = clock_->now() + successorWait;
    while (clock_->now() < deadline) {
        if (auto next = successor()) return next->read(offset, length, std::move(completion));
        try {
            clock_->sleepFor(successorPoll, {});
        } catch (const CancellationError&) {
            break;
        }
    }
    // One more look, for a successor that was set during the last sleep or before a cancelled one.
    if (auto next = successor()) return next->read(offset, length, std::move(completion));
    completion(VolumeError{EIO});
}

VolumeResult<std::size_t> StagingSource::write(ByteView data, std::uint64_t offset) {
    ssize_t put;
    do {
        put = ::pwrite(fd_, data.data(), data.size(), static_cast<off_t>(offset));
    } while (put < 0 && errno == EINTR);
    if (put < 0) return VolumeError{errnoOr(EIO)};
    std::lock_guard guard(lock_);
    // Taken before the size or the sparse flag changes, because countStored works from the
    // difference.
    auto before = storedLocked();
    // A write past the end leaves a hole before it.
    if (offset > size_) sparse_ = true;
    // Uses what really went in, not what was asked: with size 100, 50 bytes written at 200 give
    // size 250 and a hole from 100 to 200, while a write inside the file leaves the size alone.
    size_ = std::max(size_, offset + static_cast<std::uint64_t>(put));
    if (sparse_) measureAllocated();
    countStored(before);
    return static_cast<std::size_t>(put);
}

VolumeResult<> StagingSource::truncate(std::uint64_t length) {
    // off_t is signed, so a larger length would turn negative in the cast below.
    if (length > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return VolumeError{EFBIG};
    if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) return VolumeError{errnoOr(EIO)};
    std::lock_guard guard(lock_);
    auto before = storedLocked();
    // Only lengthening makes a hole; shortening leaves the flag as it was.
    if (length > size_) sparse_ = true;
    size_ = length;
    if (sparse_) measureAllocated();
    countStored(before);
    return {};
}

bool StagingSource::release(std::uint64_t start, std::uint64_t end) {
    // An empty range succeeds at once, since fallocate refuses a length of 0.
    if (end <= start) return true;
    // Keeping the size leaves the file's length and the offsets of the remaining bytes as they
    // were.
    if (::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(start),
                    static_cast<off_t>(end - start)) != 0)
        return false;
    std::lock_guard guard(lock_);
    auto before = storedLocked();
    sparse_ = true;
    measureAllocated();
    countStored(before);
    // Counts its own change, so it must follow countStored; between the two, its change would
    // enter the total twice.
    widenReleased({start, end});
    return true;
}

void StagingSource::markReleased(ByteRange range) {
    if (range.empty()) return;
    std::lock_guard guard(lock_);
    widenReleased(range);
}

// One range is kept, not a list: [0, 4096) widened by [8192, 12288) becomes [0, 12288), so the gap
// counts as released and reads there wait too.
void StagingSource::widenReleased(ByteRange range) {
    auto before = storedLocked();
    if (!released_) {
        released_ = range;
    } else {
        released_->start = std::min(released_->start, range.start);
        released_->end = std::max(released_->end, range.end);
    }
    countStored(before);
}

std::optional<ByteRange> StagingSource::released() const {
    std::lock_guard guard(lock_);
    return released_;
}

std::shared_ptr<ByteSource> StagingSource::successor() const {
    std::lock_guard guard(lock_);
    return successor_;
}

void StagingSource::setSuccessor(std::shared_ptr<ByteSource> successor) {
    std::lock_guard guard(lock_);
    successor_ = std::move(successor);
}

std::uint64_t StagingSource::storedBytes() const {
    std::lock_guard guard(lock_);
    return storedLocked();
}

// Applies a difference rather than a value, as the total is shared by the staged copies of the
// whole process.
void StagingSource::countStored(std::uint64_t before) const {
    auto after = storedLocked();
    if (after >= before) {
        allStored_ += after - before;
    } else {
        allStored_ -= before - after;
    }
}

void StagingSource::measureAllocated() {
    struct stat info {};
    // Unmeasured, the copy counts as whole, as before it had holes.
    if (::fstat(fd_, &info) != 0) {
        sparse_ = false;
        return;
    }
    allocated_ = static_cast<std::uint64_t>(info.st_blocks) * 512;
}

// The smaller of two bounds: size 10,000 with 4,096 released leaves 5,904, and if a sparse copy
// has just 4,096 allocated the answer is 4,096. A copy truncated below its released length counts
// as 0.
std::uint64_t StagingSource::storedLocked() const {
    auto stored = size_;
    if (released_) {
        auto gone = released_->length();
        stored = size_ > gone ? size_ - gone : 0;
    }
    return sparse_ ? std::min(stored, allocated_) : stored;
}

UnnamedStagedCopy::UnnamedStagedCopy(const std::filesystem::path& location) : location_(location) {
    const auto folder = location.parent_path();
    fd = UniqueFd(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC | O_NONBLOCK, 0600));
    // These three errors are taken to mean that unnamed files are not available here; any other,
    // such as a full disk, ends the attempt with the descriptor empty.
    if (fd || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return;
    auto hidden = folder / ("." + location.filename().string() + ".new");
    // One that a death left behind goes now.
    (void)::unlink(hidden.c_str());
    fd = UniqueFd(::open(hidden.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    // Set only once the file was made, since name() picks its route by this and discard() deletes
    // what it names.
    if (fd) hidden_ = std::move(hidden);
}

VolumeResult<> UnnamedStagedCopy::name(int open) {
    if (hidden_) {
        // Rename replaces the old copy in one step; if it fails, hidden_ stays set and discard()
        // still removes the file.
        if (::rename(hidden_->c_str(), location_.c_str()) != 0) return VolumeError{errnoOr(EIO)};
        hidden_.reset();
        return {};
    }
    // linkat does not replace an existing name, so the old one goes first; there being none is
    // fine. Descriptors already open on the old copy keep working.
    if (::unlink(location_.c_str()) != 0 && errno != ENOENT) return VolumeError{errnoOr(EIO)};
    // The only way to name an unnamed file without a capability.
    auto self = "/proc/self/fd/" + std::to_string(open);
    // Following the link matters: without that flag the call would try to link the /proc entry
    // itself and not the file behind it.
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, location_.c_str(), AT_SYMLINK_FOLLOW) != 0)
        return VolumeError{errnoOr(EIO)};
    return {};
}

void UnnamedStagedCopy::discard() {
    if (hidden_) (void)::unlink(hidden_->c_str());
    // Makes a second call, such as the destructor's, do nothing.
    hidden_.reset();
}

}  // namespace tarnu
