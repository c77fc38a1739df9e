#include <gtest/gtest.h>

#include "TarnuCore/Service/ServiceObjectStore.h"
#include "support/S3TestServer.h"
#include "support/ServiceFixture.h"

namespace tarnu {
namespace {

using nlohmann::json;
using test::S3TestServer;

// The fake service hands out links presigned for the test store without auth
// (the real service, for its own store); every byte goes to the store
// through them.
class ServiceObjectStoreServer : public ::testing::Test, public test::ServiceFixture {
  protected:
    void SetUp() override {
        if (!live) model.serveObjects(S3TestServer::get().presignCredentials());
        signIn();
        store = std::make_shared<ServiceObjectStore>(makeClient(false));
        prefix = S3TestServer::uniquePrefix();
    }

    std::vector<std::vector<int>> askedBatches(const std::string& uploadId) {
        std::vector<std::vector<int>> out;
        for (const auto& request : service.requests("POST", "/v1/uploads/" + uploadId + "/parts"))
            out.push_back(json::parse(request.body)["parts"].get<std::vector<int>>());
        return out;
    }

    std::shared_ptr<ServiceObjectStore> store;
    std::string prefix;
};

std::vector<int> range(int first, int last) {
    std::vector<int> out;
    for (int n = first; n <= last; ++n) out.push_back(n);
    return out;
}

TEST_F(ServiceObjectStoreServer, PutReadHeadAndDeleteThroughLinks) {
    const std::string key = prefix + "dir/record";
    if (!live) {
        // Headers a links answer asks the put to carry (the real service asks for none).
        std::lock_guard lock(model.mutex);
        model.putHeaders[key] = {{"x-amz-meta-origin", "tests"}};
    }
    store->putObject(key, toBytes("version 1"));
    EXPECT_EQ(store->headObject(key), 9u);

    auto found = store->getObject(key, std::nullopt);
    ASSERT_EQ(found.kind, StoredObject::Kind::found);
    EXPECT_EQ(found.data, toBytes("version 1"));
    ASSERT_TRUE(found.etag);
    EXPECT_EQ(store->getObject(key, found.etag).kind, StoredObject::Kind::unchanged);

    // The store enforces the conditions the links carry.
    EXPECT_THROW(store->putObject(key, toBytes("v2"), WriteCondition::ifNoneExists()), WriteConflict);
    EXPECT_THROW(store->putObject(key, toBytes("v2"), WriteCondition::ifMatch("\"not-the-tag\"")), WriteConflict);
    EXPECT_FALSE(store->putObject(key, toBytes("v2"), WriteCondition::ifMatch(*found.etag)));
    EXPECT_FALSE(store->putObject(prefix + "new", toBytes("n"), WriteCondition::ifNoneExists()));
    EXPECT_EQ(store->headObject(key), 2u);

    store->deleteObject(key);
    EXPECT_EQ(store->headObject(key), std::nullopt);
    EXPECT_EQ(store->headObject(prefix + "never"), std::nullopt);
}

TEST_F(ServiceObjectStoreServer, MultipartWithBatchedPartLinks) {
    const std::string key = prefix + "big";
    std::string id = store->createMultipartUpload(key, 5 * 1024 * 1024 + 4, 150);
    Bytes first(5 * 1024 * 1024, 'a');
    const Bytes tail = toBytes("tail");

    // Part 1's link came with the create answer; part 150 is beyond every
    // link held: the batch from 150 on.
    std::string e1 = store->uploadPart(key, id, 1, first);
    std::string e150 = store->uploadPart(key, id, 150, tail);
    EXPECT_EQ(askedBatches(id), (std::vector<std::vector<int>>{range(150, 249)}));

    store->completeMultipartUpload(key, id, {{150, e150}, {1, e1}});
    first.insert(first.end(), tail.begin(), tail.end());
    EXPECT_EQ(store->headObject(key), first.size());
    EXPECT_EQ(store->getObject(key, std::nullopt).data, first);
}

TEST_F(ServiceObjectStoreServer, AStaleLinkIsAskedForAgain) {
    const std::string key = prefix + "stale";
    {
        std::lock_guard lock(model.mutex);
        model.staleLinkAnswers = 1;  // the links of the create answer have expired
    }
    std::string id = store->createMultipartUpload(key, 4, 1);
    // Part 1's link from the create answer is refused; a fresh batch follows.
    std::string e1 = store->uploadPart(key, id, 1, toBytes("part"));
    EXPECT_EQ(service.requests("PUT", "/stale-link").size(), 1u);
    EXPECT_EQ(askedBatches(id), (std::vector<std::vector<int>>{range(1, 100)}));
    store->completeMultipartUpload(key, id, {{1, e1}});
    EXPECT_EQ(store->getObject(key, std::nullopt).data, toBytes("part"));
}

TEST_F(ServiceObjectStoreServer, AbortNamesTheUploadByItsEscapedIdentifier) {
    const std::string key = prefix + "dir/aborted";
    std::string id = store->createMultipartUpload(key, 1, 1);
    // The fake's identifier needs escaping in a path; the real service's
    // are plain, and go the same way.
    if (!live) ASSERT_NE(id.find_first_of("/+="), std::string::npos);
    store->uploadPart(key, id, 1, toBytes("x"));
    store->abortMultipartUpload(key, id);
    auto aborted = service.requests("DELETE", "/v1/uploads/" + id);
    ASSERT_EQ(aborted.size(), 1u);
    EXPECT_EQ(aborted[0].query.find("key")->second, key);

    // No part of it is taken any more: the fake hands out a link the store
    // refuses, the real service no link at all.
    try {
        store->uploadPart(key, id, 1, toBytes("y"));
        ADD_FAILURE() << "a part of an aborted upload was accepted";
    } catch (const ServiceObjectStore::UploadError& error) {
        EXPECT_FALSE(live);
        EXPECT_GE(error.status(), 400);  // moto answers 500 where a real store says 404
    } catch (const TarnuAPI::ServiceError& error) {
        EXPECT_TRUE(live);
        EXPECT_EQ(error, TarnuAPI::ServiceError::refused(404, "no_upload", "That upload isn't in progress."));
    }
}

}  // namespace
}  // namespace tarnu
