#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <string>

#include "TarnuCore/ObjectStore/ConditionalWrites.h"
#include "TarnuCore/ObjectStore/R2Client.h"

// One look at the object store before a drive is served, so that a person
// learns at once that a bucket is missing, the endpoint is wrong or the keys
// are refused, instead of finding out later that nothing was uploaded. The
// sentences name the endpoint (scheme, host and port only) and the bucket,
// and what to change in the keys file; never the secret, a signed link or a
// header.
namespace tarnu {

// What keeps the store from taking uploads.
struct StoreProblem {
    enum class Kind {
        noSuchBucket,
        // Nothing listens at the endpoint, its host cannot be found, or it
        // does not answer in time.
        unreachable,
        // The access key or its secret is wrong, or may not use the bucket.
        keysRefused,
        // The store takes writes but ignores their conditions.
        ignoresConditions,
        other,
    };
    Kind kind = Kind::other;
    // The sentence a person reads.
    std::string sentence;

    bool operator==(const StoreProblem&) const = default;
};

namespace StoreCheck {

// Long enough for a store across the world on a slow line; short enough
// that a wrong endpoint is reported while the person still watches.
inline constexpr std::chrono::seconds defaultTimeout{10};

// Lists at most one object of the bucket with the credentials (one signed
// request, with no more than `timeout` spent connecting or waiting for a
// byte), then, when that succeeded and `trial` is given, runs the
// conditional-write trial through it (`ConditionalWriteChecks::check`: no
// request when its answer is already kept, else about six, each bounded by
// the client's own limit). Nothing when the store is usable. Blocks; safe
// from any thread. Never throws.
std::optional<StoreProblem> check(const R2Credentials& credentials, ConditionalWriteChecks* trial = nullptr,
                                  std::chrono::milliseconds timeout = defaultTimeout);

// The problem a failed request of the check stands for.
StoreProblem problemFor(const R2Credentials& credentials, const std::exception_ptr& error,
                        std::chrono::milliseconds timeout = defaultTimeout);

}  // namespace StoreCheck
}  // namespace tarnu
