#include "FileSystemExtension/CoreSource.h"

#include <cerrno>

#include "FileSystemExtension/BackgroundWork.h"
#include "FileSystemExtension/SharedChunkCache.h"
#include "FileSystemExtension/VolumeWorker.h"
#include "FileSystemExtension/WorkerPool.h"
#include "TarnuCore/Net/HTTPClient.h"
#include "TarnuCore/Platform/AppGroupContainer.h"
#include "TarnuCore/Platform/Cancellation.h"
#include "TarnuCore/Platform/SharedDefaults.h"
#include "TarnuCore/Reader/HTTPRangeFetcher.h"
#include "TarnuCrypto/TarnuCryptoError.h"

namespace tarnu {

namespace {

bool isWrongKey(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const TarnuCryptoError& caught) {
        return caught.code() == TarnuCryptoError::Code::authenticationFailed;
    } catch (...) {
        return false;
    }
}

constexpr int readsOnTheLoopsThreads = 2;

}  // namespace

CoreSource::Environment CoreSource::Environment::standard() {
    Environment environment;
    environment.noteWorkingFile = sharedCacheNoteWorkingFile;
    environment.fillAllowed = [] { return fillAllowedIn(sharedContainerURL()); };
    // A read that waits on the network leaves the FUSE loop's thread for the
    // pool, so lookups and listings never queue behind a slow line on the
    // loop's few threads. Two such reads at a time stay on the loop's threads
    // all the same while the pool has none queued: a hand-over wakes a
    // sleeping thread, tens of microseconds on a virtual machine, a tenth of
    // a cold 4 KiB read on a fast line.
    environment.run = [](std::function<void()> task) {
        WorkerPool::reads().runHereOrSubmit(std::move(task), readsOnTheLoopsThreads);
    };
    environment.runBackground = [](std::function<void()> task) {
        BackgroundWork::shared().run([task = std::move(task)](std::stop_token) { task(); });
    };
    environment.clock = Clock::system();
    environment.stop = BackgroundWork::shared().stopToken();
    return environment;
}

CoreSource::CoreSource(std::vector<std::shared_ptr<ObjectReader>> readers, std::uint64_t size,
                       std::shared_ptr<ConnectionPool> pool, Environment environment)
    : size_(size), readers_(std::move(readers)), pool_(std::move(pool)), environment_(std::move(environment)) {}

void CoreSource::read(std::uint64_t offset, std::int64_t length, ReadCompletion completion) {
    bool first;
    {
        std::lock_guard guard(firstRead_);
        first = !reading_;
        reading_ = true;
    }
    if (first && environment_.noteWorkingFile) environment_.noteWorkingFile(size_);
    // A read of plaintext already in memory, or a small one of a chunk the
    // disk cache holds, waits for no network: it is answered on the caller's
    // thread, sparing each request the kernel waits on a thread switch into
    // the pool.
    if (readers_.current().candidate->answersLocally(offset, length)) return completion(attempt(offset, length));
    environment_.run([self = shared_from_this(), offset, length, completion = std::move(completion)] {
        completion(self->attempt(offset, length));
    });
}

ReadResult CoreSource::attempt(std::uint64_t offset, std::int64_t length) {
    auto choice = readers_.current();
    while (true) {
        std::exception_ptr error;
        try {
            SharedBytes bytes = choice.candidate->readShared(offset, length);
            readers_.confirm(choice.index);
            return bytes;
        } catch (...) {
            error = std::current_exception();
        }
        if (!isWrongKey(error)) return VolumeError{errnoOf(error)};
        auto next = readers_.advance(choice.index);
        if (!next) return VolumeError{errnoOf(error)};
        choice = std::move(*next);
    }
}

void CoreSource::opened(std::string_view) {
    readers_.current().candidate->prefetchForOpen();
    readers_.current().candidate->startFill(environment_.fillAllowed ? environment_.fillAllowed : [] { return true; });
    if (!pool_) return;
    const auto& run = environment_.runBackground ? environment_.runBackground : environment_.run;
    run([pool = pool_, clock = environment_.clock, stop = environment_.stop] {
        try {
            clock->sleepFor(warmAfterOpen, stop);
        } catch (const CancellationError&) {
            return;
        }
        if (!stop.stop_requested()) pool->ensureIdle("open");
    });
}

void CoreSource::close() {
    readers_.current().candidate->stopFill();
    readers_.current().candidate->dropQueuedReadAhead();
}

int CoreSource::errnoOf(std::exception_ptr error) {
    if (!error) return EIO;
    try {
        std::rethrow_exception(error);
    } catch (const HTTPRangeFetcher::FetchError& caught) {
        switch (caught.code()) {
            case HTTPRangeFetcher::FetchError::Code::noURL:
                return EACCES;
            case HTTPRangeFetcher::FetchError::Code::badStatus:
                return caught.status() == 401 || caught.status() == 403 ? EACCES : EIO;
            case HTTPRangeFetcher::FetchError::Code::shortBody:
                return EIO;
        }
        return EIO;
    } catch (const CancellationError&) {
        return EINTR;
    } catch (...) {
        return EIO;
    }
}

bool CoreSource::fillAllowedIn(const std::optional<std::filesystem::path>& container) {
    if (!container) return true;
    try {
        return !SharedDefaults(*container).getBool("networkMetered").value_or(false);
    } catch (const std::exception&) {
        return true;
    }
}

}  // namespace tarnu
