#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "TarnuCore/Scopes/FolderScope.h"
#include "TarnuCore/Scopes/ScopeKeyWrap.h"
#include "TarnuCore/Scopes/ScopeList.h"
#include "TarnuCrypto/UUID.h"

namespace tarnu {

// The service calls the owner's scope operations make. The service client is
// the real implementation; tests play it in memory. Every call blocks and
// throws the implementation's errors (the client's ServiceError).
class ScopeService {
  public:
    using Date = std::chrono::system_clock::time_point;

    virtual ~ScopeService() = default;

    // Registers a scope; the service learns its id, access, label and expiry.
    virtual void createScope(const UUID& id, ScopeAccess access, const std::string& label,
                             const std::optional<Date>& expires, std::stop_token stop = {}) = 0;
    virtual ScopeServiceInfo scope(const UUID& id, std::stop_token stop = {}) = 0;
    virtual void putScopeKey(const UUID& id, const ScopeKeyWrap& wrap, std::stop_token stop = {}) = 0;
    // Changes which object keys the joined computer may fetch.
    virtual void setScopeObjects(const UUID& id, const std::vector<std::string>& add,
                                 const std::vector<std::string>& remove, std::stop_token stop = {}) = 0;
    virtual void revokeScope(const UUID& id, std::stop_token stop = {}) = 0;
};

}  // namespace tarnu
