#pragma once

// Moves the bytes of one re-chunk job: the old stored copy is read back
// segment by segment (whole old chunks, at most 16 MiB of plaintext, one
// ranged GET each), every chunk is authenticated, the plaintext is staged in
// the drive's Rechunk folder, and the staged copy is sealed again in the
// job's new chunk size as a new object; three chunks of the new object are
// then read back and compared with the staged bytes.
//
// The worker knows no catalogue, ledger or gate: the re-chunker decides which
// step runs and keeps the job's progress through `onDigest`. Each step can be
// stopped (stop token) and run again later by a new worker on the same
// files: the staged copy, the digests and the upload state survive.
//
// Errors: `RechunkWorker::Failure` means the job cannot succeed as it stands
// (the re-chunker abandons it and counts an attempt); everything else
// (transport, an unusable HTTP answer, the file system, CancellationError) is
// temporary. Not thread-safe: one worker per run, on one worker thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "TarnuCore/Drive/RechunkJob.h"
#include "TarnuCore/Net/HTTPClient.h"
#include "TarnuCore/ObjectStore/ObjectStore.h"
#include "TarnuCore/ObjectStore/UploadPacer.h"
#include "TarnuCore/Platform/ContinuousClock.h"
#include "TarnuCrypto/Vault.h"

namespace tarnu {

class RechunkWorker {
  public:
    // The job cannot succeed in its present form; what() is the sentence the
    // log shows after "stopped, file unchanged: ".
    class Failure : public std::runtime_error {
      public:
        using std::runtime_error::runtime_error;
    };

    // A ranged GET answered with a status or length the worker cannot use
    // (an error page, a range ignored past byte 0, a short body). Temporary:
    // a passing 5xx or an expired link must not count against the file.
    class BadResponse : public std::runtime_error {
      public:
        using std::runtime_error::runtime_error;
    };

    struct Input {
        // A copy of the ledger's job; download() appends its digests here.
        RechunkJob job;
        // <drive folder>/Rechunk/<lower-case file id>
        std::filesystem::path staged;
        // <drive folder>/UploadState/<lower-case new content id>.json
        std::filesystem::path stateURL;
        std::string oldObjectKey;
        std::string newObjectKey;
        // Tried in this order; never empty.
        std::vector<Vault> oldVaults;
        Vault newVault;
        std::shared_ptr<ObjectStore> store;
        std::shared_ptr<UploadPacer> pacer;
        // How long the hand-over link is recorded as valid.
        std::chrono::seconds urlLifetime{604'740};
    };

    struct Outcome {
        // A bearer secret: never logged.
        std::string url;
        std::chrono::system_clock::time_point expires{};
        int checked = 0;
    };

    // Lifetimes of the links the worker asks the store for.
    static constexpr std::int64_t readLinkLifetime = 3600;
    static constexpr std::int64_t handOverLinkLifetime = 604'740;
    // A download link older than this is renewed before the next segment.
    static constexpr std::chrono::seconds renewLinkAfter{3000};
    static constexpr std::chrono::seconds downloadTimeout{120};
    static constexpr std::chrono::seconds readBackTimeout{60};
    static constexpr int partsInFlight = 3;

    // `clock` times the link renewal and the outcome's expiry;
    // `uploaderClock` the encrypted uploader's retries.
    RechunkWorker(Input input, HTTPSession session = HTTPSession::shared(),
                  std::shared_ptr<Clock> clock = Clock::system(),
                  std::shared_ptr<Clock> uploaderClock = Clock::system());

    const RechunkJob& job() const { return input_.job; }

    // Refuses, before any request, a job whose sizes name no stored copy: a
    // chunk size below 1, or a stored size beyond 64 bits. Throws Failure.
    static void checkSizes(const RechunkJob& job);

    // Chunks per multipart part of the new copy: 8 MiB of plaintext per part
    // below 256 MiB, 32 MiB from there on, at least one chunk.
    static int chunksPerPart(std::uint64_t size, std::int64_t newChunkSize);

    // Downloads, authenticates and stages segments `from` (the count of
    // recorded digests) to the last; `onDigest` gets each digest after its
    // segment is on stable storage. The staged copy is first cut to what the
    // recorded digests cover.
    void download(std::int64_t from, const std::function<void(const std::string&)>& onDigest, std::stop_token stop);
    // Reads the whole staged copy back against the digests; a stop ends it
    // between segments (a big copy takes a while to read).
    void checkStaged(std::stop_token stop = {}) const;
    // Seals and uploads the staged copy as the new object, resuming the
    // upload state.
    void upload(std::stop_token stop);
    // Checks the new object's size and reads the spot-check chunks back;
    // the number of chunks compared.
    int readBack(std::stop_token stop);
    // A link to the new object for the hand-over.
    Outcome outcome(int checked) const;

  private:
    Input input_;
    HTTPSession session_;
    std::shared_ptr<Clock> clock_;
    std::shared_ptr<Clock> uploaderClock_;
};

}  // namespace tarnu
