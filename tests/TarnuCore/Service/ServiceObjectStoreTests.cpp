/*
 * Runs ServiceObjectStore against a scripted HTTP fake: a test registers answers by method and
 * path, calls the store, then reads back the recorded requests. An upload takes two steps, a POST
 * to the service for a link and a PUT of the bytes to that link, so both need an answer. The store
 * keeps part links between calls, and what it has kept decides whether a later call asks the
 * service again; that is why many checks count requests. Registering a route a second time
 * replaces its answer, which lets one test walk through success and refusal with the same store.
 */
#include <gtest/gtest.h>

#include "TarnuCore/Service/ProxyUploads.h"
#include "TarnuCore/Service/ServiceObjectStore.h"
#include "support/ServiceFixture.h"

namespace tarnu {
namespace {

using nlohmann::json;
using test::FakeResponse;
using test::reply;
using Error = TarnuAPI::ServiceError;

// The fake plays both the service and the store the links point to ("/link/...").
class ServiceObjectStoreTest : public ::testing::Test, public test::ServiceFixture {
  protected:
    void SetUp() override {
        signIn();
        client = makeClient(false);
        store = std::make_shared<ServiceObjectStore>(client);
    }

    // An absolute address on the fake: link("put") ends in "/link/put". The name has to match the
    // one given to linkAnswers, or the PUT meets no scripted answer.
    std::string link(const std::string& name) { return service.baseURL() + "/link/" + name; }

    // The link answers with the status and, when given, an entity tag.
    void linkAnswers(const std::string& name, int status, std::optional<std::string> etag = "\"e1\"") {
        // The quotes are part of an entity tag, so the default is "\"e1\"" and tests compare with
        // them included. Passing nullopt leaves the header out altogether.
        FakeResponse response;
        response.status = status;
        if (etag) response.headers.emplace("ETag", *etag);
        service.on("PUT", "/link/" + name, response);
    }

    // The reply names this key whatever key was asked for, so a test can script an answer that
    // lacks the wanted link. Without headers the "putHeaders" member is absent, not null.
    void putLinkFor(const std::string& key, json headers = nullptr) {
        json body{{"get", json::object()}, {"put", {{key, link("put")}}}};
        if (!headers.is_null()) body["putHeaders"] = {{key, headers}};
        service.on("POST", "/v1/links", reply(200, body.dump()));
    }

    // Part links answered by number as "/link/p<n>"; the batch is recorded.
    void partLinksFor(const std::string& uploadId) {
        // Asked for [3, 4], it answers {"3": ".../link/p3", "4": ".../link/p4"}. The numbers
        // become text because JSON object keys are strings.
        service.on("POST", "/v1/uploads/" + uploadId + "/parts", [this](const test::FakeRequest& request) {
            const json asked = json::parse(request.body);
            json parts = json::object();
            for (int n : asked.at("parts")) parts[std::to_string(n)] = link("p" + std::to_string(n));
            return reply(200, json{{"parts", parts}}.dump());
        });
    }

    // The index counts batch requests since the start of the test or the last clearRequests. A
    // missing request makes at() throw, which fails the test.
    std::vector<int> askedParts(const std::string& uploadId, std::size_t index = 0) {
        return json::parse(service.requests("POST", "/v1/uploads/" + uploadId + "/parts").at(index).body)["parts"]
            .get<std::vector<int>>();
    }

    std::shared_ptr<TarnuAPI> client;
    std::shared_ptr<ServiceObjectStore> store;
};

// Returns the status carried by an UploadError. If the call succeeds it records a failure and
// returns -1, which matches no HTTP status; exceptions of unrelated types pass through to the
// test.
template <class F>
int uploadStatusOf(F&& call) {
    try {
        call();
    } catch (const ServiceObjectStore::UploadError& error) {
        return error.status();
    }
    ADD_FAILURE() << "no upload error";
    return -1;
}

TEST_F(ServiceObjectStoreTest, PutsAskForALinkAndSendItsHeaders) {
    putLinkFor("k", {{"x-amz-meta-a", "1"}});
    linkAnswers("put", 200);
    store->putObject("k", toBytes("hello"));
    // Compared as whole JSON, so a stray "proxy" member on this unmarked key would fail here. The
    // size is the byte count of "hello".
    EXPECT_EQ(json::parse(service.requests("POST", "/v1/links")[0].body),
              (json{{"put", {{{"key", "k"}, {"size", 5}}}}}));
    auto upload = service.requests("PUT", "/link/put").at(0);
    EXPECT_EQ(upload.body, "hello");
    EXPECT_EQ(upload.header("x-amz-meta-a"), "1");
    EXPECT_EQ(upload.header("Authorization"), "");  // the link is the credential

    // Proxy uploads say so; others leave the member out.
    ProxyUploads::mark("proxies/k");
    putLinkFor("proxies/k");
    store->putObject("proxies/k", toBytes("p"));
    EXPECT_EQ(json::parse(service.requests("POST", "/v1/links")[1].body)["put"][0]["proxy"], true);

    // No link for the key: nothing is uploaded.
    service.clearRequests();
    putLinkFor("other");
    // Error has to come out as a value, so the "none" error stands for a call that didn't throw;
    // it differs from the expected one and fails the comparison.
    auto error = [&] {
        try {
            store->putObject("k", toBytes("x"));
        } catch (const Error& e) {
            return e;
        }
        return Error::unreachable("none");
    }();
    EXPECT_EQ(error, Error::unreachable("no upload link for k"));
    // "/link/put" would still have answered 200, so the empty list shows that the store stopped
    // before the upload.
    EXPECT_TRUE(service.requests("PUT", "/link/put").empty());
}

TEST_F(ServiceObjectStoreTest, ConditionalPutsSendTheConditionAndNeverVouchForIt) {
    // The service supplies an If-Match of its own. The caller's condition has to win, hence the
    // check for "tag 1" below.
    putLinkFor("k", {{"If-Match", "\"from-service\""}});
    linkAnswers("put", 200);
    // The result is false although the link answered 200: a successful conditional put is not
    // reported as proof that the store behind the link checked the condition.
    EXPECT_FALSE(store->putObject("k", toBytes("a"), WriteCondition::ifMatch("\"tag 1\"")));
    EXPECT_EQ(service.requests("PUT", "/link/put").back().header("If-Match"), "\"tag 1\"");
    EXPECT_FALSE(store->putObject("k", toBytes("a"), WriteCondition::ifNoneExists()));
    EXPECT_EQ(service.requests("PUT", "/link/put").back().header("If-None-Match"), "*");
    // An explicit nullopt selects the overload with a condition parameter. It differs from the
    // two-argument call in its errors, as the loop below shows.
    EXPECT_FALSE(store->putObject("k", toBytes("a"), std::nullopt));

    // The overload decides the error. For a 412 the calls with a condition parameter, even an
    // empty one, throw WriteConflict, while the plain put throws an UploadError with status 412.
    for (int status : {409, 412}) {
        linkAnswers("put", status);
        EXPECT_THROW(store->putObject("k", toBytes("a"), WriteCondition::ifNoneExists()), WriteConflict);
        EXPECT_THROW(store->putObject("k", toBytes("a"), std::nullopt), WriteConflict);
        EXPECT_EQ(uploadStatusOf([&] { store->putObject("k", toBytes("a")); }), status);
    }
    // Only 200 is success.
    for (int status : {201, 204, 403, 500}) {
        linkAnswers("put", status);
        EXPECT_EQ(uploadStatusOf([&] { store->putObject("k", toBytes("a")); }), status);
    }
}

TEST_F(ServiceObjectStoreTest, PartLinksComeFromCreateThenInBatchesOfAHundred) {
    // Keys are read as numbers: "+2" serves part 2, and "abc" is skipped without spoiling the
    // reply. Parts 1 and 2 therefore upload below without a batch request.
    service.on(
        "POST", "/v1/uploads",
        reply(
            200,
            json{{"uploadId", "u1"}, {"parts", {{"1", link("p1")}, {"+2", link("p2")}, {"abc", link("bad")}}}}.dump()));
    partLinksFor("u1");
    for (int n : {1, 2, 3, 9950, 10000}) linkAnswers("p" + std::to_string(n), 200, "\"e" + std::to_string(n) + "\"");
    linkAnswers("p5", 200, std::nullopt);

    EXPECT_EQ(store->createMultipartUpload("k", 12345, 3), "u1");
    EXPECT_EQ(json::parse(service.requests("POST", "/v1/uploads")[0].body),
              (json{{"key", "k"}, {"size", 12345}, {"parts", 3}}));
    EXPECT_EQ(store->uploadPart("k", "u1", 1, toBytes("a")), "\"e1\"");
    EXPECT_EQ(store->uploadPart("k", "u1", 2, toBytes("b")), "\"e2\"");
    EXPECT_TRUE(service.requests("POST", "/v1/uploads/u1/parts").empty());

    EXPECT_EQ(store->uploadPart("k", "u1", 3, toBytes("c")), "\"e3\"");
    std::vector<int> expected;
    // The batch starts at the missing part and holds a hundred numbers, 3 to 102, although the
    // upload was created with 3 parts.
    for (int n = 3; n < 103; ++n) expected.push_back(n);
    EXPECT_EQ(askedParts("u1", 0), expected);
    EXPECT_EQ(json::parse(service.requests("POST", "/v1/uploads/u1/parts")[0].body)["key"], "k");
    // Part 5 came with that batch; its link answers without a tag.
    EXPECT_EQ(store->uploadPart("k", "u1", 5, toBytes("e")), "");
    EXPECT_EQ(service.requests("POST", "/v1/uploads/u1/parts").size(), 1u);

    // A hundred numbers from 9950 would reach 10049. The batch is cut at 10000, the highest part
    // number, and so has 51 entries.
    store->uploadPart("k", "u1", 9950, toBytes("x"));
    expected.clear();
    for (int n = 9950; n <= 10000; ++n) expected.push_back(n);
    EXPECT_EQ(askedParts("u1", 1), expected);
    store->uploadPart("k", "u1", 10000, toBytes("y"));  // cached by the batch of 9950
    EXPECT_EQ(service.requests("POST", "/v1/uploads/u1/parts").size(), 2u);

    // Part links live in the store object, not in the client: a second store on the same client
    // has to ask again. From 10000 the batch is a single number.
    auto fresh = std::make_shared<ServiceObjectStore>(client);  // a new process resumes the upload
    fresh->uploadPart("k", "u1", 10000, toBytes("y"));
    EXPECT_EQ(askedParts("u1", 2), std::vector<int>{10000});

    // Numbers outside 1 to 10000 fail before a request is made. The count after the loop stays at
    // 3, for the batches from 3, 9950 and 10000.
    for (int beyond : {10001, 0, -1}) {
        auto error = [&] {
            try {
                store->uploadPart("k", "u1", beyond, toBytes("z"));
            } catch (const Error& e) {
                return e;
            }
            return Error::unreachable("none");
        }();
        EXPECT_EQ(error, Error::unreachable("no link for part " + std::to_string(beyond)));
    }
    EXPECT_EQ(service.requests("POST", "/v1/uploads/u1/parts").size(), 3u);
}

TEST_F(ServiceObjectStoreTest, APartAnswered403IsRetriedOnceWithFreshLinks) {
    // Creation hands out a link that is refused with 403, while the batch route leads to one that
    // works. The retry succeeds only if the store drops "old" and asks again.
    service.on("POST", "/v1/uploads", reply(200, json{{"uploadId", "u1"}, {"parts", {{"1", link("old")}}}}.dump()));
    partLinksFor("u1");
    linkAnswers("old", 403);
    linkAnswers("p1", 200);
    store->createMultipartUpload("k", 1, 1);
    EXPECT_EQ(store->uploadPart("k", "u1", 1, toBytes("a")), "\"e1\"");
    EXPECT_EQ(askedParts("u1"), [] {
        std::vector<int> all;
        for (int n = 1; n <= 100; ++n) all.push_back(n);
        return all;
    }());
    // The fresh link is kept: the next upload of the part goes straight to it.
    store->uploadPart("k", "u1", 1, toBytes("a"));
    EXPECT_EQ(service.requests("POST", "/v1/uploads/u1/parts").size(), 1u);

    // 403 twice: exactly two uploads, then the refusal.
    linkAnswers("p1", 403);
    // Clears the record of requests, not the scripted answers or the links the store has kept.
    service.clearRequests();
    EXPECT_EQ(uploadStatusOf([&] { store->uploadPart("k", "u1", 1, toBytes("a")); }), 403);
    // Both uploads show up under the same path because the fake hands out "/link/p1" again as the
    // fresh link.
    EXPECT_EQ(service.requests("PUT", "/link/p1").size(), 2u);
    EXPECT_EQ(service.requests("POST", "/v1/uploads/u1/parts").size(), 1u);
    // Other refusals are not retried.
    linkAnswers("p1", 500);
    service.clearRequests();
    EXPECT_EQ(uploadStatusOf([&] { store->uploadPart("k", "u1", 1, toBytes("a")); }), 500);
    EXPECT_EQ(service.requests("PUT", "/link/p1").size(), 1u);
}

TEST_F(ServiceObjectStoreTest, CompleteAbortDeleteAndHead) {
    // The id contains characters with a meaning in addresses. The fake is scripted and queried
    // with the plain form, while the recorded target shows the escaped form that was sent.
    const std::string id = "up/1+x=";
    service.on("POST", "/v1/uploads", reply(200, json{{"uploadId", id}, {"parts", {{"1", link("p1")}}}}.dump()));
    linkAnswers("p1", 200);
    store->createMultipartUpload("dir/k", 1, 2);

    // A completion whose reply lacks "size" fails although the service did the
    // work; the links stay for another try.
    service.on("POST", "/v1/uploads/" + id + "/complete", reply(200, "{}"));
    auto error = [&] {
        try {
            // The parts are given as 2, then 1, and the body below has the same order: the store
            // passes them on unsorted.
            store->completeMultipartUpload("dir/k", id, {{2, "\"b\""}, {1, "\"a\""}});
        } catch (const Error& e) {
            return e;
        }
        return Error::unreachable("none");
    }();
    EXPECT_EQ(error, Error::unreachable("unexpected reply to /v1/uploads/up%2F1%2Bx%3D/complete"));
    EXPECT_EQ(json::parse(service.requests("POST", "/v1/uploads/" + id + "/complete")[0].body),
              (json{{"key", "dir/k"}, {"parts", {{{"n", 2}, {"etag", "\"b\""}}, {{"n", 1}, {"etag", "\"a\""}}}}}));
    store->uploadPart("dir/k", id, 1, toBytes("a"));  // still cached
    EXPECT_TRUE(service.requests("POST", "/v1/uploads/" + id + "/parts").empty());

    service.on("DELETE", "/v1/uploads/" + id, reply(200, R"({"aborted":true})"));
    store->abortMultipartUpload("dir/k", id);
    // The key travels in the query, where its "/" is escaped too.
    EXPECT_EQ(service.requests("DELETE", "/v1/uploads/" + id).at(0).target, "/v1/uploads/up%2F1%2Bx%3D?key=dir%2Fk");
    // Forgotten: a part now asks the service.
    partLinksFor(id);
    store->uploadPart("dir/k", id, 1, toBytes("a"));
    EXPECT_EQ(service.requests("POST", "/v1/uploads/" + id + "/parts").size(), 1u);

    service.on("POST", "/v1/objects/delete", reply(200, R"({"deleted":["dir/k"]})"));
    store->deleteObject("dir/k");
    EXPECT_EQ(json::parse(service.requests("POST", "/v1/objects/delete")[0].body), (json{{"keys", {"dir/k"}}}));
    // A 200 isn't enough for a deletion: a reply without "deleted" is an error.
    service.on("POST", "/v1/objects/delete", reply(200, R"({})"));
    EXPECT_THROW(store->deleteObject("dir/k"), Error);

    // The first size is 2^64 - 1, the largest unsigned 64-bit value, which would not survive a
    // detour through a signed integer or a double. A null size and a key missing from the reply
    // both give nullopt.
    service.on("POST", "/v1/objects/head", reply(200, R"({"sizes":{"a":18446744073709551615,"b":null}})"));
    EXPECT_EQ(store->headObject("a"), 18446744073709551615u);
    EXPECT_EQ(store->headObject("b"), std::nullopt);
    EXPECT_EQ(store->headObject("c"), std::nullopt);
    EXPECT_EQ(json::parse(service.requests("POST", "/v1/objects/head")[0].body), (json{{"keys", {"a"}}}));
    // A negative size has to be refused; converted to unsigned, -1 would turn into the huge size
    // accepted above.
    service.on("POST", "/v1/objects/head", reply(200, R"({"sizes":{"a":-1}})"));
    EXPECT_THROW(store->headObject("a"), Error);
}

TEST_F(ServiceObjectStoreTest, DownloadLinksComeFromTheClientsCacheWhateverTheLifetime) {
    // The second call asks for a far longer lifetime and still gets the first link after a single
    // request. The last check finds that link in the client, so it outlives this store.
    auto first = store->downloadURL("k", 60);
    EXPECT_EQ(store->downloadURL("k", 604800), first);
    EXPECT_EQ(service.requests("POST", "/v1/links").size(), 1u);
    EXPECT_EQ(client->cachedDownloadURL("k"), first);
}

}  // namespace
}  // namespace tarnu
