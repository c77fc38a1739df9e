#pragma once

// Large response bodies are received into memory that earlier ones used, once
// their owners hand it back: new memory is new pages, which the kernel faults
// in and zeroes one by one as the bytes arrive, on the loop thread that
// receives for many transfers at once. Only buffers of at least `reusedBodySize`
// are kept, at most `keptBodyBytes` of them for the whole process. Safe from
// any thread.

#include <cstddef>

#include "TarnuCrypto/Bytes.h"

namespace tarnu {

inline constexpr std::size_t reusedBodySize = 1 << 20;
inline constexpr std::size_t keptBodyBytes = 128 << 20;

// An empty buffer with room for `length` bytes. A new large one has its pages
// faulted in before it is returned, unless the caller passes `newPages`: it
// is then told whether the buffer is new and faults it in itself when that
// suits it.
Bytes bodyBuffer(std::size_t length, bool* newPages = nullptr);

// Faults in the pages of [data, data + size) at once, on the calling thread.
// Left to the transfer, each page of a new buffer would fault on its own as
// the loop thread writes the bytes that arrive, several microseconds apiece
// on a virtual machine, on a thread that receives for other transfers too;
// in one call the kernel does the same work without a trap per page. It
// changes no byte, so it may run while another thread writes into the range,
// or after the memory was handed back. Only a hint: where the kernel cannot,
// the pages fault in as before.
void faultIn(const std::uint8_t* data, std::size_t size);
// Hands a body back when its owner is done with it; its bytes are gone.
void recycleBody(Bytes&& body);

}  // namespace tarnu
