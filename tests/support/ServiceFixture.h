#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>

#include "TarnuCore/Platform/ContinuousClock.h"
#include "TarnuCore/Service/TarnuAPI.h"
#include "support/FakeService.h"
#include "support/FakeTarnuService.h"
#include "support/LiveTarnuService.h"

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
//
// Under a TarnuService fixture ($TARNU_SERVICE_STATE, the CTest names
// tarnuservice. and tarnuservice.pg.) the answers come from the real
// tarnu-service instead: `service` keeps no route of the fake's and relays
// every request there, still recording each one, and `signIn` signs a new
// account's first computer in with a code the host approves. Only tests that
// need none of the fake's switches (`model`, `service.on`) run that way.
class ServiceFixture {
  public:
    ServiceFixture() : model(service) {
        if (!live) return;
        service.clearRoutes();
        service.fallback(relayTo(LiveTarnuService::get().baseURL, address));
    }

    // The server stops first: a request still arriving (a client's renewal
    // behind the test's back) must not reach a model already gone.
    ~ServiceFixture() { service.stop(); }

    std::int64_t nowSeconds() const {
        return std::chrono::duration_cast<std::chrono::seconds>(clock->date().time_since_epoch()).count();
    }

    // The service issues a session expiring in `lifetime` seconds; the store
    // holds it. The real service gives every access token the same
    // lifetime, so there the client's clock reads the real date and the
    // stored session says its token expires in `lifetime` seconds: what the
    // client decides by, while a renewal brings a token of the real lifetime.
    TarnuAPI::Session signIn(std::int64_t lifetime = 3600) {
        if (live) {
            auto session = LiveTarnuService::signInOnHost(LiveTarnuService::uniqueEmail("fixture"), "Fixture", address)
                               .get<TarnuAPI::Session>();
            clock->setDate(std::chrono::system_clock::now());
            session.accessTokenExpiresAt = nowSeconds() + lifetime;
            store->put(session);
            return session;
        }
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

    // Runs `hook` when a renewal arrives, before it is answered: the fake's
    // own switch, or a route of the relay's that holds the request there.
    void beforeRenewal(std::function<void()> hook) {
        if (!live) {
            std::lock_guard lock(model.mutex);
            model.beforeRefresh = std::move(hook);
            return;
        }
        service.on("POST", "/v1/auth/refresh",
                   [hook = std::move(hook),
                    relay = relayTo(LiveTarnuService::get().baseURL, address)](const FakeRequest& request) {
                       hook();
                       return relay(request);
                   });
    }

    const bool live = LiveTarnuService::available();
    // This computer's own loopback address toward the real service.
    const std::string address = LiveTarnuService::ownAddress();
    FakeService service;
    FakeTarnuService model;
    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
    std::shared_ptr<MemorySessionStore> store = std::make_shared<MemorySessionStore>();
};

}  // namespace tarnu::test
