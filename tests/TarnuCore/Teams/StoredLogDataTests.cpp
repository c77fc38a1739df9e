// Signed team and drive entries and an attestation kept as bytes under
// tests/data/logs/. Other computers read exactly these bytes, so the reader
// must keep accepting them, and the writer must keep writing them from the
// same values: a change of either fails here instead of changing the format.
//
// The files were written once by DISABLED_WriteMissingFiles below, which
// writes only files that are missing (run it with
// --gtest_also_run_disabled_tests to add a new one). Never rewrite a file to
// make a test pass: that is the format change this test exists to catch.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "TarnuCrypto/Digest.h"
#include "tests/TarnuCore/Teams/LogTestSupport.h"

namespace tarnu {
namespace {

using test::alice;
using test::bob;

std::filesystem::path logsFolder() {
    const char* root = std::getenv("TARNU_TEST_DATA");
    EXPECT_NE(root, nullptr) << "TARNU_TEST_DATA is not set";
    return std::filesystem::path(root ? root : ".") / "logs";
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    EXPECT_TRUE(file) << path;
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

const test::Signer& carol() {
    static const test::Signer signer = test::fixedSigner("carol", 0x03);
    return signer;
}

// The private half of the link invite's join key.
const Ed25519PrivateKey& joinKey() {
    static const Ed25519PrivateKey key = *Ed25519PrivateKey::fromRaw(Bytes(32, 0x04));
    return key;
}

Bytes hashOf(const Bytes& bytes) {
    auto digest = LogSignature::hash(bytes);
    return Bytes(digest.begin(), digest.end());
}

// One stored file: the object it holds was signed by `signer` over what one
// of the writers makes of `value`.
struct Fixture {
    std::string file;
    std::variant<TeamLogEntry, DriveLogEntry, HeadAttestation> value;
    const Ed25519PrivateKey* signer;

    LogObject written() const {
        return std::visit([&](const auto& v) { return v.signedWith(*signer); }, value);
    }
    Bytes bytes() const {
        return std::visit([](const auto& v) { return JCS::encode(v.json()); }, value);
    }
};

// A short team history (created, a link invite taken up, an e-mail invite
// approved, a key change to all three), one restricted drive and bob's
// attestation of the team head. Chained as a replay would want it.
std::vector<Fixture> fixtures() {
    std::vector<Fixture> out;
    TeamLogEntry genesis{
        std::nullopt,
        1,
        std::nullopt,
        1'700'000'000,
        "alice",
        {TeamOp::Genesis{
            Bytes(32, 0xa5), alice().person(), {{1, Bytes(32, 0x71)}}, "Field notes", std::nullopt, std::nullopt}}};
    auto genesisBytes = genesis.bytes();
    // A team's id is the first 16 bytes of its genesis hash, in hexadecimal.
    auto team = hexLower(ByteView(hashOf(genesisBytes)).first(16));
    out.push_back({"team-1-genesis.json", genesis, &alice().key});

    auto next = [&](std::int64_t at, std::string by, TeamOp::Payload op) {
        const auto& previous = std::get<TeamLogEntry>(out.back().value);
        return TeamLogEntry{team, previous.seq + 1, hashOf(previous.bytes()), at, std::move(by), {std::move(op)}};
    };
    auto invite = next(1'700'000'060, "alice",
                       TeamOp::Invite{"inv-link-1", "bob@example.com", TeamRole::member, LogInviteKind::link,
                                      joinKey().publicKey(), 1'700'604'800});
    out.push_back({"team-2-invite-link.json", invite, &alice().key});

    auto join = next(1'700'000'120, "bob", TeamOp::Join{"inv-link-1", bob().person(), Bytes(64, 0)});
    auto unsignedJoin = JCS::encode(join.json().setting("inviteSig", ""));
    std::get<TeamOp::Join>(join.op.payload).inviteSig = LogSignature::sign(unsignedJoin, LogPurpose::entry, joinKey());
    out.push_back({"team-3-join.json", join, &bob().key});

    auto emailInvite = next(1'700'000'180, "alice",
                            TeamOp::Invite{"inv-mail-2", "carol@example.com", TeamRole::member, LogInviteKind::email,
                                           std::nullopt, 1'700'604'800});
    out.push_back({"team-4-invite-email.json", emailInvite, &alice().key});

    auto add = next(1'700'000'240, "alice",
                    TeamOp::Add{carol().person(), TeamRole::member,
                                TeamOp::EmailApproval{"inv-mail-2", Bytes(32, 0x33), "042917"}});
    out.push_back({"team-5-add-email.json", add, &alice().key});

    auto keyPending =
        next(1'700'000'300, "alice", KeyPendingOp{2, Bytes(32, 0x72), {"alice", "bob", "carol"}, Bytes(16, 0x16)});
    out.push_back({"team-6-key-pending.json", keyPending, &alice().key});
    LogHead teamHead{keyPending.seq, hashOf(keyPending.bytes())};

    std::string access = "3f2a9c4e-8b1d-4f6a-9e2c-5d7b8a1c0e4f";
    DriveLogEntry driveGenesis{
        team,
        access,
        1,
        std::nullopt,
        1'700'000'600,
        "alice",
        teamHead,
        {DriveOp::Genesis{
            Bytes(32, 0xd5), {{"alice", DriveRole::editor}, {"bob", DriveRole::viewer}}, Bytes(32, 0x81)}}};
    out.push_back({"drive-1-genesis.json", driveGenesis, &alice().key});
    DriveLogEntry driveAdd{team,          access,  2,        hashOf(driveGenesis.bytes()),
                           1'700'000'660, "alice", teamHead, {DriveOp::Add{"carol", DriveRole::viewer}}};
    out.push_back({"drive-2-add.json", driveAdd, &alice().key});

    out.push_back({"attestation.json",
                   HeadAttestation{team, teamHead, 1'700'000'700, "6b1e2c3d-4f5a-4b6c-8d7e-9f0a1b2c3d4e"}, &bob().key});
    return out;
}

TEST(StoredLogData, ReadAndWrittenAsStored) {
    Bytes previousTeam, previousDrive;
    for (const auto& fixture : fixtures()) {
        SCOPED_TRACE(fixture.file);
        auto text = readFile(logsFolder() / fixture.file);
        auto object = LogObject::parsing(asBytes(text));
        EXPECT_EQ(toString(object.encoded()), text);
        auto stored = LogJSON::decode(object);
        // The writer still writes these bytes and this signature from the same values.
        EXPECT_EQ(toString(fixture.bytes()), toString(stored.bytes));
        EXPECT_EQ(fixture.written(), object);

        if (const auto* entry = std::get_if<TeamLogEntry>(&fixture.value)) {
            auto read = TeamLogEntry::fromJSON(stored.json);
            EXPECT_EQ(read, *entry);
            EXPECT_EQ(read.bytes(), stored.bytes);
            EXPECT_TRUE(LogSignature::verify(stored.sig, stored.bytes, LogPurpose::entry, fixture.signer->publicKey()));
            if (read.prev) {
                EXPECT_EQ(*read.prev, hashOf(previousTeam));
            }
            previousTeam = stored.bytes;
        } else if (const auto* driveEntry = std::get_if<DriveLogEntry>(&fixture.value)) {
            auto read = DriveLogEntry::fromJSON(stored.json);
            EXPECT_EQ(read, *driveEntry);
            EXPECT_EQ(read.bytes(), stored.bytes);
            EXPECT_TRUE(LogSignature::verify(stored.sig, stored.bytes, LogPurpose::entry, fixture.signer->publicKey()));
            if (read.prev) {
                EXPECT_EQ(*read.prev, hashOf(previousDrive));
            }
            previousDrive = stored.bytes;
        } else {
            const auto& expected = std::get<HeadAttestation>(fixture.value);
            EXPECT_EQ(HeadAttestation::verify(object, expected.team, fixture.signer->publicKey()), expected);
        }
    }
}

TEST(StoredLogData, DISABLED_WriteMissingFiles) {
    std::filesystem::create_directories(logsFolder());
    for (const auto& fixture : fixtures()) {
        auto path = logsFolder() / fixture.file;
        if (std::filesystem::exists(path)) continue;
        std::ofstream(path, std::ios::binary) << toString(fixture.written().encoded());
    }
}

}  // namespace
}  // namespace tarnu
