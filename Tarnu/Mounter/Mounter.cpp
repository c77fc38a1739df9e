#include "Tarnu/Mounter/Mounter.h"

#include "Tarnu/Store/DriveScope.h"

namespace tarnu {

std::optional<std::filesystem::path> Mounter::mountURL(const UUID& drive) const {
    if (drive == DriveScope::main.id) return state().mountedAt();
    auto found = state().driveMounts().find(drive);
    if (found == state().driveMounts().end()) return std::nullopt;
    return found->second;
}

}  // namespace tarnu
