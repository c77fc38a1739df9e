#include "TarnuCrypto/SecureRandom.h"

#include <sys/random.h>

#include <cerrno>
#include <stdexcept>

namespace tarnu::SecureRandom {

void fill(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("the random source failed");
        }
        done += static_cast<std::size_t>(n);
    }
}

Bytes bytes(std::size_t count) {
    Bytes out(count);
    fill(out);
    return out;
}

}  // namespace tarnu::SecureRandom
