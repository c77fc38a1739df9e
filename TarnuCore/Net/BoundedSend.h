#pragma once

// Whole answers held in memory, with a bound: for peers whose answers are
// read whole (catalogues, drive lists, the service's JSON), so that a peer
// answering without end cannot exhaust the process's memory.

#include <cstdint>
#include <stdexcept>
#include <stop_token>

#include "TarnuCore/Net/HTTPClient.h"

namespace tarnu {

// An answer whose body announced or delivered more bytes than allowed.
class ResponseTooLarge : public std::runtime_error {
  public:
    explicit ResponseTooLarge(std::uint64_t limit);
    std::uint64_t limit() const { return limit_; }

  private:
    std::uint64_t limit_;
};

// HTTPSession::send with at most `limit` body bytes: an answer that announces
// a longer body, or delivers one, is cut off at once and throws
// ResponseTooLarge. Otherwise as send: any status is an answer, transport
// failures throw HTTPError, a stop throws CancellationError.
HTTPResponse sendBounded(const HTTPSession& session, HTTPRequest request, std::uint64_t limit,
                         std::stop_token stop = {});

}  // namespace tarnu
