#pragma once

// Builds signed team and drive logs for tests: people with fixed identity
// keys, one call per operation, each signed by the person the test names. The
// builders keep seq, prev, team and time right by themselves; a `Tamper`
// makes one entry wrong in exactly the way a test wants.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "TarnuCore/Teams/DriveLogEntry.h"
#include "TarnuCore/Teams/LogHead.h"
#include "TarnuCore/Teams/TeamLogEntry.h"
#include "TarnuCrypto/Bytes.h"
#include "TarnuCrypto/LogObject.h"
#include "TarnuCrypto/Primitives.h"

namespace tarnu::test {

// Someone with identity keys made from a fixed seed.
struct LogPersonKeys {
    std::string userId;
    Ed25519PrivateKey signing;
    Bytes x25519;
    std::string email = {};  // empty: the user id at example.com

    LogPerson person() const {
        return {userId, email.empty() ? userId + "@example.com" : email, x25519, signing.publicKey()};
    }
    // The same person with new identity keys.
    LogPersonKeys rekeyed(std::uint8_t seed) const;
};

LogPersonKeys logPerson(std::string userId, std::uint8_t seed);

// What to make wrong in one entry. Unset fields leave the entry right.
struct Tamper {
    std::optional<std::int64_t> seq;
    std::optional<std::optional<Bytes>> prev;  // nothing inside drops prev
    std::optional<std::string> team;           // a team entry's team, a drive entry's team
    std::optional<std::string> access;         // a drive entry's access id
    std::optional<std::int64_t> at;
    std::optional<LogHead> teamRef;         // a drive entry's team reference
    const LogPersonKeys* signer = nullptr;  // signs in place of the person named
    bool flipSignature = false;             // one bit of the signature
    std::function<void(Bytes&)> bytes;      // applied to the signed bytes
    std::optional<LogObject> object;        // stored as it is, nothing signed
};

class TeamLogBuilder {
  public:
    // The time of the first entry; each entry after it is one second later
    // unless the test sets `now`.
    static constexpr std::int64_t start = 1'700'000'000;

    // A genesis by `owner` with key version 1 (plain), or, for an upgraded
    // team, `legacyTeam` and optional writer (who signs it when given).
    explicit TeamLogBuilder(const LogPersonKeys& owner, std::optional<std::string> legacyTeam = std::nullopt,
                            const LogPersonKeys* writer = nullptr, Tamper tamper = {});

    // The time the next entry gets; advanced by one after each entry.
    std::int64_t now = start;

    const std::string& workspaceId() const { return workspaceId_; }
    const std::vector<LogObject>& objects() const { return objects_; }
    // The last entry as signed.
    LogHead head() const { return {seq_, lastHash_}; }
    std::int64_t nextSeq() const { return seq_ + 1; }

    // Any operation, signed by `by`.
    LogObject entry(const LogPersonKeys& by, TeamOp::Payload op, const Tamper& tamper = {});

    LogObject invite(const LogPersonKeys& by, std::string inviteId, TeamRole role, LogInviteKind kind,
                     std::int64_t expires, const Ed25519PrivateKey* joinSecret = nullptr, const Tamper& tamper = {});
    // Signed by the joiner and countersigned with the link's secret.
    LogObject join(const LogPersonKeys& joiner, std::string inviteId, const Ed25519PrivateKey& joinSecret,
                   const Tamper& tamper = {});
    // With an e-mail invite, the person is added under that invite's
    // address ("<invite id>@example.com", as invite() writes it).
    LogObject add(const LogPersonKeys& by, const LogPersonKeys& person, TeamRole role,
                  std::optional<std::string> emailInvite = std::nullopt, const Tamper& tamper = {});
    LogObject role(const LogPersonKeys& by, const std::string& userId, TeamRole role, const Tamper& tamper = {});
    LogObject remove(const LogPersonKeys& by, const std::string& userId, const Tamper& tamper = {});
    // `person` (old keys) announces `rekeyed`'s keys.
    LogObject identity(const LogPersonKeys& person, const LogPersonKeys& rekeyed, const Tamper& tamper = {});
    // Version, hash byte and pending id byte make the change recognisable.
    LogObject keyPending(const LogPersonKeys& by, std::int64_t version, std::vector<std::string> recipients,
                         std::uint8_t pendingId = 0x16, const Tamper& tamper = {});
    LogObject key(const LogPersonKeys& by, std::int64_t version, std::uint8_t pendingId = 0x16,
                  const Tamper& tamper = {});
    // Approvals by `approvers` (sorted by the builder), each over the resolve message.
    LogObject resolve(const LogPersonKeys& by, LogHead losing, std::vector<const LogPersonKeys*> approvers,
                      const Tamper& tamper = {});
    LogObject confirm(const LogPersonKeys& by, LogHead upTo, std::vector<TeamOp::ConfirmedMember> members,
                      const Tamper& tamper = {});
    // The acceptance is signed by `acceptor` (the target, unless a test says otherwise).
    LogObject owner(const LogPersonKeys& by, const LogPersonKeys& target, std::int64_t expires,
                    const LogPersonKeys* acceptor = nullptr, const Tamper& tamper = {});

    // A second builder continuing from this one's first `seq` entries, for
    // the other side of a split: the same workspace id and chain up to there.
    TeamLogBuilder branch(std::int64_t seq) const;

  private:
    TeamLogBuilder() = default;
    TeamLogEntry base(const LogPersonKeys& by, TeamOp::Payload op) const;
    LogObject finish(TeamLogEntry entry, const LogPersonKeys& by, const Tamper& tamper,
                     const std::function<void(TeamLogEntry&)>& countersign = nullptr);

    std::string workspaceId_;
    std::vector<LogObject> objects_;
    std::vector<Bytes> hashes_;
    std::int64_t seq_ = 0;
    Bytes lastHash_;
};

class DriveLogBuilder {
  public:
    static constexpr const char* defaultAccess = "3f2a9c4e-8b1d-4f6a-9e2c-5d7b8a1c0e4f";

    // Entries refer to `team`'s head at the time of each call unless a
    // tamper names another reference.
    explicit DriveLogBuilder(const TeamLogBuilder& team, std::string access = defaultAccess);

    std::int64_t now = TeamLogBuilder::start + 100'000;
    const std::vector<LogObject>& objects() const { return objects_; }
    LogHead head() const { return {seq_, lastHash_}; }

    LogObject entry(const LogPersonKeys& by, DriveOp::Payload op, const Tamper& tamper = {});
    LogObject genesis(const LogPersonKeys& by, std::vector<DriveOp::Person> people, const Tamper& tamper = {});
    LogObject fork(const LogPersonKeys& by, std::string driveId, const Tamper& tamper = {});
    LogObject add(const LogPersonKeys& by, std::string userId, DriveRole role, const Tamper& tamper = {});
    LogObject role(const LogPersonKeys& by, std::string userId, DriveRole role, const Tamper& tamper = {});
    LogObject remove(const LogPersonKeys& by, std::string userId, const Tamper& tamper = {});
    LogObject keyPending(const LogPersonKeys& by, std::int64_t version, std::vector<std::string> recipients,
                         std::uint8_t pendingId = 0x26, const Tamper& tamper = {});
    LogObject key(const LogPersonKeys& by, std::int64_t version, std::uint8_t pendingId = 0x26,
                  const Tamper& tamper = {});

  private:
    const TeamLogBuilder& team_;
    std::string access_;
    std::vector<LogObject> objects_;
    std::int64_t seq_ = 0;
    Bytes lastHash_;
};

// A link invite's secret half, from a fixed seed.
Ed25519PrivateKey joinSecret(std::uint8_t seed);

}  // namespace tarnu::test
