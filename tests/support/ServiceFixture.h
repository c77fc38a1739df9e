#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>

#include "TarnuCore/Platform/ContinuousClock.h"
#include "TarnuCore/Service/TarnuAPI.h"
#include "support/FakeService.h"
#include "support/FakeTarnuService.h"

namespace tarnu::test {

// An answer with a JSON (or any) body.
inline FakeResponse reply(int status, std::string body) {
    FakeResponse response;
    response.status = status;
    response.body = std::move(body);
    return response;
}

// The service error `call` throws; a test failure when it throws none.
template <class F>
TarnuAPI::ServiceError serviceErrorOf(F&& call) {
    try {
        call();
    } catch (const TarnuAPI::ServiceError& error) {
        return error;
    }
    ADD_FAILURE() << "no service error";
    return TarnuAPI::ServiceError::unreachable("none");
}

// A session store in memory that counts what the client does with it.
class MemorySessionStore final : public SessionStore {
  public:
    std::optional<TarnuAPI::Session> load() override {
        std::lock_guard lock(mutex);
        ++loads;
        return stored;
    }
    void save(const std::optional<TarnuAPI::Session>& session) override {
        std::lock_guard lock(mutex);
        ++saves;
        stored = session;
    }
    std::optional<TarnuAPI::Session> peek() {
        std::lock_guard lock(mutex);
        return stored;
    }
    void put(std::optional<TarnuAPI::Session> session) {
        std::lock_guard lock(mutex);
        stored = std::move(session);
    }

    std::mutex mutex;
    std::optional<TarnuAPI::Session> stored;  // guarded by mutex
    int loads = 0;                            // guarded by mutex
    int saves = 0;                            // guarded by mutex
};

// A fake service with the account endpoints, a fake clock and a client.
class ServiceFixture {
  public:
    ServiceFixture() : model(service) {}

    std::int64_t nowSeconds() const {
        return std::chrono::duration_cast<std::chrono::seconds>(clock->date().time_since_epoch()).count();
    }

    // The service issues a session expiring in `lifetime` seconds; the store holds it.
    TarnuAPI::Session signIn(std::int64_t lifetime = 3600) {
        std::lock_guard lock(model.mutex);
        auto session = model.issueSession(nowSeconds(), lifetime).get<TarnuAPI::Session>();
        store->put(session);
        return session;
    }

    std::shared_ptr<TarnuAPI> makeClient(bool refreshes, std::function<void()> onEnded = {},
                                         std::shared_ptr<CrossProcessLock> lock = nullptr) {
        return std::make_shared<TarnuAPI>(service.baseURL(), store, refreshes, std::move(lock), std::move(onEnded),
                                          std::nullopt, clock);
    }

    FakeService service;
    FakeTarnuService model;
    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
    std::shared_ptr<MemorySessionStore> store = std::make_shared<MemorySessionStore>();
};

}  // namespace tarnu::test
