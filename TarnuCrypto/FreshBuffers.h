#pragma once

// The library allocates a few large buffers of its own: the output of a
// sealed message and the plaintext of an opened one, which for a catalogue
// run to tens of megabytes of fresh memory. How such memory is best backed is
// the platform's business, and this library makes no system call, so it hands
// each of these buffers, once reserved and before a byte of it is written, to
// a hook the program installs at start (the huge-page hint of
// TarnuCore/Platform/HugePages.h). Without a hook nothing happens.

#include <cstddef>

namespace tarnu {

// Receives the reserved span [data, data + size). It may be called from any
// thread, at the same time on several; it must change no byte and not throw.
using FreshBufferHook = void (*)(void* data, std::size_t size) noexcept;

// Installs `hook` for the whole process (nullptr for none) and gives back the
// one it replaces. Buffers reserved afterwards reach it. Safe from any thread.
FreshBufferHook setFreshBufferHook(FreshBufferHook hook) noexcept;

// Hands a fresh buffer to the installed hook, if any.
void adviseFreshBuffer(void* data, std::size_t size) noexcept;

}  // namespace tarnu
