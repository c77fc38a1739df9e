#pragma once

// Table-driven checks of service endpoints: each row makes one call against
// a scripted 200 answer and names the request it must send.

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "TarnuCore/Service/TarnuAPI.h"
#include "support/ServiceFixture.h"

namespace tarnu::test {

struct Exchange {
    std::string name;
    std::string method;
    std::string target;                   // path and query exactly as sent
    std::optional<nlohmann::json> body;   // nothing: no body and no Content-Type
    std::string reply;                    // the 200 answer
    std::function<void(TarnuAPI&)> call;  // makes the call and checks what it gives
    bool withToken = true;
};

inline std::string percentDecoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

inline std::string routeOf(const std::string& target) { return percentDecoded(target.substr(0, target.find('?'))); }

class EndpointTest : public ::testing::Test, public ServiceFixture {
  protected:
    void SetUp() override {
        session = signIn();
        client = makeClient(false);
    }

    void run(const std::vector<Exchange>& table) {
        for (const Exchange& row : table) {
            SCOPED_TRACE(row.name);
            service.clearRequests();
            service.on(row.method, routeOf(row.target), reply(200, row.reply));
            try {
                row.call(*client);
            } catch (const std::exception& error) {
                ADD_FAILURE() << "call failed: " << error.what();
                continue;
            }
            auto sent = service.requests();
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].method, row.method);
            EXPECT_EQ(sent[0].target, row.target);
            EXPECT_EQ(sent[0].header("Authorization"), row.withToken ? "Bearer " + session.accessToken : "");
            EXPECT_EQ(sent[0].header("X-Tarnu-Build"), "1");
            if (row.body) {
                EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
                EXPECT_EQ(nlohmann::json::parse(sent[0].body), *row.body);
            } else {
                EXPECT_EQ(sent[0].header("Content-Type"), "");
                EXPECT_EQ(sent[0].body, "");
            }
        }
    }

    // Each call, answered 200 with the body, fails as an unexpected reply to its target.
    void expectUnexpected(const std::vector<Exchange>& table) {
        for (const Exchange& row : table) {
            SCOPED_TRACE(row.name);
            service.on(row.method, routeOf(row.target), reply(200, row.reply));
            EXPECT_EQ(serviceErrorOf([&] { row.call(*client); }),
                      TarnuAPI::ServiceError::unreachable("unexpected reply to " + row.target));
        }
    }

    TarnuAPI::Session session;
    std::shared_ptr<TarnuAPI> client;
};

}  // namespace tarnu::test
