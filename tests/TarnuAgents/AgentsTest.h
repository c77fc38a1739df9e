#pragma once

// The agents model over the person's own workspace in memory: a drive with
// a few folders, the scope service in memory behind a gate that can hold a
// call, a settable wall clock, a switch for being signed in, and the log
// lines the rounds write. The agent's computer is played by joining at the
// in-memory service with what its tool makes of the token.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "Tarnu/Agents/AgentsModel.h"
#include "TarnuCore/Drive/DriveClient.h"
#include "TarnuCore/ScopeBridge/ScopeOperations.h"
#include "TarnuCore/Scopes/MemoryScopeService.h"
#include "TarnuCore/Scopes/ScopeAgent.h"
#include "TarnuCrypto/Teams/IdentityKey.h"
#include "TarnuDesign/DesignTest.h"
#include "support/InMemoryObjectStore.h"
#include "support/MainThread.h"
#include "support/TemporaryFolder.h"

namespace tarnu::test {

using Date = std::chrono::system_clock::time_point;
inline const Date agentsNow = Date(std::chrono::seconds(1'800'000'000));

// The in-memory service, whose `scope` calls can be held until released.
class GatedScopeService final : public ScopeService {
  public:
    void createScope(const UUID& id, ScopeAccess access, const std::string& label, const std::optional<Date>& expires,
                     std::stop_token stop) override {
        memory.createScope(id, access, label, expires, stop);
    }
    ScopeServiceInfo scope(const UUID& id, std::stop_token stop) override {
        {
            std::unique_lock lock(mutex_);
            if (holding_) {
                ++held_;
                changed_.notify_all();
                changed_.wait(lock, [&] { return !holding_; });
                --held_;
            }
        }
        return memory.scope(id, stop);
    }
    void putScopeKey(const UUID& id, const ScopeKeyWrap& wrap, std::stop_token stop) override {
        memory.putScopeKey(id, wrap, stop);
    }
    void setScopeObjects(const UUID& id, const std::vector<std::string>& add, const std::vector<std::string>& remove,
                         std::stop_token stop) override {
        memory.setScopeObjects(id, add, remove, stop);
    }
    void revokeScope(const UUID& id, std::stop_token stop) override { memory.revokeScope(id, stop); }

    void hold() {
        std::lock_guard lock(mutex_);
        holding_ = true;
    }
    bool waitHeld() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return held_ > 0; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        holding_ = false;
        changed_.notify_all();
    }
    void refuse(const std::string& call, int times = 1) {
        std::lock_guard lock(memory.mutex);
        memory.failing[call] = times;
    }

    MemoryScopeService memory;

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool holding_ = false;  // guarded by mutex_
    int held_ = 0;          // guarded by mutex_
};

class AgentsTest : public DesignTest {
  protected:
    AgentsTest() {
        // A store call whose key holds `failing` fails with the store's words.
        store->beforeCall = [this](int, const std::string&) {
            std::lock_guard lock(faultMutex);
            if (failing.empty()) return;
            const auto calls = store->calls();
            if (!calls.empty() && calls.back().find(failing) != std::string::npos)
                throw std::runtime_error("The store could not be reached.");
        };
        DriveClient client = owner.client(drive, SyncDevice{"owner", "Owner"});
        client.makeFolder("Projects/Site");
        client.makeFolder("Reports");
        client.makeFolder("Projects/item 10");
        client.makeFolder("Projects/item 9");
    }
    ~AgentsTest() override { service->release(); }

    AgentsModel::Services services() {
        AgentsModel::Services made;
        made.workspace = [this]() -> std::optional<Workspace> {
            if (!signedIn) return std::nullopt;
            return Workspace{store, vault};
        };
        made.service = service;
        made.device = [] { return SyncDevice{"owner", "Owner"}; };
        made.log = [this](const std::string& line) {
            std::lock_guard lock(logMutex);
            logLines.push_back(line);
        };
        made.now = [this] { return clock.load(); };
        made.stateDirectory = state.path();
        return made;
    }

    // Runs one operation of the model to its end.
    static void finish(const std::function<void(std::function<void()>)>& operation) {
        bool done = false;
        operation([&] { done = true; });
        ASSERT_TRUE(runUntil([&] { return done; }));
    }
    static void refreshed(AgentsModel& model) {
        finish([&](auto done) { model.refresh(done); });
    }
    static void ticked(AgentsModel& model) {
        finish([&](auto done) { model.tickThen(done); });
    }
    void advance(std::chrono::seconds by) { clock = clock.load() + by; }

    AgentsModel::Made give(AgentsModel& model, const std::string& folder = "Projects/Site",
                           const std::string& label = "site") {
        finish([&](auto done) { model.give(folder, drive, ScopeAccess::write, label, std::nullopt, done); });
        EXPECT_TRUE(model.made());
        return model.made().value_or(AgentsModel::Made{});
    }
    // The agent's computer joins with the token; the key is its public key.
    Bytes join(const AgentsModel::Made& made, const std::string& name = "ci box") {
        auto [request, pairKey] = ScopeAgent::joinRequest(made.token, agent);
        std::lock_guard lock(service->memory.mutex);
        service->memory.scopes.at(made.id).agent =
            ScopeServiceInfo::Join{request.publicKey, request.signingKey, name, request.proof, clock.load()};
        return request.publicKey;
    }
    // A scope made, joined, recorded by a pass and let in: live.
    AgentsModel::Made live(AgentsModel& model, const std::string& folder = "Projects/Site",
                           const std::string& label = "site") {
        const auto made = give(model, folder, label);
        const Bytes key = join(made);
        advance(std::chrono::seconds(60));
        ticked(model);
        finish([&](auto done) { model.letIn(made.id, key, done); });
        return made;
    }
    ScopeRecord stored(const UUID& id) { return *ScopeBridge::scopes(owner).find(id); }
    std::vector<std::string> logged() {
        std::lock_guard lock(logMutex);
        return logLines;
    }
    void failStoreKeys(const std::string& part) {
        std::lock_guard lock(faultMutex);
        failing = part;
    }
    // Records written straight into the list, for stages a flow reaches slowly.
    void writeRecords(const std::vector<ScopeRecord>& records) {
        ScopeBridge::updateScopeList(owner, [&](ScopeList& list) { list.scopes = records; });
    }
    ScopeRecord record(const std::string& label, Date created) {
        ScopeRecord made;
        made.id = UUID::random();
        made.driveId = drive.id;
        made.folderId = owner.client(drive, SyncDevice{"owner", "Owner"}).snapshot().resolve("Reports")->id;
        made.label = label;
        made.created = created;
        return made;
    }
    static ScopeRecord::Agent agentNamed(const std::string& name, Date joined) {
        const IdentityKey identity = IdentityKey::generate();
        return ScopeRecord::Agent{name, identity.publicKey(), identity.signingPublicKey(), joined};
    }

    std::shared_ptr<InMemoryObjectStore> base = std::make_shared<InMemoryObjectStore>();
    std::shared_ptr<FaultyObjectStore> store = std::make_shared<FaultyObjectStore>(base);
    Vault vault = Vault::generate();
    Workspace owner{store, vault};
    DriveInfo drive = owner.drive(std::nullopt);
    std::shared_ptr<GatedScopeService> service = std::make_shared<GatedScopeService>();
    IdentityKey agent = IdentityKey::generate();
    TemporaryFolder state;
    std::atomic<bool> signedIn{true};
    std::atomic<Date> clock{agentsNow};
    std::mutex logMutex;
    std::vector<std::string> logLines;  // guarded by logMutex
    std::mutex faultMutex;
    std::string failing;  // guarded by faultMutex
};

}  // namespace tarnu::test
