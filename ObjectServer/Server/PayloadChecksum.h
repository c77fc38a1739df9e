#pragma once

// The checksum a writer may send with a body (x-amz-checksum-crc32,
// -crc32c, -crc64nvme, -sha1, -sha256): computed over the bytes as they
// arrive and compared with the value sent before anything is kept. Values
// are base64 of the big-endian digest, as S3 writes them.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "TarnuCrypto/Bytes.h"

namespace tarnu {

class PayloadChecksum {
  public:
    enum class Algorithm { crc32, crc32c, crc64nvme, sha1, sha256 };

    // The algorithm a header such as "x-amz-checksum-crc32" names (any
    // case); nothing for another name.
    static std::optional<Algorithm> algorithmOf(std::string_view headerName);
    // The algorithm of an x-amz-checksum-algorithm / x-amz-sdk-checksum-algorithm value.
    static std::optional<Algorithm> algorithmNamed(std::string_view name);
    // The lower-case header name of an algorithm's value.
    static std::string headerName(Algorithm algorithm);

    explicit PayloadChecksum(Algorithm algorithm);
    ~PayloadChecksum();
    PayloadChecksum(const PayloadChecksum&) = delete;
    PayloadChecksum& operator=(const PayloadChecksum&) = delete;

    Algorithm algorithm() const { return algorithm_; }
    void update(ByteView bytes);
    // The base64 value; call once, after the last update.
    std::string finish();

  private:
    Algorithm algorithm_;
    std::uint64_t crc_ = 0;
    struct Digest;
    std::unique_ptr<Digest> digest_;
};

}  // namespace tarnu
