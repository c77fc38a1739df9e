#include <gtest/gtest.h>

#include "TarnuCore/Net/HTTPClient.h"
#include "TarnuCore/ObjectStore/R2Client.h"
#include "support/S3TestServer.h"

namespace tarnu {
namespace {

using test::S3TestServer;

// The test server cuts a range out of the object's file rather than out of
// a copy of the whole object: a few ranges of an object larger than moto
// keeps in memory come back exactly, and one past the end is refused.
TEST(S3TestServerRanges, RangesOfABigObject) {
    R2Client client(S3TestServer::get().presignCredentials());
    const std::string key = S3TestServer::uniquePrefix() + "big";
    const std::size_t size = 24 * 1024 * 1024 + 5;
    Bytes data(size);
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>((i * 131) ^ (i >> 12));
    client.putObject(key, data);
    const auto link = client.presignedGET(key, 600);

    struct Case {
        std::string range;
        std::size_t begin, end;  // the bytes [begin, end) that come back
    };
    const std::vector<Case> cases = {
        {"bytes=0-99", 0, 100},
        {"bytes=16777200-16777299", 16777200, 16777300},
        {"bytes=" + std::to_string(size - 1000) + "-", size - 1000, size},
        {"bytes=" + std::to_string(size - 10) + "-" + std::to_string(size + 100), size - 10, size},
        {"bytes=-7", size - 7, size},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range);
        auto response = HTTPSession::shared().send(HTTPRequest{.url = link, .headers = {{"Range", c.range}}});
        EXPECT_EQ(response.status, 206);
        EXPECT_EQ(response.body, Bytes(data.begin() + static_cast<std::ptrdiff_t>(c.begin),
                                       data.begin() + static_cast<std::ptrdiff_t>(c.end)));
    }
    for (const std::string& range : {"bytes=" + std::to_string(size) + "-",
                                     "bytes=" + std::to_string(size + 5) + "-" + std::to_string(size + 9)}) {
        SCOPED_TRACE(range);
        auto response = HTTPSession::shared().send(HTTPRequest{.url = link, .headers = {{"Range", range}}});
        EXPECT_EQ(response.status, 416);
    }
}

}  // namespace
}  // namespace tarnu
