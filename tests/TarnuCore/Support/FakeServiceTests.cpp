/*
 * Runs the fake HTTP service on the loopback address and talks to it through httplib clients,
 * first from one thread and then from eight. Routes are scripted with on(), the clients send
 * requests, and the service's record of them is then checked against what was sent. A request
 * without a scripted route gets a 404 and is recorded as well.
 */
#include <gtest/gtest.h>

#include <thread>

#include "support/FakeService.h"

namespace tarnu::test {
namespace {

TEST(FakeService, AnswersScriptedRoutesAndRecordsRequests) {
    FakeService service;
    EXPECT_EQ(service.baseURL(), "http://127.0.0.1:" + std::to_string(service.port()));
    service.on("GET", "/v1/account", FakeResponse{200, R"({"id":"u1"})", "application/json", {{"X-Trace", "t1"}}});
    service.on("POST", "/v1/drives/d 1/files", [&](const FakeRequest& request) {
        // Handlers may look at the fake while it serves them.
        auto seen = service.requests().size();
        // The request being handled is already recorded when its handler runs: after the earlier
        // GET the count is 2, so the body ends in "|2".
        return FakeResponse{201, request.body + "|" + std::to_string(seen), "text/plain", {}};
    });

    httplib::Client client(service.baseURL());
    auto got = client.Get("/v1/account?limit=5&cursor=a%2Fb", {{"Authorization", "Bearer test-token"}});
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body, R"({"id":"u1"})");
    EXPECT_EQ(got->get_header_value("X-Trace"), "t1");

    auto posted = client.Post("/v1/drives/d%201/files", R"({"name":"a"})", "application/json");
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->status, 201);
    EXPECT_EQ(posted->body, R"({"name":"a"}|2)");

    auto missing = client.Delete("/v1/unknown");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->body, R"({"error":"not_found"})");

    auto all = service.requests();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].method, "GET");
    EXPECT_EQ(all[0].path, "/v1/account");
    EXPECT_EQ(all[0].target, "/v1/account?limit=5&cursor=a%2Fb");
    // The query is decoded and ordered by key, so "a%2Fb" becomes "a/b" and cursor precedes limit,
    // while target keeps the text as sent.
    EXPECT_EQ(all[0].query, (std::multimap<std::string, std::string>{{"cursor", "a/b"}, {"limit", "5"}}));
    EXPECT_EQ(all[0].header("authorization"), "Bearer test-token");
    auto posts = service.requests("POST", "/v1/drives/d 1/files");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].body, R"({"name":"a"})");
    EXPECT_EQ(posts[0].header("Content-Type"), "application/json");
    EXPECT_EQ(service.requests("DELETE", "/v1/unknown").size(), 1u);

    service.clearRequests();
    EXPECT_TRUE(service.requests().empty());
}

TEST(FakeService, ServesConcurrentClients) {
    FakeService service;
    service.on("PUT", "/v1/blob", FakeResponse{204, "", "text/plain", {}});
    std::vector<std::jthread> clients;
    for (int i = 0; i < 8; ++i)
        clients.emplace_back([&, i] {
            httplib::Client client(service.baseURL());
            for (int j = 0; j < 10; ++j) {
                auto answer = client.Put("/v1/blob", std::to_string(i * 100 + j), "text/plain");
                ASSERT_TRUE(answer);
                EXPECT_EQ(answer->status, 204);
            }
        });
    // Destroying the jthreads joins them, so all 8 * 10 = 80 requests are finished before they are
    // counted.
    clients.clear();
    EXPECT_EQ(service.requests("PUT", "/v1/blob").size(), 80u);
}

}  // namespace
}  // namespace tarnu::test
