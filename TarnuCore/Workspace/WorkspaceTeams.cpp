// The workspace's team records: the member list and the activity log.
#include <stdexcept>

#include "TarnuCore/Workspace/Workspace.h"
#include "TarnuCrypto/PurposeLabels.h"

namespace tarnu {

std::optional<MemberList> Workspace::memberList() const {
    auto stored = store->getObject(membersKey(), std::nullopt);
    if (stored.kind != StoredObject::Kind::found) return std::nullopt;
    return openMemberList(stored.data);
}

// The sealed, signed batch format of the activity log arrives with the
// collaboration service; until then no batch is written, and callers (which
// ignore failures of activity writes) are told so.
void Workspace::writeActivity(const std::vector<ActivityEvent>&, const std::string&, const SyncDevice&,
                              std::chrono::system_clock::time_point) const {
    throw std::logic_error("This build can't write team activity yet.");
}

}  // namespace tarnu
