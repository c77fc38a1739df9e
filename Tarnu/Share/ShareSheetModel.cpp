/*
 * Holds the state of one share sheet and turns its files into a link. The state changes on the
 * main thread, while catalogue reading, sealing and the request run on detached workers that post
 * their result back through onMainThread. load and make both rebuild the selection and draw a
 * number from loadGeneration_, so applyLoad can drop a selection that a newer run has overtaken.
 * Workers get copies of the files and title and share the constant services, so they can finish
 * after the sheet has closed.
 */
#include "Tarnu/Share/ShareSheetModel.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMimeData>
#include <QMimeDatabase>
#include <QTimer>
#include <thread>
#include <unordered_map>

#include "Tarnu/Store/WorkspaceKeyItems.h"
#include "TarnuCore/Platform/AppGroupContainer.h"
#include "TarnuCore/Platform/SharedKeychain.h"
#include "TarnuCore/Service/TarnuService.h"

namespace tarnu {
namespace {

// Runs on the main thread, also after the model is gone.
void onMainThread(std::function<void()> work) {
    // Queued, so the work runs later from the event loop and not inside this call. Without an
    // application object the work is dropped.
    if (auto* application = QCoreApplication::instance())
        QMetaObject::invokeMethod(application, std::move(work), Qt::QueuedConnection);
}

// Builds a made-up file name, so "pdf" is looked up as "file.pdf"; only the name is matched and no
// file is opened. Called from worker threads, which QMimeDatabase allows.
std::optional<std::string> mimeTypeOf(std::string_view extension) {
    static const QMimeDatabase database;
    const auto type = database.mimeTypeForFile(
        QStringLiteral("file.") + QString::fromUtf8(extension.data(), extension.size()), QMimeDatabase::MatchExtension);
    // The database's default (application/octet-stream) says it knows none.
    if (!type.isValid() || type.isDefault()) return std::nullopt;
    return type.name().toStdString();
}

// The link is a secret: clipboard managers that honour the hint keep it out
// of their history.
void putOnClipboard(const std::string& link) {
    // Null when the application has no GUI, as then there is no clipboard to write to.
    auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (!application) return;
    // Not deleted here: setMimeData hands the object over to the clipboard.
    auto* data = new QMimeData;
    data->setText(QString::fromStdString(link));
    data->setData(QStringLiteral("x-kde-passwordManagerHint"), QByteArrayLiteral("secret"));
    application->clipboard()->clear();
    application->clipboard()->setMimeData(data);
}

}  // namespace

ShareSheetModel::Services ShareSheetModel::Services::standard() {
    Services services;
    services.api = [] { return TarnuService::shared(); };
    services.masterKey = []() -> std::optional<Bytes> {
        return SharedKeychain(sharedContainerURL()).read(personalKeyAccount).data;
    };
    // A catalogue that cannot be loaded counts as an empty one, so files of that drive are simply
    // not found.
    services.catalog = [](const DriveScope& drive) { return DriveCatalog::load(drive).value_or(DriveCatalog{}); };
    services.pasteboard = putOnClipboard;
    services.typeOf = mimeTypeOf;
    return services;
}

// The services move into a shared constant object, because a worker may still use them after the
// model is destroyed. load comes last, as it needs the files, title, team check and services in
// place.
ShareSheetModel::ShareSheetModel(std::vector<DriveFile> files, std::optional<std::string> title,
                                 std::function<bool(const DriveScope&)> isTeamDrive, Services services, QObject* parent)
    : QObject(parent),
      files_(std::move(files)),
      title_(std::move(title)),
      isTeamDrive_(std::move(isTeamDrive)),
      services_(std::make_shared<const Services>(std::move(services))) {
    load();
}

// Equal values emit nothing, so repeated calls cause no needless updates. The field is written
// before the signal, so a slot that reads the model sees the new value.
template <class T>
void ShareSheetModel::set(T& field, T value, Field which) {
    if (field == value) return;
    field = std::move(value);
    emit changed(which);
}

void ShareSheetModel::setExpiry(Expiry expiry) { set(expiry_, expiry, Field::expiry); }
void ShareSheetModel::setUsePassword(bool on) { set(usePassword_, on, Field::usePassword); }
void ShareSheetModel::setPassword(std::string password) { set(password_, std::move(password), Field::password); }
void ShareSheetModel::setUseLimit(bool on) { set(useLimit_, on, Field::useLimit); }
void ShareSheetModel::setLimit(std::int64_t limit) { set(limit_, limit, Field::limit); }

// A switched-off option counts as absent whatever its field holds, so text left in an unused
// password field does not make two sets of options differ.
ShareSheetModel::Options ShareSheetModel::options() const {
    return {expiry_, usePassword_ ? std::optional(password_) : std::nullopt,
            useLimit_ ? std::optional(limit_) : std::nullopt};
}

// working_ blocks a second request while one is running, and an enabled but empty password blocks
// making, since makeShare treats an empty password as none.
bool ShareSheetModel::canMake() const { return selection_ && !working_ && (!usePassword_ || !password_.empty()); }

// One file on a team drive refuses the whole sheet. The selection is emptied too, which makes
// canMake false. Without a team check, no drive counts as a team's.
bool ShareSheetModel::teamRefusal() {
    for (const auto& file : files_) {
        if (isTeamDrive_ && isTeamDrive_(file.drive)) {
            set(selection_, std::optional<ShareBuilder::Selection>(), Field::selection);
            set(refusal_, std::optional<std::string>(teamDriveRefusal), Field::refusal);
            return true;
        }
    }
    return false;
}

void ShareSheetModel::applyLoad(std::uint64_t generation, std::optional<ShareBuilder::Selection> selection,
                                std::optional<std::string> refusal) {
    // With runs 2 and 3 both under way, the result of 2 is dropped whichever arrives first, so old
    // catalogue data cannot replace newer data.
    if (generation != loadGeneration_) return;
    loading_ = false;
    if (selection) {
        set(selection_, std::move(selection), Field::selection);
        set(refusal_, std::optional<std::string>(), Field::refusal);
    } else {
        set(refusal_, std::move(refusal), Field::refusal);
        set(selection_, std::optional<ShareBuilder::Selection>(), Field::selection);
    }
}

namespace {

// build fills exactly one of the two: the selection, or the sentence that says why there is none.
struct Built {
    std::optional<ShareBuilder::Selection> selection;
    std::optional<std::string> refusal;
};

// Runs on a worker, where an exception leaving the thread function would end the process; it
// becomes the refusal text instead.
Built build(const std::vector<DriveFile>& files, const std::optional<std::string>& title,
            const std::function<DriveCatalog(const DriveScope&)>& catalog) {
    try {
        return {ShareBuilder::selection(ShareSheetModel::picks(files, catalog), title), std::nullopt};
    } catch (const std::exception& error) {
        return {std::nullopt, std::string(error.what())};
    }
}

}  // namespace

void ShareSheetModel::load() {
    if (teamRefusal()) {
        // No worker starts here, but raising the number still makes results from earlier runs
        // stale, so they cannot undo the refusal.
        ++loadGeneration_;
        loading_ = false;
        return;
    }
    const auto generation = ++loadGeneration_;
    loading_ = true;
    // The thread is detached so that closing the sheet does not wait for it. The weak pointer is
    // tested in the posted work, on the main thread, where the model lives and is destroyed.
    std::thread([self = QPointer(this), generation, files = files_, title = title_, services = services_] {
        auto built = build(files, title, services->catalog);
        onMainThread([self, generation, built = std::move(built)]() mutable {
            if (self) self->applyLoad(generation, std::move(built.selection), std::move(built.refusal));
        });
    }).detach();
}

// Groups the files by drive. The map has no order, so drives records the first appearance: files
// A1, B1, A2 give a pick for A with A1 and A2, then one for B with B1.
std::vector<ShareBuilder::Pick> ShareSheetModel::picks(const std::vector<DriveFile>& files,
                                                       const std::function<DriveCatalog(const DriveScope&)>& catalog) {
    std::vector<DriveScope> drives;
    std::unordered_map<UUID, std::vector<UUID>> ids;
    for (const auto& file : files) {
        auto [at, added] = ids.try_emplace(file.drive.id);
        if (added) drives.push_back(file.drive);
        at->second.push_back(file.fileId);
    }
    std::vector<ShareBuilder::Pick> made;
    made.reserve(drives.size());
    for (const auto& drive : drives) made.push_back(pick(drive, ids[drive.id], catalog));
    return made;
}

ShareBuilder::Pick ShareSheetModel::pick(const DriveScope& drive, const std::vector<UUID>& files,
                                         const std::function<DriveCatalog(const DriveScope&)>& catalog) {
    DriveCatalog read = catalog ? catalog(drive) : DriveCatalog{};
    std::unordered_map<UUID, const DriveEntry*> byId;
    byId.reserve(read.entries.size());
    // The map points into read.entries, so read must not change while it is in use; the chosen
    // entries are copied out. If a file id occurs twice in the catalogue, the first entry counts.
    for (const auto& entry : read.entries) byId.try_emplace(entry.fileId, &entry);
    // Follows the order picked. An id without a catalogue entry is left out, so the result can be
    // empty.
    std::vector<DriveEntry> selected;
    for (const auto& id : files)
        if (auto found = byId.find(id); found != byId.end()) selected.push_back(*found->second);
    DriveIndex index(read);
    return {drive, std::move(selected), std::move(index)};
}

void ShareSheetModel::make() {
    if (!canMake()) return;
    set(error_, std::optional<std::string>(), Field::error);
    const Options chosen = options();
    // Making again with unchanged options copies the earlier link and sends no request; changing
    // the expiry, password or limit leads to a new link.
    if (made_ && made_->options == chosen) return copy(made_->link);
    // The catalogues may have changed since the sheet opened.
    if (teamRefusal()) return;
    set(working_, true, Field::working);
    // Making rebuilds the selection as well, so it takes a number of its own and overtakes any
    // load still running.
    const auto generation = ++loadGeneration_;
    loading_ = true;

    // When the selection is refused, both error and link stay empty and the reason is in built.
    // Otherwise exactly one of them is set.
    struct Outcome {
        Built built;
        std::optional<std::string> error;
        std::optional<std::string> link;
    };
    std::thread([self = QPointer(this), generation, files = files_, title = title_, chosen, services = services_] {
        Outcome outcome{build(files, title, services->catalog), std::nullopt, std::nullopt};
        if (outcome.built.selection) {
            try {
                auto api = services->api ? services->api() : nullptr;
                // The session and then the key are checked before anything is sealed or sent; each
                // failure is thrown so that it reaches the sheet as its error text.
                if (!api || !api->isSignedIn()) throw TarnuAPI::ServiceError::signedOut();
                auto key = services->masterKey ? services->masterKey() : std::nullopt;
                // A stored key of another length is no vault.
                if (!key || key->size() != SymmetricKey::size) throw std::runtime_error(vaultLockedError);
                const Vault vault{SymmetricKey(*key)};
                const auto& selection = *outcome.built.selection;
                auto share = ShareBuilder::makeShare(selection.title, selection.files, chosen.password, chosen.expiry,
                                                     chosen.limit, PersonalKeyring{vault}, vault, services->typeOf);
                outcome.link = ShareBuilder::createLink(*api, share).link;
            } catch (const std::exception& error) {
                outcome.error = error.what();
            }
        }
        onMainThread([self, generation, chosen, services, outcome = std::move(outcome)]() mutable {
            // A closed sheet still hands its link out.
            if (!self) {
                // Uses the captured services, as the model's own pointer to them is gone. The link
                // already exists at the service, and its fragment would otherwise be lost with
                // this outcome.
                if (outcome.link && services->pasteboard) services->pasteboard(*outcome.link);
                return;
            }
            // Only the selection depends on the generation. The link, the error and the end of
            // working_ are applied even when a newer load has started; otherwise the sheet would
            // stay blocked.
            self->applyLoad(generation, std::move(outcome.built.selection), std::move(outcome.built.refusal));
            if (outcome.link) {
                self->set(self->made_, std::optional<Made>(Made{chosen, *outcome.link}), Field::made);
                self->copy(*outcome.link);
            } else if (outcome.error) {
                self->set(self->error_, std::move(outcome.error), Field::error);
            }
            // Comes last, so whoever reacts to the end of the work finds the link or the error
            // already in place.
            self->set(self->working_, false, Field::working);
        });
    }).detach();
}

void ShareSheetModel::copy(const std::string& link) {
    if (services_->pasteboard) services_->pasteboard(link);
    set(copied_, true, Field::copied);
    // The model is the timer's context object, so the callback is dropped if the model is
    // destroyed before the time is up.
    QTimer::singleShot(services_->copiedFor, this, [this] { set(copied_, false, Field::copied); });
}

}  // namespace tarnu
