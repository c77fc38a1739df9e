#pragma once

// One ranged GET of a stored object whose body is kept up to the bytes
// asked for: a server that ignores the range must not make the reader hold
// the whole object, so the transfer is cut once that many bytes are in. The
// link is a bearer secret and appears in no error text. Shared by the
// readers of stored copies in this folder.

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>

#include "TarnuCore/Net/HTTPClient.h"

namespace tarnu {

struct RangedAnswer {
    int status = 0;
    Bytes body;
    // Body bytes delivered, kept or not (more than asked only when cut).
    std::uint64_t received = 0;
};

// GETs bytes [lower, upper) of `url` on the transfer loops. Transport
// failures are thrown as they come; a stop throws CancellationError.
RangedAnswer rangedGet(const HTTPSession& session, const std::string& url, std::uint64_t lower, std::uint64_t upper,
                       std::chrono::seconds timeout, const std::stop_token& stop);

}  // namespace tarnu
