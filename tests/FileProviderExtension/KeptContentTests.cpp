/*
 * Checks how KeptContent serves reads from a local file, filling gaps through a ContentSource and
 * throwing everything away when the remote version changes. Two fake sources write straight into
 * the descriptor they are given: one serves position-dependent bytes under a settable tag, the
 * other plays a fixed script of answers. Both can hold a fetch open under a mutex and condition
 * variable, so a test can line up other readers before it lets the answer land. Reads return 0 or
 * an errno value.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "FileProviderExtension/KeptContent.h"
#include "support/TemporaryFolder.h"

namespace tarnu {
namespace {

// The file's byte at `offset`.
std::uint8_t byteAt(std::int64_t offset) { return static_cast<std::uint8_t>((offset * 7 + offset / 4096) & 0xFF); }

// A source that serves the rule's windows of a patterned file, counting the
// requests; it can be held back, and told to answer as another version.
class PatternSource : public ContentSource {
  public:
    explicit PatternSource(std::int64_t size) : size_(size) {}

    // The request is counted and recorded before the wait, so a test can see that a fetch is in
    // flight while it is still held. Errors return before write(), so a failed fetch leaves the
    // file untouched.
    FetchOutcome fetchPartial(std::int64_t location, std::int64_t length, std::int64_t alignment, int fd,
                              const std::optional<Validator>& kept) override {
        FetchOutcome outcome;
        outcome.window = fetchWindow(location, length, alignment, size_);
        {
            std::unique_lock guard(mutex_);
            ++partials;
            asks.push_back({location, kept});
            // Waiting gives up the mutex, which lets release() take it and further requests be
            // recorded.
            released_.wait(guard, [&] { return !held; });
        }
        if (!outcome.window) return outcome.error = ProviderError::serverUnreachable, outcome;
        if (kept && kept->etag != tag) return outcome.error = ProviderError::contentChanged, outcome;
        // exchange clears the flag as it reads it, so one setting fails one fetch and the next
        // succeeds again.
        if (failNext.exchange(false)) return outcome.error = ProviderError::serverUnreachable, outcome;
        write(fd, *outcome.window);
        outcome.received = outcome.window->length();
        outcome.validator = Validator{tag, ""};
        return outcome;
    }
    FetchOutcome fetchWhole(int fd) override {
        ++wholes;
        FetchOutcome outcome;
        outcome.window = FetchWindow{0, size_};
        write(fd, *outcome.window);
        outcome.received = size_;
        outcome.validator = Validator{tag, ""};
        return outcome;
    }
    // The flag changes under the mutex, so a fetch between testing held and going to sleep cannot
    // miss the wake-up.
    void release() {
        std::lock_guard guard(mutex_);
        held = false;
        released_.notify_all();
    }

    struct Ask {
        std::int64_t location;
        std::optional<Validator> kept;
    };
    // Atomic because the test thread polls these while reader threads are inside a fetch.
    std::atomic<int> partials = 0, wholes = 0;
    std::atomic<bool> failNext = false;
    std::mutex mutex_;
    std::condition_variable released_;
    bool held = false;      // guarded by mutex_
    std::vector<Ask> asks;  // guarded by mutex_
    std::string tag = "\"v1\"";

  private:
    // Returns void because ASSERT_EQ leaves the function with a bare return, which would not
    // compile in the fetch methods that return an outcome.
    void write(int fd, FetchWindow window) {
        Bytes bytes(static_cast<std::size_t>(window.length()));
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = byteAt(window.start + static_cast<std::int64_t>(i));
        ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), window.start), static_cast<ssize_t>(bytes.size()));
    }
    const std::int64_t size_;
};

// Bytes are checked against their absolute offset. The offset / 4096 term in byteAt tells pages
// apart: byte 0 gives 0 and byte 4096 gives 1, where offset * 7 alone would give 0 for both. An
// empty buffer passes, so the size needs its own check.
void expectPattern(const Bytes& bytes, std::int64_t offset) {
    for (std::size_t i = 0; i < bytes.size(); ++i)
        ASSERT_EQ(bytes[i], byteAt(offset + static_cast<std::int64_t>(i))) << "at " << offset + i;
}

// Three minimum windows and a 1000-byte tail, 12'583'912 bytes in total, so no single window
// covers the file and the last one is cut short.
constexpr std::int64_t size = 3 * FetchWindow::minimum + 1000;

// Polls `done` for up to two minutes: loaded machines are slow.
template <typename Done>
bool waitUntil(Done done) {
    // The steady clock keeps the limit right if the system time is changed during the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Follows one instance through a growing set of kept ranges; the steps build on each other, so
// their order matters to the expected request counts.
TEST(KeptContentTest, ReadsAskFromTheirFirstMissingByteAndKeepWhatCame) {
    test::TemporaryFolder runtime;
    auto source = std::make_shared<PatternSource>(size);
    std::error_code error;
    auto kept = KeptContent::create(runtime.path(), size, source, error);
    ASSERT_TRUE(kept) << error.message();
    // Taken now because the object is gone by the time the folder's removal is checked.
    const auto folder = kept->folder();
    EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);

    Bytes out;
    ASSERT_EQ(kept->read(5000, 100, out), 0);
    expectPattern(out, 5000);
    EXPECT_EQ(out.size(), 100u);
    EXPECT_EQ(kept->keptBytes(), FetchWindow::minimum);  // [4096, 4096 + 4 MiB)
    // Inside what is kept: no request.
    ASSERT_EQ(kept->read(4096, 65536, out), 0);
    EXPECT_EQ(source->partials, 1);
    // Across the kept end: asks from the first byte not kept, aligned.
    ASSERT_EQ(kept->read(FetchWindow::minimum, 8192, out), 0);
    expectPattern(out, FetchWindow::minimum);
    EXPECT_EQ(source->partials, 2);
    // The first window ended at 4096 + 4 MiB, so of the 8192 bytes read from 4 MiB on, the first
    // 4096 are kept and the request starts right after them.
    EXPECT_EQ(source->asks.back().location, FetchWindow::minimum + 4096);
    EXPECT_EQ(source->asks.back().kept, (Validator{"\"v1\"", ""}));  // the first answer's version goes along
    // The bytes before the first window's start, then the end of the file.
    ASSERT_EQ(kept->read(0, 4096, out), 0);
    expectPattern(out, 0);
    ASSERT_EQ(kept->read(size - 10, 100, out), 0);
    EXPECT_EQ(out.size(), 10u);
    expectPattern(out, size - 10);
    // A read at the end succeeds with no bytes, as read(2) does, instead of failing.
    ASSERT_EQ(kept->read(size, 100, out), 0);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(source->wholes, 0);

    kept.reset();
    EXPECT_FALSE(std::filesystem::exists(folder));
}

// One reader fetches while the others wait for its result. The four reads of 128 KiB end at 512
// KiB, well inside the first 4 MiB window, so a single request can serve them.
TEST(KeptContentTest, ReadersOfOneMissingWindowShareOneFetchAndItsFailure) {
    test::TemporaryFolder runtime;
    auto source = std::make_shared<PatternSource>(size);
    source->held = true;
    std::error_code error;
    auto kept = KeptContent::create(runtime.path(), size, source, error);
    ASSERT_TRUE(kept);
    // Each reader writes its own element, so the vector needs no lock; it is compared after the
    // readers are joined.
    std::vector<int> results(4, -1);
    {
        // The first reader's window is in flight before the others come.
        std::vector<std::jthread> readers;
        for (int i = 0; i < 4; ++i) {
            readers.emplace_back([&, i] {
                Bytes out;
                results[i] = kept->read(i * 131072, 131072, out);
                if (results[i] == 0) expectPattern(out, i * 131072);
            });
            while (source->partials == 0) std::this_thread::yield();
        }
        ASSERT_TRUE(waitUntil([&] { return kept->waitingReaders() == 3; }));
        // The readers are joined at the end of this block, so the held answer has to be let go
        // before it.
        source->release();
    }
    EXPECT_EQ(results, std::vector<int>(4, 0));
    EXPECT_EQ(source->partials, 1);

    source->failNext = true;
    // Set while no reader runs: the jthreads of the block above are joined.
    source->held = true;
    {
        std::vector<std::jthread> readers;
        for (int i = 0; i < 3; ++i) {
            readers.emplace_back([&, i] {
                Bytes out;
                // Starts at 8 MiB, outside the first window kept earlier, so a new request is
                // needed.
                results[i] = kept->read(2 * FetchWindow::minimum + i * 4096, 4096, out);
            });
            while (source->partials == 1) std::this_thread::yield();
        }
        ASSERT_TRUE(waitUntil([&] { return kept->waitingReaders() == 2; }));
        source->release();
    }
    EXPECT_EQ(results[0], EIO);
    EXPECT_EQ(results[1], EIO);
    EXPECT_EQ(results[2], EIO);
    // Still one request for the three failed reads: the waiting readers take over the error and do
    // not try again themselves.
    EXPECT_EQ(source->partials, 2);
}

// The read that discovers the change fails instead of returning bytes, as the configured size and
// earlier reads belong to the old version. Dropping the ranges also drops the version, so the
// following request carries none.
TEST(KeptContentTest, AnotherVersionDropsEverythingKeptAndFailsThatRead) {
    test::TemporaryFolder runtime;
    auto source = std::make_shared<PatternSource>(size);
    std::error_code error;
    auto kept = KeptContent::create(runtime.path(), size, source, error);
    Bytes out;
    ASSERT_EQ(kept->read(0, 4096, out), 0);
    source->tag = "\"v2\"";
    EXPECT_EQ(kept->read(2 * FetchWindow::minimum, 4096, out), EIO);
    EXPECT_EQ(kept->keptBytes(), 0);
    // The next read starts over with the new version, from nothing.
    ASSERT_EQ(kept->read(0, 4096, out), 0);
    EXPECT_EQ(source->asks.back().kept, std::nullopt);
}

// A source whose answers follow a script: each fills the window with one
// byte and names one version, or reports a change of version; a held answer
// waits until released. The last answer repeats.
class ScriptedSource : public ContentSource {
  public:
    struct Answer {
        char fill = 0;
        std::string tag;
        bool held = false;
        bool changed = false;
    };
    ScriptedSource(std::int64_t size, std::vector<Answer> script) : size_(size), script_(std::move(script)) {}

    FetchOutcome fetchPartial(std::int64_t location, std::int64_t length, std::int64_t alignment, int fd,
                              const std::optional<Validator>&) override {
        FetchOutcome outcome;
        outcome.window = fetchWindow(location, length, alignment, size_);
        Answer answer;
        {
            std::unique_lock guard(mutex_);
            // Answers go out in the order requests arrive, not by location. The script needs at
            // least one entry, since size() - 1 would wrap on an empty one.
            answer = script_[std::min<std::size_t>(calls, script_.size() - 1)];
            ++calls;
            // released stays true once set, so a held answer that comes up later would not wait.
            released_.wait(guard, [&] { return !answer.held || released; });
        }
        if (answer.changed) return outcome.error = ProviderError::contentChanged, outcome;
        const std::string bytes(static_cast<std::size_t>(outcome.window->length()), answer.fill);
        // EXPECT_EQ instead of ASSERT_EQ, because this function returns a value.
        EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), outcome.window->start), static_cast<ssize_t>(bytes.size()));
        outcome.received = outcome.window->length();
        outcome.validator = Validator{answer.tag, ""};
        return outcome;
    }
    FetchOutcome fetchWhole(int) override { return {}; }
    void release() {
        std::lock_guard guard(mutex_);
        released = true;
        released_.notify_all();
    }
    // Counts requests that have picked their answer, held ones included, as calls goes up before
    // the wait.
    int started() {
        std::lock_guard guard(mutex_);
        return static_cast<int>(calls);
    }

  private:
    const std::int64_t size_;
    const std::vector<Answer> script_;
    std::mutex mutex_;
    std::condition_variable released_;
    std::size_t calls = 0;  // guarded by mutex_
    bool released = false;  // guarded by mutex_
};

// Every byte of `bytes` is `fill`.
void expectAll(const Bytes& bytes, char fill) {
    const auto wrong = std::find_if(bytes.begin(), bytes.end(), [&](auto b) { return b != std::uint8_t(fill); });
    // The message is evaluated only on failure, so *wrong is not read when it equals end().
    EXPECT_EQ(wrong, bytes.end()) << "byte " << (wrong - bytes.begin()) << " is " << char(*wrong);
}

// In the first case '1' fills [0, M) as v1 and 'A' is held for the read at M. The read at 2M meets
// the change, fails and drops all; the next read at 0 keeps 'C' as v2. When 'A' then lands it
// belongs to a version no longer kept, so that read has to fail and its bytes must not count as
// kept.
TEST(KeptContentTest, AnAnswerOfTheOldVersionLandingLateIsNeverStitchedToTheNew) {
    constexpr std::int64_t M = FetchWindow::minimum;
    struct Case {
        const char* name;
        std::vector<ScriptedSource::Answer> script;
        // The read held in flight, then the reads made while it is held.
        std::int64_t heldAt;
        std::vector<std::pair<std::int64_t, int>> meanwhile;  // offset, result
        char newFill;
    };
    const std::vector<Case> cases = {
        // v1 kept; a slow v1 fetch; another fetch meets v2 and drops all;
        // a later one keeps v2; then the slow one lands.
        {"a change while a fetch is under way",
         {{'1', "v1"}, {'A', "v1", true}, {0, "", false, true}, {'C', "v2"}},
         M,
         {{2 * M, EIO}, {0, 0}},
         'C'},
        // Two first fetches, neither knowing a version, answered by two.
        {"two first fetches of two versions", {{'A', "v1", true}, {'B', "v2"}}, 0, {{2 * M, 0}}, 'B'},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TemporaryFolder runtime;
        auto source = std::make_shared<ScriptedSource>(3 * M, c.script);
        std::error_code error;
        auto kept = KeptContent::create(runtime.path(), 3 * M, source, error);
        ASSERT_TRUE(kept);
        Bytes out;
        // Only the first case needs v1 kept beforehand, which uses up one answer of the script.
        const int before = c.heldAt == M ? 1 : 0;
        if (before) {
            ASSERT_EQ(kept->read(0, 10, out), 0);
        }
        int late = -1;
        std::thread slow([&] {
            Bytes mine;
            late = kept->read(c.heldAt, 10, mine);
        });
        // Makes sure the slow read has taken the held answer; otherwise one of the reads below
        // could pick it and block this thread.
        ASSERT_TRUE(waitUntil([&] { return source->started() == before + 1; }));
        for (auto [offset, result] : c.meanwhile) EXPECT_EQ(kept->read(offset, 10, out), result) << "at " << offset;
        source->release();
        // After the join, late can be read without a race.
        slow.join();
        EXPECT_EQ(late, EIO);
        // Across the seam of what was kept before and after, then all of it.
        ASSERT_EQ(kept->read(M - 4, 8, out), 0);
        expectAll(out, c.newFill);
        ASSERT_EQ(kept->read(0, static_cast<std::size_t>(3 * M), out), 0);
        EXPECT_EQ(out.size(), static_cast<std::size_t>(3 * M));
        expectAll(out, c.newFill);
    }
}

// A file no larger than the minimum window is fetched whole, without ranges. The read of 4096
// bytes at 500 is cut to the 500 that remain, and the second read finds everything kept.
TEST(KeptContentTest, AFileOfOneWindowComesWholeOnce) {
    test::TemporaryFolder runtime;
    auto source = std::make_shared<PatternSource>(1000);
    std::error_code error;
    auto kept = KeptContent::create(runtime.path(), 1000, source, error);
    Bytes out;
    ASSERT_EQ(kept->read(500, 4096, out), 0);
    EXPECT_EQ(out.size(), 500u);
    expectPattern(out, 500);
    ASSERT_EQ(kept->read(0, 1000, out), 0);
    EXPECT_EQ(source->wholes, 1);
    EXPECT_EQ(source->partials, 0);
}

}  // namespace
}  // namespace tarnu
