#include "TarnuCore/Workspace/ObjectSweep.h"

#include <algorithm>
#include <iterator>

#include "TarnuCore/Platform/Cancellation.h"
#include "TarnuCore/Workspace/DriveKeys.h"
#include "TarnuCore/Workspace/Workspace.h"

namespace tarnu {

namespace {

// A drive's catalogue for the sweep. One that exists but does not read or
// open may refer to anything, so the whole answer is an error naming it.
std::optional<SyncManifest> readableManifest(const Workspace& workspace, const DriveInfo& drive) {
    try {
        return workspace.manifest(drive);
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception& error) {
        throw WorkspaceError::unreadableCatalog(drive.name, error.what());
    }
}

}  // namespace

std::string DriveListSightings::defaultsKey(const WorkspaceID& workspace) {
    return std::string("sweep.sawDriveList.") + (workspace.personal ? "personal." : "team.") + workspace.id;
}

bool DriveListSightings::sawList(const WorkspaceID& workspace) const {
    return defaults_->getBool(defaultsKey(workspace)).value_or(false);
}

void DriveListSightings::noteList(const WorkspaceID& workspace) {
    if (!sawList(workspace)) defaults_->setBool(defaultsKey(workspace), true);
}

std::set<UUID> ObjectSweep::next(const std::optional<std::set<UUID>>& kept, const std::set<UUID>& inUseHere) {
    if (!kept) {
        freeLastTime.clear();
        return {};
    }
    for (const auto& id : *kept) candidates.erase(id);
    std::set<UUID> freeNow;
    std::set_difference(candidates.begin(), candidates.end(), inUseHere.begin(), inUseHere.end(),
                        std::inserter(freeNow, freeNow.end()));
    std::set<UUID> result;
    std::set_intersection(freeNow.begin(), freeNow.end(), freeLastTime.begin(), freeLastTime.end(),
                          std::inserter(result, result.end()));
    freeLastTime = std::move(freeNow);
    return result;
}

void ObjectSweep::deleted(const std::set<UUID>& ids) {
    for (const auto& id : ids) {
        candidates.erase(id);
        freeLastTime.erase(id);
    }
}

std::optional<std::set<UUID>> Workspace::keptObjects(Date now, DriveListSightings& sightings) const {
    return keptObjects(ObjectSpace::shared(), now, sightings);
}

std::optional<std::set<UUID>> Workspace::keptObjects(const ObjectSpace& space, Date now,
                                                     DriveListSightings& sightings) const {
    auto stored = store->getObject(listKey(), std::nullopt);
    if (stored.kind != StoredObject::Kind::found) {
        // Missing after this computer has seen a list: the store's answer
        // cannot be told from a lost list, so nothing may be called free.
        if (sightings.sawList(id)) return std::nullopt;
        std::set<UUID> kept;
        if (space.kind == ObjectSpace::Kind::restricted) return kept;
        auto catalogue = manifest(DriveInfo::main(std::string(mainDriveName)));
        if (!catalogue) return kept;
        for (const auto& [_, item] : catalogue->items) {
            for (const auto& content : item.references()) kept.insert(content);
        }
        return kept;
    }

    DriveList list;
    try {
        list = openList(stored.data);
    } catch (...) {
        return std::nullopt;
    }
    sightings.noteList(id);

    std::set<UUID> kept;
    for (const auto& drive : list.drives) {
        bool fully;
        if (space.kind == ObjectSpace::Kind::restricted) {
            if (drive.access != space.access) continue;
            fully = true;
        } else if (!drive.access || drive.restricting == true) {
            fully = true;
        } else if (keys(drive).canOpen()) {
            fully = false;
        } else {
            // A settled private drive this computer is not on: its mark was
            // cleared only once everything in it was under its own key.
            continue;
        }

        if (fully) {
            // Being made private, or in its own space, under a key this
            // computer does not hold: its catalogue cannot be read, so what
            // it still refers to cannot be told.
            if (drive.access && !keys(drive).canOpen()) return std::nullopt;
            const auto catalogue = readableManifest(*this, drive);
            if (!catalogue) {
                // A fork writes its catalogue just after it joins the list.
                if (drive.forkedFrom && now - drive.created < forkCatalogGrace) return std::nullopt;
                continue;
            }
            for (const auto& [_, item] : catalogue->items) {
                for (const auto& [content, key] : item.contentKeys()) {
                    if (ObjectSpace::of(key.scope, drive) == space) kept.insert(content);
                }
            }
        } else {
            const auto catalogue = readableManifest(*this, drive);
            if (!catalogue) continue;
            for (const auto& [_, item] : catalogue->items) {
                for (const auto& [content, key] : item.contentKeys()) {
                    if (key.scope != KeyScope::restricted) kept.insert(content);
                }
            }
        }
    }
    return kept;
}

}  // namespace tarnu
