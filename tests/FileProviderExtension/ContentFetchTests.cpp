/*
 * Runs ContentFetcher against a scripted HTTP stub and judges a fetch by its outcome, by the bytes
 * that land in a real file and by the text in fp-ranges.log. A test scripts the answer for /clip,
 * fetches into the fixture's descriptor, then looks at the file, the log and the requests the stub
 * recorded. The fixture is built anew for every test, but within one test the kept file and the
 * log carry over from one fetch to the next.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "FileProviderExtension/ContentFetch.h"
#include "support/ClosedPort.h"
#include "support/FaultStub.h"
#include "support/TemporaryFolder.h"
#include "support/TestMounts.h"

namespace tarnu {
namespace {

// Fetches against a scripted server into a kept file, with fp-ranges.log in
// a container of the test's own.
class ContentFetchTest : public ::testing::Test {
  protected:
    // Members are built top to bottom and destroyed in reverse, so this folder exists before the
    // environment variable names it and outlives that setting.
    test::TemporaryFolder container;
    test::ScopedEnvironment environment{"TARNU_CONTAINER", container.path().string()};
    test::FaultStub stub;
    test::TemporaryFolder files;
    // Has to stay below files, whose path it opens. O_RDWR lets the fetcher write and the checks
    // read back through one descriptor.
    UniqueFd kept{::open((files.path() / "kept").c_str(), O_RDWR | O_CREAT, 0600)};

    // The size is what the fetcher is told, not what the stub sends, so a test can make the two
    // disagree.
    ContentFetcher fetcher(std::int64_t size) {
        return ContentFetcher(SpikeConfig{"clip.mov", size, stub.url("/clip")});
    }

    // A log that does not exist yet reads as an empty string. The text also holds lines of earlier
    // fetches in the same test, so checks search for a part of it.
    std::string log() const {
        std::ifstream in(container.path() / "fp-ranges.log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Reads at an absolute offset without moving the descriptor's position. A read cut short by
    // the end of the file shrinks the result, and an error or a start past the end gives an empty
    // string.
    std::string keptBytes(std::int64_t at, std::size_t count) const {
        std::string bytes(count, '\0');
        auto got = ::pread(kept.get(), bytes.data(), count, at);
        bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        return bytes;
    }
    // Moves the descriptor's position to the end; keptBytes() is unaffected because pread takes
    // its own offset.
    std::int64_t keptSize() const { return static_cast<std::int64_t>(::lseek(kept.get(), 0, SEEK_END)); }
};

// Location 5000 rounds down to 4096, and the end is cut at the file's 10000 bytes, which leaves
// 5904 bytes. The window's end is exclusive while the header's is inclusive, hence 10'000 in one
// and 9999 in the other.
TEST_F(ContentFetchTest, AnExact206IsWrittenAtTheWindowStart) {
    const auto body = test::FaultStub::pattern(10'000 - 4096);
    stub.script("/clip", {206, {{"Content-Range", "bytes 4096-9999/10000"}, {"ETag", "\"a\""}}, body});
    auto outcome = fetcher(10'000).fetchPartial(5000, 100, 4096, kept.get(), std::nullopt);
    EXPECT_EQ(outcome.error, ProviderError::none);
    EXPECT_EQ(outcome.window, (FetchWindow{4096, 10'000}));
    EXPECT_EQ(outcome.received, 10'000 - 4096);
    EXPECT_EQ(outcome.validator, (Validator{"\"a\"", ""}));
    EXPECT_EQ(keptBytes(4096, body.size()), body);
    auto requests = stub.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(headerValue(requests[0].headers, "Range"), "bytes=4096-9999");
    // No version was passed as kept, so there is nothing to make the request conditional on.
    EXPECT_EQ(headerValue(requests[0].headers, "If-Range"), std::nullopt);
    EXPECT_NE(log().find("  partial request loc=5000 len=100 align=4096 \u2192 GET 4096-9999 (5904 bytes)\n"),
              std::string::npos)
        << log();
    EXPECT_NE(log().find("  GET done 4096-9999: 5904 bytes in "), std::string::npos) << log();
}

// The first two cases have a correct head and fail on the body's length, so their log lines carry
// a body note. The others are refused for their status or range, and their line ends right after
// the status code.
TEST_F(ContentFetchTest, AnswersThatAreNotTheWindowFailAndKeepNothing) {
    const std::string window = test::FaultStub::pattern(5904);
    struct Case {
        const char* what;
        test::FaultStub::Answer answer;
        std::int64_t location;
        const char* line;
    };
    // A 200 starts at byte 0 of the file, so its 5904 bytes cannot stand for a window starting at
    // 4096, even though the length fits.
    const Case cases[] = {
        {"short 206",
         {206, {{"Content-Range", "bytes 4096-9999/10000"}}, window.substr(0, 100)},
         5000,
         "GET bad response 206 (body 100 of 5904 bytes)"},
        {"long 206",
         {206, {{"Content-Range", "bytes 4096-9999/10000"}}, window + "extra"},
         5000,
         "GET bad response 206 (body longer than 5904 bytes)"},
        {"206 of another range",
         {206, {{"Content-Range", "bytes 0-5903/10000"}}, window},
         5000,
         "GET bad response 206\n"},
        {"200 further in", {200, {}, window}, 5000, "GET bad response 200\n"},
        {"416", {416, {}, "no"}, 5000, "GET bad response 416\n"},
        {"404", {404, {}, "<html>not found</html>"}, 5000, "GET bad response 404\n"},
    };
    for (const auto& c : cases) {
        stub.script("/clip", c.answer);
        ::ftruncate(kept.get(), 0);
        auto outcome = fetcher(10'000).fetchPartial(c.location, 100, 4096, kept.get(), std::nullopt);
        EXPECT_EQ(outcome.error, ProviderError::serverUnreachable) << c.what;
        // The short 206 did deliver 100 bytes, yet a failed fetch reports none as received.
        EXPECT_EQ(outcome.received, 0) << c.what;
        EXPECT_NE(log().find(c.line), std::string::npos) << c.what << "\n" << log();
    }
}

// For a 1000-byte file the window 0-999 is the complete file, so a plain 200 carries exactly the
// bytes asked for.
TEST_F(ContentFetchTest, A200IsTheWindowOnlyAtTheStartAndExact) {
    const auto body = test::FaultStub::pattern(1000);
    stub.script("/clip", {200, {}, body});
    auto outcome = fetcher(1000).fetchPartial(0, 1000, 4096, kept.get(), std::nullopt);
    EXPECT_EQ(outcome.error, ProviderError::none);
    EXPECT_EQ(keptBytes(0, 1000), body);
    EXPECT_EQ(headerValue(stub.requests()[0].headers, "Range"), "bytes=0-999");

    // A server that ignores the range of a larger file answers all of it.
    const std::int64_t large = 2 * FetchWindow::minimum;
    // The file is twice the minimum window, so the window from 0 covers half of it and the full
    // body is too long.
    stub.script("/clip", {200, {}, test::FaultStub::pattern(static_cast<std::size_t>(large))});
    ::ftruncate(kept.get(), 0);
    EXPECT_EQ(fetcher(large).fetchPartial(0, 100, 4096, kept.get(), std::nullopt).error,
              ProviderError::serverUnreachable);
    // The file was emptied just before this fetch, so any byte written and left behind would show
    // as a size above 0.
    EXPECT_EQ(keptSize(), 0);
    EXPECT_NE(log().find("GET bad response 200\n"), std::string::npos) << log();
}

// The kept tag goes out as If-Range, and a 200 with a different tag comes back. That gives
// contentChanged instead of the serverUnreachable of other unusable answers, which lets a caller
// know that its kept ranges are stale.
TEST_F(ContentFetchTest, AnotherVersionIsToldApartFromTheKeptOne) {
    stub.script("/clip", {200, {{"ETag", "\"b\""}}, test::FaultStub::pattern(10'000)});
    auto outcome = fetcher(10'000).fetchPartial(5000, 100, 4096, kept.get(), Validator{"\"a\"", ""});
    EXPECT_EQ(outcome.error, ProviderError::contentChanged);
    EXPECT_EQ(headerValue(stub.requests()[0].headers, "If-Range"), "\"a\"");
    EXPECT_EQ(keptSize(), 0);  // nothing of the new version written
    EXPECT_NE(log().find("GET bad response 200: the file changed, kept ranges dropped"), std::string::npos) << log();
}

// A refused connection is reported as transport, apart from serverUnreachable, which is used here
// when no request can be formed.
TEST_F(ContentFetchTest, NoAnswerAndReadsPastTheEndFail) {
    test::ClosedPort closed;
    ContentFetcher unreachable(SpikeConfig{"clip.mov", 10'000, closed.endpoint() + "/clip"});
    EXPECT_EQ(unreachable.fetchPartial(0, 10, 4096, kept.get(), std::nullopt).error, ProviderError::transport);
    EXPECT_NE(log().find("  GET failed: "), std::string::npos) << log();

    // 8192 is already aligned and lies past the 5000-byte end, so there is no window and the stub
    // sees no request.
    auto beyond = fetcher(5000).fetchPartial(8192, 10, 4096, kept.get(), std::nullopt);
    EXPECT_EQ(beyond.error, ProviderError::serverUnreachable);
    EXPECT_EQ(beyond.window, std::nullopt);
    EXPECT_TRUE(stub.requests().empty());
}

// fetchWhole sends no Range header and wants status 200 with exactly the configured length. Its
// failures come back as noSuchFile, unlike those of fetchPartial.
TEST_F(ContentFetchTest, TheWholeFileIsOnlyAn200OfItsSize) {
    const auto body = test::FaultStub::pattern(3000);
    stub.script("/clip", {200, {{"ETag", "\"a\""}}, body});
    auto whole = fetcher(3000).fetchWhole(kept.get());
    EXPECT_EQ(whole.error, ProviderError::none);
    EXPECT_EQ(whole.received, 3000);
    EXPECT_EQ(keptBytes(0, 3000), body);
    EXPECT_EQ(headerValue(stub.requests()[0].headers, "Range"), std::nullopt);
    EXPECT_NE(log().find("  FULL fetchContents requested \u2014 downloading entire 3000 bytes\n"), std::string::npos);
    EXPECT_NE(log().find("  FULL download done in "), std::string::npos) << log();

    struct Case {
        test::FaultStub::Answer answer;
        const char* line;
    };
    // The last case covers all 3000 bytes correctly and is still refused, because a 206 does not
    // answer a request without a range.
    const Case cases[] = {
        {{404, {}, "<html>not found</html>"}, "FULL download failed: status 404\n"},
        {{200, {}, body.substr(0, 10)}, "FULL download failed: status 200\n"},  // announced length is wrong
        {{200, {}, body + "x"}, "FULL download failed: status 200\n"},
        {{206, {{"Content-Range", "bytes 0-2999/3000"}}, body}, "FULL download failed: status 206\n"},
    };
    for (const auto& c : cases) {
        stub.script("/clip", c.answer);
        EXPECT_EQ(fetcher(3000).fetchWhole(kept.get()).error, ProviderError::noSuchFile) << c.line;
        EXPECT_NE(log().find(c.line), std::string::npos) << c.line << log();
    }
}

}  // namespace
}  // namespace tarnu
