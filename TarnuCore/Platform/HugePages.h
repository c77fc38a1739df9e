#pragma once

// Large fresh buffers backed by huge pages. Every 4 KiB page written for the
// first time costs a fault, and on a virtual machine the faults of a sealed or
// opened catalogue's tens of megabytes cost as much as a third of its
// encryption; with transparent huge pages in "madvise" mode (the usual
// default) the kernel backs memory with 2 MiB pages only where it is asked to.

#include <cstddef>

namespace tarnu {

// Asks for the whole 2 MiB pages inside [data, data + size) to be backed by
// huge pages, for buffers of at least 8 MiB (smaller ones gain too little for
// the kernel's work). Only a hint: it changes no byte and nothing outside the
// buffer, and where the kernel does not take it nothing changes. Safe from any
// thread.
void preferHugePages(void* data, std::size_t size) noexcept;

// Hands preferHugePages to the crypto library as its fresh-buffer hook
// (TarnuCrypto/FreshBuffers.h), so that sealed and opened catalogues get huge
// pages. Programs call it once at start; calling it again changes nothing.
void installHugePageHint() noexcept;

}  // namespace tarnu
