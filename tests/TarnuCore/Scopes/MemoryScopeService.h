#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "TarnuCore/Scopes/ScopeService.h"

namespace tarnu::test {

// The scope service in memory, as the owner's operations see it: scopes by
// id with their join, their wraps and whether they are live. Counts calls
// and can be told to refuse the next calls of one kind.
class MemoryScopeService final : public ScopeService {
  public:
    struct Scope {
        ScopeAccess access = ScopeAccess::read;
        std::string label;
        std::optional<Date> expires;
        std::optional<ScopeServiceInfo::Join> agent;
        std::vector<ScopeKeyWrap> wraps;
        bool live = true;
    };

    void createScope(const UUID& id, ScopeAccess access, const std::string& label, const std::optional<Date>& expires,
                     std::stop_token) override {
        std::lock_guard lock(mutex);
        enter("create");
        scopes[id] = Scope{access, label, expires, std::nullopt, {}, true};
    }
    ScopeServiceInfo scope(const UUID& id, std::stop_token) override {
        std::lock_guard lock(mutex);
        enter("scope");
        const Scope& found = scopes.at(id);
        ScopeServiceInfo info{id, found.agent, {}, !found.live};
        for (const auto& wrap : found.wraps) info.keyVersions.push_back(wrap.keyVersion);
        return info;
    }
    void putScopeKey(const UUID& id, const ScopeKeyWrap& wrap, std::stop_token) override {
        std::lock_guard lock(mutex);
        enter("putKey");
        scopes.at(id).wraps.push_back(wrap);
    }
    void setScopeObjects(const UUID& id, const std::vector<std::string>& add, const std::vector<std::string>& remove,
                         std::stop_token) override {
        std::lock_guard lock(mutex);
        enter("objects");
        auto& keys = objects[id];
        keys.insert(add.begin(), add.end());
        for (const auto& key : remove) keys.erase(key);
    }
    void revokeScope(const UUID& id, std::stop_token) override {
        std::lock_guard lock(mutex);
        enter("revoke");
        scopes.at(id).live = false;
    }

    int count(const std::string& call) {
        std::lock_guard lock(mutex);
        return calls[call];
    }

    std::mutex mutex;
    std::map<UUID, Scope> scopes;        // guarded by mutex
    std::map<std::string, int> calls;    // guarded by mutex
    std::map<std::string, int> failing;  // guarded by mutex: call kind to refusals left
    // The object keys each scope's agent may fetch; guarded by mutex.
    std::map<UUID, std::set<std::string>> objects;

  private:
    void enter(const std::string& call) {
        ++calls[call];
        if (auto found = failing.find(call); found != failing.end() && found->second > 0) {
            --found->second;
            throw std::runtime_error("service refused " + call);
        }
    }
};

}  // namespace tarnu::test
