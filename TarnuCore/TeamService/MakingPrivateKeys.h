#pragma once

// Object keys the service lists for re-sealing, narrowed to those that are
// this team's own comment and activity batch objects: the service's word
// alone must never make this computer rewrite another object of the store.

#include <string>
#include <vector>

namespace tarnu {

// The keys that parse as comment or reaction keys of the team, in order.
std::vector<std::string> ownCommentKeys(const std::vector<std::string>& keys, const std::string& team);
// The keys that are exactly the team's activity batch keys, in order.
std::vector<std::string> ownBatchKeys(const std::vector<std::string>& keys, const std::string& team);

}  // namespace tarnu
