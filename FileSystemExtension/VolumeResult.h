#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>

namespace tarnu {

// A Linux errno returned by a volume operation instead of its value. The FUSE
// adapter hands it to the kernel as it is, so only real errno values belong here.
struct VolumeError {
    int code;
};

// The value of a volume operation or the errno it failed with.
template <typename T = void>
class VolumeResult {
  public:
    VolumeResult(T value) : value_(std::move(value)) {}
    // Anything a T is made from implicitly (a source's own Bytes for a read's
    // SharedBytes).
    template <typename U>
    requires(!std::is_same_v<std::remove_cvref_t<U>, T> && !std::is_same_v<std::remove_cvref_t<U>, VolumeError> &&
             !std::is_same_v<std::remove_cvref_t<U>, VolumeResult> && std::is_convertible_v<U&&, T>)
        VolumeResult(U&& value)
        : value_(T(std::forward<U>(value))) {}
    VolumeResult(VolumeError error) : error_(error.code) { assert(error.code != 0); }

    bool ok() const { return error_ == 0; }
    explicit operator bool() const { return ok(); }
    // 0 when the operation succeeded.
    int error() const { return error_; }

    T& value() { return *value_; }
    const T& value() const { return *value_; }
    T* operator->() { return &*value_; }
    const T* operator->() const { return &*value_; }
    T& operator*() { return *value_; }
    const T& operator*() const { return *value_; }

  private:
    std::optional<T> value_;
    int error_ = 0;
};

template <>
class VolumeResult<void> {
  public:
    VolumeResult() = default;
    VolumeResult(VolumeError error) : error_(error.code) {}

    bool ok() const { return error_ == 0; }
    explicit operator bool() const { return ok(); }
    int error() const { return error_; }

  private:
    int error_ = 0;
};

}  // namespace tarnu
