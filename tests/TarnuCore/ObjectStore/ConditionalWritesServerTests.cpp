#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "TarnuCore/ObjectStore/ConditionalWrites.h"
#include "support/S3TestServer.h"
#include "support/TemporaryFolder.h"

namespace tarnu {
namespace {

using test::S3TestServer;

// The S3 test server honours both conditions, so its store is used as it is.
// The trial reads back through a link, which only the server without auth serves.
TEST(ConditionalWritesServer, TestServerHonoursConditions) {
    test::TemporaryFolder folder;
    ConditionalWriteChecks checks{SharedDefaults(folder.path())};
    auto client = std::make_shared<R2Client>(S3TestServer::get().presignCredentials());
    auto prefix = S3TestServer::uniquePrefix();
    const auto support = probeConditionalWrites(*client, prefix + "probe");
    EXPECT_TRUE(support.honoured()) << support.message();
    EXPECT_FALSE(client->headObject(prefix + "probe")) << "the probe object is removed";
    EXPECT_EQ(checks.guarded(client), client);
    EXPECT_EQ(checks.remembered(client->credentials()), support);
}

// The conditions are decided against writers racing for the same key: of
// several creators exactly one wins, and of several writers holding the same
// entity tag exactly one replaces the object; the others see a conflict (or,
// from some stores, a server error: the loser's write may not be told apart).
TEST(ConditionalWritesServer, OfRacingWritersExactlyOneWins) {
    auto client = std::make_shared<R2Client>(S3TestServer::get().presignCredentials());
    const std::string key = S3TestServer::uniquePrefix() + "raced";
    constexpr int writers = 8;
    // Each round writes bytes of its own: a winner that wrote the same bytes
    // again would keep the entity tag the others hold.
    auto race = [&](const WriteCondition& condition, const std::string& round) {
        std::atomic<int> won{0}, conflicts{0};
        std::vector<std::string> failures(writers);
        {
            std::vector<std::jthread> threads;
            for (int i = 0; i < writers; ++i)
                threads.emplace_back([&, i] {
                    try {
                        if (client->putObject(key, toBytes(round + std::to_string(i)), condition)) ++won;
                    } catch (const WriteConflict&) {
                        ++conflicts;
                    } catch (const R2Error& error) {
                        if (error.kind() == R2Error::Kind::http && error.status() >= 500)
                            ++conflicts;
                        else
                            failures[i] = error.what();
                    } catch (const std::exception& error) {
                        failures[i] = error.what();
                    }
                });
        }
        EXPECT_EQ(won.load(), 1);
        EXPECT_EQ(conflicts.load(), writers - 1);
        for (const auto& failure : failures) EXPECT_EQ(failure, "");
    };
    race(WriteCondition::ifNoneExists(), "creator ");
    const auto first = client->getObject(key, std::nullopt);
    ASSERT_EQ(first.kind, StoredObject::Kind::found);
    ASSERT_TRUE(first.etag);
    race(WriteCondition::ifMatch(*first.etag), "replacer ");
    const auto second = client->getObject(key, std::nullopt);
    ASSERT_EQ(second.kind, StoredObject::Kind::found);
    EXPECT_NE(second.etag, first.etag);
    EXPECT_EQ(toString(second.data).rfind("replacer ", 0), 0u);
}

}  // namespace
}  // namespace tarnu
