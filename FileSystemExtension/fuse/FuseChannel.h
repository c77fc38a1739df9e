// The channel between tarnu-fs and the kernel's FUSE device, as libfuse
// drives it, with one change to the kernel's first exchange.
//
// Unless a FUSE file system says it clears set-id bits and file
// capabilities itself, the kernel asks it for "security.capability" before
// every write, so each small write costs two round trips. The volume can
// hold neither (modes are fixed, and only "user." attributes are stored), so
// the promise costs it nothing; its second form also lets the kernel remember
// that a file has nothing to clear. libfuse 3.14 cannot make that promise,
// so the channel adds it to libfuse's answer to the kernel's INIT request,
// and only when the kernel offered it.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <span>

struct fuse_session;

namespace tarnu::fuse_channel {

// What the channel knows of the INIT exchange.
struct InitState {
    std::uint64_t unique = 0;  // the INIT request waiting for its answer
    bool offered = false;      // the kernel offered to leave the clearing to us
};

// Notes a request read from the device: an INIT request whose kernel offers
// the promise is remembered.
void noteRequest(InitState& state, std::span<const std::byte> request);

// Adds the promise to the answer to the remembered INIT request; every other
// answer is left alone. Answers whether it was added.
bool amendAnswer(InitState& state, const iovec* parts, int count);

// Puts the channel between `session` (mounted, its loop not yet run) and its
// device. Answers false, leaving libfuse's own channel, if it cannot.
bool install(fuse_session* session);

}  // namespace tarnu::fuse_channel
