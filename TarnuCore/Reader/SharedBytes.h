#pragma once

// Bytes a read hands on: either its own, or a slice of a buffer that
// something else holds (a chunk's plaintext), kept alive with the slice, or
// two such slices one after the other. A read that one chunk covers is
// answered with a slice of that chunk's plaintext, and one that ends in the
// next chunk with a slice of each, so that the bytes are copied once, by
// whoever finally takes them (the kernel, for a FUSE reply, from `pieces()`),
// not first into a buffer of their own. Contiguous access to two slices
// (data(), view(), begin(), end()) joins them into one buffer on first use.
//
// Immutable but for shrinking; safe to read from any number of threads.

#include <array>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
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
    // The bytes of `head` followed by those of `tail`, each in memory its
    // owner keeps.
    SharedBytes(std::shared_ptr<const void> headOwner, ByteView head, std::shared_ptr<const void> tailOwner,
                ByteView tail)
        : owner_(std::move(headOwner)), data_(head.data()), size_(head.size() + tail.size()) {
        if (tail.empty()) return;
        if (head.empty()) {
            owner_ = std::move(tailOwner);
            data_ = tail.data();
            return;
        }
        tailOwner_ = std::move(tailOwner);
        tail_ = tail.data();
        headSize_ = head.size();
        joined_ = std::make_shared<Joined>();
        joined_->tailSize = tail.size();
    }

    const std::uint8_t* data() const { return tail_ ? joined() : data_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const std::uint8_t* begin() const { return data(); }
    const std::uint8_t* end() const { return data() + size_; }
    ByteView view() const { return {data(), size_}; }
    operator ByteView() const { return view(); }
    // The bytes in order without joining them: the second piece is empty
    // unless they are two slices.
    std::array<ByteView, 2> pieces() const {
        if (!tail_) return {ByteView(data_, size_), ByteView()};
        return {ByteView(data_, headSize_), ByteView(tail_, size_ - headSize_)};
    }

    // Only ever shortens.
    void resize(std::size_t size) {
        assert(size <= size_);
        if (size >= size_) return;
        size_ = size;
        if (tail_ && size <= headSize_) {
            tailOwner_.reset();
            tail_ = nullptr;
            joined_.reset();
        }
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
        Bytes out;
        out.reserve(size_);
        for (ByteView piece : pieces()) out.insert(out.end(), piece.begin(), piece.end());
        return out;
    }

    friend bool operator==(const SharedBytes& a, const Bytes& b) {
        if (a.size_ != b.size()) return false;
        std::size_t at = 0;
        for (ByteView piece : a.pieces()) {
            if (!piece.empty() && std::memcmp(piece.data(), b.data() + at, piece.size()) != 0) return false;
            at += piece.size();
        }
        return true;
    }

  private:
    // Two slices joined, once, by the first contiguous access of any copy:
    // whole, as copies may have been shortened differently.
    struct Joined {
        std::once_flag once;
        std::size_t tailSize = 0;
        Bytes bytes;
    };
    const std::uint8_t* joined() const {
        std::call_once(joined_->once, [this] {
            joined_->bytes.reserve(headSize_ + joined_->tailSize);
            joined_->bytes.insert(joined_->bytes.end(), data_, data_ + headSize_);
            joined_->bytes.insert(joined_->bytes.end(), tail_, tail_ + joined_->tailSize);
        });
        return joined_->bytes.data();
    }

    std::shared_ptr<Bytes> owned_;       // when the bytes are this object's own
    std::shared_ptr<const void> owner_;  // when they are a slice of another's
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;  // of both pieces
    // The second slice, when there are two; `data_` holds `headSize_` bytes.
    std::shared_ptr<const void> tailOwner_;
    const std::uint8_t* tail_ = nullptr;
    std::size_t headSize_ = 0;
    std::shared_ptr<Joined> joined_;
};

}  // namespace tarnu
