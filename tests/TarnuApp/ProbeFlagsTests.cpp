/*
 * Runs the command-line probe flags against a throwaway container and compares the report lines
 * and their side effects. Most tests go through the fixture's helper, which passes the flags, the
 * fixture's keychain and an in-memory standard input to the report function, then look in the same
 * keychain for what was stored or deleted. The last test uses the entry points that write the log
 * file instead. Keychain and container keep their state for the length of one test, so steps
 * within a test build on earlier ones.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "Tarnu/App/DeveloperUtilities.h"
#include "Tarnu/App/ProbeFlags.h"
#include "TarnuCore/Platform/AtomicFile.h"
#include "TarnuCrypto/Vault.h"
#include "support/TemporaryFolder.h"

namespace tarnu {
namespace {

using Lines = std::vector<std::string>;

// Members are initialised in the order they are declared, and that order matters: the folder gives
// the container its path, the directory is then created, and the keychain is opened on it last.
class ProbeFlagsTest : public ::testing::Test {
  protected:
    // The program's path goes in at index 0, so callers list flags alone. An omitted input acts as
    // an empty standard input.
    Lines report(LaunchArguments rest, const std::string& input = {}) {
        rest.insert(rest.begin(), "/usr/bin/tarnu");
        std::istringstream stream(input);
        return probeFlagsReport(rest, {keychain, container, stream});
    }
    // No value means there is no such item, while an item holding zero bytes comes back as an
    // empty but present value.
    std::optional<Bytes> item(std::string_view account) const { return keychain.read(account).data; }
    // The chmod after the write sets the mode exactly, since chmod isn't narrowed by the umask;
    // the tests of 0600 against 0644 depend on that.
    std::string file(const std::string& name, std::string_view text, mode_t mode = 0600) {
        const auto path = folder.path() / name;
        writeFileAtomically(path, asBytes(text), mode);
        ::chmod(path.c_str(), mode);
        return path.string();
    }
    static std::string ok() { return SharedKeychain::describe(KeychainStatusCode::success); }

    test::TemporaryFolder folder;
    std::filesystem::path container = folder.path() / "container";
    // The program makes its container before any probe runs.
    bool made = std::filesystem::create_directories(container);
    SharedKeychain keychain{container};
};

TEST_F(ProbeFlagsTest, StoresKeyBytesReadFromStandardInputOrAPrivateFile) {
    const std::pair<std::string, Bytes> cases[] = {
        {"0aFf10", {0x0a, 0xff, 0x10}},
        {"abc\n", {0xab, 0x0c}},  // an odd last digit is a byte of its own
        {"zz1g", {}},             // no valid pair: an empty item
        {"zz01", {0x01}},
    };
    // Each case writes to the same account, so it must also replace the bytes of the one before.
    // For "zz1g" the item has to exist and be empty: a missing item wouldn't equal empty bytes. In
    // "zz01" the bad pair is dropped and 01 is kept.
    for (const auto& [hex, bytes] : cases) {
        EXPECT_EQ(report({"--store-key", "k", "-"}, hex), Lines{"store-key k: " + ok()}) << hex;
        EXPECT_EQ(item("k"), bytes) << hex;
    }

    EXPECT_EQ(report({"--store-key", "f", file("key.hex", "0102\n")}), Lines{"store-key f: " + ok()});
    EXPECT_EQ(item("f"), (Bytes{1, 2}));

    // A key others could read has already leaked: it is refused, not stored.
    const auto open = file("open.hex", "0304", 0644);
    EXPECT_EQ(report({"--store-key", "g", open}),
              Lines{"store-key g: key file refused (it must be yours with mode 0600)"});
    // A path that doesn't exist gets a different message from a file with the wrong mode, so the
    // two causes can be told apart.
    EXPECT_EQ(report({"--store-key", "g", (folder.path() / "none").string()}),
              Lines{"store-key g: key file unreadable"});
    EXPECT_FALSE(item("g"));
}

TEST_F(ProbeFlagsTest, ScansFlagsInOrderAndPassesOverIncompleteOnes) {
    const std::string probe = "probe keychain: " + ok();
    const std::string group = "probe app group: " + container.string() + " write ok";
    // Upper case on purpose: the report is expected to print the identifier in lower case.
    const std::string uuid = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
    const auto missing = SharedKeychain::describe(KeychainStatusCode::itemNotFound);
    const std::pair<LaunchArguments, Lines> cases[] = {
        {{}, {}},
        {{"--probe", "--probe"}, {probe, group, probe, group}},
        // One argument only: the account is then tested as a flag.
        {{"--store-key", "--probe"}, {probe, group}},
        {{"--check-vault", "not-a-uuid", "--probe"}, {probe, group}},
        // The UUID's follower is a flag, not a recovery-key file.
        {{"--check-vault", uuid, "--probe"},
         {"stored master: written ?, fingerprint -",
          "check-vault 6f9619ff-8b86-d011-b42d-00c04fc964ff: master missing, per-file missing, NO MATCH", probe,
          group}},
        {{"--delete-key", "nobody", "--probe"}, {"delete-key nobody: " + missing, probe, group}},
    };
    // All cases share one keychain. The vault case expects both keys missing, so no case before it
    // may store them.
    for (const auto& [rest, lines] : cases) EXPECT_EQ(report(rest), lines) << ::testing::PrintToString(rest);

    std::ifstream written(container / "probe.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), "probe-file-ok");
    EXPECT_EQ(item("probe")->size(), 15u);
    // The probe leaves its item behind, so deleting it here shows the flag removing something that
    // exists, unlike the "nobody" case above.
    report({"--delete-key", "probe"});
    EXPECT_FALSE(item("probe"));
}

TEST_F(ProbeFlagsTest, ChecksAVaultAgainstStoredKeysAndARecoveryFile) {
    const Vault vault = Vault::generate();
    const auto& master = vault.masterKey().bytes();
    // The lower-case form of this identifier is both the keychain account of the per-file key and
    // the argument given to the flag, so the two must be spelled alike.
    const UUID fileId = UUID::random();
    const auto fileKey = vault.fileKey(fileId);
    keychain.write(ByteView(master.data(), master.size()), masterKeyAccount);
    keychain.write(ByteView(fileKey.bytes().data(), fileKey.bytes().size()), fileId.lowercased());
    const std::string fingerprint = dataFingerprint(ByteView(master.data(), master.size()));
    const std::string other = Vault::generate().recoveryKey();

    // A labelled key in lower case is a candidate; the other vault's key and a
    // garbled one are numbered among the candidates only.
    std::string lower = vault.recoveryKey();
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto recovery = file("recovery.txt", "My notes\nkey: " + lower + "\n" + other + "\nTARNU-nope\n");
    const Lines lines = report({"--check-vault", fileId.lowercased(), recovery});
    // Seven lines: the stored master, the vault check, the file summary, three candidates and the
    // whole-file attempt.
    ASSERT_EQ(lines.size(), 7u) << ::testing::PrintToString(lines);
    EXPECT_TRUE(lines[0].starts_with("stored master: written 20")) << lines[0];
    EXPECT_TRUE(lines[0].ends_with(", fingerprint " + fingerprint)) << lines[0];
    EXPECT_EQ(lines[1], "check-vault " + fileId.lowercased() + ": master present, per-file present, MATCH");
    EXPECT_TRUE(lines[2].ends_with(" chars, 3 line(s) containing TARNU-")) << lines[2];
    EXPECT_EQ(lines[3],
              "  line 0: parses (fingerprint " + fingerprint + "); file key vs per-file MATCH; master vs stored MATCH");
    EXPECT_TRUE(lines[4].starts_with("  line 1: parses (fingerprint ")) << lines[4];
    EXPECT_TRUE(lines[4].ends_with("); file key vs per-file NO MATCH; master vs stored NO MATCH")) << lines[4];
    EXPECT_TRUE(lines[5].starts_with("  line 2: doesn't parse (")) << lines[5];
    EXPECT_EQ(lines[6], "  whole file as pasted: doesn't parse");

    // A key split over two lines is missed line by line but parses whole.
    const std::string key = vault.recoveryKey();
    // Only the first 20 characters carry the marker, so the second half isn't a candidate and the
    // report has five lines instead of seven.
    const auto split = file("split.txt", key.substr(0, 20) + "\n" + key.substr(20) + "\n");
    const Lines whole = report({"--check-vault", fileId.lowercased(), split});
    ASSERT_EQ(whole.size(), 5u) << ::testing::PrintToString(whole);
    EXPECT_TRUE(whole[3].starts_with("  line 0: doesn't parse (")) << whole[3];
    EXPECT_EQ(whole[4], "  whole file as pasted: parses; master vs stored MATCH");

    // A master key of the wrong length derives nothing.
    keychain.write(Bytes(16, 1), masterKeyAccount);
    // The short key has replaced the real master, so this must follow the recovery checks, which
    // compare against it. Both items still count as present; only the match fails.
    EXPECT_EQ(report({"--check-vault", fileId.lowercased()})[1],
              "check-vault " + fileId.lowercased() + ": master present, per-file present, NO MATCH");

    // A directory exists at the path but can't be read as text, whatever the user's permissions.
    const auto unreadable = folder.path() / "folder";
    std::filesystem::create_directory(unreadable);
    EXPECT_EQ(report({"--check-vault", fileId.lowercased(), unreadable.string()}).back(), "recovery file: unreadable");
}

TEST_F(ProbeFlagsTest, TheLogHoldsOnlyTheLatestReport) {
    const auto log = container / "app-probe.log";
    // Opens the file afresh on each call, so every check sees what is on disk at that moment. A
    // missing log reads as empty text.
    auto text = [&] {
        std::ifstream in(log);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    std::istringstream none;
    runProbeFlags({"tarnu", "--delete-key", "a"}, {keychain, container, none});
    EXPECT_EQ(text(), "delete-key a: " + SharedKeychain::describe(KeychainStatusCode::itemNotFound) + "\n");
    runProbeFlags({"tarnu", "--flag-of-someone-else"}, {keychain, container, none});
    EXPECT_TRUE(text().starts_with("delete-key a: "));  // untouched

    writeProbeReport({"one", "two"}, container);
    // Each line ends in a newline, and nothing of the earlier delete-key report remains.
    EXPECT_EQ(text(), "one\ntwo\n");
    writeProbeReport({"x"}, std::nullopt);  // no container: nowhere to write
    EXPECT_EQ(text(), "one\ntwo\n");
}

}  // namespace
}  // namespace tarnu
