#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "FileSystemExtension/ByteSource.h"
#include "FileSystemExtension/KeyFallback.h"
#include "TarnuCore/Platform/ContinuousClock.h"
#include "TarnuCore/Reader/ConnectionPool.h"
#include "TarnuCore/Reader/ObjectReader.h"

namespace tarnu {

// The byte source of an uploaded file: the volume's reads, open hints and
// closes go to an object reader over the stored object. It holds one reader
// per candidate file key and reads through the current one; a chunk that does
// not authenticate moves it to the next key only while no read has worked
// yet (KeyFallback), so a key that has worked is never given up.
//
// Every read completes exactly once with the bytes or an errno (errnoOf): on
// the caller's thread when it is answered from memory or the disk cache
// (ObjectReader::answersLocally), otherwise on a
// worker of the read pool. The first read tells the shared chunk
// cache how large the file is. Reads may overlap; the only shared state is
// the first-read flag and the fallback, each under its own lock, neither held
// while a reader works. Always held by std::shared_ptr (a running read keeps
// its source).
class CoreSource final : public ByteSource, public std::enable_shared_from_this<CoreSource> {
  public:
    // How long after an open the warm connections are topped up.
    static constexpr std::chrono::milliseconds warmAfterOpen{200};

    // What the source calls beyond its readers; the defaults are the
    // program's shared ones.
    struct Environment {
        // Told the size of the file at its first read.
        std::function<void(std::uint64_t)> noteWorkingFile;
        // Whether background filling may run now.
        std::function<bool()> fillAllowed;
        // Runs a read; the process's bounded read pool by default.
        std::function<void(std::function<void()>)> run;
        // Runs the warm-up, which waits a moment first; by default a thread
        // of the program's BackgroundWork, so it never holds a read's place
        // and the exit waits for it. `run` when empty.
        std::function<void(std::function<void()>)> runBackground;
        std::shared_ptr<Clock> clock;
        // Once stopped, an open no longer warms the pool: the program is
        // leaving and waits for what `runBackground` started.
        std::stop_token stop;

        static Environment standard();
    };

    // `readers` in candidate order (the likeliest key first), never empty
    // (std::invalid_argument); `pool` is the drive's warm connection pool,
    // when it has one. Make it with std::make_shared.
    CoreSource(std::vector<std::shared_ptr<ObjectReader>> readers, std::uint64_t size,
               std::shared_ptr<ConnectionPool> pool, Environment environment = Environment::standard());

    std::uint64_t size() const override { return size_; }
    void read(std::uint64_t offset, std::int64_t length, ReadCompletion completion) override;
    // Prefetches the file's head (and a media file's index) and starts the
    // background fill, then tops up warm connections a moment later.
    void opened(std::string_view name) override;
    // Stops the fill and drops queued read-ahead; the source stays usable.
    void close() override;

    const KeyFallback<std::shared_ptr<ObjectReader>>& readers() const { return readers_; }

    // The errno a failed read answers: EACCES when no link could be had or
    // the store refused it (401, 403), EINTR for a cancelled read, EIO for
    // everything else (a chunk that does not open under any candidate key,
    // short or wrong answers, transport failures).
    static int errnoOf(std::exception_ptr error);

    // Background filling may run unless the container's shared defaults say
    // the network is metered ("networkMetered"); yes without a container or
    // readable defaults.
    static bool fillAllowedIn(const std::optional<std::filesystem::path>& container);

  private:
    // The attempt loop of one read; never throws.
    ReadResult attempt(std::uint64_t offset, std::int64_t length);

    const std::uint64_t size_;
    KeyFallback<std::shared_ptr<ObjectReader>> readers_;
    const std::shared_ptr<ConnectionPool> pool_;
    const Environment environment_;
    std::mutex firstRead_;
    bool reading_ = false;  // guarded by firstRead_
};

}  // namespace tarnu
