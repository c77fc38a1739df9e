#pragma once

// Bytes a read hands on: either its own, or a slice of a buffer that
// something else holds (a chunk's plaintext), kept alive with the slice.
// A read that one chunk covers is answered with a slice of that chunk's
// plaintext, so that the bytes are copied once, by whoever finally takes
// them (the kernel, for a FUSE reply), not first into a buffer of their own.
//
// Immutable but for shrinking; safe to read from any number of threads.

#include <cassert>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

#include "TarnuCrypto/Bytes.h"

namespace tarnu {

class SharedBytes {
  public:
    SharedBytes() = default;
    // Implicit: any source's own bytes.
    SharedBytes(Bytes bytes) {
        if (bytes.empty()) return;
        auto owned = std::make_shared<Bytes>(std::move(bytes));
        data_ = owned->data();
        size_ = owned->size();
        owned_ = std::move(owned);
    }
    // `view` lies in memory that `owner` keeps.
    SharedBytes(std::shared_ptr<const void> owner, ByteView view)
        : owner_(std::move(owner)), data_(view.data()), size_(view.size()) {}

    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const std::uint8_t* begin() const { return data_; }
    const std::uint8_t* end() const { return data_ + size_; }
    ByteView view() const { return {data_, size_}; }
    operator ByteView() const { return view(); }

    // Only ever shortens.
    void resize(std::size_t size) {
        assert(size <= size_);
        if (size < size_) size_ = size;
    }

    // The bytes as Bytes of their own: moved out when they are this
    // object's alone, copied otherwise.
    Bytes takeBytes() && {
        if (owned_ && owned_.use_count() == 1) {
            Bytes out = std::move(*owned_);
            out.resize(size_);
            owned_.reset();
            data_ = nullptr;
            size_ = 0;
            return out;
        }
        return Bytes(begin(), end());
    }

    friend bool operator==(const SharedBytes& a, const Bytes& b) {
        return a.size_ == b.size() && (a.size_ == 0 || std::memcmp(a.data_, b.data(), a.size_) == 0);
    }

  private:
    std::shared_ptr<Bytes> owned_;       // when the bytes are this object's own
    std::shared_ptr<const void> owner_;  // when they are a slice of another's
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace tarnu
