/*
 * Checks the text that RangeLogSink puts in the range log for fetches, failures and notes. One
 * test makes a real request to a local stub so that the fetcher holds a timing for the sink to
 * append; the other covers sinks without a fetcher, a descriptor or a matching timing.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "FileSystemExtension/RangeLogSink.h"
#include "support/FaultStub.h"
#include "support/TemporaryFolder.h"

namespace tarnu {
namespace {

// The range log's lines without their time stamps.
std::vector<std::string> linesOf(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        // Cuts at the first double space only, so a later one, as before the timing's bar,
        // survives. A line without a gap is kept whole.
        auto gap = line.find("  ");
        lines.push_back(gap == std::string::npos ? line : line.substr(gap + 2));
    }
    return lines;
}

class RangeLogSinkTest : public ::testing::Test {
  protected:
    test::TemporaryFolder folder;
    std::shared_ptr<RangeLog> log = std::make_shared<RangeLog>(folder.path() / "ranges.log");
    // 640 bytes in chunks of 64 make ten chunks, 0 to 9. Declared before the descriptor, which is
    // initialised from it.
    ChunkLayout layout{640, 64};
    ObjectDescriptor descriptor{ObjectID("c0ffee"), "clip.mov", layout,
                                ChunkCipher(SymmetricKey::generate(), UUID::random(), layout)};
    ObjectID id{"c0ffee"};

    std::vector<std::string> lines() const { return linesOf(folder.path() / "ranges.log"); }
};

TEST_F(RangeLogSinkTest, FetchLinesCarryTheTimingOfThatFetchOnce) {
    test::FaultStub stub;
    const ByteRange stored{descriptor.storedRange(4).lower, descriptor.storedRange(7).upper};
    stub.script("/obj", test::FaultStub::Answer{.status = 206, .body = std::string(stored.count(), 'x')});
    auto fetcher = std::make_shared<HTTPRangeFetcher>(stub.url("/obj"), std::nullopt, nullptr);
    // Must run before the sink reports chunks 4-7: it leaves the timing for exactly their stored
    // range.
    fetcher->fetch(stored, {});

    RangeLogSink sink(log, fetcher, descriptor);
    sink.didFetch(id, 4, 7, 1000, true, 812.4);
    // Same chunks again, but the timing was used up by the line before, so this one ends after the
    // milliseconds.
    sink.didFetch(id, 4, 7, 1000, false, 20);
    auto written = lines();
    ASSERT_EQ(written.size(), 2u);
    const std::string head = "GET chunks 4-7 (1000 bytes) 812 ms [read-ahead]  | ";
    EXPECT_EQ(written[0].substr(0, head.size()), head) << written[0];
    // The timing's values vary from run to run, so only its presence is checked.
    EXPECT_GT(written[0].size(), head.size());
    EXPECT_EQ(written[1], "GET chunks 4-7 (1000 bytes) 20 ms");
}

TEST_F(RangeLogSinkTest, FailuresAndNotes) {
    RangeLogSink named(log, nullptr, descriptor);
    RangeLogSink bare(log, nullptr, std::nullopt);
    named.didFail(id, 2, 3, std::make_exception_ptr(HTTPRangeFetcher::FetchError::badStatus(500)));
    named.note(id, "seek to 4");
    bare.note(id, "seek to 5");
    // Chunks past the object have no stored range and hence no timing.
    RangeLogSink timed(log, std::make_shared<HTTPRangeFetcher>("http://127.0.0.1:1/obj", std::nullopt, nullptr),
                       descriptor);
    // Chunks 20-21 lie beyond the last chunk, 9. The fetcher's address is never contacted, and 1.6
    // ms is logged rounded, as 2.
    timed.didFetch(id, 20, 21, 5, false, 1.6);
    EXPECT_EQ(lines(), (std::vector<std::string>{"FAILED chunks 2-3: HTTP 500 (expected 206)", "clip.mov: seek to 4",
                                                 "seek to 5", "GET chunks 20-21 (5 bytes) 2 ms"}));
}

}  // namespace
}  // namespace tarnu
