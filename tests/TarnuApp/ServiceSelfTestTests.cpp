/*
 * Runs the service self-test against an in-memory object store and checks the report it writes,
 * line by line. The fixture supplies the store, two account lookups and a predictable byte source,
 * and a store subclass can refuse plain puts or one part of a multipart upload. The cases cover a
 * full pass, a failure at either kind of upload, and a signed-out run.
 */
#include <gtest/gtest.h>

#include "Tarnu/App/ServiceSelfTest.h"
#include "support/InMemoryObjectStore.h"

namespace tarnu {
namespace {

using Lines = std::vector<std::string>;

// Fails the chosen step once, as a refused link would.
class FailingStore : public test::InMemoryObjectStore {
  public:
    // An empty optional never equals a part number, so by default no part is refused.
    std::optional<int> failPart;
    bool failPut = false;
    std::size_t puts = 0;

    void putObject(const std::string& key, ByteView data) override {
        // Counted before the refusal, so zero means that no put was even tried.
        ++puts;
        if (failPut) throw std::runtime_error("no upload link for " + key);
        InMemoryObjectStore::putObject(key, data);
    }
    std::string uploadPart(const std::string& key, const std::string& uploadId, int partNumber,
                           ByteView data) override {
        if (failPart == partNumber) throw std::runtime_error("no link for part 2");
        return InMemoryObjectStore::uploadPart(key, uploadId, partNumber, data);
    }
};

class ServiceSelfTest : public ::testing::Test {
  protected:
    Lines run() {
        return serviceSelfTestReport({store, [&] { return user; }, [&] { return me; },
                                      [](std::size_t count) {
                                          // The cast wraps the pattern at 256: byte 37 is 259,
                                          // stored as 3.
                                          Bytes bytes(count);
                                          for (std::size_t i = 0; i < count; ++i)
                                              bytes[i] = static_cast<std::uint8_t>(i * 7);
                                          return bytes;
                                      }});
    }

    FailingStore store;
    std::optional<TarnuAPI::Session::User> user =
        TarnuAPI::Session::User{.id = "0123456789", .quotaBytes = 0, .usedBytes = 0};
    TarnuAPI::Session::User me{.id = "abc", .quotaBytes = 0, .usedBytes = 0};
};

TEST_F(ServiceSelfTest, APassingRunWritesEightLinesAndLeavesNothing) {
    const Lines lines = run();
    // The ten-character id is cut to eight before the ellipsis, and 10485760 is 10 × 1024 × 1024.
    EXPECT_EQ(lines, (Lines{"service-selftest:", "  account 01234567\u2026, 0 bytes of 0 bytes used",
                            "  ok   small put + download link: 1000 bytes back",
                            "  ok   2-part 10 MiB upload read back identical", "  ok   head: 10485760",
                            "  used while stored: 0 bytes", "  ok   deleted both", "  used after: 0 bytes"}));
    EXPECT_EQ(store.openUploads(), 0u);
}

TEST_F(ServiceSelfTest, AFailedStepStillCleansUpAndAbortsTheUpload) {
    store.failPart = 2;
    const Lines lines = run();
    // The failure takes the fourth line and skips the head check, but the deletion and the closing
    // usage line still follow.
    ASSERT_EQ(lines.size(), 6u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[3], "  FAIL no link for part 2");
    EXPECT_EQ(lines[4], "  ok   deleted both");
    // Part 1 went up; the started upload is aborted, not left to the service.
    EXPECT_EQ(store.openUploads(), 0u);

    FailingStore refusing;
    refusing.failPut = true;
    const Lines refused = serviceSelfTestReport(
        {refusing, [&] { return user; }, [&] { return me; }, [](std::size_t n) { return Bytes(n); }});
    EXPECT_EQ(refused.size(), 5u) << ::testing::PrintToString(refused);
    EXPECT_TRUE(refused[2].starts_with("  FAIL no upload link for v/")) << refused[2];
    EXPECT_EQ(refused[3], "  ok   deleted both");
}

TEST_F(ServiceSelfTest, SignedOutSendsNothing) {
    // The lookup captures the fixture by reference, so the run sees this reset.
    user.reset();
    EXPECT_EQ(run(), (Lines{"service-selftest:", "  not signed in"}));
    EXPECT_EQ(store.puts, 0u);
}

}  // namespace
}  // namespace tarnu
