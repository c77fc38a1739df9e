// Mounting, ejecting, opening and revealing the drives of a workspace, the
// drives remembered for the next login, and the operations that change the
// drive list.

#include <QPointer>
#include <memory>
#include <nlohmann/json.hpp>

#include "Tarnu/Mounting/FileManager.h"
#include "Tarnu/Mounting/OpenFiles.h"
#include "Tarnu/Teams/WorkspaceDrives.h"
#include "TarnuCore/Platform/DesktopOpen.h"
#include "TarnuCore/Service/TarnuAPI.h"
#include "TarnuCrypto/Vault.h"

namespace tarnu {

namespace {

// Counted in bytes: 32 bytes are the 256 bits personalOpener asks of a key before it builds a
// Vault from it.
constexpr std::size_t vaultKeySize = 32;

// No shell: the path is one argument whatever it holds.
void openFolder(const std::filesystem::path& folder) { openWithDesktop(folder.string()); }

}  // namespace

// ---- Remembered mounts --------------------------------------------------------

std::vector<MountedDrive> WorkspaceDrives::mountedDrives() const {
    std::vector<MountedDrive> records;
    // The suffix gives each workspace its own record: the personal one reads "mountedDrives", a
    // team with id T reads "mountedDrives.T". A missing value or one that isn't an array yields an
    // empty list.
    auto value = defaults_.getValue("mountedDrives" + keySuffix());
    if (!value || !value->is_array()) return records;
    try {
        // One item that fails to convert drops the whole list, including the records already read
        // before it, so callers get either every record or none.
        for (const auto& item : *value) records.push_back(item.get<MountedDrive>());
    } catch (const std::exception&) {
        return {};  // an unreadable list counts as empty
    }
    return records;
}

// Replaces the stored list whole. Callers read mountedDrives(), edit that copy and write it back
// within one main-thread step, so no other change of the list slips in between.
void WorkspaceDrives::setMountedDrives(const std::vector<MountedDrive>& records) {
    nlohmann::json array = nlohmann::json::array();
    for (const auto& record : records) {
        // The record is serialized into an ordered_json, which is a different type from the plain
        // json the defaults take. Going through text converts one into the other; the plain type
        // sorts its keys, so field order is not kept.
        nlohmann::ordered_json item;
        to_json(item, record);
        array.push_back(nlohmann::json::parse(item.dump()));
    }
    try {
        defaults_.setValue("mountedDrives" + keySuffix(), array);
    } catch (const std::exception&) {
        // Only the next login's reconnecting misses the change.
    }
}

// ---- Mounting -----------------------------------------------------------------

MountedDrive WorkspaceDrives::mountedDrive(const DriveInfo& drive) const {
    // The id is the local scope id, under which the mounter and the remembered list know the
    // drive. The drive's own id goes into driveId, and in a team only; in the personal workspace
    // the three team fields stay unset.
    MountedDrive record;
    record.id = scopeID(drive);
    record.name = volumeName(drive);
    if (team_) {
        record.workspaceId = team_->id;
        record.driveId = drive.id;
        record.keyDriveId = drive.keyId;
    }
    // Set when true and otherwise left unset, so a writable drive's record holds no value here
    // rather than false. remountAtLogin keeps to the same form.
    if (isReadOnly(drive)) record.readOnly = true;
    return record;
}

// Checks the name against what is mounted at this moment. The drive's own mount is skipped by id,
// so it doesn't block itself. Example: with one team's "Photos" connected, another team's "Photos"
// has a different id and the same last path component, and is refused. The personal main drive
// skips both checks.
std::optional<std::string> WorkspaceDrives::mountRefusal(const DriveInfo& drive, const MountedDrive& record) const {
    if (isMainMount(drive)) return std::nullopt;
    // A name that cleans to nothing would mount at the drives folder itself.
    if (record.name.empty())
        return drive.name + ": This drive's name leaves nothing to connect it under. Rename it and try again.";
    // Two teams' drives may share a volume name; never mount over another.
    for (const auto& [id, path] : mounter_.state().driveMounts())
        if (id != record.id && path.filename() == record.name)
            return drive.name + ": Another drive is already connected as \u201c" + record.name +
                   "\u201d. Eject it and try again.";
    return std::nullopt;
}

// Checks the role first, then the name, then connects. `done` takes no result and runs after a
// refusal or failure too, so a caller that needs the outcome looks at isMounted, mountURL or
// `lastError`.
void WorkspaceDrives::mount(const DriveInfo& drive, Completion done) {
    if (!done) done = [] {};
    if (!canOpen(drive)) {
        setLastError(drive.name + (accessUnread(drive) ? ": Its key isn't in place on this computer yet. Try again in "
                                                         "a moment."
                                                       : ": You're not on this drive."));
        done();
        return;
    }
    const auto record = mountedDrive(drive);
    if (auto refusal = mountRefusal(drive, record)) {
        setLastError(*refusal);
        done();
        return;
    }
    // Settled before connecting, because the answer depends on `team_` and the callback may run
    // later.
    const bool main = isMainMount(drive);
    QPointer<WorkspaceDrives> self(this);
    mounter_.connectDrive(record, [self, record, main, done](std::optional<std::string> failure) {
        if (!self) return done();
        if (failure) {
            self->setLastError(*failure);
            return done();
        }
        self->setLastError(std::nullopt);
        if (!main) {
            auto records = self->mountedDrives();
            // A drive already remembered keeps its earlier record, so repeated mounts add no
            // duplicates. A team record's read-only flag may be out of date by the next login;
            // remountAtLogin works it out afresh.
            bool known = false;
            for (const auto& r : records) known = known || r.id == record.id;
            if (!known) {
                records.push_back(record);
                self->setMountedDrives(records);
            }
        }
        done();
    });
}

void WorkspaceDrives::eject(const DriveInfo& drive, Completion done) { ejectLost(drive, {}, std::move(done)); }

// Shared path of both ejects: an empty `why` picks the plain eject, anything else the lost-access
// one. Either way `done` also runs when the drive stayed mounted, so callers such as deleteDrive
// must check isMounted themselves.
void WorkspaceDrives::ejectLost(const DriveInfo& drive, std::string why, Completion done) {
    if (!done) done = [] {};
    // Worked out once, so that the callback checks and forgets the same id the eject was asked
    // for, even if the team record changes meanwhile.
    const UUID scope = scopeID(drive);
    QPointer<WorkspaceDrives> self(this);
    auto ejected = [self, scope, done] {
        if (!self) return done();
        if (self->mounter_.isMounted(scope)) return done();  // still held open
        auto records = self->mountedDrives();
        // Erases nothing when the id isn't recorded, as with the personal main drive, which mount
        // leaves out of the list.
        std::erase_if(records, [&](const MountedDrive& r) { return r.id == scope; });
        self->setMountedDrives(records);
        done();
    };
    if (why.empty())
        mounter_.eject(scope, std::move(ejected));
    else
        mounter_.ejectForLostAccess(scope, std::move(why), std::move(ejected));
}

std::string WorkspaceDrives::ejectRefusal(const DriveInfo& drive) const {
    const std::string volume = volumeName(drive);
    // Without a mount path there is nothing to look up, and the sentence is built with an empty
    // list of holders.
    const auto at = mountURL(drive);
    return OpenFiles::ejectRefusal(volume.empty() ? drive.name : volume,
                                   at ? OpenFiles::holders({at->string()}) : std::vector<OpenFiles::Holder>{});
}

void WorkspaceDrives::open(const DriveInfo& drive, Completion done) {
    if (!done) done = [] {};
    if (auto url = mountURL(drive)) {
        openFolder(*url);
        return done();
    }
    QPointer<WorkspaceDrives> self(this);
    mount(drive, [self, drive, done] {
        // The path is asked for again because mount reports no result here. After a failed mount
        // there is none, so no folder opens and `lastError` holds the reason.
        if (self)
            if (auto url = self->mountURL(drive)) openFolder(*url);
        done();
    });
}

void WorkspaceDrives::reveal(const DriveInfo& drive) {
    auto url = mountURL(drive);
    if (!url) return;
    // When the file manager can't show the folder selected, the folder that contains it is opened
    // instead, where the drive is still in view.
    if (!showInFileManager(*url)) openFolder(url->parent_path());
}

// Collects the mounted drives whose access no longer fits their mount, then handles them one at a
// time. A drive qualifies when its read-only state differs from the one it was mounted with, or
// when it is private and this person isn't among its people.
void WorkspaceDrives::remountChangedDrives() {
    if (preview_) return;
    // Shared, because the steps run from callbacks after this function has returned. It is filled
    // before the first step, so ejects and mounts don't disturb the walk.
    auto changed = std::make_shared<std::vector<DriveInfo>>();
    const auto me = currentID();
    for (const auto& drive : drives()) {
        if (!isMounted(drive)) continue;
        // drive.json in the mount's source folder tells how the drive was connected; a missing or
        // unreadable record counts as writable. Example: an editor turned viewer gives true
        // against a recorded false, and the drive is queued.
        auto record = MountedDrive::read(mounter_.state().driveSource(scopeID(drive)) / "drive.json");
        const bool recordedReadOnly = record && record->isReadOnly();
        if (isReadOnly(drive) != recordedReadOnly) {
            changed->push_back(drive);
            continue;
        }
        const auto state = accessState(drive);
        // Needed besides the comparison above: someone with no role at all is not a viewer, so
        // isReadOnly gives false, which matches a writable mount and would let the drive pass as
        // unchanged.
        if (!state.isRestricted) continue;
        bool onIt = false;
        // With the people unread or the user id unknown, `onIt` stays false and the drive is
        // queued; canOpen decides in the step below whether it comes back.
        if (state.people && me)
            for (const auto& person : *state.people) onIt = onIt || person.id == *me;
        if (!onIt) changed->push_back(drive);
    }
    if (changed->empty()) return;
    // One after another: eject, then mount again only when a role is left.
    auto step = std::make_shared<std::function<void(std::size_t)>>();
    QPointer<WorkspaceDrives> self(this);
    *step = [self, changed, step](std::size_t at) {
        if (!self || at == changed->size()) {
            // A copy on the stack, since clearing the function destroys this running closure
            // together with its captured `step`.
            auto keep = step;
            *keep = nullptr;  // ends the cycle that keeps the task alive
            return;
        }
        const auto drive = (*changed)[at];
        auto then = [self, drive, step, at] {
            if (!self) return;
            // Asked again after the eject, because access may have changed while it ran. Without a
            // role the drive stays ejected and the walk moves on.
            if (!self->canOpen(drive)) return (*step)(at + 1);
            self->mount(drive, [step, at] { (*step)(at + 1); });
        };
        // Both branches drop the remembered record once the drive is gone. The mount that follows
        // a plain eject writes a new one with the current read-only state.
        if (self->canOpen(drive))
            self->eject(drive, std::move(then));
        else
            self->ejectLost(drive, "It was made private without you, so you can no longer open it", std::move(then));
    };
    (*step)(0);
}

void WorkspaceDrives::remountAtLogin(Completion done) {
    if (!done) done = [] {};
    // A snapshot: records forgotten during the walk are erased from the stored list, so the
    // indexes here don't shift.
    auto records = std::make_shared<std::vector<MountedDrive>>(mountedDrives());
    QPointer<WorkspaceDrives> self(this);
    auto go = [self, records, done] {
        if (!self) return done();
        auto step = std::make_shared<std::function<void(std::size_t)>>();
        *step = [self, records, step, done](std::size_t at) {
            if (!self || at == records->size()) {
                // Clearing the step destroys this very closure: keep what
                // runs after it.
                auto finished = done;
                auto keep = step;
                *keep = nullptr;
                return finished();
            }
            // A copy, so the read-only flag set below reaches the mounter without altering the
            // snapshot or the stored list.
            auto record = (*records)[at];
            auto next = [step, at] { (*step)(at + 1); };
            if (self->mounter_.isMounted(record.id)) return next();
            if (self->team_) {
                // Records carry the local id, so each listed drive is turned into its scope id
                // before comparing.
                std::optional<DriveInfo> found;
                for (const auto& drive : self->drives())
                    if (!found && self->scopeID(drive) == record.id) found = drive;
                // The drive is listed but this person has no role on it, so its record is erased
                // and later logins don't try it again. A drive absent from the list is merely
                // skipped and keeps its record.
                if (found && !self->canOpen(*found)) {
                    auto stored = self->mountedDrives();
                    std::erase_if(stored, [&](const MountedDrive& r) { return r.id == record.id; });
                    self->setMountedDrives(stored);
                    return next();
                }
                // A drive missing from a list that was read is gone (deleted,
                // or never this team's): only without any list yet does the
                // record stand for itself.
                if (!found && self->list_) return next();
                // Without a list, the role in the team stands in for the role on the drive: a team
                // viewer connects read-only, anyone else writable.
                const bool readOnly =
                    found ? self->isReadOnly(*found) : self->team_->role == TeamWorkspace::Role::viewer;
                record.readOnly = readOnly ? std::optional<bool>(true) : std::nullopt;
            }
            // A failure goes to the mounter's log instead of `lastError`, and `next` runs
            // regardless, so one drive that won't connect doesn't hold up the rest.
            self->mounter_.connectDrive(record, [self, record, next](std::optional<std::string> failure) {
                if (self && failure) self->mounter_.log("login remount of " + record.name + ": " + *failure);
                next();
            });
        };
        (*step)(0);
    };
    // The access states are read first because the walk asks canOpen and isReadOnly of each team
    // drive. With nothing remembered, that read is spared.
    if (accessBackend_ && !records->empty())
        loadAccess(go);
    else
        go();
}

// ---- Drive list operations ----------------------------------------------------

WorkspaceDrives::Opener WorkspaceDrives::personalOpener(std::function<std::shared_ptr<ObjectStore>()> makeStore,
                                                        std::function<std::optional<Bytes>()> readVaultKey) {
    return [makeStore = std::move(makeStore),
            readVaultKey = std::move(readVaultKey)](std::stop_token) -> std::optional<Workspace> {
        // The store comes first; without one the key isn't read at all. An empty function counts
        // the same as one that returns nothing.
        auto store = makeStore ? makeStore() : nullptr;
        if (!store) return std::nullopt;
        auto key = readVaultKey ? readVaultKey() : std::nullopt;
        // Anything but a 256-bit key is no vault key of ours.
        if (!key || key->size() != vaultKeySize) return std::nullopt;
        return Workspace(std::move(store), Vault(SymmetricKey(*key)));
    };
}

// The opener and the personal flag are copied on the main thread, so the worker doesn't read
// members that may change. Results go back through the queue, which destruction closes first; that
// is what lets the posted closures use `this`.
void WorkspaceDrives::workspace(std::function<void(std::optional<Workspace>)> then) {
    auto post = queue_.poster();
    const bool personal = !team_;
    jobs_.start([open = open_, post, stop = stop_.get_token(), personal, this, then](std::stop_token) {
        try {
            auto opened = open ? open(stop) : std::nullopt;
            post([this, opened = std::move(opened), personal, then] {
                // An empty result without an error gets the sign-in sentence in the personal
                // workspace only; in a team `lastError` stays as it was.
                if (!opened && personal) setLastError(std::string(signInText));
                then(opened);
            });
        } catch (const std::exception& error) {
            // The error lives only inside this catch, so its kind and its sentence are taken here
            // and the posted closure carries plain values. A cancellation sets no sentence, but
            // `then` still runs with nothing.
            const bool cancelled = isCancellation(error);
            auto text = message(error);
            post([this, cancelled, text, then] {
                if (!cancelled) setLastError(text);
                then(std::nullopt);
            });
        }
    });
}

void WorkspaceDrives::change(std::function<std::optional<DriveInfo>(const Workspace&)> work,
                             std::function<void(std::optional<DriveInfo>)> then) {
    // Two jobs in a row with a return to the main thread between them. When opening fails, `work`
    // doesn't run and the reason has been dealt with in workspace().
    workspace([this, work, then](std::optional<Workspace> opened) {
        if (!opened) return then(std::nullopt);
        changeIn(std::move(*opened), work, then);
    });
}

void WorkspaceDrives::changeIn(Workspace opened, std::function<std::optional<DriveInfo>(const Workspace&)> work,
                               std::function<void(std::optional<DriveInfo>)> then) {
    auto post = queue_.poster();
    jobs_.start([workspace = std::move(opened), work, post, this, then](std::stop_token) {
        try {
            auto changed = work(workspace);
            // Listed in the same job, right after the change, so the list applied below already
            // contains it. A throw from either call lands in the catch, and `then` gets nothing.
            auto list = workspace.list();
            post([this, changed, list = std::move(list), then] {
                // Applied before `then`, so callbacks that go on to mount or ask about the drive
                // see the new list.
                apply(list);
                // A change with no drive to hand back still succeeded.
                then(changed ? changed : std::optional<DriveInfo>(DriveInfo{}));
            });
        } catch (const std::exception& error) {
            const bool cancelled = isCancellation(error);
            auto text = message(error);
            post([this, cancelled, text, then] {
                if (!cancelled) setLastError(text);
                then(std::nullopt);
            });
        }
    });
}

void WorkspaceDrives::create(const std::string& name, Result done) { create(name, std::nullopt, std::move(done)); }

void WorkspaceDrives::create(const std::string& name, std::optional<std::vector<DrivePerson>> people, Result done) {
    if (!done) done = [](bool) {};
    QPointer<WorkspaceDrives> self(this);
    // Without a backend a team's new drive is an ordinary one, open to all.
    const bool withPeople = people && accessBackend_ && team_;
    std::function<std::optional<DriveInfo>(const Workspace&)> work;
    // Backend, team, name and people are captured by value because the work runs on a worker. The
    // workspace it is handed goes unused here: the backend makes the drive, and changeIn then
    // lists it from the workspace.
    if (withPeople)
        work = [backend = accessBackend_, team = *team_, name, people = *people,
                stop = stop_.get_token()](const Workspace&) -> std::optional<DriveInfo> {
            return backend->createDrive(name, people, team, stop);
        };
    else
        work = [name](const Workspace& w) -> std::optional<DriveInfo> {
            return w.create(name, std::chrono::system_clock::now());
        };
    change(work, [self, done, withPeople](std::optional<DriveInfo> made) {
        if (!self || !made) return done(false);
        self->setLastError(std::nullopt);
        // A failure to connect stays shown; the drive is made.
        self->mount(*made, [self, done, withPeople] {
            // A drive made for chosen people has its access states read again before `done`, so
            // the caller can show who is on it. An ordinary drive needs no such read.
            if (!self || !withPeople) return done(true);
            self->loadAccess([done] { done(true); });
        });
    });
}

void WorkspaceDrives::restyle(const DriveInfo& drive, std::optional<std::string> icon, std::optional<std::string> color,
                              Completion done) {
    if (!done) done = [] {};
    // The whole list as it was, kept so a failure can put it back. The new look is set on a copy
    // and goes through setList, which tells observers.
    const auto kept = list_;
    if (list_) {
        auto shown = *list_;
        for (auto& listed : shown.drives)
            if (listed.id == drive.id) {
                listed.icon = icon;
                listed.color = color;
                break;
            }
        setList(std::move(shown));
    }
    QPointer<WorkspaceDrives> self(this);
    change(
        [drive, icon, color](const Workspace& w) -> std::optional<DriveInfo> {
            return w.restyle(drive, icon, color, std::chrono::system_clock::now());
        },
        [self, kept, done](std::optional<DriveInfo> restyled) {
            if (self) {
                // On success the stored list has already come in through changeIn, so only the
                // failure has to touch the list.
                if (restyled)
                    self->setLastError(std::nullopt);
                else
                    self->setList(kept);
            }
            done();
        });
}

void WorkspaceDrives::rename(const DriveInfo& drive, const std::string& name, Result done) {
    if (!done) done = [](bool) {};
    QPointer<WorkspaceDrives> self(this);
    change(
        [drive, name](const Workspace& w) -> std::optional<DriveInfo> {
            return w.rename(drive, name, std::chrono::system_clock::now());
        },
        [self, drive, done](std::optional<DriveInfo> renamed) {
            if (!self || !renamed) return done(false);
            // Answers true however the remount went: the new name is stored by then, and the mount
            // only follows it.
            auto finish = [self, done] {
                if (self) self->setLastError(std::nullopt);
                done(true);
            };
            if (!self->isMounted(drive)) return finish();
            // The personal main drive goes straight to the mounter, as it has no remembered record
            // to forget. If it is still mounted afterwards, it stays connected as it is and the
            // rename still counts.
            if (self->isMainMount(drive)) {
                self->mounter_.eject(drive.id, [self, renamed, finish] {
                    if (!self || self->mounter_.isMounted(DriveInfo::mainId)) return finish();
                    self->mount(*renamed, finish);
                });
                return;
            }
            // eject has to drop the remembered record first: mount adds one only when the id is
            // unknown, so the old name would otherwise stay in the list for the next login.
            self->eject(drive, [self, renamed, finish] {
                if (!self) return finish();
                self->mount(*renamed, finish);
            });
        });
}

void WorkspaceDrives::deleteDrive(const DriveInfo& drive, Result done) {
    if (!done) done = [](bool) {};
    QPointer<WorkspaceDrives> self(this);
    // The order is open, eject, delete. If the workspace can't be opened, the drive stays
    // connected, and nothing is deleted while the drive is still mounted.
    workspace([self, drive, done](std::optional<Workspace> opened) {
        if (!self || !opened) return done(false);
        auto remove = [self, drive, done, workspace = *opened] {
            self->changeIn(
                workspace,
                [drive](const Workspace& w) -> std::optional<DriveInfo> {
                    w.deleteDrive(drive, std::chrono::system_clock::now());
                    // There is no drive to hand back. changeIn turns this into a blank DriveInfo,
                    // so an empty `changed` below still means failure.
                    return std::nullopt;
                },
                [self, done](std::optional<DriveInfo> changed) {
                    if (!self || !changed) return done(false);
                    self->setLastError(std::nullopt);
                    done(true);
                });
        };
        if (!self->isMounted(drive)) return remove();
        self->eject(drive, [self, drive, done, remove] {
            if (!self) return done(false);
            // Something still holds the drive, so the deletion is given up and the person reads
            // which programs have files open on it.
            if (self->isMounted(drive)) {
                self->setLastError(self->ejectRefusal(drive));
                return done(false);
            }
            remove();
        });
    });
}

void WorkspaceDrives::restore(const DriveInfo& drive, Completion done) {
    if (!done) done = [] {};
    QPointer<WorkspaceDrives> self(this);
    change(
        [drive](const Workspace& w) -> std::optional<DriveInfo> {
            return w.restore(drive, std::chrono::system_clock::now());
        },
        [self, done](std::optional<DriveInfo> restored) {
            // A failure's sentence was already set on the way here, so it is left standing. The
            // restored drive is listed again but not mounted.
            if (self && restored) self->setLastError(std::nullopt);
            done();
        });
}

}  // namespace tarnu
