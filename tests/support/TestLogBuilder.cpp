/*
 * Builds chained, signed team and drive logs in memory, one entry per call. The methods named
 * after operations fill in a payload and pass it on; the entry then takes its seq, prev and time
 * from the builder's state, is changed by the tamper, signed and appended. The hash of the bytes
 * actually stored becomes the prev of the next entry, so the log goes on from a tampered entry as
 * well. A drive builder also reads the head of its team builder at each call, so the team builder
 * must outlive it and team entries a drive entry should refer to must be appended first. Whether
 * an operation is allowed is not checked here, which lets tests write logs that break the rules.
 */
#include "support/TestLogBuilder.h"

#include <algorithm>

#include "TarnuCrypto/Digest.h"
#include "TarnuCrypto/HPKE.h"
#include "TarnuCrypto/JCS.h"

namespace tarnu::test {

namespace {

Bytes hashOf(ByteView bytes) {
    auto digest = LogSignature::hash(bytes);
    return Bytes(digest.begin(), digest.end());
}

// Signs the bytes (after the tamper's byte change) and records nothing.
LogObject signAndTamper(Bytes bytes, const Ed25519PrivateKey& key, const Tamper& tamper) {
    // The signature is made before `tamper.bytes` runs, so a byte change leaves a signature that
    // covers the earlier bytes. Changes to fields such as seq or prev are made by the callers
    // beforehand and are therefore signed correctly.
    auto sig = LogSignature::sign(bytes, LogPurpose::entry, key);
    if (tamper.bytes) tamper.bytes(bytes);
    if (tamper.flipSignature) sig[10] ^= 0x01;
    return LogObject::fromBytes(bytes, sig);
}

}  // namespace

LogPersonKeys logPerson(std::string userId, std::uint8_t seed) {
    // The seed byte is repeated 32 times as the raw signing key. Flipping its top bit gives the
    // X25519 key other raw bytes: seed 0x01 signs with 0x01 bytes and agrees keys with 0x81 bytes.
    // Equal seeds give equal keys, so people who must differ need different seeds.
    return {std::move(userId), *Ed25519PrivateKey::fromRaw(Bytes(32, seed)),
            X25519PrivateKey::fromRaw(Bytes(32, static_cast<std::uint8_t>(seed ^ 0x80)))->publicKey()};
}

LogPersonKeys LogPersonKeys::rekeyed(std::uint8_t seed) const {
    LogPersonKeys keys = logPerson(userId, seed);
    keys.email = email;
    return keys;
}

Ed25519PrivateKey joinSecret(std::uint8_t seed) { return *Ed25519PrivateKey::fromRaw(Bytes(32, seed)); }

// ---- team

TeamLogBuilder::TeamLogBuilder(const LogPersonKeys& owner, std::optional<std::string> legacyTeam,
                               const LogPersonKeys* writer, Tamper tamper) {
    TeamOp::Genesis genesis{Bytes(32, 0xa5), owner.person(), {{1, Bytes(32, 0x71)}},
                            "Field notes",   legacyTeam,     std::nullopt};
    if (writer) genesis.writer = writer->person();
    const auto& by = writer ? *writer : owner;
    // The genesis carries no team id, because for a new team the id is derived from the hash of
    // these very bytes.
    TeamLogEntry entry{std::nullopt, 1, std::nullopt, now, by.userId, {std::move(genesis)}};
    if (tamper.seq) entry.seq = *tamper.seq;
    if (tamper.prev) entry.prev = *tamper.prev;
    if (tamper.at) entry.at = *tamper.at;
    auto bytes = entry.bytes();
    // The first 16 bytes of the hash give an id of 32 hex digits. It is taken after the field
    // tampers but before `tamper.bytes`, which changes only the copy handed to signAndTamper.
    workspaceId_ = legacyTeam ? *legacyTeam : hexLower(ByteView(hashOf(bytes).data(), 16));
    // For a genesis this tamper changes the id the builder uses from here on, while the genesis
    // entry itself still names no team.
    if (tamper.team) workspaceId_ = *tamper.team;
    auto object = tamper.object ? *tamper.object
                                : signAndTamper(bytes, tamper.signer ? tamper.signer->signing : by.signing, tamper);
    objects_.push_back(object);
    auto decoded = object.decoded();
    // Hashes what the stored object decodes to, not the entry built above, so the next prev
    // matches even a replaced or changed object. An object that does not decode counts as 32 zero
    // bytes.
    lastHash_ = decoded ? hashOf(decoded->first) : Bytes(32, 0);
    hashes_.push_back(lastHash_);
    seq_ = 1;
    ++now;
}

// Reads the state without advancing it, so the result has to go through finish() before another
// entry is started; otherwise two entries would share a seq and prev.
TeamLogEntry TeamLogBuilder::base(const LogPersonKeys& by, TeamOp::Payload op) const {
    return {workspaceId_, seq_ + 1, lastHash_, now, by.userId, {std::move(op)}};
}

LogObject TeamLogBuilder::finish(TeamLogEntry entry, const LogPersonKeys& by, const Tamper& tamper,
                                 const std::function<void(TeamLogEntry&)>& countersign) {
    if (tamper.seq) entry.seq = *tamper.seq;
    if (tamper.prev) entry.prev = *tamper.prev;
    if (tamper.team) entry.team = *tamper.team;
    if (tamper.at) entry.at = *tamper.at;
    // Runs after the field tampers and before the outer signature: inner signatures cover the
    // tampered fields, and the entry's own signature covers the inner ones.
    if (countersign) countersign(entry);
    auto object = tamper.object
                      ? *tamper.object
                      : signAndTamper(entry.bytes(), tamper.signer ? tamper.signer->signing : by.signing, tamper);
    objects_.push_back(object);
    auto decoded = object.decoded();
    lastHash_ = decoded ? hashOf(decoded->first) : Bytes(32, 0);
    hashes_.push_back(lastHash_);
    // Counts entries appended, whatever seq a tamper wrote, so the following entry gets its proper
    // place again.
    ++seq_;
    // The clock never runs backwards: with now at 100, an entry tampered to 250 moves it to 251,
    // and one tampered to 40 moves it to 101.
    now = std::max(now, entry.at) + 1;
    return object;
}

LogObject TeamLogBuilder::entry(const LogPersonKeys& by, TeamOp::Payload op, const Tamper& tamper) {
    return finish(base(by, std::move(op)), by, tamper);
}

LogObject TeamLogBuilder::invite(const LogPersonKeys& by, std::string inviteId, TeamRole role, LogInviteKind kind,
                                 std::int64_t expires, const Ed25519PrivateKey* secret, const Tamper& tamper) {
    // Has to be built before `inviteId` is moved into the payload.
    auto email = inviteId + "@example.com";
    TeamOp::Invite op{std::move(inviteId), std::move(email), role, kind, std::nullopt, expires};
    if (secret) op.joinKey = secret->publicKey();
    return entry(by, std::move(op), tamper);
}

LogObject TeamLogBuilder::join(const LogPersonKeys& joiner, std::string inviteId, const Ed25519PrivateKey& secret,
                               const Tamper& tamper) {
    auto entry = base(joiner, TeamOp::Join{std::move(inviteId), joiner.person(), Bytes(64, 0)});
    return finish(std::move(entry), joiner, tamper, [&](TeamLogEntry& e) {
        // The message is the entry with an empty inviteSig, since a signature cannot cover itself.
        // The 64 zero bytes set above only hold the place until then.
        auto message = JCS::encode(e.json().setting("inviteSig", JSONValue("")));
        std::get<TeamOp::Join>(e.op.payload).inviteSig = LogSignature::sign(message, LogPurpose::entry, secret);
    });
}

LogObject TeamLogBuilder::add(const LogPersonKeys& by, const LogPersonKeys& person, TeamRole role,
                              std::optional<std::string> emailInvite, const Tamper& tamper) {
    TeamOp::Add op{person.person(), role, std::nullopt};
    if (emailInvite) {
        // The person invited by e-mail joins under the address of the invite.
        op.person.email = *emailInvite + "@example.com";
        op.email = TeamOp::EmailApproval{*emailInvite, Bytes(32, 0x33), "042917"};
    }
    return entry(by, std::move(op), tamper);
}

LogObject TeamLogBuilder::role(const LogPersonKeys& by, const std::string& userId, TeamRole role,
                               const Tamper& tamper) {
    return entry(by, TeamOp::Role{userId, role}, tamper);
}

LogObject TeamLogBuilder::remove(const LogPersonKeys& by, const std::string& userId, const Tamper& tamper) {
    return entry(by, TeamOp::Remove{userId}, tamper);
}

LogObject TeamLogBuilder::identity(const LogPersonKeys& person, const LogPersonKeys& rekeyed, const Tamper& tamper) {
    return entry(person, TeamOp::Identity{person.userId, rekeyed.x25519, rekeyed.signing.publicKey()}, tamper);
}

LogObject TeamLogBuilder::keyPending(const LogPersonKeys& by, std::int64_t version, std::vector<std::string> recipients,
                                     std::uint8_t pendingId, const Tamper& tamper) {
    // Puts the recipients in JCS key order, so tests may pass them in any order. Duplicates are
    // kept.
    std::sort(recipients.begin(), recipients.end(), [](const auto& a, const auto& b) { return JCS::keyLess(a, b); });
    // The hash is the version's low byte repeated, so version 2 gives 32 bytes of 0x02. A later
    // key() names this change only if it is given the same pendingId, as the defaults are.
    KeyPendingOp op{version, Bytes(32, static_cast<std::uint8_t>(version)), std::move(recipients),
                    Bytes(16, pendingId)};
    return entry(by, std::move(op), tamper);
}

LogObject TeamLogBuilder::key(const LogPersonKeys& by, std::int64_t version, std::uint8_t pendingId,
                              const Tamper& tamper) {
    return entry(by, TeamOp::Key{version, Bytes(16, pendingId)}, tamper);
}

LogObject TeamLogBuilder::resolve(const LogPersonKeys& by, LogHead losing, std::vector<const LogPersonKeys*> approvers,
                                  const Tamper& tamper) {
    // Sorted before the approvals are created, so that approvals[i] and approvers[i] stay the same
    // person when the signatures are filled in below.
    std::sort(approvers.begin(), approvers.end(),
              [](const auto* a, const auto* b) { return JCS::keyLess(a->userId, b->userId); });
    TeamOp::Resolve op{std::move(losing), "split", {}};
    for (const auto* approver : approvers) op.approvals.push_back({approver->userId, Bytes(64, 0)});
    return finish(base(by, std::move(op)), by, tamper, [&](TeamLogEntry& e) {
        // Every approver signs the same message, with the approvals list emptied, so no approval
        // depends on another.
        auto message = JCS::encode(e.json().setting("approvals", JSONValue(JSONValue::Array{})));
        auto& approvals = std::get<TeamOp::Resolve>(e.op.payload).approvals;
        for (std::size_t i = 0; i < approvers.size(); ++i)
            approvals[i].sig = LogSignature::sign(message, LogPurpose::resolve, approvers[i]->signing);
    });
}

LogObject TeamLogBuilder::confirm(const LogPersonKeys& by, LogHead upTo, std::vector<TeamOp::ConfirmedMember> members,
                                  const Tamper& tamper) {
    return entry(by, TeamOp::Confirm{std::move(upTo), std::move(members)}, tamper);
}

LogObject TeamLogBuilder::owner(const LogPersonKeys& by, const LogPersonKeys& target, std::int64_t expires,
                                const LogPersonKeys* acceptor, const Tamper& tamper) {
    // The statement uses the builder's own workspace id and the target's user id. Neither
    // `tamper.team` nor another `acceptor` changes its text; an acceptor changes only whose key
    // signs it.
    auto statement = TeamOp::ownerAcceptance(workspaceId_, by.userId, target.userId, expires);
    auto sig = LogSignature::sign(statement, LogPurpose::owner, (acceptor ? *acceptor : target).signing);
    return entry(by, TeamOp::Owner{target.userId, {expires, std::move(sig)}}, tamper);
}

// `seq` must lie between 1 and the number of entries, as the last kept hash is read at seq - 1.
// The clock is copied, not wound back: after five untampered entries, branch(2) continues with seq
// 3 at start + 5.
TeamLogBuilder TeamLogBuilder::branch(std::int64_t seq) const {
    TeamLogBuilder other;
    other.workspaceId_ = workspaceId_;
    other.objects_.assign(objects_.begin(), objects_.begin() + seq);
    other.hashes_.assign(hashes_.begin(), hashes_.begin() + seq);
    other.seq_ = seq;
    other.lastHash_ = hashes_[static_cast<std::size_t>(seq - 1)];
    other.now = now;
    return other;
}

// ---- drive

DriveLogBuilder::DriveLogBuilder(const TeamLogBuilder& team, std::string access)
    : team_(team), access_(std::move(access)) {}

LogObject DriveLogBuilder::entry(const LogPersonKeys& by, DriveOp::Payload op, const Tamper& tamper) {
    DriveLogEntry entry{team_.workspaceId(), access_,      seq_ + 1,       std::nullopt, now,
                        by.userId,           team_.head(), {std::move(op)}};
    // Only the first entry goes without a prev; the choice depends on the position in the log, not
    // on the operation.
    if (seq_ > 0) entry.prev = lastHash_;
    if (tamper.seq) entry.seq = *tamper.seq;
    if (tamper.prev) entry.prev = *tamper.prev;
    if (tamper.team) entry.team = *tamper.team;
    if (tamper.access) entry.access = *tamper.access;
    if (tamper.at) entry.at = *tamper.at;
    if (tamper.teamRef) entry.teamRef = *tamper.teamRef;
    auto object = tamper.object
                      ? *tamper.object
                      : signAndTamper(entry.bytes(), tamper.signer ? tamper.signer->signing : by.signing, tamper);
    objects_.push_back(object);
    auto decoded = object.decoded();
    lastHash_ = decoded ? hashOf(decoded->first) : Bytes(32, 0);
    ++seq_;
    now = std::max(now, entry.at) + 1;
    return object;
}

LogObject DriveLogBuilder::genesis(const LogPersonKeys& by, std::vector<DriveOp::Person> people, const Tamper& tamper) {
    // Sorted by user id in JCS key order, so the caller's order does not matter.
    std::sort(people.begin(), people.end(),
              [](const auto& a, const auto& b) { return JCS::keyLess(a.userId, b.userId); });
    return entry(by, DriveOp::Genesis{Bytes(32, 0xd5), std::move(people), Bytes(32, 0x81)}, tamper);
}

LogObject DriveLogBuilder::fork(const LogPersonKeys& by, std::string driveId, const Tamper& tamper) {
    return entry(by, DriveOp::Fork{std::move(driveId)}, tamper);
}

LogObject DriveLogBuilder::add(const LogPersonKeys& by, std::string userId, DriveRole role, const Tamper& tamper) {
    return entry(by, DriveOp::Add{std::move(userId), role}, tamper);
}

LogObject DriveLogBuilder::role(const LogPersonKeys& by, std::string userId, DriveRole role, const Tamper& tamper) {
    return entry(by, DriveOp::Role{std::move(userId), role}, tamper);
}

LogObject DriveLogBuilder::remove(const LogPersonKeys& by, std::string userId, const Tamper& tamper) {
    return entry(by, DriveOp::Remove{std::move(userId)}, tamper);
}

LogObject DriveLogBuilder::keyPending(const LogPersonKeys& by, std::int64_t version,
                                      std::vector<std::string> recipients, std::uint8_t pendingId,
                                      const Tamper& tamper) {
    std::sort(recipients.begin(), recipients.end(), [](const auto& a, const auto& b) { return JCS::keyLess(a, b); });
    // Adding 0x80 keeps drive key hashes apart from team ones: version 2 gives 0x82 here and 0x02
    // in the team log. Version 1 would give 0x81, the byte genesis() uses.
    KeyPendingOp op{version, Bytes(32, static_cast<std::uint8_t>(0x80 + version)), std::move(recipients),
                    Bytes(16, pendingId)};
    return entry(by, std::move(op), tamper);
}

LogObject DriveLogBuilder::key(const LogPersonKeys& by, std::int64_t version, std::uint8_t pendingId,
                               const Tamper& tamper) {
    return entry(by, DriveOp::Key{version, Bytes(16, pendingId)}, tamper);
}

}  // namespace tarnu::test
