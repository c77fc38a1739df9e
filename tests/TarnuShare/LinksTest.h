/*
 * Lets a test steer what a SharedLinksModel sees. services() gives the model closures over one
 * shared State, and the fake service's handlers use the same State, so a link revoked through the
 * service is revoked in the next listing too. Handlers may run on another thread than the test, so
 * the helpers take the State mutex for each access. A test usually fills the listing with link()
 * values and calls signInAndList(). To catch a listing under way it calls holdNextListing() first,
 * waits for listingHeld() and then calls release().
 */
#pragma once

// The shared links model over a fake of GET and DELETE /v1/shares that can
// hold a listing back, a settable wall clock, a settable vault key and a
// recording clipboard. Views draw on a manual view clock.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

#include "Tarnu/Share/SharedLinksModel.h"
#include "TarnuCrypto/Base64.h"
#include "TarnuCrypto/PurposeLabels.h"
#include "TarnuCrypto/Vault.h"
#include "TarnuDesign/DesignTest.h"
#include "support/MainThread.h"
#include "support/ServiceFixture.h"

namespace tarnu::test {

// Seconds since the epoch. The dates in link() are counted from this value, and State::now starts
// at it.
inline constexpr std::int64_t linksNow = 1'800'000'000;

class LinksTest : public DesignTest {
  protected:
    LinksTest() {
        fixture.signIn();
        api = fixture.makeClient(false);
        fixture.service.on("GET", "/v1/shares", [this](const FakeRequest&) {
            std::unique_lock lock(state->mutex);
            // The answer is copied before any wait, so a held request replies with the listing as
            // it was on arrival. Changes made during the hold show only in a later request, which
            // lets a test produce an outdated reply.
            const nlohmann::json answer = state->listing;
            const int status = state->listStatus;
            if (state->holdNext) {
                // Cleared under the lock, so one request is held and the next passes straight
                // through.
                state->holdNext = false;
                ++state->held;
                // Waiting gives up the mutex, so the test can go on changing State meanwhile.
                state->cv.wait(lock, [&] { return state->released; });
                --state->held;
            }
            if (status != 200) return FakeResponse{status, R"({"error":"unavailable","message":"Try later."})"};
            return FakeResponse{200, nlohmann::json{{"shares", answer}}.dump()};
        });
        // Takes requests without a route of their own. An unknown id, refuseRevoke and unrelated
        // paths all end in the same 404.
        fixture.service.fallback([this](const FakeRequest& request) {
            std::lock_guard lock(state->mutex);
            const std::string prefix = "/v1/shares/";
            if (request.method == "DELETE" && request.path.rfind(prefix, 0) == 0 && !state->refuseRevoke) {
                const auto id = request.path.substr(prefix.size());
                for (auto& share : state->listing)
                    if (share["id"] == id) {
                        // Changed in place, so the link stays in the listing as revoked instead of
                        // disappearing.
                        share["state"] = "revoked";
                        share["revokedAt"] = linksNow;
                        return FakeResponse{200, nlohmann::json{{"share", share}}.dump()};
                    }
            }
            return FakeResponse{404, R"({"error":"not_found","message":"No such link."})"};
        });
    }
    ~LinksTest() override {
        // A handler still waiting would otherwise never finish. The service is stopped here
        // because its handlers reach State through this object, and the state member is destroyed
        // before fixture.
        release();
        fixture.service.stop();
    }

    // The closures share ownership of State and the client instead of pointing at the fixture. Key
    // and clock are read at each call, so a test can change them while the model is running.
    SharedLinksModel::Services services() {
        SharedLinksModel::Services made;
        made.api = [api = api] { return api; };
        made.masterKey = [state = state] {
            std::lock_guard lock(state->mutex);
            return state->key;
        };
        made.pasteboard = [state = state](const std::string& text) {
            std::lock_guard lock(state->mutex);
            state->copies.push_back(text);
        };
        made.now = [state = state] {
            std::lock_guard lock(state->mutex);
            return std::chrono::system_clock::time_point(std::chrono::seconds(state->now));
        };
        return made;
    }

    // A link as the service lists it, its box sealed with the test's vault.
    nlohmann::json link(const std::string& id, const std::string& state = "live",
                        std::optional<std::int64_t> expiresIn = std::nullopt, const std::string& title = "") {
        // For id "a" and no title, the box holds "Title a" and "secret-a".
        nlohmann::json share{{"id", id},
                             {"url", fixture.service.baseURL() + "/s/" + id},
                             {"createdAt", linksNow - 86400},
                             {"state", state},
                             {"password", false},
                             {"views", 0},
                             {"downloads", 0},
                             {"fileCount", 1},
                             {"totalBytes", 10},
                             {"ownerBox", box(title.empty() ? "Title " + id : title, "secret-" + id)}};
        // Left out for a link that does not expire. A negative expiresIn gives one that has
        // already expired.
        if (expiresIn) share["expiresAt"] = linksNow + *expiresIn;
        return share;
    }
    static std::string box(const std::string& title, const std::string& secret) {
        // The same bytes as the default State::key, so a test that replaces that key gets boxes
        // the new key did not seal.
        const Vault vault{SymmetricKey(Bytes(32, 7))};
        const std::string plain = nlohmann::json(ShareOwnerBox{title, secret}).dump();
        return base64Encode(vault.sealMetadata(
            ByteView(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()), labels::shareOwner));
    }

    void setListing(nlohmann::json listing) {
        std::lock_guard lock(state->mutex);
        state->listing = std::move(listing);
    }
    void holdNextListing() {
        std::lock_guard lock(state->mutex);
        state->holdNext = true;
        // released starts out true, so without this reset the held request would not wait at all.
        state->released = false;
    }
    // True once a request has taken its copy of the listing and is waiting.
    bool listingHeld() {
        std::lock_guard lock(state->mutex);
        return state->held > 0;
    }
    void release() {
        {
            std::lock_guard lock(state->mutex);
            state->released = true;
        }
        state->cv.notify_all();
    }
    template <class F>
    void with(F change) {
        // change runs under the lock, so it must not call the other helpers that lock: the mutex
        // is not recursive.
        std::lock_guard lock(state->mutex);
        change(*state);
    }
    std::size_t listings() { return fixture.service.requests("GET", "/v1/shares").size(); }

    // Signs `user` in and waits for the listing to land.
    void signInAndList(SharedLinksModel& model, const std::string& user = "u1") {
        model.setAccount(user);
        // A failed ASSERT leaves only this helper, and the calling test carries on.
        ASSERT_TRUE(runUntil([&] { return !model.loading(); }));
    }
    static std::vector<std::string> ids(const std::vector<Share>& shares) {
        std::vector<std::string> out;
        for (const auto& share : shares) out.push_back(share.id);
        return out;
    }

    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        nlohmann::json listing = nlohmann::json::array();
        int listStatus = 200;
        bool holdNext = false;
        bool released = true;
        int held = 0;
        bool refuseRevoke = false;
        std::optional<Bytes> key = Bytes(32, 7);
        std::vector<std::string> copies;
        std::int64_t now = linksNow;
    };

    ServiceFixture fixture;
    std::shared_ptr<TarnuAPI> api;
    std::shared_ptr<State> state = std::make_shared<State>();
};

}  // namespace tarnu::test
