#pragma once

// A restricted drive's sealed list of people: who is on it, in which role,
// and the public keys they had when they were put on it. Its integrity rests
// on the sealing under the drive key; who may change it is the callers'
// decision.

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "TarnuCore/RestrictedDrives/RestrictedDriveTypes.h"
#include "TarnuCrypto/Bytes.h"
#include "TarnuCrypto/UUID.h"

namespace tarnu {

struct DriveAccessList {
    struct Entry {
        // Keys as raw bytes, kept as standard base64 with padding.
        Entry(std::string userId, std::string email, DriveRole role, ByteView publicKey,
              const std::optional<Bytes>& signingKey, std::chrono::system_clock::time_point added);
        Entry() = default;

        std::string userId;
        std::string email;
        DriveRole role = DriveRole::viewer;
        std::string publicKey;                  // standard base64
        std::optional<std::string> signingKey;  // standard base64
        std::chrono::system_clock::time_point added;

        // The key-agreement key when it decodes to exactly 32 bytes.
        std::optional<Bytes> publicKeyData() const;
        bool operator==(const Entry&) const = default;
    };

    // Lists made here carry format 1; reading takes any.
    DriveAccessList(std::string workspaceId, UUID accessId, std::int64_t keyVersion, std::vector<Entry> people);
    DriveAccessList() = default;

    std::int64_t format = 1;
    std::string workspaceId;
    UUID accessId;
    std::int64_t keyVersion = 1;
    std::vector<Entry> people;  // by added, then user id

    const Entry* entry(const std::string& userId) const;
    // Replaces every entry of the person and sorts the list again.
    void put(Entry entry);

    // Sorted keys, compact, dates as whole-second UTC ISO-8601 text, the
    // access id in upper case, no signing key when absent.
    Bytes json() const;
    // Strict: a missing or mistyped required key fails (std::runtime_error);
    // unknown keys are ignored; the format is not checked.
    static DriveAccessList decode(ByteView json);

    // Lists larger than this are refused before they are opened.
    static constexpr std::size_t maxSealedBytes = 4 * 1024 * 1024;
    static constexpr std::size_t maxPeople = 10'000;

    bool operator==(const DriveAccessList&) const = default;
};

// The stored list cannot be trusted to be current; `what()` is the sentence.
class AccessListError : public std::runtime_error {
  public:
    enum class Case { stale };
    static AccessListError stale(const std::string& driveName) {
        return AccessListError(driveName, driveName + "'s list of people isn't up to date. Try again in a moment.");
    }
    Case kind() const { return Case::stale; }
    const std::string& driveName() const { return driveName_; }
    bool operator==(const AccessListError& other) const { return driveName_ == other.driveName_; }

  private:
    AccessListError(std::string name, const std::string& text)
        : std::runtime_error(text), driveName_(std::move(name)) {}
    std::string driveName_;
};

}  // namespace tarnu
