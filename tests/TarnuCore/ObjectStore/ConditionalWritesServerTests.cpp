#include <gtest/gtest.h>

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
    EXPECT_EQ(probeConditionalWrites(*client, prefix + "probe"), (ConditionalWriteSupport{true, true}));
    EXPECT_FALSE(client->headObject(prefix + "probe")) << "the probe object is removed";
    EXPECT_EQ(checks.guarded(client), client);
    EXPECT_EQ(checks.remembered(client->credentials()), (ConditionalWriteSupport{true, true}));
}

}  // namespace
}  // namespace tarnu
