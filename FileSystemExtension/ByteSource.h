#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "FileSystemExtension/VolumeResult.h"
#include "TarnuCore/Reader/SharedBytes.h"
#include "TarnuCrypto/Bytes.h"

namespace tarnu {

// The outcome of a read: the bytes (fewer than asked means the end of the
// file), maybe a slice of memory the source keeps, or an errno for the volume
// to pass on.
using ReadResult = VolumeResult<SharedBytes>;
using ReadCompletion = std::function<void(ReadResult)>;

// Whatever holds a file's content: the object store, a staged copy, memory.
// Sources are shared (std::shared_ptr) and guard their own state; the volume
// copies an item's source under its lock and reads from it without the lock.
class ByteSource {
  public:
    virtual ~ByteSource() = default;

    // The content's length; may grow while a staged file is written.
    virtual std::uint64_t size() const = 0;
    // Reads up to `length` bytes at `offset`. `completion` is called exactly
    // once, on any thread (possibly before read returns).
    virtual void read(std::uint64_t offset, std::int64_t length, ReadCompletion completion) = 0;
    // The item `name` was opened for reading; a source may start fetching ahead.
    virtual void opened(std::string_view name) {}
    // The item's last open handle went; a source stops background work.
    virtual void close() {}
};

}  // namespace tarnu
