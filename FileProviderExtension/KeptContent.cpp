/*
 * Serves reads from a sparse local file and fetches what is missing through a ContentSource. read
 * loops under the lock: it finds the first missing byte, waits for a flight that concerns its
 * range or sends one itself, and copies bytes out once the whole range is kept. fly runs the fetch
 * on the reader's own thread without the lock, then records the result in the range map and wakes
 * the waiters. Two counters reveal what happened while the lock was released: generation_ marks
 * changes of version, and drops_ marks ranges that were emptied.
 */
#include "FileProviderExtension/KeptContent.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>

namespace tarnu {

namespace {

constexpr std::string_view keptName = "content";

}  // namespace

std::unique_ptr<KeptContent> KeptContent::create(const std::filesystem::path& parent, std::int64_t size,
                                                 std::shared_ptr<ContentSource> source, std::error_code& error) {
    // mkdtemp replaces the X's in place, so the string holds the real path afterwards.
    std::string pattern = (parent / "tarnu-fp-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        error = std::error_code(errno, std::generic_category());
        return nullptr;
    }
    const std::filesystem::path folder = pattern;
    UniqueFd file(::open((folder / keptName).c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    // Gives the file its full length without writing data. A hole then reads as zeros and not as
    // an end of file, so kept_ alone tells fetched bytes from missing ones.
    if (!file || ::ftruncate(file.get(), static_cast<off_t>(size)) != 0) {
        // Taken before remove_all, which may change errno.
        error = std::error_code(errno, std::generic_category());
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
        return nullptr;
    }
    return std::unique_ptr<KeptContent>(new KeptContent(folder, std::move(file), size, std::move(source)));
}

KeptContent::KeptContent(std::filesystem::path folder, UniqueFd file, std::int64_t size,
                         std::shared_ptr<ContentSource> source)
    : folder_(std::move(folder)), file_(std::move(file)), size_(size), source_(std::move(source)) {}

KeptContent::~KeptContent() {
    std::error_code ignored;
    // The file goes first because a folder must be empty to be removed. file_ is still open here
    // and closes after this body, which POSIX allows for an unlinked file.
    std::filesystem::remove(folder_ / keptName, ignored);
    std::filesystem::remove(folder_, ignored);
}

std::int64_t KeptContent::keptBytes() const {
    std::lock_guard guard(lock_);
    std::int64_t total = 0;
    for (auto [start, end] : kept_) total += end - start;
    return total;
}

// With 0-4096 and 8192-12288 kept, a search from 1000 to 10000 gives 4096, and one from 9000 to
// 10000 gives 10000, meaning nothing is missing.
std::int64_t KeptContent::firstMissing(std::int64_t from, std::int64_t to) const {
    auto at = kept_.upper_bound(from);
    if (at != kept_.begin()) {
        auto before = std::prev(at);
        if (before->second > from) from = before->second;
    }
    while (from < to && at != kept_.end() && at->first <= from) {
        from = std::max(from, at->second);
        ++at;
    }
    return std::min(from, to);
}

// Merges ranges that overlap or just touch, which keeps kept_ disjoint: with 0-4096 kept, adding
// 4096-8192 leaves the single entry 0-8192.
void KeptContent::keep(std::int64_t start, std::int64_t end) {
    if (end <= start) return;
    auto at = kept_.upper_bound(start);
    if (at != kept_.begin() && std::prev(at)->second >= start) {
        --at;
        start = at->first;
        end = std::max(end, at->second);
        at = kept_.erase(at);
    }
    while (at != kept_.end() && at->first <= end) {
        end = std::max(end, at->second);
        at = kept_.erase(at);
    }
    kept_.emplace(start, end);
}

// Cuts a range that reaches over the edges and keeps the parts outside: dropping 4096-8192 from
// 0-10000 leaves 0-4096 and 8192-10000.
void KeptContent::drop(std::int64_t start, std::int64_t end) {
    if (end <= start) return;
    auto at = kept_.upper_bound(start);
    if (at != kept_.begin() && std::prev(at)->second > start) {
        --at;
        const auto [keptStart, keptEnd] = *at;
        at = kept_.erase(at);
        if (keptStart < start) kept_.emplace(keptStart, start);
        if (keptEnd > end) at = kept_.emplace(end, keptEnd).first;
    }
    while (at != kept_.end() && at->first < end) {
        const auto keptEnd = at->second;
        at = kept_.erase(at);
        if (keptEnd > end) at = kept_.emplace(end, keptEnd).first;
    }
    ::fallocate(file_.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(start),
                static_cast<off_t>(end - start));
    // Counted even when nothing in the range was kept, as a read in progress cannot tell from the
    // map that bytes were dropped and kept again meanwhile.
    ++drops_;
}

std::shared_ptr<KeptContent::Flight> KeptContent::flightOver(std::int64_t from, std::int64_t to) const {
    for (const auto& flight : flights_)
        if (flight->start < to && from < flight->end) return flight;
    return nullptr;
}

void KeptContent::await(std::unique_lock<std::mutex>& guard, const std::shared_ptr<Flight>& flight) {
    ++waiting_;
    // The waiter's shared_ptr keeps the flight readable after fly has taken it out of flights_.
    landed_.wait(guard, [&] { return flight->finished; });
    --waiting_;
}

int KeptContent::waitingReaders() const {
    std::lock_guard guard(lock_);
    return waiting_;
}

void KeptContent::fly(const std::shared_ptr<Flight>& flight, std::int64_t location, std::int64_t length, bool whole) {
    std::optional<Validator> version;
    {
        std::lock_guard guard(lock_);
        // Copied under the lock because the fetch runs without it and version_ may change in that
        // time.
        version = version_;
    }
    FetchOutcome outcome;
    try {
        outcome = whole ? source_->fetchWhole(file_.get())
                        : source_->fetchPartial(location, length, readAlignment, file_.get(), version);
    } catch (const std::exception&) {
        // An exception from the source becomes an ordinary failure, so the flight still lands and
        // its waiters wake.
        outcome.error = ProviderError::transport;
    }
    std::lock_guard guard(lock_);
    // A change of version met while this fetch was under way makes its
    // answer one of the old version, whatever it says.
    const bool current = flight->generation == generation_;
    if (outcome.error == ProviderError::none && outcome.window) {
        // The first successful answer sets the version. Once one is set, an answer naming no
        // validator does not equal it and is dropped too.
        if (current && (!version_ || *version_ == outcome.validator)) {
            if (!version_) version_ = outcome.validator;
            keep(outcome.window->start, outcome.window->start + outcome.received);
            flight->succeeded = true;
        } else {
            // Its bytes were written over the window, kept bytes included.
            drop(outcome.window->start, outcome.window->end);
        }
    } else if (outcome.error == ProviderError::contentChanged && current) {
        // Reached just by a flight of the current generation; one sent earlier must not wipe what
        // has been kept since the change.
        kept_.clear();
        version_.reset();
        // Makes the other flights still under way stale, so their answers are dropped when they
        // land.
        ++generation_;
        // The kept bytes go too, so the file holds nothing of either version.
        drop(0, size_);
    }
    // succeeded is settled before this, under the same lock, so a woken reader sees the final
    // result.
    flight->finished = true;
    std::erase(flights_, flight);
    landed_.notify_all();
}

int KeptContent::read(std::int64_t offset, std::size_t length, Bytes& out) {
    out.clear();
    if (offset < 0) return EINVAL;
    if (offset >= size_ || length == 0) return 0;
    // Cuts the read at the file's end: with size 10000, offset 9000 and length 4096, the end is
    // 10000 and 1000 bytes come back.
    const std::int64_t end =
        size_ - offset < static_cast<std::int64_t>(length) ? size_ : offset + static_cast<std::int64_t>(length);
    std::unique_lock guard(lock_);
    for (;;) {
        // Worked out anew on each turn, since the lock was released in between and ranges may have
        // come or gone.
        const std::int64_t missing = firstMissing(offset, end);
        if (missing < end) {
            auto flying = std::find_if(flights_.begin(), flights_.end(),
                                       [&](const auto& f) { return f->start <= missing && missing < f->end; });
            if (flying != flights_.end()) {
                auto flight = *flying;
                await(guard, flight);
                if (!flight->succeeded) return EIO;
                continue;
            }
        }
        // Kept bytes that a fetch in flight is writing over are served once
        // it has landed and shown them to be of the kept version.
        if (auto over = flightOver(offset, end)) {
            await(guard, over);
            continue;
        }
        if (missing == end) {
            // The file is read without the lock, so this count is compared afterwards to notice a
            // drop in the meantime; the copy is then thrown away and the loop starts over.
            const std::uint64_t drops = drops_;
            guard.unlock();
            out.resize(static_cast<std::size_t>(end - offset));
            std::size_t got = 0;
            while (got < out.size()) {
                auto n = ::pread(file_.get(), out.data() + got, out.size() - got, static_cast<off_t>(offset) + got);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return EIO;
                got += static_cast<std::size_t>(n);
            }
            guard.lock();
            // A fetch sent or dropped meanwhile may have written over them.
            if (drops_ == drops && !flightOver(offset, end)) return 0;
            out.clear();
            continue;
        }
        // A file no larger than one window comes whole, once.
        const bool whole = size_ <= FetchWindow::minimum && kept_.empty();
        auto window = whole ? std::optional<FetchWindow>(FetchWindow{0, size_})
                            : fetchWindow(missing, end - missing, readAlignment, size_);
        if (!window) return EIO;
        auto flight = std::make_shared<Flight>(Flight{window->start, window->end, generation_});
        // Listed before the lock is released, so a reader that comes next finds this flight and
        // waits for it.
        flights_.push_back(flight);
        guard.unlock();
        fly(flight, missing, end - missing, whole);
        guard.lock();
        // On success the loop runs again and copies the bytes through the same path as an ordinary
        // kept read.
        if (!flight->succeeded) return EIO;
    }
}

}  // namespace tarnu
