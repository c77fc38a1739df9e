#pragma once

// The two fetches of the configured file over HTTP. Both stream the body
// straight into a file the caller gives (the kept file of the mount), so no
// answer is ever held in memory whole, and both log each request and its
// outcome through fpLog.
//
// - The whole file: one plain GET. Only a 200 of exactly `size` bytes is the
//   file; an error page is not.
// - A window: one ranged GET of the aligned window (FetchWindow), with
//   If-Range once a version is known. Its head must pass checkRangeHead and
//   its body must be exactly the window; anything else fails with nothing
//   counted as kept.

#include <cstdint>
#include <optional>

#include "FileProviderExtension/FetchWindow.h"
#include "FileProviderExtension/ProviderError.h"
#include "FileProviderExtension/SpikeConfig.h"
#include "TarnuCore/Net/HTTPClient.h"

namespace tarnu {

struct FetchOutcome {
    ProviderError error = ProviderError::none;
    // A partial fetch's window; the whole file's is [0, size).
    std::optional<FetchWindow> window;
    // Body bytes written at the window's start.
    std::int64_t received = 0;
    // The version the answer named.
    std::optional<Validator> validator;
    // The HTTP status, or -1 without an answer.
    int status = -1;
};

// Where the bytes of the file come from; tests replace it.
class ContentSource {
  public:
    virtual ~ContentSource() = default;
    // Fetches the window of [location, location + length) into `fd` at the
    // window's start. `kept` is the version whose bytes are kept, if any.
    virtual FetchOutcome fetchPartial(std::int64_t location, std::int64_t length, std::int64_t alignment, int fd,
                                      const std::optional<Validator>& kept) = 0;
    // Fetches the whole file into `fd` from offset 0.
    virtual FetchOutcome fetchWhole(int fd) = 0;
};

class ContentFetcher final : public ContentSource {
  public:
    // A partial fetch fails after this long without progress.
    static constexpr std::chrono::seconds timeout{60};

    explicit ContentFetcher(SpikeConfig config, HTTPSession session = HTTPSession());

    FetchOutcome fetchPartial(std::int64_t location, std::int64_t length, std::int64_t alignment, int fd,
                              const std::optional<Validator>& kept) override;
    FetchOutcome fetchWhole(int fd) override;

  private:
    const SpikeConfig config_;
    const HTTPSession session_;
};

}  // namespace tarnu
