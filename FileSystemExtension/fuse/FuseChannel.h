// The channel between tarnu-fs and the kernel's FUSE device, as libfuse
// drives it, with one change to the kernel's first exchange.
//
// Unless a FUSE file system says it clears set-id bits and file
// capabilities itself, the kernel asks it for "security.capability" before
// every write, so each small write costs two round trips. The volume can
// hold neither (modes are fixed, and only "user." attributes are stored), so
// the promise costs it nothing; its second form also lets the kernel remember
// that a file has nothing to clear. libfuse 3.14 cannot make that promise,
// so the channel adds it to libfuse's answer to the kernel's INIT request,
// and only when the kernel offered it.
//
// The channel also shortens the wait for the next request while writes
// come back to back. Each small write is a round trip through the kernel,
// and a reader that went to sleep in the device has to be woken for every
// one, a large part of the round trip on a virtual machine. So while writes
// come one after another, each soon after a reader was back, one reader at
// a time looks at the device for a short while before it sleeps, and keeps
// that turn through the writes it catches while the other readers wait
// outside the device (the kernel would wake one of them for every request
// it queues). A look that found nothing, any other request, or a request
// found already waiting ends the turn and the looks; a holder busy with a
// long request loses its turn. A stream of writes ends with at most one
// look of nothing. On a plain passthrough, looks made 8 KiB writes about
// 40% faster, and readers waiting outside the device 25% faster again.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

struct fuse_session;

namespace tarnu::fuse_channel {

// What the channel knows of the INIT exchange.
struct InitState {
    std::uint64_t unique = 0;  // the INIT request waiting for its answer
    bool offered = false;      // the kernel offered to leave the clearing to us
};

// Notes a request read from the device: an INIT request whose kernel offers
// the promise is remembered.
void noteRequest(InitState& state, std::span<const std::byte> request);

// Adds the promise to the answer to the remembered INIT request; every other
// answer is left alone. Answers whether it was added.
bool amendAnswer(InitState& state, const iovec* parts, int count);

// When a reader looks at the device before it sleeps. Times are a steady
// clock's nanoseconds; thread-safe, without a lock.
class QuickWait {
  public:
    // How long a look lasts: longer than a sequential writer takes between
    // an answer and its next request (30-50 µs for dd on a virtual
    // machine: looks of 15 µs caught nothing, 50 µs most, 100 µs nearly
    // all), short enough that the look an idle mount ends with costs
    // nothing noticeable.
    static constexpr std::int64_t window = 100'000;
    // The time between two looks at the device within one.
    static constexpr std::int64_t apart = 2'000;
    // How long looks stay off once a request was found already waiting:
    // requests then come from several programs at once, and one reader
    // with the turn would answer them one by one.
    static constexpr std::int64_t crowdedPause = 10'000'000;

    // What a look found.
    enum class Found { nothing, caught, waiting };

    // A reader came back to the device for a request. (Not the answer's
    // time: a request answered later from another thread keeps its reader
    // only a moment, and the next request comes long after it is back.)
    void cameBack(std::int64_t now) { lastBack_.store(now, std::memory_order_relaxed); }
    // A request came. A write within the window of a reader's coming back
    // would have been caught by a look, and a second such write in a row
    // starts the looks; any other request ends them. Only streams of
    // writes are looked for: a sequential writer's next write comes at
    // once, while other requests (a close's flush and release, a create)
    // are followed by others that can come together or wait for the disk,
    // and a copy of small files writes each in one request between them,
    // where a look only takes the processor from the uploads.
    void arrived(std::int64_t now, bool write) {
        const bool quick = write && now - lastBack_.load(std::memory_order_relaxed) < window;
        const bool second = quick && quickWrite_.exchange(true, std::memory_order_relaxed);
        if (!quick) quickWrite_.store(false, std::memory_order_relaxed);
        worth_.store(second, std::memory_order_relaxed);
    }
    // A reader may look now: true makes it the one looker until `looked`.
    bool startLook(std::int64_t now) {
        return worth_.load(std::memory_order_relaxed) && now >= pausedUntil_.load(std::memory_order_relaxed) &&
               !looking_.exchange(true);
    }
    // The look ended. One that found nothing stops the looks until requests
    // come quickly again; one that found a request already waiting stops
    // them for `crowdedPause` too.
    void looked(Found found, std::int64_t now) {
        if (found != Found::caught) worth_.store(false, std::memory_order_relaxed);
        if (found == Found::waiting) pausedUntil_.store(now + crowdedPause, std::memory_order_relaxed);
        looking_.store(false, std::memory_order_release);
    }

  private:
    std::atomic<std::int64_t> lastBack_{std::numeric_limits<std::int64_t>::min() / 2};
    std::atomic<std::int64_t> pausedUntil_{std::numeric_limits<std::int64_t>::min()};
    std::atomic<bool> quickWrite_{false};  // the last request was a write that came quickly
    std::atomic<bool> worth_{false};
    std::atomic<bool> looking_{false};
};

// Puts the channel between `session` (mounted, its loop not yet run) and its
// device. Answers false, leaving libfuse's own channel, if it cannot.
bool install(fuse_session* session);

}  // namespace tarnu::fuse_channel
