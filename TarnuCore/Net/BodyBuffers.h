#pragma once

// Large response bodies are received into memory that earlier ones used, once
// their owners hand it back: new memory is new pages, which the kernel faults
// in and zeroes one by one as the bytes arrive, on the one engine thread that
// receives for the whole process. Only buffers of at least `reusedBodySize`
// are kept, at most `keptBodyBytes` of them for the whole process. Safe from
// any thread.

#include <cstddef>

#include "TarnuCrypto/Bytes.h"

namespace tarnu {

inline constexpr std::size_t reusedBodySize = 1 << 20;
inline constexpr std::size_t keptBodyBytes = 128 << 20;

// An empty buffer with room for `length` bytes.
Bytes bodyBuffer(std::size_t length);
// Hands a body back when its owner is done with it; its bytes are gone.
void recycleBody(Bytes&& body);

}  // namespace tarnu
