/*
 * Carries out the actions on drive rows: finding them on disk, keeping or freeing local copies,
 * removing them from the cloud, revealing them, copying their paths, and opening or forking
 * drives. `performOnPicked` and `performOnItem` choose the work for a given action. Work that
 * needs a file on disk goes through `mountedURL`, which may have to mount the drive first and so
 * answers by callback. Runs over several rows are therefore chains: each callback starts the next
 * row, and a shared run object keeps the place. Callbacks that can outlive the model hold it by
 * `QPointer` and stop once it is gone.
 */
#include <QPointer>
#include <algorithm>

#include "Tarnu/Launcher/LauncherModel.h"
#include "Tarnu/Store/DriveIndex.h"
#include "Tarnu/Store/FinderRequest.h"
#include "TarnuCore/Platform/PathSafety.h"

// The bodies of the actions on drive files, folders and drives. Paths are
// made of catalogue names, which come from other computers too: every one
// is joined name by name under its drive's mount point and refused when it
// could lead anywhere else.
namespace tarnu {

namespace {

using Kind = LauncherRow::Kind;

bool isMain(const DriveScope& drive) { return drive.id == DriveScope::main.id; }

std::optional<std::filesystem::path> locate(const std::filesystem::path& base, const std::string& path) {
    // An empty path stands for the drive itself, so the answer is the mount point with no join to
    // check.
    if (path.empty()) return base;
    return containedJoinPath(base, path);
}

// Characters as a person counts them closely enough for ordering deletions:
// code points, so that a folder's path is always shorter than its items'.
std::size_t characters(const std::string& text) {
    // In UTF-8 the second and later bytes of a character have the form 10xxxxxx, which the mask
    // turns into 0x80. Leaving them out counts “é”, two bytes long, as one.
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

// The state of one removal, shared by the callbacks of `removeNext`. `next` is the row to take up
// next, and `failed` stays set once any row fails.
struct LauncherModel::RemovalRun {
    std::vector<Row> rows;
    std::size_t next = 0;
    bool failed = false;
    std::function<void()> done;
};

// Where the drive is mounted now, or none. It does not mount anything.
std::optional<std::filesystem::path> LauncherModel::mountBase(const DriveScope& drive) const {
    if (isMain(drive)) return host_.isMainMounted() ? host_.mainMountPoint() : std::nullopt;
    auto mounts = host_.driveMounts();
    auto found = mounts.find(drive.id);
    if (found == mounts.end()) return std::nullopt;
    return found->second;
}

// The path as text, without mounting anything. It can name a place on a drive that is not mounted,
// so it suits copying, while `mountedURL` is for work on the file itself.
std::optional<std::string> LauncherModel::fullPath(const Row& row) const {
    std::optional<std::filesystem::path> base;
    if (isMain(row.drive))
        base = host_.mainMountPoint();
    else if (!(base = mountBase(row.drive)))
        // Where the mounter would put the drive: the main drive's folder
        // would name a file that is not there.
        base = host_.plannedMountPoint(row.drive);
    if (!base) return std::nullopt;
    auto located = locate(*base, row.path);
    if (!located) return std::nullopt;
    return located->string();
}

// Calls `done` before returning when the drive is already mounted, otherwise after the mount
// attempt. Callers must cope with both. It gives none when the drive did not mount or the path is
// refused, and `done` is not called at all if the model is gone by then.
void LauncherModel::mountedURL(const Row& row, std::function<void(std::optional<std::filesystem::path>)> done) {
    // Copies the drive and path, since the row may not live until the mount ends. The base is
    // looked up afresh inside, so a mount that failed shows up as none.
    auto answer = [guard = QPointer<LauncherModel>(this), drive = row.drive, path = row.path, done] {
        if (!guard) return;
        auto base = guard->mountBase(drive);
        done(base ? locate(*base, path) : std::nullopt);
    };
    if (mountBase(row.drive)) return answer();
    if (isMain(row.drive)) return host_.connectMain(answer);
    auto& personal = host_.personalDrives();
    for (const auto& drive : personal.drives())
        if (drive.id == row.drive.id) return personal.mount(drive, answer);
    // A team drive that is not mounted is not mounted from here.
    done(std::nullopt);
}

// Drops the failure case: without a path the action does not run and nothing is reported.
void LauncherModel::withMountedURL(const Row& row, std::function<void(const std::filesystem::path&)> action) {
    mountedURL(row, [action = std::move(action)](std::optional<std::filesystem::path> url) {
        if (url) action(*url);
    });
}

void LauncherModel::keepOrFreeUp(const Row& row, bool freeUp) {
    const auto* entry = row.as<DriveEntry>();
    if (!entry || (row.kind != Kind::file && row.kind != Kind::folder)) return;
    std::vector<DriveEntry> candidates;
    if (row.kind == Kind::file) {
        candidates.push_back(*entry);
    } else {
        // A catalogue that cannot be loaded counts as empty. The folder then has no descendants
        // and the method ends below without writing a request.
        auto catalog = DriveCatalog::load(row.drive).value_or(DriveCatalog{});
        candidates = DriveIndex(catalog).descendants(entry->fileId);
    }
    FinderRequest request;
    request.action = freeUp ? FinderRequest::Action::freeUp : FinderRequest::Action::keep;
    if (!isMain(row.drive)) request.drive = row.drive.id;
    // Entries in any other state are left out: a folder with five descendants, three of them
    // uploaded, makes a request for three ids.
    for (const auto& candidate : candidates)
        if (candidate.state == DriveEntry::State::uploaded) request.fileIds.push_back(candidate.fileId);
    if (request.fileIds.empty()) return;
    request.created = host_.now();
    request.write();
    // The application's own pass, copy service and all: it reads and deletes
    // every waiting request, the file manager's included.
    host_.processRequests();
}

// Removes nothing itself: it leaves a question whose `run` starts the removal. Read-only rows and
// rows that are neither files nor folders are dropped first, so the count in the question is the
// count that will go.
void LauncherModel::confirmRemoveFromCloud(const std::vector<Row>& rows) {
    std::vector<Row> removable;
    for (const auto& row : rows)
        if ((row.kind == Kind::file || row.kind == Kind::folder) && !isReadOnly(row)) removable.push_back(row);
    if (removable.empty()) return;
    setShowingActions(false);
    setStaysOpen(true);
    // One folder among the rows is enough for the wider wording: two files and a folder give
    // “Remove 3 items from the cloud?” and “They and everything in their folders go”.
    const bool folder =
        std::any_of(removable.begin(), removable.end(), [](const Row& row) { return row.kind == Kind::folder; });
    const auto n = removable.size();
    const auto count = std::to_string(n);
    Confirm confirm;
    std::string opening;
    if (n == 1) {
        confirm.title = "Remove “" + removable.front().title + "” from the cloud?";
        opening = folder ? "It and everything in it go" : "It goes";
        confirm.button = "Remove";
    } else {
        confirm.title = "Remove " + count + " items from the cloud?";
        opening = folder ? "They and everything in their folders go" : "They go";
        confirm.button = "Remove " + count;
    }
    confirm.detail = opening + " from the drive on every computer. Recently deleted keeps " + (n == 1 ? "it" : "them") +
                     " for 30 days.";
    // Holds its own copy of the filtered rows, so a selection changed while the question is open
    // does not change what is removed.
    confirm.run = [guard = QPointer<LauncherModel>(this), removable] {
        if (guard) guard->removeFromCloud(removable);
    };
    setConfirming(std::move(confirm));
}

// With “a/b” and “a/b/c.txt”, the file's 9 characters put it before the folder's 3. Rows of equal
// length keep their order.
void LauncherModel::removeFromCloud(std::vector<Row> rows, std::function<void()> done) {
    // Deepest first, so a folder's items go before the folder.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const Row& a, const Row& b) { return characters(a.path) > characters(b.path); });
    auto run = std::make_shared<RemovalRun>();
    run->rows = std::move(rows);
    run->done = std::move(done);
    removeNext(std::move(run));
}

// Handles one row and is called again from that row's callback, so a folder is not begun before
// the items sorted ahead of it are finished. A failed row does not stop the run: it leads to one
// beep at the end. An empty list goes straight to the end and still calls `done`.
void LauncherModel::removeNext(std::shared_ptr<RemovalRun> run) {
    if (run->next == run->rows.size()) {
        if (run->failed) platform_.beep();
        refreshIndex();
        runSearch();
        if (run->done) run->done();
        return;
    }
    // Copied, and the index moved on, before the call below, because its callback may come back
    // into this method before that call returns.
    const Row row = run->rows[run->next++];
    mountedURL(row, [guard = QPointer<LauncherModel>(this), run, row](std::optional<std::filesystem::path> url) {
        if (!guard) return;
        auto base = url ? guard->mountBase(row.drive) : std::nullopt;
        if (!base) {
            run->failed = true;
            return guard->removeNext(run);
        }
        // The deletion runs on the worker with copies of all it needs. The outcome is posted back
        // to the queue, and the model is looked at only there.
        guard->removeWorker_.post([run, root = *base, path = row.path,
                                   mountOnly = guard->platform_.removeOnlyFromMounts, post = guard->queue_.poster(),
                                   guard](std::stop_token stop) {
            const bool removed = !removeInsideDrive(root, path, mountOnly, stop);
            post([guard, run, removed] {
                if (!guard) return;
                if (!removed) run->failed = true;
                guard->removeNext(run);
            });
        });
    });
}

void LauncherModel::performOnPicked(Action action, const std::vector<Row>& rows) {
    switch (action) {
        case Action::reveal:
            return revealAll(rows);
        case Action::copyPath: {
            std::string text;
            for (const auto& row : rows) {
                auto path = fullPath(row);
                // A row without a path leaves no blank line: three rows of which one has none give
                // two lines, with no newline at the end.
                if (!path) continue;
                if (!text.empty()) text += '\n';
                text += *path;
            }
            return platform_.setClipboard(text);
        }
        case Action::keep:
        case Action::freeUp:
            for (const auto& row : rows) keepOrFreeUp(row, action == Action::freeUp);
            return;
        case Action::removeFromCloud:
            return confirmRemoveFromCloud(rows);
        default:
            return;
    }
}

namespace {

struct RevealRun {
    std::vector<LauncherRow> rows;
    std::size_t next = 0;
    std::vector<std::filesystem::path> urls;
};

// Collects the paths in row order and reveals them in a single call after the last row. Rows that
// give no path are left out.
void revealNext(QPointer<LauncherModel> model, std::shared_ptr<RevealRun> run) {
    if (!model) return;
    if (run->next == run->rows.size()) return model->platform().reveal(run->urls);
    const auto& row = run->rows[run->next++];
    model->mountedURL(row, [model, run](std::optional<std::filesystem::path> url) {
        if (url) run->urls.push_back(*url);
        revealNext(model, run);
    });
}

}  // namespace

void LauncherModel::revealAll(const std::vector<Row>& rows) {
    auto run = std::make_shared<RevealRun>();
    run->rows = rows;
    revealNext(QPointer<LauncherModel>(this), std::move(run));
}

void LauncherModel::revealRecentUpload(const std::string& path) {
    Row row;
    row.kind = Kind::file;
    row.path = path;
    withMountedURL(row, [this](const std::filesystem::path& url) { platform_.reveal({url}); });
}

void LauncherModel::forkAndOpen(LauncherDrives& drives, const DriveInfo& drive) {
    auto name = Workspace::forkName(drive, DriveList(drives.drives()));
    std::optional<std::string> team;
    // Notes which workspace the list belongs to by comparing addresses, so that the callback can
    // ask for the list again by id.
    if (&drives != &host_.personalDrives())
        for (const auto& workspace : host_.workspaces())
            if (host_.teamDrives(workspace.id) == &drives) team = workspace.id;
    drives.fork(drive, name, [guard = QPointer<LauncherModel>(this), team, name](bool made) {
        if (!guard || !made) return;
        // The fork reloaded the list; the list itself may be a new object.
        auto* list = guard->drivesModel(team);
        if (!list) return;
        for (const auto& copy : list->drives())
            if (copy.name == name) return list->open(copy);
    });
}

void LauncherModel::performOnItem(Action action, const Row& row) {
    const auto* item = row.as<PageItem>();
    if (!item) return;
    if (item->which == PageItem::Case::drive && item->drive) {
        auto* drives = drivesModel(item->workspaceId);
        if (!drives) return;
        const auto& drive = *item->drive;
        // A workspace's main drive does not count here: it goes through its own list like any
        // other drive, while the personal one goes through the host.
        const bool personalMain = drive.isMain() && !item->workspaceId;
        switch (action) {
            case Action::open:
                return personalMain ? host_.openMainDrive() : drives->open(drive);
            case Action::reveal:
                if (!personalMain) return drives->reveal(drive);
                // Only shows the drive if it is already mounted; it does not connect it first.
                if (auto point = mountBase(DriveScope::main)) platform_.reveal({*point});
                return;
            case Action::connect:
                setStaysOpen(true);
                return personalMain ? host_.connectMain([] {}) : drives->mount(drive);
            case Action::eject:
                setStaysOpen(true);
                return personalMain ? host_.ejectMain() : drives->eject(drive);
            case Action::fork:
                return forkAndOpen(*drives, drive);
            default:
                return;
        }
    }
    std::optional<std::string> email;
    if (item->member) email = item->member->email;
    if (item->invited) email = item->invited->email;
    switch (action) {
        case Action::showInSettings:
            if (!item->workspaceId) return host_.openSettingsPane(SettingsPane::drives);
            return host_.showTeamSettings(*item->workspaceId, item->which == PageItem::Case::invite
                                                                  ? LauncherHost::TeamPaneFocus::invite
                                                                  : LauncherHost::TeamPaneFocus::people);
        case Action::copyEmail:
            if (email) platform_.setClipboard(*email);
            return;
        default:
            return;
    }
}

}  // namespace tarnu
