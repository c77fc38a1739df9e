#pragma once

// A gate of one person ("alice" unless a test says otherwise) on a clock the
// test sets, its keychain in memory with its writes counted, its heard-heads
// file in a temporary folder, and optionally an account store.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "TarnuCore/Teams/AnchorGate.h"
#include "TarnuCore/Teams/TeamLog.h"
#include "support/TemporaryFolder.h"
#include "support/TestLogBuilder.h"

namespace tarnu::test {

inline const LogPersonKeys alice = logPerson("alice", 0x01);  // owns every team
inline const LogPersonKeys bob = logPerson("bob", 0x02);      // an admin
inline const LogPersonKeys carol = logPerson("carol", 0x03);  // a member
inline const LogPersonKeys dan = logPerson("dan", 0x04);      // an admin

inline constexpr std::int64_t gateNow = TeamLogBuilder::start + 30 * 86400;
inline constexpr const char* gateDevice = "6b1e2c3d-4f5a-4b6c-8d7e-9f0a1b2c3d4e";

inline IdentityKey fixedIdentity(std::uint8_t seed = 0x41) {
    return IdentityKey(*X25519PrivateKey::fromRaw(Bytes(32, seed)),
                       *Ed25519PrivateKey::fromRaw(Bytes(32, static_cast<std::uint8_t>(seed + 1))));
}

inline std::shared_ptr<const Vault> fixedVault() {
    return std::make_shared<const Vault>(SymmetricKey(Bytes(32, 0x31)));
}

inline TeamLog replay(const TeamLogBuilder& t) {
    auto log = TeamLog::check(t.objects(), t.workspaceId());
    EXPECT_FALSE(log.failure().has_value());
    return log;
}

inline DriveLog replay(const TeamLogBuilder& t, const DriveLogBuilder& d,
                       const std::string& access = DriveLogBuilder::defaultAccess) {
    auto log = DriveLog::check(d.objects(), replay(t), access);
    EXPECT_FALSE(log.failure().has_value());
    return log;
}

// A key change to `version` by `by` for every current member.
inline void changeTeamKey(TeamLogBuilder& t, const LogPersonKeys& by, std::int64_t version) {
    t.keyPending(by, version, replay(t).states().back().memberIds());
    t.key(by, version);
}

inline LogHead headAt(const TeamLog& log, std::int64_t seq) { return {seq, *log.hash(seq)}; }

// A memory keychain that counts its writes and can refuse them.
class CountingKeychain final : public AnchorKeychain {
  public:
    std::optional<Bytes> read(const std::string& account) override { return memory.read(account); }
    void write(ByteView data, const std::string& account) override {
        ++writes;
        if (failing) throw AnchorKeychainError::unavailable(KeychainStatusCode::interactionNotAllowed);
        memory.write(data, account);
    }
    void remove(const std::string& account) noexcept override { memory.remove(account); }

    MemoryAnchorKeychain memory;
    std::atomic<int> writes = 0;
    std::atomic<bool> failing = false;
};

class GateTest : public ::testing::Test {
  protected:
    std::unique_ptr<AnchorGate> gate(Anchor anchor = {}, std::shared_ptr<ObjectStore> store = nullptr,
                                     const std::string& userId = "alice") {
        IdentityRecord record{identity, "", std::move(anchor), false};
        return std::make_unique<AnchorGate>(std::move(record), userId, keychain, vault, std::move(store), gateDevice,
                                            state.path() / "state", std::set<std::string>{},
                                            [this] { return Date(std::chrono::seconds(now.load())); });
    }
    // The record the keychain holds for `userId`.
    IdentityRecord keychainRecord(const std::string& userId = "alice") const {
        auto sealed = keychain->read(anchorAccount(userId));
        EXPECT_TRUE(sealed);
        return IdentityRecord::open(sealed ? *sealed : Bytes{}, *vault, IdentityRecord::keychainPurpose);
    }

    IdentityKey identity = fixedIdentity();
    std::shared_ptr<const Vault> vault = fixedVault();
    std::shared_ptr<CountingKeychain> keychain = std::make_shared<CountingKeychain>();
    TemporaryFolder state;
    std::atomic<std::int64_t> now = gateNow;
};

}  // namespace tarnu::test
