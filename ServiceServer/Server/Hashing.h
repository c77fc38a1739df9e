#pragma once

// SHA-256 and HMAC-SHA256 for the service's busiest paths: every request
// digests its token, and a links call signs hundreds of links. The same
// values as TarnuCrypto's sha256 and hmacSHA256, without OpenSSL's dispatch
// through its providers on every call, and, for a key that signs many texts
// (a day's link-signing key), with the key's pads digested once.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "TarnuCrypto/Digest.h"

namespace tarnu::ServiceHashing {

SHA256Digest sha256(std::string_view data);
SHA256Digest hmac(ByteView key, std::string_view data);
// Appends the digest as lower-case hex.
void appendHex(std::string& out, const SHA256Digest& digest);
// Writes it at `text`, which holds 64 characters.
void writeHex(char* text, const SHA256Digest& digest);

// One HMAC-SHA256 key, ready to sign any number of texts.
class HMACKey {
  public:
    explicit HMACKey(ByteView key);
    ~HMACKey();
    HMACKey(const HMACKey&);
    HMACKey& operator=(const HMACKey&);

    SHA256Digest sign(std::string_view data) const;
    // This key with `prefix` digested after its inner pad: its `sign(text)`
    // is this key's `sign(prefix + text)`. Many texts that begin alike (a
    // batch's strings to sign) digest their shared beginning once.
    HMACKey afterPrefix(std::string_view prefix) const;

  private:
    // The digest states after the inner and the outer pad (two SHA256_CTX,
    // kept opaque here so OpenSSL's header stays out of this one).
    static constexpr std::size_t stateBytes = 112;
    alignas(8) std::array<std::uint8_t, stateBytes> inner_{};
    alignas(8) std::array<std::uint8_t, stateBytes> outer_{};
};

// The SHA-256 of texts that all begin with one prefix, digested once.
class PrefixDigest {
  public:
    explicit PrefixDigest(std::string_view prefix);
    ~PrefixDigest();
    // The digest of the prefix followed by `middle` and `end`.
    SHA256Digest of(std::string_view middle, std::string_view end) const;

  private:
    alignas(8) std::array<std::uint8_t, 112> state_{};
};

}  // namespace tarnu::ServiceHashing
