#pragma once

#include <memory>

#include "TarnuCrypto/Bytes.h"
#include "TarnuCrypto/Digest.h"

namespace tarnu {

// SHA-256 over bytes handed in pieces, for producers that want the digest of
// what they write without a second pass over it. One object per digest; not
// shared between threads.
class SHA256Stream {
  public:
    SHA256Stream();
    ~SHA256Stream();
    SHA256Stream(SHA256Stream&&) noexcept;
    SHA256Stream& operator=(SHA256Stream&&) noexcept;

    void update(ByteView data);
    // The digest of everything handed in; the stream then starts over empty.
    SHA256Digest finish();

  private:
    struct Context;
    std::unique_ptr<Context> context_;
};

}  // namespace tarnu
