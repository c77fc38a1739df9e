// The workspace's team records: the member list (activity is in
// WorkspaceActivity.cpp).
#include "TarnuCore/Workspace/Workspace.h"
#include "TarnuCrypto/PurposeLabels.h"

namespace tarnu {

std::optional<MemberList> Workspace::memberList() const {
    auto stored = store->getObject(membersKey(), std::nullopt);
    if (stored.kind != StoredObject::Kind::found) return std::nullopt;
    return openMemberList(stored.data);
}

}  // namespace tarnu
