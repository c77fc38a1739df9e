/*
 * Reads the shared scopes and their folders for the agents screens and carries out giving, letting
 * in and revoking a folder. Each such operation opens the workspace on a detached worker thread,
 * catches failures there as text, and posts one result back to the main thread, where the model's
 * fields are changed and its signals emitted. The worker holds the services by shared pointer and
 * the model by a guarded pointer, so the model may be destroyed meanwhile. A successful change
 * ends in a refresh, which rebuilds the rows from the stored records and the round outcomes held
 * in memory.
 */
#include "Tarnu/Agents/AgentsModel.h"

#include <QCoreApplication>
#include <QPointer>
#include <algorithm>
#include <thread>

#include "TarnuCore/Drive/DriveClient.h"
#include "TarnuCore/Drive/DrivePath.h"
#include "TarnuCore/ScopeBridge/ScopeBridgeRound.h"
#include "TarnuCore/ScopeBridge/ScopeOperations.h"
#include "TarnuCrypto/Primitives.h"
#include "TarnuCrypto/Vault.h"

namespace tarnu {

// What a refresh read on its worker, for the main thread to take in.
struct AgentsModel::Loaded {
    // The default stays in place when the workspace does not open; failed carries only the error
    // text, and the lists count only with loaded.
    enum class Kind { noWorkspace, failed, loaded };
    Kind kind = Kind::noWorkspace;
    std::string error;
    std::vector<ScopeRecord> records;
    std::vector<DriveFolders> folders;
    // Scope id to the folder's path and its drive's name.
    std::map<UUID, std::pair<std::string, std::string>> places;
};

namespace {

// Runs on the main thread, also after the model is gone.
void onMainThread(std::function<void()> work) {
    // Without an application object there is no main loop to queue on, so the work is dropped and
    // a completion callback inside it does not run.
    if (auto* application = QCoreApplication::instance())
        QMetaObject::invokeMethod(application, std::move(work), Qt::QueuedConnection);
}

// Nothing joins the thread, so the work must own or share whatever it uses, and it must not let an
// exception escape, which would end the process.
void inBackground(std::function<void()> work) { std::thread(std::move(work)).detach(); }

AgentsModel::Date nowOf(const AgentsModel::Services& services) {
    return services.now ? services.now() : std::chrono::system_clock::now();
}

SyncDevice deviceOf(const AgentsModel::Services& services) {
    return services.device ? services.device() : AgentsModel::deviceFrom(std::nullopt, std::nullopt);
}

// A key store or store that fails to open is as good as no workspace: the
// screens then ask the person to sign in and unlock.
std::optional<Workspace> openWorkspace(const AgentsModel::Services& services) {
    // The service is required along with the workspace because callers dereference it without a
    // check once this returns a value.
    if (!services.workspace || !services.service) return std::nullopt;
    try {
        return services.workspace();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string describe(const std::exception& error) { return error.what(); }

}  // namespace

// Runs on the worker and touches no model state; everything it finds travels in the returned
// value. A failure in reading the scopes or the drive list fails the whole load, while one
// unreadable drive costs only that drive's entries.
AgentsModel::Loaded AgentsModel::load(const Services& services) {
    Loaded loaded;
    auto workspace = openWorkspace(services);
    if (!workspace) return loaded;
    try {
        ScopeList list = ScopeBridge::scopes(*workspace);
        const std::vector<DriveInfo> drives = workspace->list().live();
        loaded.records = std::move(list.scopes);
        for (const DriveInfo& drive : drives) {
            DriveSnapshot snapshot;
            try {
                snapshot = workspace->client(drive, deviceOf(services)).snapshot();
            } catch (const std::exception&) {
                // A drive whose catalogue does not read is left out quietly;
                // its scopes show as no longer on their drive.
                continue;
            }
            // Collects the paths of this drive's folders that are not deleted; files are skipped.
            // A drive without folders still gets an entry with an empty list.
            DriveFolders entry{drive, {}};
            for (const auto& [id, item] : snapshot.live)
                if (item.folder && !item.deleted) entry.paths.push_back(snapshot.path(item));
            std::stable_sort(entry.paths.begin(), entry.paths.end(),
                             [](const std::string& a, const std::string& b) { return finderBefore(a, b); });
            loaded.folders.push_back(std::move(entry));
            for (const ScopeRecord& record : loaded.records) {
                if (record.driveId != drive.id) continue;
                auto found = snapshot.live.find(record.folderId);
                // The record stays in the list without a place, so its row later has neither path
                // nor drive name.
                if (found == snapshot.live.end() || found->second.deleted) continue;
                loaded.places[record.id] = {snapshot.path(found->second), drive.name};
            }
        }
        // Set only once every drive has been gone through; an exception before this point ends in
        // failed instead.
        loaded.kind = Loaded::Kind::loaded;
    } catch (const std::exception& error) {
        loaded.kind = Loaded::Kind::failed;
        loaded.error = describe(error);
    }
    return loaded;
}

// ---- Values ------------------------------------------------------------------

AgentsModel::Stage AgentsModel::stageOf(const ScopeRecord& record, Date now) {
    // The order of the checks decides. A record both revoked and past its time shows as revoked,
    // and one that ended before a computer joined shows as expired, not waiting.
    if (record.revoked) return Stage::revoked;
    if (!record.isLive(now)) return Stage::expired;
    if (!record.agent) return Stage::waiting;
    // A record without `confirmed` and without keys handed over was never
    // checked by anyone: it waits for the owner like a joined one.
    if (record.awaitingConfirmation()) return Stage::joined;
    if (!record.granted.empty()) return Stage::live;
    // A computer has joined and no longer awaits confirmation, but no keys are recorded as
    // granted. The passes in tickThen keep calling pairScope for such a record until they are.
    return Stage::finishing;
}

std::string AgentsModel::joinCommand(const std::string& token) const {
    std::string command = "tarnu agent join ";
    if (services_ && services_->serviceAddress) {
        // One shell word as the person copies it.
        const std::string& address = *services_->serviceAddress;
        // An address made only of these characters goes in as it is; one with, say, "?" or "&" is
        // put in single quotes, since a shell would otherwise act on those characters.
        const bool plain = address.find_first_not_of(
                               "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
                               ":/._-[]%@") == std::string::npos;
        command += "--service " + (plain ? address : "'" + address + "'") + " ";
    }
    return command + token;
}

std::optional<Workspace> AgentsModel::openPersonal(std::optional<Bytes> key, std::shared_ptr<ObjectStore> store) {
    if (!key) return std::nullopt;
    std::optional<Workspace> workspace;
    // A key of the wrong length or a missing store leaves the result empty instead of throwing.
    if (key->size() == SymmetricKey::size && store) workspace.emplace(std::move(store), Vault(SymmetricKey(*key)));
    // Comes after the vault has been built from the key, because it clears the bytes the vault is
    // made from. It also runs when the key was refused above.
    wipe(*key);
    return workspace;
}

SyncDevice AgentsModel::deviceFrom(std::optional<std::string> id, std::optional<std::string> hostName) {
    SyncDevice device;
    // An empty string counts as absent, so the device has a non-empty id and name whatever the
    // caller could find out.
    device.id = id && !id->empty() ? *id : "computer";
    device.name = hostName && !hostName->empty() ? *hostName : "Computer";
    return device;
}

void AgentsModel::sortRows(std::vector<Row>& rows, Date now) {
    // Active before ended, then newest first; equal keys keep the list's order.
    std::stable_sort(rows.begin(), rows.end(), [now](const Row& a, const Row& b) {
        // Both sides are judged at the one time passed in, so a scope expiring during the sort
        // cannot make the order inconsistent. A live scope from last week thus comes before one
        // made today and already revoked.
        const bool aEnded = isEnded(a.stage(now)), bEnded = isEnded(b.stage(now));
        if (aEnded != bEnded) return !aEnded;
        return a.record.created > b.record.created;
    });
}

// ---- The model ---------------------------------------------------------------

AgentsModel::AgentsModel(Services services, QObject* parent)
    : QObject(parent), services_(std::make_shared<const Services>(std::move(services))) {}

AgentsModel::~AgentsModel() = default;

AgentsModel::Date AgentsModel::now() const { return nowOf(*services_); }

// The pointer leads into the current rows and is dangling once setRows replaces them; don't keep
// it across a refresh.
const AgentsModel::Row* AgentsModel::row(const UUID& id) const {
    if (!rows_) return nullptr;
    for (const Row& each : *rows_)
        if (each.record.id == id) return &each;
    return nullptr;
}

void AgentsModel::setLastError(std::optional<std::string> error) {
    // The setters emit only on a real change, and they store the value before emitting so that a
    // slot reads the new one.
    if (error == lastError_) return;
    lastError_ = std::move(error);
    emit lastErrorChanged();
}

void AgentsModel::setMade(std::optional<Made> made) {
    if (made == made_) return;
    // While this is set, tickThen uses the joining interval between passes instead of the usual
    // one.
    made_ = std::move(made);
    emit madeChanged();
}

void AgentsModel::setRows(std::optional<std::vector<Row>> rows) {
    // No value means the rows are not known, which differs from an empty list: a pass that ran
    // refreshes when there is no value, even if it changed nothing.
    if (rows == rows_) return;
    rows_ = std::move(rows);
    emit rowsChanged();
}

void AgentsModel::setFolders(std::vector<DriveFolders> folders) {
    if (folders == folders_) return;
    folders_ = std::move(folders);
    emit foldersChanged();
}

void AgentsModel::setPreviewing(bool previewing) {
    if (previewing == previewing_) return;
    previewing_ = previewing;
    emit previewingChanged();
}

void AgentsModel::setRunning(bool running) {
    if (running == running_) return;
    // tickThen starts nothing while this is true, which keeps passes from overlapping.
    running_ = running;
    emit runningChanged();
}

void AgentsModel::setRound(const UUID& id, Round round) {
    auto found = rounds_.find(id);
    if (found != rounds_.end() && found->second == round) return;
    // The rows keep their own copy of the outcome, so they show this one only after the next
    // applied load.
    rounds_[id] = std::move(round);
    emit roundsChanged();
}

void AgentsModel::applyLoaded(const Loaded& loaded) {
    switch (loaded.kind) {
        case Loaded::Kind::noWorkspace:
            // The rows go because nothing can be read, while the folders and the last error stay
            // as they were.
            setRows(std::nullopt);
            return;
        case Loaded::Kind::failed:
            // The rows and folders of the last good load stay on show beside the error.
            setLastError(loaded.error);
            return;
        case Loaded::Kind::loaded:
            break;
    }
    std::vector<Row> rows;
    rows.reserve(loaded.records.size());
    for (const ScopeRecord& record : loaded.records) {
        Row row{record, std::nullopt, std::nullopt, std::nullopt};
        if (auto place = loaded.places.find(record.id); place != loaded.places.end()) {
            row.path = place->second.first;
            row.driveName = place->second.second;
        }
        // Outcomes are looked up here on the main thread, not on the worker, so one that arrived
        // while the load was running is included.
        if (auto round = rounds_.find(record.id); round != rounds_.end()) row.round = round->second;
        rows.push_back(std::move(row));
    }
    // Must precede setRows, which compares in order: unsorted rows would count as a change and be
    // shown that way.
    sortRows(rows, now());
    // Folders go first, so a slot on rowsChanged already finds the matching folders.
    setFolders(loaded.folders);
    setRows(std::move(rows));
    // A good load clears any earlier error, including one left by a failed give, letIn or revoke.
    setLastError(std::nullopt);
}

void AgentsModel::refresh(std::function<void()> done) {
    // Nothing is read while previewing, and the callback runs before this call returns rather than
    // later from the main loop.
    if (previewing_) {
        if (done) done();
        return;
    }
    inBackground([self = QPointer(this), services = services_, done = std::move(done)]() mutable {
        Loaded loaded = load(*services);
        onMainThread([self, loaded = std::move(loaded), done = std::move(done)] {
            if (self) self->applyLoaded(loaded);
            if (done) done();
        });
    });
}

void AgentsModel::give(std::string folder, DriveInfo drive, ScopeAccess access, std::string label,
                       std::optional<Date> expires, std::function<void()> done) {
    inBackground([self = QPointer(this), services = services_, folder = std::move(folder), drive = std::move(drive),
                  access, label = std::move(label), expires, done = std::move(done)]() mutable {
        // Exactly one of the two is set when the worker finishes, and the main thread branches on
        // the error.
        std::optional<Made> made;
        std::optional<std::string> error;
        if (auto workspace = openWorkspace(*services)) {
            try {
                auto scope = ScopeBridge::createScope(*workspace, folder, drive, access, label, expires,
                                                      *services->service, nowOf(*services));
                // Holds the join token for the screen, together with the id by which revoke later
                // recognises it.
                made = Made{scope.record.id, scope.record.label, scope.join.token()};
            } catch (const std::exception& failure) {
                error = describe(failure);
            }
        } else {
            error = noWorkspaceText;
        }
        onMainThread([self, made = std::move(made), error = std::move(error), done = std::move(done)]() mutable {
            if (!self) {
                if (done) done();
                return;
            }
            if (error) {
                self->setLastError(std::move(error));
                if (done) done();
                return;
            }
            // Set before the refresh starts, so the token can be shown without waiting for the
            // drives to be read again.
            self->setMade(std::move(made));
            self->refresh(std::move(done));
        });
    });
}

void AgentsModel::letIn(const UUID& id, Bytes shownKey, std::function<void()> done) {
    inBackground([self = QPointer(this), services = services_, id, shownKey = std::move(shownKey),
                  done = std::move(done)]() mutable {
        enum class Outcome { nothing, failed, letIn };
        // Stays so when the workspace does not open: the callback then runs with no error set,
        // unlike in give.
        Outcome outcome = Outcome::nothing;
        std::string error;
        if (auto workspace = openWorkspace(*services)) {
            try {
                // Only the computer whose key the person compared is let in;
                // a record of another computer is refused.
                ScopeBridge::confirmScope(*workspace, id, *services->service, shownKey, nowOf(*services));
                // Set before the first round, so a round that fails cannot turn a successful
                // confirmation into a failure.
                outcome = Outcome::letIn;
            } catch (const std::exception& failure) {
                outcome = Outcome::failed;
                error = describe(failure);
            }
            if (outcome == Outcome::letIn) {
                try {
                    // Its first round at once; what it brings or how it fails
                    // shows in the passes that follow.
                    ScopeBridge::bridge(*workspace, id, deviceOf(*services), services->service.get(),
                                        services->stateDirectory, std::nullopt, false, nowOf(*services));
                } catch (const std::exception&) {
                }
            }
        }
        onMainThread([self, outcome, error = std::move(error), done = std::move(done)]() mutable {
            if (self && outcome == Outcome::failed) self->setLastError(error);
            if (self && outcome == Outcome::letIn) return self->refresh(std::move(done));
            if (done) done();
        });
    });
}

void AgentsModel::revoke(const UUID& id, std::function<void()> done) {
    inBackground([self = QPointer(this), services = services_, id, done = std::move(done)]() mutable {
        enum class Outcome { nothing, failed, revoked };
        Outcome outcome = Outcome::nothing;
        std::string error;
        const SyncDevice device = deviceOf(*services);
        if (auto workspace = openWorkspace(*services)) {
            const Services& with = *services;
            // Handed to revokeScope as a callback. It passes true where letIn and the passes pass
            // false, and it refers to locals of this block, so it must not be called after the
            // block ends.
            auto lastRound = [&] {
                ScopeBridge::bridge(*workspace, id, device, with.service.get(), with.stateDirectory, std::nullopt, true,
                                    nowOf(with));
            };
            try {
                ScopeBridge::revokeScope(*workspace, id, *with.service, lastRound, nowOf(with), with.stateDirectory);
                outcome = Outcome::revoked;
            } catch (const std::exception& failure) {
                outcome = Outcome::failed;
                error = describe(failure);
            }
        }
        onMainThread([self, id, outcome, error = std::move(error), done = std::move(done)]() mutable {
            if (self && outcome == Outcome::failed) self->setLastError(error);
            if (self && outcome == Outcome::revoked) {
                // The outcome is dropped before the refresh, so the rebuilt row does not pick it
                // up again.
                if (self->rounds_.erase(id)) emit self->roundsChanged();
                // If the token on show belongs to the revoked scope it is taken away, and tickThen
                // returns to its usual interval; a token for another scope stays.
                if (self->made_ && self->made_->id == id) self->setMade(std::nullopt);
                return self->refresh(std::move(done));
            }
            if (done) done();
        });
    });
}

}  // namespace tarnu
