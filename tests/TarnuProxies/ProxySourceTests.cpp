/*
 * Drives ProxySource through its three jobs: fetching a sealed original into a staged file,
 * judging whether a staged copy is complete, and placing a proxy in a mounted folder. The download
 * tests seal generated bytes chunk by chunk, put them in a ServedStore, and compare the
 * destination file, the ranges asked for and the number of links. The other tests use temporary
 * folders, and those that publish or hide reach the mount through an open directory descriptor.
 * Clocks and drive activity are supplied by the tests, so waits and link ages don't depend on real
 * time.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "Tarnu/Proxies/ProxySource.h"
#include "TarnuCore/Platform/UniqueFd.h"
#include "TarnuProxies/ServedStore.h"
#include "support/RecordingClock.h"
#include "support/TemporaryFolder.h"

namespace tarnu {
namespace {

namespace fs = std::filesystem;
using test::ServedStore;

constexpr std::int64_t MiB = 1'048'576;

// The same size gives the same bytes on every run. Each byte is the top eight bits of the state,
// because the low bits of such a generator repeat quickly: the lowest byte would cycle within 256
// steps.
Bytes pattern(std::uint64_t size) {
    Bytes bytes(static_cast<std::size_t>(size));
    std::uint32_t state = 12345;
    for (auto& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<std::uint8_t>(state >> 24);
    }
    return bytes;
}

// Each chunk is sealed with its own index and the results are joined in order, the layout that
// ciphertextRange addresses. plaintextLength(k) keeps a shorter last chunk from running past the
// end: 40 MiB in 16 MiB chunks gives 16, 16 and 8.
Bytes sealed(const Vault& vault, const UUID& id, ByteView plain, std::int64_t chunkSize) {
    const ChunkCipher cipher = vault.cipher(id, plain.size(), chunkSize);
    Bytes out;
    for (std::uint64_t k = 0; k < cipher.layout().chunkCount(); ++k) {
        auto chunk =
            cipher.seal(plain.subspan(static_cast<std::size_t>(k * chunkSize), cipher.layout().plaintextLength(k)), k);
        out.insert(out.end(), chunk.begin(), chunk.end());
    }
    return out;
}

// A file that can't be opened reads as empty instead of throwing.
Bytes readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::string readText(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Turns a half-open range into the header's inclusive form: 0 and 100 give "bytes=0-99". The upper
// bound must be above the lower one, since 0 minus 1 would wrap.
std::string rangeOf(std::uint64_t lower, std::uint64_t upper) {
    return "bytes=" + std::to_string(lower) + "-" + std::to_string(upper - 1);
}

// Every call makes a new key, so one vault can't open what another sealed.
Vault someVault() { return Vault(SymmetricKey::generate()); }

TEST(ProxySourceDownload, WindowsAnswersAndKeys) {
    const Vault right = someVault();
    const Vault wrong = someVault();
    struct Case {
        std::string name;
        std::uint64_t size;
        std::int64_t chunkSize;
        std::vector<ServedStore::Forced> forced;
        std::optional<std::size_t> alteredChunk;
        bool wrongVaultFirst = false;
        // The ranges asked for, as [first chunk, last chunk] pairs.
        std::vector<std::pair<std::uint64_t, std::uint64_t>> windows;
        std::string error;  // empty: succeeds
        // Bytes left in the destination after a failure. Rows that succeed are compared by content
        // instead.
        std::uint64_t written = 0;
    };
    // A window is eight 1 MiB chunks, so 20 MiB takes chunks 0-7, 8-15 and 16-19, while a 16 MiB
    // chunk fills a request alone. Failing rows keep the chunks opened before the fault: altering
    // chunk 2 leaves chunks 0 and 1, 2 MiB, and refusing the second window leaves the first one's
    // 8 MiB. Altering chunk 0 gives a different error, because no vault gets past the first chunk.
    const Case cases[] = {
        {"20 MiB in 1 MiB chunks", 20 * MiB, MiB, {}, {}, false, {{0, 7}, {8, 15}, {16, 19}}, "", 20 * MiB},
        {"16 MiB chunks: one a request", 40 * MiB, 16 * MiB, {}, {}, false, {{0, 0}, {1, 1}, {2, 2}}, "", 40 * MiB},
        {"200 accepted for the first window only",
         20 * MiB,
         MiB,
         {{.status = 200, .whole = true}, {.status = 200, .whole = true}},
         {},
         false,
         {{0, 7}, {8, 15}},
         "not usable",
         8 * MiB},
        {"a 206 one byte short",
         20 * MiB,
         MiB,
         {{.status = 206, .body = std::string(8 * (MiB + 28) - 1, 'x')}},
         {},
         false,
         {{0, 7}},
         "not usable",
         0},
        {"the second vault opens it", 20 * MiB, MiB, {}, {}, true, {{0, 7}, {8, 15}, {16, 19}}, "", 20 * MiB},
        {"chunk 2 altered", 20 * MiB, MiB, {}, 2, false, {{0, 7}}, "chunk 2 didn't authenticate", 2 * MiB},
        {"chunk 0 altered", 20 * MiB, MiB, {}, 0, true, {{0, 7}}, "no key opens the original", 0},
        {"an empty file", 0, MiB, {}, {}, false, {}, "", 0},
        {"a chunk size below 1", 20 * MiB, 0, {}, {}, false, {}, "below 1 byte", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new store for each row keeps its counts and forced answers from reaching the next one.
        auto store = std::make_shared<ServedStore>();
        const UUID id = UUID::random();
        const Bytes plain = pattern(c.size);
        // Stored in 1 MiB chunks where the listed size is unusable.
        const std::int64_t storedChunk = c.chunkSize >= 1 ? c.chunkSize : MiB;
        Bytes stored = sealed(right, id, plain, storedChunk);
        const ChunkLayout layout(c.size, storedChunk);
        // One flipped bit leaves every length and range as it was, so only authentication can
        // notice it.
        if (c.alteredChunk) stored[static_cast<std::size_t>(layout.ciphertextRange(*c.alteredChunk).lower + 20)] ^= 1;
        store->putObject("v/clip", stored);
        for (const auto& forced : c.forced) store->force(forced);
        test::TemporaryFolder folder;
        const fs::path out = folder.path() / "original.mov";
        // The destination must exist even when the download fails before writing, since file_size
        // throws on a missing file.
        std::ofstream(out) << "";
        std::vector<Vault> vaults{right};
        if (c.wrongVaultFirst) vaults.insert(vaults.begin(), wrong);

        ProxySource::Download input{.key = "v/clip",
                                    .fileId = id,
                                    .plaintextSize = c.size,
                                    .chunkSize = c.chunkSize,
                                    .vaults = vaults,
                                    .store = store,
                                    .destination = out};
        ProxySource::Environment environment;
        environment.clock = std::make_shared<test::RecordingClock>();
        try {
            ProxySource::download(input, {}, environment);
            EXPECT_EQ(c.error, "");
            EXPECT_EQ(readFile(out), plain);
        } catch (const std::exception& error) {
            // Searching for an empty string succeeds at position 0, so without this check an
            // unexpected error would pass in rows meant to succeed.
            EXPECT_NE(c.error, "");
            EXPECT_NE(std::string(error.what()).find(c.error), std::string::npos) << error.what();
            EXPECT_EQ(fs::file_size(out), c.written);
        }
        std::vector<std::string> expected;
        for (auto [first, last] : c.windows)
            expected.push_back(rangeOf(layout.ciphertextRange(first).lower, layout.ciphertextRange(last).upper));
        // The whole list is compared, so a repeated, extra or reordered request fails too.
        EXPECT_EQ(store->ranges(), expected);
        // One link serves all windows, and an empty file is still expected to make one though it
        // asks for no range.
        if (c.chunkSize >= 1) {
            EXPECT_EQ(store->links(), 1);
        }
    }
}

TEST(ProxySourceDownload, RenewsItsLinkAndHoldsWhileTheDriveIsRead) {
    const Vault vault = someVault();
    auto store = std::make_shared<ServedStore>();
    const UUID id = UUID::random();
    store->putObject("v/clip", sealed(vault, id, pattern(20 * MiB), MiB));
    auto clock = std::make_shared<test::RecordingClock>();
    // The first window takes longer than a link is kept.
    store->beforeAnswer([&](int number) {
        if (number == 1) clock->advance(std::chrono::seconds(3001));
    });
    // The drive is read at the first three looks.
    int reads = 3;
    ProxySource::Environment environment;
    environment.clock = clock;
    environment.lastActivity = [&]() -> std::optional<std::chrono::system_clock::time_point> {
        // The counter drops after the comparison, so calls one to three report use at this very
        // moment and later calls report none.
        if (reads-- > 0) return clock->date();
        return std::nullopt;
    };
    test::TemporaryFolder folder;
    const fs::path out = folder.path() / "original.mov";
    std::ofstream(out) << "";
    ProxySource::download({.key = "v/clip",
                           .fileId = id,
                           .plaintextSize = 20 * MiB,
                           .chunkSize = MiB,
                           .vaults = {vault},
                           .store = store,
                           .destination = out},
                          {}, environment);
    // The first link serves window one, and its replacement serves the other two.
    EXPECT_EQ(store->links(), 2);
    // One wait of a second for each look that found the drive in use.
    EXPECT_EQ(clock->durations(), std::vector<ContinuousClock::duration>(3, std::chrono::seconds(1)));
}

TEST(ProxySource, CompletenessOfTheStagedCopy) {
    test::TemporaryFolder folder;
    const fs::path whole = folder.path() / "whole";
    {
        // The inner block closes the stream, so all bytes are in the file before isComplete looks.
        std::ofstream out(whole, std::ios::binary);
        const Bytes bytes = pattern(1 * MiB);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    const fs::path sparse = folder.path() / "sparse";
    {
        UniqueFd fd(::open(sparse.c_str(), O_WRONLY | O_CREAT, 0600));
        // Sets the length to 8 MiB without writing data. Only the first MiB is filled below, and
        // the rest stays a hole.
        ASSERT_EQ(::ftruncate(fd.get(), 8 * MiB), 0);
        const Bytes bytes = pattern(MiB);
        ASSERT_EQ(::pwrite(fd.get(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    }
    std::ofstream(folder.path() / "empty") << "";
    EXPECT_TRUE(ProxySource::isComplete(whole, MiB));
    EXPECT_FALSE(ProxySource::isComplete(whole, MiB + 1));
    // A missing file isn't complete even when 0 bytes are expected, unlike the existing empty file
    // below.
    EXPECT_FALSE(ProxySource::isComplete(folder.path() / "missing", 0));
    // The length matches here, so the answer has to rest on more than the file's size.
    EXPECT_FALSE(ProxySource::isComplete(sparse, 8 * MiB));
    EXPECT_TRUE(ProxySource::isComplete(folder.path() / "empty", 0));
}

// Paths handed to ProxySource are relative to root, the descriptor of the mount folder. Members
// are destroyed in reverse order, so root goes before the folder it refers to.
class ProxyFolderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(mount.path() / "Clips");
        root = UniqueFd(::open(mount.path().c_str(), O_RDONLY | O_DIRECTORY));
    }
    test::TemporaryFolder mount;
    test::TemporaryFolder local;
    UniqueFd root;
};

TEST_F(ProxyFolderTest, PublishingHidesTheFolderAndReplacesAnOlderProxy) {
    const fs::path proxy = local.path() / "proxy.mov";
    std::ofstream(proxy) << "new proxy";
    fs::create_directories(mount.path() / "Clips/Proxy");
    std::ofstream(mount.path() / "Clips/Proxy/a.mov") << "old proxy";
    // Longer than the new proxy, so reusing it without truncating would leave a tail that the text
    // comparison below catches.
    std::ofstream(mount.path() / "Clips/Proxy/.a.mov.partial") << "half of an earlier try";
    ProxySource::publish(proxy, root.get(), "Clips/Proxy/a.mov");
    EXPECT_EQ(readText(mount.path() / "Clips/Proxy/a.mov"), "new proxy");
    EXPECT_FALSE(fs::exists(mount.path() / "Clips/Proxy/.a.mov.partial"));
    EXPECT_TRUE(fs::exists(proxy));
    // The folder existed, so it keeps its look.
    EXPECT_FALSE(fs::exists(mount.path() / "Clips/.hidden"));
    // A copy that fails (a folder reads as EISDIR) keeps the placed proxy
    // and leaves no partial file on the drive.
    EXPECT_THROW(ProxySource::publish(local.path(), root.get(), "Clips/Proxy/a.mov"), std::system_error);
    EXPECT_EQ(readText(mount.path() / "Clips/Proxy/a.mov"), "new proxy");
    EXPECT_FALSE(fs::exists(mount.path() / "Clips/Proxy/.a.mov.partial"));

    // Neither New nor its Proxy folder exists yet, so publishing makes both and lists Proxy in the
    // parent's .hidden file.
    ProxySource::publish(proxy, root.get(), "Clips/New/Proxy/b.mov");
    EXPECT_EQ(readText(mount.path() / "Clips/New/.hidden"), "Proxy\n");
    EXPECT_EQ(readText(mount.path() / "Clips/New/Proxy/b.mov"), "new proxy");
}

TEST_F(ProxyFolderTest, TheHiddenListGainsAndLosesOnlyItsLine) {
    std::ofstream(mount.path() / "Clips/.hidden") << "notes\nProxy\nProxy\n";
    ProxySource::setInvisible(root.get(), "Clips/Proxy", true);
    // Hiding a folder already listed twice leaves one line, and the unrelated line stays.
    EXPECT_EQ(readText(mount.path() / "Clips/.hidden"), "notes\nProxy\n");
    ProxySource::setInvisible(root.get(), "Clips/Proxy", false);
    EXPECT_EQ(readText(mount.path() / "Clips/.hidden"), "notes\n");
    // A folder at the top of the mount is listed in the mount's own .hidden file, created here
    // because there was none.
    ProxySource::setInvisible(root.get(), "Proxy", true);
    EXPECT_EQ(readText(mount.path() / ".hidden"), "Proxy\n");
}

TEST_F(ProxyFolderTest, NamesFromOtherComputersStayBeneathTheMount) {
    const fs::path proxy = local.path() / "proxy.mov";
    std::ofstream(proxy) << "proxy";
    test::TemporaryFolder outside;
    fs::create_symlink(outside.path(), mount.path() / "Clips/away");
    // One step down and two up would end beside the mount folder, outside it.
    EXPECT_THROW(ProxySource::publish(proxy, root.get(), "Clips/../../x.mov"), std::system_error);
    EXPECT_THROW(ProxySource::publish(proxy, root.get(), "Clips/away/Proxy/x.mov"), std::system_error);
    EXPECT_THROW(ProxySource::makeHiddenFolder(root.get(), "Clips/away/Proxy"), std::system_error);
    // The refusal has to come before anything is created through the link, folders included.
    EXPECT_TRUE(fs::is_empty(outside.path()));
}

}  // namespace
}  // namespace tarnu
