// The moving half of the mover: one worker takes the queued files in order,
// copies each into the drive's mounted volume, follows its upload and checks
// the stored copy; the originals go to the Trash only when asked.

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QThreadPool>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <system_error>

#include "Tarnu/MainThread/MainQueue.h"
#include "Tarnu/Mounter/Mounter.h"
#include "Tarnu/Mover/Mover.h"
#include "Tarnu/Store/DriveIndex.h"
#include "Tarnu/Store/WorkspaceKeyItems.h"
#include "Tarnu/Uploads/UploadEngine.h"
#include "TarnuCore/Drive/DriveClient.h"
#include "TarnuCore/ObjectStore/ObjectStore.h"
#include "TarnuCore/Platform/Cancellation.h"
#include "TarnuCore/Platform/DesktopTrash.h"
#include "TarnuCore/Platform/PathSafety.h"
#include "TarnuCore/Platform/SharedDefaults.h"
#include "TarnuCore/Platform/SharedKeychain.h"
#include "TarnuCrypto/SHA256Stream.h"
#include "TarnuCrypto/TarnuCryptoError.h"
#include "TarnuCrypto/Vault.h"

namespace tarnu {

// One file on its way, from the worker taking it to its last step.
struct Mover::Run {
    // The run copies its candidate and drive, because items_ can grow or shrink while the file is
    // under way.
    Candidate candidate;
    DriveScope drive;
    std::filesystem::path mount;
    // The copy's path inside the drive (its catalogue key) and in the mount.
    std::string relative;
    std::filesystem::path destination;
    // Set the first time another drive's mount is asked for; while it is set, moveOne doesn't ask
    // again and measures its wait from here.
    std::optional<Instant> waitingSince;
    // The first poll that found no catalogue entry for the copy; pollUpload gives up once this is
    // longer ago than missLimit.
    std::optional<Instant> missedAt;
    SHA256Digest digest{};
    // Written by the copying pool thread and read by the progress timer on the mover's thread,
    // hence atomic; shared, so it lives as long as either side holds the run.
    std::shared_ptr<std::atomic<std::uint64_t>> copied = std::make_shared<std::atomic<std::uint64_t>>(0);
    QTimer* progress = nullptr;
};

namespace {

constexpr std::size_t copyBlock = 1'048'576;

std::string errorText(int error) { return std::error_code(error, std::generic_category()).message(); }

// The negated comparison sends NaN to "0" along with zero and negative values. The cast cuts
// rather than rounds, so 0.999 shows as 99 and 100 appears only when everything is done.
std::string percent(double fraction) {
    if (!(fraction > 0)) return "0";
    return std::to_string(static_cast<long long>(fraction * 100));
}

// A write may take fewer bytes than offered, so the rest is offered again until none is left. On
// false, errno still holds the reason and the caller has to read it before making another call.
bool writeAll(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t put = ::write(fd, data, size);
        if (put < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += put;
        size -= static_cast<std::size_t>(put);
    }
    return true;
}

// With `failure` set the other two fields are empty. Without it, `relative` carries the name
// really used, which may be a numbered one.
struct CopyResult {
    std::optional<std::string> failure;
    std::string relative;
    SHA256Digest digest{};
};

// Copies `source` to `relative` beneath the mount's descriptor, making the
// missing folders. The file is made exclusively: a name taken meanwhile (a
// drop, another move) moves on to the next number, so nothing is ever
// overwritten, and a failure or a stop removes only what this copy made.
CopyResult copyInto(const std::filesystem::path& mount, const std::filesystem::path& relative,
                    const std::filesystem::path& source, std::atomic<std::uint64_t>& copied, std::stop_token stop) {
    CopyResult result;
    std::error_code error;
    // The file may have been swapped for a FIFO since it was found unchanged:
    // such an open would block the worker for good.
    UniqueFd input = openRegular(source, O_RDONLY, 0, error);
    if (!input) return {error.message(), {}, {}};
    std::vector<std::string> parts;
    for (const auto& part : relative) parts.push_back(part.string());
    if (parts.empty()) return {errorText(EINVAL), {}, {}};
    // All components are tested before the first folder is made, so a refused path leaves nothing
    // to undo.
    for (const auto& part : parts)
        if (!isSafePathComponent(part)) return {errorText(EINVAL), {}, {}};

    // Every level's descriptor stays open, the mount at index 0, so that undo can remove names
    // relative to the very folders used here.
    std::vector<UniqueFd> folders;
    folders.push_back(openDirectory(mount, error));
    if (!folders.back()) return {error.message(), {}, {}};
    // The folders this copy made, each with the index of its parent in `folders`.
    std::vector<std::pair<std::size_t, std::string>> made;
    // The file goes first and the folders from the deepest up, since only an empty folder can be
    // removed. Results are ignored: a folder in which something else has appeared meanwhile simply
    // stays. When a name is given, the last entry of `folders` must be the folder that holds it.
    auto undo = [&](std::optional<std::string> name) {
        if (name) ::unlinkat(folders.back().get(), name->c_str(), 0);
        for (auto it = made.rbegin(); it != made.rend(); ++it)
            ::unlinkat(folders[it->first].get(), it->second.c_str(), AT_REMOVEDIR);
    };
    std::string path;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        const int parent = folders.back().get();
        if (::mkdirat(parent, parts[i].c_str(), 0777) == 0) {
            // Only folders made here are noted; one that already existed gives EEXIST, is used as
            // it is and is never removed by undo.
            made.emplace_back(folders.size() - 1, parts[i]);
        } else if (errno != EEXIST) {
            // Saved first, because the unlinkat calls in undo can overwrite errno.
            const int failed = errno;
            undo(std::nullopt);
            return {errorText(failed), {}, {}};
        }
        folders.push_back(openDirectoryAt(parent, parts[i], false, 0, error));
        if (!folders.back()) {
            // The empty descriptor is taken off again; the parent indices in `made` refer to
            // earlier entries and stay valid.
            folders.pop_back();
            undo(std::nullopt);
            return {error.message(), {}, {}};
        }
        path += parts[i] + "/";
    }

    const std::filesystem::path wanted = parts.back();
    UniqueFd output;
    std::string name;
    // The first try uses the plain name and the next ones numbers from 2 on. Only "file exists"
    // leads to another try; any other error, such as a full or read-only volume, would repeat for
    // each number and ends the copy.
    for (int n = 1; n < 100'000 && !output; ++n) {
        name = n == 1 ? wanted.string() : Mover::numberedName(wanted, n);
        output = openAt(folders.back().get(), name, O_WRONLY | O_CREAT | O_EXCL, 0644, error);
        if (!output && error != std::errc::file_exists) {
            undo(std::nullopt);
            return {error.message(), {}, {}};
        }
    }
    if (!output) {
        undo(std::nullopt);
        return {errorText(EEXIST), {}, {}};
    }

    SHA256Stream hash;
    std::vector<std::uint8_t> buffer(copyBlock);
    for (;;) {
        // Tested once per block, so a stop takes effect after at most one more block of 1 MiB.
        if (stop.stop_requested()) {
            output.reset();
            undo(name);
            return {"stopped", {}, {}};
        }
        const ssize_t got = ::read(input.get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 || (got > 0 && !writeAll(output.get(), buffer.data(), static_cast<std::size_t>(got)))) {
            // errno comes from either the read or writeAll, and closing the output or undoing
            // could replace it, so it is kept first.
            const int failed = errno;
            output.reset();
            undo(name);
            return {errorText(failed), {}, {}};
        }
        if (got == 0) break;
        // Hashed from the same buffer that was just written, so the digest describes the bytes
        // copied even if the original changes later.
        hash.update(ByteView(buffer.data(), static_cast<std::size_t>(got)));
        copied += static_cast<std::uint64_t>(got);
    }
    // The volume stages the file on its last close; a failure there is a
    // failed copy.
    if (::close(output.release()) != 0) {
        const int failed = errno;
        undo(name);
        return {errorText(failed), {}, {}};
    }
    // The path uses the folders as walked plus the final name: for "Docs/a.txt" with that name
    // taken it is "Docs/" and the numbered form. pollUpload looks the copy up under exactly this
    // string.
    result.relative = path + name;
    result.digest = hash.finish();
    return result;
}

// Up to one sample's bytes of `file` at `offset`; none when it can't be read.
std::optional<Bytes> sample(const std::filesystem::path& file, std::uint64_t offset) {
    std::error_code error;
    UniqueFd fd = openRegular(file, O_RDONLY, 0, error);
    if (!fd) return std::nullopt;
    Bytes bytes(Mover::sampleBytes);
    std::size_t have = 0;
    // pread may return less than asked, so the loop goes on until the sample is full or the file
    // ends; a sample cut short by the end of the file is shrunk to what was read.
    while (have < bytes.size()) {
        const ssize_t got =
            ::pread(fd.get(), bytes.data() + have, bytes.size() - have, static_cast<off_t>(offset + have));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        have += static_cast<std::size_t>(got);
    }
    if (have == 0) return std::nullopt;
    bytes.resize(have);
    return bytes;
}

// Compares the start and, for a file longer than one sample, also the last sample's worth. Between
// one and two samples long, the two ranges overlap and together cover the whole file; beyond that
// the middle is left to the digest.
bool sameBytes(const DriveEntry& entry, const std::filesystem::path& local, const std::filesystem::path& copy) {
    std::vector<std::uint64_t> offsets{0};
    if (entry.size > Mover::sampleBytes) offsets.push_back(entry.size - Mover::sampleBytes);
    for (auto offset : offsets) {
        auto mine = sample(local, offset);
        auto theirs = sample(copy, offset);
        if (!mine || !theirs || *mine != *theirs) return false;
    }
    return true;
}

// All a check needs, held by value, so that the pool thread reads none of the mover's own members.
// The store is passed as a maker and is therefore created on that thread.
struct Check {
    std::function<std::shared_ptr<ObjectStore>()> makeStore;
    std::filesystem::path container;
    DriveEntry entry;
    std::filesystem::path copy;
    std::filesystem::path local;
    SHA256Digest digest{};
    std::stop_token stop;
};

// The stored object's size, then its whole plaintext read through the core's
// ranged reads (every chunk authenticated, nothing from a cache) against the
// digest taken while copying, then samples through the mount.
std::optional<std::string> verifyUpload(const Check& check) {
    auto store = check.makeStore ? check.makeStore() : nullptr;
    if (!store) return "Can't check: vault locked";
    auto read = SharedKeychain(check.container).read(personalKeyAccount);
    if (!read.data) return "Can't check: vault locked";
    Bytes keyBytes = std::move(*read.data);
    if (keyBytes.size() != SymmetricKey::size) {
        // The raw key is wiped on both ways out. OPENSSL_cleanse is used because a plain memset of
        // memory about to be freed may be optimised away.
        OPENSSL_cleanse(keyBytes.data(), keyBytes.size());
        return "Can't check: the vault key has the wrong length";
    }
    const Vault vault{SymmetricKey(ByteView(keyBytes))};
    OPENSSL_cleanse(keyBytes.data(), keyBytes.size());
    const auto& entry = check.entry;
    if (entry.chunkSize < 1) return "Can't check: the stored copy has no valid chunk size";

    const UUID& identity = entry.contentIdentifier();
    // Encryption makes the stored object's size differ from the file's, so the expected size is
    // worked out from the plaintext size and the chunk size. A truncated object is thus found by
    // one cheap request before anything is downloaded.
    const std::uint64_t expected = vault.cipher(identity, entry.size, entry.chunkSize).layout().ciphertextSize();
    std::optional<std::uint64_t> stored;
    try {
        stored = store->headObject(entry.objectKey(std::nullopt));
    } catch (const std::exception&) {
        return "Couldn't reach R2 to check";
    }
    // No size at all ends in the same message as a wrong one; only an exception counts as not
    // reaching the store.
    if (!stored || *stored != expected) return "Cloud copy is the wrong size";
    struct stat info {};
    // The original is measured as well, so one that has changed length since the copy fails here,
    // before the long read-back.
    if (::stat(check.local.c_str(), &info) != 0 || static_cast<std::uint64_t>(info.st_size) != entry.size)
        return "Sizes don't match";

    SyncItem item;
    item.id = entry.fileId;
    item.name = entry.name;
    item.contentId = identity;
    item.size = entry.size;
    item.chunkSize = entry.chunkSize;
    item.keyVersion = entry.keyVersion.value_or(1);
    // Fed piece by piece, so the file is never held in memory whole; the digest can match only
    // when the pieces arrive in file order.
    SHA256Stream hash;
    try {
        const DriveClient client(store, vault, SyncDevice{}, std::nullopt, std::string(DriveClient::mainManifestKey));
        client.read(
            item, 0, std::nullopt, 8, 4, [&](ByteView piece) { hash.update(piece); }, check.stop);
    } catch (const CancellationError&) {
        // A stop is told apart from a mismatch in the message, but it too ends the file as failed
        // rather than moved.
        return "Check stopped";
    } catch (const TarnuCryptoError&) {
        return "Read-back didn't match";
    } catch (const std::exception&) {
        return "Couldn't reach R2 to check";
    }
    if (hash.finish() != check.digest) return "Read-back didn't match";
    if (!sameBytes(entry, check.local, check.copy)) return "Read-back didn't match";
    return std::nullopt;
}

}  // namespace

// ---- Steps

std::string Mover::Step::label() const {
    // There is no default case, so a compiler can warn when a new kind has no label.
    switch (kind) {
        case Kind::copying:
            return "Copying " + percent(fraction) + "%";
        case Kind::uploading:
            return "Uploading " + percent(fraction) + "%";
        case Kind::failed:
            return message;
        case Kind::queued:
            return "Waiting";
        case Kind::waitingForRoom:
            return "Waiting for uploads";
        case Kind::waitingForWiFi:
            return "Waiting for Wi-Fi";
        case Kind::checking:
            return "Checking";
        case Kind::moved:
            return "On Tarnu";
        case Kind::trashed:
            return "Moved";
    }
    return {};
}

// ---- Queue

const Mover::Item* Mover::itemOf(const std::filesystem::path& path) const {
    // The pointer goes into items_, so it must not be kept across anything that adds or removes
    // items, such as move().
    for (const auto& item : items_)
        if (item.candidate.url == path) return &item;
    return nullptr;
}

void Mover::setStep(const Step& step, const std::filesystem::path& path) {
    for (auto& item : items_) {
        if (item.candidate.url != path) continue;
        // An equal step emits nothing, so the timers can report the same progress over and over
        // without causing a redraw each time.
        if (item.step == step) return;
        item.step = step;
        emit itemsChanged();
        return;
    }
}

void Mover::setWorking(bool value) {
    if (value == working_) return;
    working_ = value;
    emit workerChanged();
}

void Mover::setTarget(DriveScope value) {
    if (value == target_) return;
    target_ = value;
    emit targetChanged();
}

void Mover::move(const std::vector<Candidate>& files) {
    std::set<std::filesystem::path> known;
    for (const auto& item : items_) known.insert(item.candidate.url);
    const auto before = items_.size();
    std::erase_if(items_, [](const Item& item) { return item.step.kind == Step::Kind::trashed; });
    bool changed = items_.size() != before;
    for (const auto& file : files) {
        if (!known.insert(file.url).second) continue;
        // The target is fixed per file at this moment; a later setTarget affects only files added
        // after it.
        items_.push_back({file, Step::queued(), target_});
        changed = true;
    }
    if (changed) emit itemsChanged();
    // Every file passed in leaves the candidates, including those skipped above because they were
    // already listed.
    std::vector<Candidate> rest;
    for (const auto& candidate : candidates_)
        if (std::none_of(files.begin(), files.end(), [&](const Candidate& c) { return c.url == candidate.url; }))
            rest.push_back(candidate);
    setCandidates(std::move(rest));
    // working_ keeps it to one worker. It is set at once although the worker starts from the event
    // loop, so a second call before then adds its files and starts nothing.
    if (!working_) {
        setWorking(true);
        later(std::chrono::milliseconds(0), [this] { runWorker(); });
    }
}

bool Mover::isMoving() const {
    return std::any_of(items_.begin(), items_.end(), [](const Item& item) { return !item.step.finished(); });
}

std::string Mover::progressTitle() const {
    const auto total = items_.size();
    const auto done = static_cast<std::size_t>(
        std::count_if(items_.begin(), items_.end(), [](const Item& item) { return item.step.finished(); }));
    // Counts the file being worked on: with one of three finished it reads "2 of 3", and the cap
    // keeps it at "3 of 3" once all are finished.
    return "Moving files · " + std::to_string(std::min(done + 1, total)) + " of " + std::to_string(total);
}

std::vector<Mover::Item> Mover::movedItems() const {
    std::vector<Item> moved;
    for (const auto& item : items_)
        if (item.step.kind == Step::Kind::moved) moved.push_back(item);
    return moved;
}

std::uint64_t Mover::movedBytes() const {
    std::uint64_t sum = 0;
    for (const auto& item : items_)
        if (item.step.kind == Step::Kind::moved) sum += item.candidate.size;
    return sum;
}

std::uint64_t Mover::trashedBytes() const {
    std::uint64_t sum = 0;
    for (const auto& item : items_)
        if (item.step.kind == Step::Kind::trashed) sum += item.candidate.size;
    return sum;
}

void Mover::trashMovedOriginals() {
    // movedItems returns copies, so setStep may change the list, and its listeners may react,
    // during the loop.
    for (const auto& item : movedItems()) {
        // Tested again because any amount of time may have passed since the copy was checked, and
        // an original edited meanwhile has no stored copy. Marked as failed, it is no longer among
        // the moved items and isn't offered again.
        if (!isUnchanged(item.candidate)) {
            setStep(Step::failed("Changed after moving; kept"), item.candidate.url);
            continue;
        }
        // An empty result means success, hence the negation.
        const bool trashed = !DesktopTrash::moveToTrash(item.candidate.url);
        setStep(trashed ? Step::trashed() : Step::failed("Couldn't move to Trash"), item.candidate.url);
    }
}

std::uint64_t Mover::stagingLimitBytes() const {
    constexpr std::uint64_t mebibyte = 1'048'576;
    std::optional<std::int64_t> value;
    if (!environment_.container.empty()) {
        try {
            value = SharedDefaults(environment_.container).getInteger("stagingLimitMB");
        } catch (const std::exception&) {
        }
    }
    // Zero, absent, negative or beyond what a byte count holds: the default.
    if (!value || *value <= 0 ||
        static_cast<std::uint64_t>(*value) > std::numeric_limits<std::uint64_t>::max() / mebibyte)
        return defaultStagingLimitMB * mebibyte;
    // The division above has already ruled out a product that wraps. A setting of 512 gives
    // 536,870,912 bytes.
    return static_cast<std::uint64_t>(*value) * mebibyte;
}

// ---- The worker

void Mover::later(std::chrono::milliseconds delay, std::function<void()> work) {
    // With the mover as context the call runs on its thread and is dropped if the mover is
    // destroyed first, so the work may capture `this`.
    QTimer::singleShot(delay, this, std::move(work));
}

std::optional<DriveCatalog> Mover::catalogOf(const DriveScope& drive) const { return DriveCatalog::load(drive); }

// Starts the first queued file and returns; finish() schedules the next call, so files go one at a
// time in list order. Files added meanwhile are found because the list is searched afresh each
// time.
void Mover::runWorker() {
    for (const auto& item : items_) {
        if (item.step.kind != Step::Kind::queued) continue;
        auto run = std::make_shared<Run>();
        run->candidate = item.candidate;
        run->drive = item.drive;
        return moveOne(std::move(run));
    }
    setWorking(false);
}

// Every way a file can end comes through here, exactly once per file: a second call would start a
// second chain of workers, and a missing one would leave the queue standing with working_ still
// true. The next file starts from the event loop, so a long row of immediate failures doesn't nest
// calls. Without a failure the caller has already set the last step.
void Mover::finish(std::shared_ptr<Run> run, std::optional<std::string> failure) {
    if (failure) setStep(Step::failed(std::move(*failure)), run->candidate.url);
    later(std::chrono::milliseconds(0), [this] { runWorker(); });
}

void Mover::moveOne(std::shared_ptr<Run> run) {
    if (!mounter_) return finish(run, "Drive isn't connected");
    if (mounter_->isMounted(run->drive.id)) return afterConnect(run);
    if (run->drive.id == DriveScope::main.id) {
        // The mounter may call back after the mover is gone, so the callback holds a guarded
        // pointer instead of a bare `this`.
        QPointer<Mover> guard(this);
        return mounter_->connect([guard, run] {
            if (guard) guard->afterConnect(run);
        });
    }
    // Another drive mounts through the launcher's routine, which returns
    // before the mount is up: its mount point is awaited for a while.
    if (!run->waitingSince) {
        run->waitingSince = environment_.clock->now();
        // This is the mover's own `connect`, called once per file; signal connections here are
        // written QObject::connect in full.
        if (connect) connect(run->drive);
    }
    // When the time is up it goes on all the same: afterConnect finds no mount and reports the
    // failure.
    if (mounter_->isMounted(run->drive.id) || environment_.clock->now() - *run->waitingSince > missLimit)
        return afterConnect(run);
    later(environment_.uploadPoll, [this, run] { moveOne(run); });
}

void Mover::afterConnect(std::shared_ptr<Run> run) {
    auto mount = mounter_->mountURL(run->drive.id);
    if (!mount) return finish(run, "Drive isn't connected");
    run->mount = *mount;
    // Tested after the wait for the mount, which may have been long, and just before the copy is
    // prepared.
    if (!isUnchanged(run->candidate)) return finish(run, "Changed since the scan");
    testRoom(run);
}

// Adds up the files the drive's catalogue still holds as writing or pending and waits while this
// file would push them over the staging limit. It asks again at each roomPoll without a time
// limit, and the files behind it wait too.
void Mover::testRoom(std::shared_ptr<Run> run) {
    std::uint64_t pending = 0;
    if (auto catalog = catalogOf(run->drive))
        for (const auto& entry : catalog->entries)
            if (entry.state == DriveEntry::State::writing || entry.state == DriveEntry::State::pending)
                pending += entry.size;
    // With nothing pending the file goes ahead whatever its size, or one larger than the limit
    // would wait for ever. With a limit of 1000, a file of 1500 starts when nothing is pending,
    // while one of 900 waits behind 200 and starts behind 100.
    if (pending > 0 && stagingLimitBytes() < pending + run->candidate.size) {
        setStep(Step::waitingForRoom(), run->candidate.url);
        return later(environment_.roomPoll, [this, run] { testRoom(run); });
    }
    startCopy(run);
}

void Mover::startCopy(std::shared_ptr<Run> run) {
    setStep(Step::copying(0), run->candidate.url);
    run->progress = new QTimer(this);
    QObject::connect(run->progress, &QTimer::timeout, this, [this, run] {
        // An empty file counts as complete, which avoids dividing by zero; the cap covers a file
        // that has grown since the scan.
        const double fraction =
            run->candidate.size == 0
                ? 1.0
                : std::min(1.0, static_cast<double>(run->copied->load()) / static_cast<double>(run->candidate.size));
        setStep(Step::copying(fraction), run->candidate.url);
    });
    run->progress->start(environment_.copyPoll);
    // The pool thread does only the copying, with values taken here beforehand; everything that
    // touches the mover's state is posted back to the main queue.
    auto post = queue_.poster();
    QThreadPool::globalInstance()->start(
        [post, run, relative = destinationPath(run->candidate.url, home_), stop = stop_.get_token(), this] {
            auto result =
                std::make_shared<CopyResult>(copyInto(run->mount, relative, run->candidate.url, *run->copied, stop));
            post([this, run, result] {
                // The timer goes before the step moves on, as a late tick would set it back to
                // "Copying". It belongs to this thread and has to be deleted here, not on the
                // pool.
                delete std::exchange(run->progress, nullptr);
                if (result->failure) return finish(run, "Copy failed: " + *result->failure);
                run->relative = result->relative;
                run->destination = run->mount / result->relative;
                run->digest = result->digest;
                pollUpload(run);
            });
        });
}

// Follows the copy in the drive's catalogue and calls itself again through next() until the entry
// is uploaded or has been missing too long. Once an entry is there, the upload may take as long as
// it likes.
void Mover::pollUpload(std::shared_ptr<Run> run) {
    std::optional<DriveEntry> entry;
    if (auto catalog = catalogOf(run->drive)) {
        DriveIndex index(*catalog);
        // The entry is copied out, as the catalogue and its index are gone after this block.
        if (auto found = index.byPath.find(run->relative); found != index.byPath.end()) entry = found->second;
    }
    const auto next = [this, run] { later(environment_.uploadPoll, [this, run] { pollUpload(run); }); };
    if (!entry) {
        const Instant now = environment_.clock->now();
        // The copy may show up in the catalogue a little after it was closed, so a miss becomes a
        // failure only after missLimit.
        if (!run->missedAt) run->missedAt = now;
        if (now - *run->missedAt > missLimit) return finish(run, "Not on the drive after copying");
        return next();
    }
    if (entry->state == DriveEntry::State::uploaded) {
        setStep(Step::checking(), run->candidate.url);
        Check check;
        check.makeStore = environment_.makeStore;
        // The environment's maker goes first and the uploader's is the fallback; with neither,
        // verifyUpload reports that it can't check.
        if (!check.makeStore && uploader_) check.makeStore = uploader_->objectStoreMaker();
        check.container = environment_.container;
        check.entry = *entry;
        check.copy = run->destination;
        check.local = run->candidate.url;
        check.digest = run->digest;
        check.stop = stop_.get_token();
        auto post = queue_.poster();
        QThreadPool::globalInstance()->start([post, run, check = std::move(check), this] {
            auto failure = verifyUpload(check);
            post([this, run, failure] {
                // "Moved" is set only here, after the check has passed; it is what lets
                // trashMovedOriginals take the original.
                if (!failure) setStep(Step::moved(), run->candidate.url);
                finish(run, failure);
            });
        });
        return;
    }
    const UUID job = UploadEngine::jobID(run->drive.id, entry->fileId);
    std::optional<UploadJob> state;
    // A job source in the environment replaces the engine altogether. Otherwise the jobs held for
    // Wi-Fi are searched first, so a job found in both lists shows as waiting.
    if (environment_.uploadJob) {
        state = environment_.uploadJob(job);
    } else if (uploader_) {
        for (const auto& held : uploader_->waitingForWiFi())
            if (held.id == job) state = UploadJob{held.done, held.total, true};
        if (!state)
            for (const auto& running : uploader_->jobs())
                if (running.id == job) state = UploadJob{running.done, running.total, false};
    }
    if (state && state->waitingForWiFi) {
        setStep(Step::waitingForWiFi(), run->candidate.url);
    } else if (state) {
        setStep(Step::uploading(
                    state->total == 0 ? 1.0 : static_cast<double>(state->done) / static_cast<double>(state->total)),
                run->candidate.url);
    } else {
        // The entry isn't uploaded yet, but no job is known for it, so it shows as 0%.
        setStep(Step::uploading(0), run->candidate.url);
    }
    next();
}

}  // namespace tarnu
