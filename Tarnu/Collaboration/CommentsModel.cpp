/*
 * Keeps the comment thread of one file for views to show, along with its place, preview, members
 * and activity, and posts, edits, deletes and reacts on the user's behalf. A load runs as a chain:
 * file facts read on a worker, then the preview, then the thread, while members, former members
 * and history load beside it and are applied in a fixed order. Slow work goes through onWorker,
 * which brings each answer back to the model's thread, where the fields are changed and their
 * signals emitted. Sending and reacting change the shown thread before the service answers, and
 * put it back if the service refuses. Counters of answers and thread loads tell a late failure
 * whether its saved state is still the right one to restore.
 */
#include "Tarnu/Collaboration/CommentsModel.h"

#include <QThread>
#include <algorithm>
#include <fstream>
#include <iterator>

#include "Tarnu/Teams/TeamsModel.h"
#include "TarnuCore/Platform/Cancellation.h"
#include "TarnuCore/Service/TarnuAPI.h"

namespace tarnu {

namespace fs = std::filesystem;

namespace {

// No connected drives: a host without a mounter still finds team drives by
// their local ids.
class NoMounts final : public CollabMounts {
  public:
    std::vector<UUID> connectedDrives() const override { return {}; }
    fs::path sourceDir() const override { return {}; }
};

// Text of nothing but white space gives an empty string, which send takes as nothing to post.
// Inner spaces stay: "  a b\n" has its first kept character at 2 and its last at 4, so 4 - 2 + 1 =
// 3 characters remain, "a b".
std::string trimmed(const std::string& text) {
    constexpr const char* space = " \t\n\r\v\f";
    const auto first = text.find_first_not_of(space);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// The dot appears only with a second part: "Design" and "Plans" give "Design · Plans", while
// "Design" alone stays as it is.
std::string joined(const std::string& team, const std::optional<std::string>& second) {
    return second ? team + " \u00B7 " + *second : team;
}

// What the worker read from the drive's own files: the catalogue's entry of
// the file with its path, and the synced item.
struct FileFacts {
    // Each fact may be missing on its own. Entry and path are set together from the catalogue, and
    // the synced item comes from the sync manifest, so a file can have either without the other.
    std::optional<DriveEntry> entry;
    std::optional<std::string> path;
    std::optional<SyncItem> synced;
};

// Runs on a worker and touches no model state: everything it needs comes in as arguments and the
// result goes back by value. An empty syncBase skips the manifest.
FileFacts readFacts(const DriveScope& drive, const UUID& fileId, const std::optional<fs::path>& syncBase) {
    FileFacts facts;
    // A missing, unreadable or undecodable catalogue counts as empty.
    if (std::optional<DriveCatalog> catalog = DriveCatalog::load(drive)) {
        auto found = std::find_if(catalog->entries.begin(), catalog->entries.end(),
                                  [&](const DriveEntry& entry) { return entry.fileId == fileId; });
        if (found != catalog->entries.end()) {
            facts.entry = *found;
            facts.path = DriveCatalog::path(*found, catalog->entries);
        }
    }
    if (syncBase) {
        try {
            std::ifstream in(*syncBase, std::ios::binary);
            if (in) {
                const Bytes document((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                // Decoding may throw on damaged content. The catch below keeps the catalogue facts
                // already found, so a bad manifest costs the synced item and nothing else.
                const SyncManifest manifest = SyncManifest::decode(document);
                if (auto item = manifest.items.find(fileId); item != manifest.items.end()) facts.synced = item->second;
            }
        } catch (const std::exception&) {
            // No sync item: the version and creator come from elsewhere.
        }
    }
    return facts;
}

}  // namespace

// The state of one load between its steps: which of the concurrent loads
// have answered, so that their results apply strictly in order.
struct CommentsModel::Load {
    std::function<void()> done;
    std::optional<DriveEntry> entry;
    TeamWorkspace team;
    CommentItem item;
    std::optional<std::string> driveName;
    // threadDone means the thread call has ended, well or badly, and lets the other results apply.
    // threadLoaded is set on success alone and decides whether mentions may be marked read.
    bool threadDone = false;
    bool threadLoaded = false;
    // Empty until the history call answers. An answer without entries is still a value, so it lets
    // advance go on.
    std::optional<std::vector<ActivityEntry>> history;
    bool membersDone = false;
    bool formerDone = false;
    // The next thing advance has to apply. The steps move forward in this order, and a step that
    // still waits for its answer holds back those after it.
    enum class Step { history, members, former, lines, marking, finished } step = Step::history;
    void finish() {
        step = Step::finished;
        // The callback is taken out of done before it runs, so a second finish, even one made from
        // inside the callback, finds nothing to call.
        if (auto run = std::exchange(done, {})) run();
    }
};

// The last reference can drop on a worker: the team and collaboration
// models keep their own copies of a completion there until their worker
// ends, and drop one there once they are gone. The model is a main-thread
// QObject with views connected to it, so it is handed back to its own thread
// to be destroyed.
static void release(CommentsModel* model) {
    if (QThread::currentThread() == model->thread()) {
        delete model;
        return;
    }
    QMetaObject::invokeMethod(
        model, [model] { model->deleteLater(); }, Qt::QueuedConnection);
}

// The model must be owned by a shared_ptr, since onWorker, loadThread and advance call
// shared_from_this. The custom deleter sends its destruction through release.
std::shared_ptr<CommentsModel> CommentsModel::make(DriveFile file, std::weak_ptr<CommentsHost> host, Options options) {
    return std::shared_ptr<CommentsModel>(new CommentsModel(std::move(file), std::move(host), std::move(options)),
                                          release);
}

CommentsModel::CommentsModel(DriveFile file, std::weak_ptr<CommentsHost> host, Options options)
    : file_(std::move(file)), host_(std::move(host)), options_(std::move(options)) {}

CommentsModel::~CommentsModel() = default;

// Runs work on a worker and then, on the model's thread, either the Then it returned or failed
// with the exception it threw. Model fields belong in those two callbacks: work itself should use
// copies captured beforehand, because it runs beside the main thread.
void CommentsModel::onWorker(std::function<Then(std::stop_token)> work,
                             std::function<void(std::exception_ptr)> failed) {
    // The answer goes to this model, on its thread, with the job's own
    // reference, so the model is never released (and so never destroyed) on
    // the worker.
    auto answer = [](std::shared_ptr<CommentsModel> self, Then then, std::function<void(std::exception_ptr)> failed,
                     std::exception_ptr error) {
        // The raw pointer is read before the lambda below moves self away. The order in which call
        // arguments are evaluated is not fixed, so self.get() inside the call could find an empty
        // pointer.
        CommentsModel* target = self.get();
        QMetaObject::invokeMethod(
            target,
            [self = std::move(self), then = std::move(then), failed = std::move(failed), error] {
                if (!error) {
                    if (then) then();
                } else if (failed) {
                    failed(error);
                }
            },
            Qt::QueuedConnection);
    };
    // The work runs on the collaboration model's jobs: it may end after the
    // panel closed, but the application stops and joins it as it quits.
    // Without that model the work is stopped before it began.
    auto host = host_.lock();
    // The job's own reference keeps a captured `this` valid while work runs. It also captures
    // copies of work and failed, so failed can still be used below when the job is not started.
    auto job = [self = shared_from_this(), work, failed, answer](std::stop_token stop) mutable {
        Then then;
        std::exception_ptr error;
        try {
            then = work(stop);
        } catch (...) {
            error = std::current_exception();
        }
        // Drops the job's copy of work, with all it captured, before the answer is queued, rather
        // than leaving it until the job itself is destroyed.
        work = nullptr;
        answer(std::move(self), std::move(then), std::move(failed), error);
    };
    // A job that can't start is reported as a cancellation, through the same queued path. The
    // caller's failed therefore runs later, never inside this call, and its completion is still
    // reached.
    if (!host || !host->collab().jobs().start(std::move(job)))
        answer(shared_from_this(), {}, std::move(failed), std::make_exception_ptr(CancellationError()));
}

// ---- Fields ------------------------------------------------------------------------

template <typename T>
void CommentsModel::set(T& field, T value, void (CommentsModel::*changed)()) {
    // An equal value emits nothing, so views aren't redrawn for a reload that brought no change.
    // The field is assigned before the signal, so a slot that reads it back gets the new value.
    if (field == value) return;
    field = std::move(value);
    emit(this->*changed)();
}

// Fills the model from ready values without a worker or a service. Each field signals by itself,
// so a slot can see a half-filled model; loading_ is cleared last, when the others are in place.
void CommentsModel::show(Shown shown) {
    set(ws_, std::optional<TeamWorkspace>(std::move(shown.ws)), &CommentsModel::wsChanged);
    set(item_, std::optional<CommentItem>(shown.item), &CommentsModel::itemChanged);
    set(name_, std::move(shown.name), &CommentsModel::nameChanged);
    set(place_, std::move(shown.place), &CommentsModel::placeChanged);
    if (shown.preview != preview_) {
        preview_ = std::move(shown.preview);
        emit previewChanged();
    }
    set(currentVersion_, shown.currentVersion, &CommentsModel::currentVersionChanged);
    setComments(std::move(shown.comments));
    set(members_, std::move(shown.members), &CommentsModel::membersChanged);
    set(activity_, std::move(shown.activity), &CommentsModel::activityChanged);
    set(me_, std::optional<std::string>(std::move(shown.me)), &CommentsModel::meChanged);
    set(former_, std::move(shown.former), &CommentsModel::formerChanged);
    set(loading_, false, &CommentsModel::loadingChanged);
}

void CommentsModel::setComments(std::vector<Comment> value) {
    set(comments_, std::move(value), &CommentsModel::commentsChanged);
}
void CommentsModel::setPending(std::set<std::string> value) {
    set(pending_, std::move(value), &CommentsModel::pendingChanged);
}

// New text can change the list of suggestions, so the highlight goes back to the first. Otherwise
// an index such as 3 could point past a list that has shrunk to two.
void CommentsModel::setDraft(std::string value) {
    if (draft_ == value) return;
    draft_ = std::move(value);
    emit draftChanged();
    set(highlighted_, 0, &CommentsModel::highlightedChanged);
}
void CommentsModel::setReplyingTo(std::optional<Comment> value) {
    set(replyingTo_, std::move(value), &CommentsModel::replyingToChanged);
}
void CommentsModel::setEditing(std::optional<Comment> value) {
    set(editing_, std::move(value), &CommentsModel::editingChanged);
}
void CommentsModel::setError(std::optional<std::string> value) {
    set(error_, std::move(value), &CommentsModel::errorChanged);
}

// Replying and editing exclude each other, so starting one ends the other. send relies on this
// when it chooses between an edit and a new post.
void CommentsModel::reply(const Comment& comment) {
    setReplyingTo(comment);
    setEditing(std::nullopt);
}

// The comment's text replaces whatever was in the draft. cancelCompose clears the draft again for
// this reason.
void CommentsModel::edit(const Comment& comment) {
    setEditing(comment);
    setReplyingTo(std::nullopt);
    setDraft(comment.text);
}

// ---- Derived ----------------------------------------------------------------------

CommentTarget CommentsModel::target() const {
    CommentTarget made;
    // Until a load or show has set item_, the file the model was made for supplies the ids.
    made.driveId = item_ ? item_->driveId : file_.drive.id;
    made.itemId = item_ ? item_->itemId : file_.fileId;
    made.version = currentVersion_;
    made.createdBy = createdBy_;
    return made;
}

// Worked out afresh from the draft at each call. No mention being typed gives an empty list, and
// an unknown team counts the user as a plain member.
std::vector<CollabRules::Suggestion> CommentsModel::suggestions() const {
    const std::optional<std::string> query = CollabRules::activeMention(draft_);
    if (!query) return {};
    return CollabRules::suggestions(*query, members_, me_, ws_ ? ws_->role : TeamWorkspace::Role::member);
}

void CommentsModel::moveHighlight(int step) {
    const int count = static_cast<int>(suggestions().size());
    // Leaves before the remainder below would divide by zero. Adding count makes the highlight
    // wrap both ways: with three suggestions, one step back from 0 gives (0 - 1 + 3) % 3 = 2, and
    // one step on from 2 gives 6 % 3 = 0.
    if (count == 0) return;
    set(highlighted_, (highlighted_ + step + count) % count, &CommentsModel::highlightedChanged);
}

// The order matters: the user is normally among the members too, and must be matched first to read
// as "You". Former members come last, so a current membership wins over an old one.
std::string CommentsModel::nameOf(const std::string& userId) const {
    if (me_ && *me_ == userId) return "You";
    for (const auto& member : members_)
        if (member.id == userId) return CollabRules::displayName(member);
    if (auto found = former_.find(userId); found != former_.end()) return CollabRules::name(found->second);
    return "Someone";
}

bool CommentsModel::isMember(const std::string& userId) const {
    return std::any_of(members_.begin(), members_.end(), [&](const TeamMember& m) { return m.id == userId; });
}

// Empty both for a comment that is no reply and for a reply whose parent isn't in the shown
// thread. The result is a copy, so it stays valid when the thread is replaced.
std::optional<Comment> CommentsModel::parent(const Comment& comment) const {
    if (!comment.replyTo) return std::nullopt;
    for (const auto& each : comments_)
        if (each.id == *comment.replyTo) return each;
    return std::nullopt;
}

// The last history entry is taken as the creator's. With no history, or when that entry names
// nobody, the item's own `by` is used, which may be empty as well.
std::optional<std::string> CommentsModel::creator(const SyncItem& item) {
    if (!item.history.empty() && item.history.back().by) return item.history.back().by;
    return item.by;
}

// Asked of the host at each use rather than stored, so an action sees the service chosen at that
// moment. Empty when the host is gone or has no service.
std::optional<CollabService> CommentsModel::service() {
    auto host = host_.lock();
    if (!host) return std::nullopt;
    return host->collab().service();
}

std::optional<std::string> CommentsModel::driveName(const TeamWorkspace& team, const UUID& drive) {
    auto host = host_.lock();
    if (!host) return std::nullopt;
    const CollabRules::DriveNames names = host->collab().driveNames(team);
    if (auto found = names.find(drive); found != names.end()) return found->second;
    return std::nullopt;
}

// ---- Loading ----------------------------------------------------------------------

void CommentsModel::load(std::function<void()> done) {
    // Shared by the callbacks of this load, which end at different times, so it lives as long as
    // the last of them. Failing to read the facts doesn't end the load: it goes on with none of
    // them.
    auto load = std::make_shared<Load>();
    load->done = std::move(done);
    auto host = host_.lock();
    if (!host) return load->finish();
    std::optional<fs::path> syncBase;
    // Decided here because the host is used on the main thread; the worker gets just the resulting
    // path.
    if (host->hasLiveSync(file_.drive)) syncBase = file_.drive.syncBaseURL();
    // The catalogue can be large: it is read and searched on a worker. The
    // worker's `this` is kept alive by the thread's own reference.
    onWorker(
        [this, drive = file_.drive, fileId = file_.fileId, syncBase, load](std::stop_token stop) {
            return Then([this, facts = readFacts(drive, fileId, syncBase), load]() mutable {
                applyFacts(std::move(facts.entry), std::move(facts.path), std::move(facts.synced), load);
            });
        },
        [this, load](std::exception_ptr) { applyFacts(std::nullopt, std::nullopt, std::nullopt, load); });
}

// Second step of the load, back on the model's thread. It settles name, place, version and creator
// from the facts, and leads to loadThread unless the host is gone or the file belongs to no team.
void CommentsModel::applyFacts(std::optional<DriveEntry> entry, std::optional<std::string> path,
                               std::optional<SyncItem> synced, std::shared_ptr<Load> load) {
    auto host = host_.lock();
    if (!host) return load->finish();
    set(name_, entry ? entry->name : std::string("This file"), &CommentsModel::nameChanged);
    TeamsModel& teams = host->teams();
    set(me_, teams.me() ? std::optional(teams.me()->id) : std::nullopt, &CommentsModel::meChanged);

    std::shared_ptr<const CollabMounts> mounts = host->mounts();
    if (!mounts) mounts = std::make_shared<NoMounts>();
    // Finds the team and the item the comments belong to. Without a match the refusal text is
    // shown and the load ends before any call to the service.
    auto found = host->collab().commentItem(file_, *mounts);
    if (!found) {
        set(refusal_, std::optional<std::string>(personalDriveText), &CommentsModel::refusalChanged);
        set(loading_, false, &CommentsModel::loadingChanged);
        return load->finish();
    }
    load->team = found->first;
    load->item = found->second;
    set(ws_, std::optional(found->first), &CommentsModel::wsChanged);
    set(item_, std::optional(found->second), &CommentsModel::itemChanged);

    // Place: the team, then the drive and the folder.
    load->driveName = driveName(load->team, load->item.driveId);
    std::optional<std::string> second = load->driveName;
    if (entry) {
        std::string folder = path.value_or(std::string());
        // Cuts the file name off the path: "Plans/Old/a.txt" leaves "Plans/Old", and "a.txt",
        // which has no slash, leaves an empty folder. Without a catalogue entry the place is the
        // team and the drive name, until the history may supply a folder.
        const auto slash = folder.rfind('/');
        folder = slash == std::string::npos ? std::string() : folder.substr(0, slash);
        second = CollabRules::place(folder, load->driveName);
    }
    set(place_, joined(load->team.name, second), &CommentsModel::placeChanged);

    // Version and creator: the sync base wins over the catalogue.
    std::optional<UUID> version = synced && synced->contentId ? synced->contentId
                                  : entry                     ? entry->contentId
                                                              : std::nullopt;
    set(currentVersion_, version, &CommentsModel::currentVersionChanged);
    set(createdBy_, synced ? creator(*synced) : std::nullopt, &CommentsModel::createdByChanged);
    // Kept because advance takes the name and place from the history when there is no entry.
    load->entry = entry;

    if (!entry) return loadThread(load);
    // Picture: a thumbnail only of a file on this computer under a mounted
    // drive, so no download starts; its path is another computer's names,
    // each checked before it is joined under the mount point.
    const QString mime = FilePicture::mimeType(entry->name, entry->state == DriveEntry::State::folder);
    const std::optional<fs::path> mount = host->mountURL(file_.drive.id);
    std::optional<fs::path> local;
    if (mount && path && entry->state != DriveEntry::State::folder && FilePicture::wantsThumbnail(mime))
        local = FilePicture::localFile(*mount, *path);
    // With no local file to draw from, the icon is set at once and no worker is needed.
    if (!local) {
        set(preview_, std::optional(FilePicture::icon(mime, pictureSide)), &CommentsModel::previewChanged);
        return loadThread(load);
    }
    onWorker(
        [this, entry = *entry, local = *local, mime, cached = options_.fullyCached, thumbnailer = options_.thumbnailer,
         load](std::stop_token stop) {
            std::optional<QImage> image;
            // Without a fullyCached check, or when it says no, image stays empty and the answer
            // shows the icon instead. The check comes first so that a partly cached file isn't
            // opened.
            if (cached && cached(entry)) image = FilePicture::thumbnail(local, mime, thumbnailer.get(), pictureSide);
            return Then([this, image = std::move(image), mime, load] {
                set(preview_, std::optional(image ? *image : FilePicture::icon(mime, pictureSide)),
                    &CommentsModel::previewChanged);
                loadThread(load);
            });
        },
        [this, mime, load](std::exception_ptr) {
            set(preview_, std::optional(FilePicture::icon(mime, pictureSide)), &CommentsModel::previewChanged);
            // A failed thumbnail costs the picture and not the comments: this path goes on to the
            // thread just as success does.
            loadThread(load);
        });
}

// Shows the members and former members already known, then starts four calls at once. Each of them
// ends in advance, which decides what may be applied.
void CommentsModel::loadThread(std::shared_ptr<Load> load) {
    auto host = host_.lock();
    if (!host) return load->finish();
    const std::optional<CollabService> chosen = host->collab().service();
    // No service means no thread to load, so the load ends here with its own refusal text.
    if (!chosen) {
        set(refusal_, std::optional<std::string>(noServiceText), &CommentsModel::refusalChanged);
        set(loading_, false, &CommentsModel::loadingChanged);
        return load->finish();
    }
    TeamsModel& teams = host->teams();
    CollabModel& collab = host->collab();
    const TeamWorkspace& team = load->team;
    if (auto known = teams.members().find(team.id); known != teams.members().end())
        set(members_, known->second, &CommentsModel::membersChanged);
    else
        set(members_, std::vector<TeamMember>{}, &CommentsModel::membersChanged);
    if (auto known = collab.former().find(team.id); known != collab.former().end())
        set(former_, known->second, &CommentsModel::formerChanged);
    else
        set(former_, CollabRules::Former{}, &CommentsModel::formerChanged);

    // Three loads alongside the thread; their answers wait for it and apply
    // in order. The completions hold the model, never a view.
    auto self = shared_from_this();
    teams.loadMembers(team, [self, load] {
        load->membersDone = true;
        self->advance(load);
    });
    collab.loadFormer(team, [self, load] {
        load->formerDone = true;
        self->advance(load);
    });
    collab.history(load->item, team, [self, load](std::vector<ActivityEntry> entries) {
        load->history = std::move(entries);
        self->advance(load);
    });

    // Taken on the main thread before the worker starts. The creator may still be empty in it, as
    // the history hasn't been applied yet.
    const CommentTarget on = target();
    onWorker(
        [this, service = chosen->comments, on, team, load](std::stop_token stop) {
            auto thread = service->comments(on, team, stop);
            return Then([this, thread = std::move(thread), load]() mutable {
                // Tells a reaction that fails later that the thread has been replaced since, so it
                // must not put its old chip back.
                ++threadLoads_;
                setComments(std::move(thread));
                setError(std::nullopt);
                set(loading_, false, &CommentsModel::loadingChanged);
                load->threadLoaded = true;
                load->threadDone = true;
                advance(load);
            });
        },
        [this, load](std::exception_ptr error) {
            // A cancelled call shows no message. The thread shown before stays, since setComments
            // isn't called here.
            if (!isCancellation(error)) setError(TeamsModel::message(error));
            set(loading_, false, &CommentsModel::loadingChanged);
            // Set after a failure too, or the members and activity that did arrive would wait for
            // ever. threadLoaded stays false.
            load->threadDone = true;
            advance(load);
        });
}

// Called after each answer, and goes as far as the answers in hand allow. If members arrive first,
// the call returns at once because the thread isn't done; when the thread follows, it stops at the
// missing history; when that comes, history and members are applied in one go and it stops at
// former.
void CommentsModel::advance(std::shared_ptr<Load> load) {
    using Step = Load::Step;
    if (!load->threadDone) return;
    auto host = host_.lock();
    if (load->step == Step::history) {
        if (!load->history) return;
        const std::vector<ActivityEntry>& entries = *load->history;
        // The history stands in for a missing catalogue entry. With neither, the earlier name and
        // place remain.
        if (!load->entry && !entries.empty()) {
            const ActivityEvent& first = entries.front().event;
            set(name_, first.name, &CommentsModel::nameChanged);
            set(place_, joined(load->team.name, CollabRules::place(first.folderPath(), load->driveName)),
                &CommentsModel::placeChanged);
        }
        if (!createdBy_) {
            // There is no break in the loop, so the last add in the list wins: adds by A and then
            // B give B. It stays empty when the history has no add.
            std::optional<std::string> added;
            for (const auto& entry : entries)
                if (entry.event.kind == ActivityEvent::Kind::add) added = entry.event.by;
            set(createdBy_, added, &CommentsModel::createdByChanged);
        }
        load->step = Step::members;
    }
    if (load->step == Step::members) {
        if (!load->membersDone) return;
        // The completion carries no data, so the fresh list is read from the teams model. If the
        // team isn't found there, the members shown earlier stay.
        if (host)
            if (auto known = host->teams().members().find(load->team.id); known != host->teams().members().end())
                set(members_, known->second, &CommentsModel::membersChanged);
        load->step = Step::former;
    }
    if (load->step == Step::former) {
        if (!load->formerDone) return;
        if (host)
            if (auto known = host->collab().former().find(load->team.id); known != host->collab().former().end())
                set(former_, known->second, &CommentsModel::formerChanged);
        load->step = Step::lines;
    }
    if (load->step == Step::lines) {
        if (host) {
            // The history is certain to have a value here, because the first step returns until it
            // has one. The lines are made after both people steps, once those lists have been
            // loaded.
            std::vector<CollabRules::ActivityLine> lines = host->collab().linesFrom(*load->history, load->team);
            if (lines.size() > activityLimit) lines.resize(activityLimit);
            set(activity_, std::move(lines), &CommentsModel::activityChanged);
        }
        load->step = Step::marking;
        // Read only once the thread is on screen: after a failed thread call
        // the unread mentions stay unread, so they are not lost unseen.
        if (host && load->threadLoaded) {
            // The load now ends in markRead's completion, which holds the model, so this call
            // returns without reaching the last step.
            auto self = shared_from_this();
            host->collab().markRead(load->item, load->team, host->mounts(), [self, load] {
                self->set(self->loading_, false, &CommentsModel::loadingChanged);
                load->finish();
            });
            return;
        }
    }
    // Reached when nothing is to be marked read, because the thread call failed or the host is
    // gone. The caller's done still runs.
    if (load->step == Step::marking) {
        set(loading_, false, &CommentsModel::loadingChanged);
        load->finish();
    }
}

// Shared by the changing actions. A cancellation is not an error for the user, so the message
// shown before stays untouched.
void CommentsModel::failed(const std::exception_ptr& error) {
    if (!isCancellation(error)) setError(TeamsModel::message(error));
}

// ---- Changing the thread --------------------------------------------------------------

bool CommentsModel::canPost(const TeamWorkspace& team) {
    auto host = host_.lock();
    if (!host) return true;
    WorkspaceDrives& drives = host->teams().drives(team);
    const bool ok = drives.accessConfirmed(target().driveId);
    // The refusal also asks for a refresh of the access data, so that a later attempt can be
    // judged on newer data.
    if (!ok) {
        drives.refreshIfStale();
        setError(std::string(accessText));
    }
    return ok;
}

// Swaps a comment for a newer one with the same id, keeping its position. The change is made on a
// copy, because setComments compares old with new to decide whether to signal. An id that isn't
// shown changes nothing, counts no answer and gives false.
bool CommentsModel::replace(const Comment& answer) {
    for (std::size_t i = 0; i < comments_.size(); ++i)
        if (comments_[i].id == answer.id) {
            ++answers_[answer.id];
            std::vector<Comment> changed = comments_;
            changed[i] = answer;
            setComments(std::move(changed));
            return true;
        }
    return false;
}

// Shows the text at once, clears the compose fields, and settles the thread when the service
// answers. done runs on each way out, including the early ones where nothing is sent.
void CommentsModel::send(std::function<void()> done) {
    auto finish = [done = std::move(done)] {
        if (done) done();
    };
    const std::string text = trimmed(draft_);
    // sending_ allows one send at a time. The draft is still untouched at this point, so a refused
    // send loses no text.
    if (text.empty() || sending_ || !ws_ || !item_ || host_.expired()) return finish();
    const std::optional<CollabService> chosen = service();
    if (!chosen || !canPost(*ws_)) return finish();
    set(sending_, true, &CommentsModel::sendingChanged);
    // Copied because the compose fields are cleared below, while the worker and the failure path
    // still need them.
    const std::optional<Comment> editing = editing_;
    const std::optional<Comment> replying = replyingTo_;
    // The id the new comment has until the stored one arrives. It is random, so the answer can
    // find exactly this comment in the list and in pending_.
    const std::string temporary = "sending-" + UUID::random().uppercased();
    const CommentTarget on = target();

    std::vector<Comment> shown = comments_;
    std::set<std::string> waiting = pending_;
    if (editing) {
        // An edit shows its text at once; the comment keeps its id.
        for (auto& comment : shown)
            if (comment.id == editing->id) {
                comment.text = text;
                waiting.insert(editing->id);
                break;
            }
    } else if (me_) {
        Comment made;
        made.id = temporary;
        made.driveId = on.driveId;
        made.itemId = on.itemId;
        made.author = *me_;
        made.created = options_.now();
        made.replyTo = replying ? std::optional(replying->id) : std::nullopt;
        made.text = text;
        made.trust = Trust::verified;
        shown.push_back(std::move(made));
        waiting.insert(temporary);
    }
    setComments(std::move(shown));
    setPending(std::move(waiting));
    setDraft({});
    setReplyingTo(std::nullopt);
    setEditing(std::nullopt);
    setError(std::nullopt);

    const TeamWorkspace team = *ws_;
    // Starts from the current thread and pending set, not from copies made at the send, because
    // both may have changed while the service worked.
    auto answered = [this, editing, temporary, finish](const Comment& answer) {
        std::set<std::string> waiting = pending_;
        if (editing) {
            replace(answer);
            waiting.erase(editing->id);
        } else {
            // The temporary comment is replaced in place by the stored one.
            std::vector<Comment> changed = comments_;
            auto at = std::find_if(changed.begin(), changed.end(), [&](const Comment& c) { return c.id == temporary; });
            // There is no temporary comment when me_ was unknown at the send, so the answer is
            // then added at the end.
            if (at != changed.end())
                *at = answer;
            else
                changed.push_back(answer);
            // Counted as replace does it, so a reaction that fails later won't restore an older
            // state over this answer.
            ++answers_[answer.id];
            setComments(std::move(changed));
            waiting.erase(temporary);
        }
        setPending(std::move(waiting));
        set(sending_, false, &CommentsModel::sendingChanged);
        finish();
    };
    // Undoes what was shown early. An edit gets its original comment back and reopens for editing;
    // a new comment is taken out and its reply target is set again.
    auto refused = [this, editing, replying, temporary, text, finish](std::exception_ptr error) {
        std::vector<Comment> changed = comments_;
        std::set<std::string> waiting = pending_;
        if (editing) {
            for (auto& comment : changed)
                if (comment.id == editing->id) comment = *editing;
            waiting.erase(editing->id);
            setComments(std::move(changed));
            setPending(std::move(waiting));
            setEditing(editing);
        } else {
            std::erase_if(changed, [&](const Comment& c) { return c.id == temporary; });
            waiting.erase(temporary);
            setComments(std::move(changed));
            setPending(std::move(waiting));
            setReplyingTo(replying);
        }
        // Text typed meanwhile is never overwritten.
        if (draft_.empty()) setDraft(text);
        failed(error);
        set(sending_, false, &CommentsModel::sendingChanged);
        finish();
    };
    // The worker gets copies of the comment, the target and the team, so it never reads the
    // model's fields. An edit sends the original comment with the new text, and a post sends the
    // target and the reply.
    onWorker(
        [service = chosen->comments, editing, replying, text, on, team, answered](std::stop_token stop) {
            Comment answer =
                editing ? service->edit(*editing, text, team, stop) : service->post(text, on, replying, team, stop);
            return Then([answer = std::move(answer), answered] { answered(answer); });
        },
        refused);
}

void CommentsModel::cancelCompose() {
    // During an edit the draft holds the comment's own text, which must not be left behind as a
    // new message. After a reply the typed text is kept.
    if (editing_) setDraft({});
    setEditing(std::nullopt);
    setReplyingTo(std::nullopt);
}

// Unlike send and react, it changes nothing until the service has confirmed, so a failure needs no
// undoing and just shows its message.
void CommentsModel::deleteComment(const Comment& comment, std::function<void()> done) {
    auto finish = [done = std::move(done)] {
        if (done) done();
    };
    const std::optional<CollabService> chosen = ws_ ? service() : std::nullopt;
    if (!chosen) return finish();
    onWorker(
        [this, service = chosen->comments, comment, team = *ws_, finish](std::stop_token stop) {
            service->remove(comment, team, stop);
            return Then([this, id = comment.id, finish] {
                // It stays in the thread, as a deleted comment.
                auto at =
                    std::find_if(comments_.begin(), comments_.end(), [&](const Comment& c) { return c.id == id; });
                if (at != comments_.end()) {
                    // Keeping the emptied comment in its place lets replies still find their
                    // parent. Going through replace also counts the change for pending reactions.
                    Comment gone = *at;
                    gone.deleted = true;
                    gone.text.clear();
                    gone.reactions.clear();
                    replace(gone);
                }
                finish();
            });
        },
        [this, finish](std::exception_ptr error) {
            failed(error);
            finish();
        });
}

// An unknown user has reacted to nothing, so this is false until me_ is set.
bool CommentsModel::hasReacted(Reaction reaction, const Comment& comment) const {
    if (!me_) return false;
    auto found = comment.reactions.find(reaction);
    return found != comment.reactions.end() &&
           std::find(found->second.begin(), found->second.end(), *me_) != found->second.end();
}

// Toggles: a reaction the user has is taken off, any other is put on. Comment and list are matched
// by id, as the thread may have changed since the view got its copy.
void CommentsModel::react(Reaction reaction, const Comment& comment, std::function<void()> done) {
    auto finish = [done = std::move(done)] {
        if (done) done();
    };
    if (!ws_ || !me_) return finish();
    const std::optional<CollabService> chosen = service();
    if (!chosen || !canPost(*ws_)) return finish();
    // Read before the list changes below. It fixes the direction for both the chip and the service
    // call.
    const bool had = hasReacted(reaction, comment);
    const std::string me = *me_;

    // The chip turns at once; what it showed before is kept to put back.
    std::optional<std::vector<std::string>> before;
    std::vector<Comment> changed = comments_;
    auto at = std::find_if(changed.begin(), changed.end(), [&](const Comment& c) { return c.id == comment.id; });
    if (at != changed.end()) {
        auto& reactions = at->reactions;
        // before stays empty when nobody had this reaction, which the failure path needs to tell
        // from a list of people.
        if (auto found = reactions.find(reaction); found != reactions.end()) before = found->second;
        std::vector<std::string> people = before.value_or(std::vector<std::string>{});
        // Removing the user first keeps them from being listed twice. With A and the user listed
        // and had true, A remains; with the user alone the list becomes empty, and the reaction is
        // erased so that no chip without people is left.
        std::erase(people, me);
        if (!had) people.push_back(me);
        if (people.empty())
            reactions.erase(reaction);
        else
            reactions[reaction] = std::move(people);
        setComments(std::move(changed));
    }
    // Both counters are noted after the early change and before the worker starts. An id not seen
    // before starts at 0.
    const std::uint64_t answersBefore = answers_[comment.id];
    const std::uint64_t loadsBefore = threadLoads_;

    onWorker(
        [this, service = chosen->comments, reaction, had, comment, team = *ws_, finish](std::stop_token stop) {
            // Sends the wanted state, !had, rather than a request to toggle.
            Comment answer = service->react(reaction, !had, comment, team, stop);
            return Then([this, answer = std::move(answer), finish] {
                replace(answer);
                finish();
            });
        },
        [this, id = comment.id, reaction, before, answersBefore, loadsBefore, finish](std::exception_ptr error) {
            failed(error);
            // The service kept what it had: the chip shows that again, unless
            // a newer answer or load has replaced the comment since.
            if (answers_[id] == answersBefore && threadLoads_ == loadsBefore) {
                std::vector<Comment> restored = comments_;
                for (auto& c : restored)
                    if (c.id == id) {
                        // Restores this one reaction and leaves the comment's others alone. An
                        // empty before means the reaction didn't exist, so it is erased again.
                        if (before)
                            c.reactions[reaction] = *before;
                        else
                            c.reactions.erase(reaction);
                        break;
                    }
                setComments(std::move(restored));
            }
            finish();
        });
}

}  // namespace tarnu
