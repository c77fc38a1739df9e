// The plaintext of a workspace's drive list, as any member's computer wrote
// it. Decoding throws nlohmann::json's errors only. A list that decodes must
// encode and decode as itself, and normalising it must keep its promises.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "TarnuCore/Workspace/DriveList.h"
#include "fuzz/FuzzSupport.h"

using namespace tarnu;

namespace {

void expectRoundTrip(const DriveList& list, const char* promise) {
    try {
        fuzz::expect(DriveList::decode(list.encode()) == list, promise);
    } catch (const nlohmann::json::exception&) {
        fuzz::broken(promise);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    DriveList list;
    try {
        list = DriveList::decode(fuzz::bytes(data, size));
    } catch (const nlohmann::json::exception&) {
        return 0;
    }
    list.live();
    list.recentlyDeleted();
    expectRoundTrip(list, "a drive list decodes as encoded");
    for (const auto& workspace : {WorkspaceID{"team-1", false}, WorkspaceID{"0123abcd", true}}) {
        DriveList normal = list.normalized(workspace);
        fuzz::expect(std::any_of(normal.drives.begin(), normal.drives.end(), [](auto& d) { return d.isMain(); }),
                     "a normalised list holds the main drive");
        for (const auto& drive : normal.drives) {
            fuzz::expect(drive.workspaceId == workspace.id, "every drive carries the workspace");
            fuzz::expect(drive.restricting != false, "no drive keeps a false restricting");
            if (drive.isMain())
                fuzz::expect(!drive.deleted && !drive.forkedFrom && !drive.isRestricted(), "main stays plain");
        }
        fuzz::expect(normal.normalized(workspace) == normal, "normalising twice changes nothing");
        expectRoundTrip(normal, "a normalised drive list decodes as encoded");
    }
    return 0;
}
