#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "MountHelper/Common/MountInfo.h"
#include "Tarnu/Store/CommentBadges.h"
#include "Tarnu/Store/DriveIndex.h"
#include "Tarnu/Store/FinderRequest.h"
#include "TarnuFinderSync/DriveRoots.h"
#include "TarnuFinderSync/SerialQueue.h"

namespace tarnu {

// What a file's identity looked like when it was last read: its date, and
// the inode and size, since a file replaced twice within one tick of the
// kernel's clock keeps its date but not its inode.
struct FileStamp {
    std::int64_t seconds = 0;
    std::int64_t nanoseconds = 0;
    ino_t inode = 0;
    off_t size = 0;

    bool operator==(const FileStamp&) const = default;
};
std::optional<FileStamp> fileStamp(const std::filesystem::path& file);

// The personal drive's candidate mount points: the helper's root (
// $TARNU_HELPER_ROOT when absolute, else /media/tarnu) followed by "Tarnu",
// then "Tarnu" in the home folder the user database gives (else $HOME).
std::vector<std::filesystem::path> finderMainCandidates();

struct FinderSyncOptions {
    // Absent: `finderMainCandidates()`, worked out on the worker (it reads
    // the user database, which may block).
    std::optional<std::vector<std::filesystem::path>> mainCandidates;
    // The mount table a candidate or a listed drive must appear in as a
    // drive (type fuse.tarnu) to count as a root; this process's own when
    // absent.
    std::function<std::vector<MountInfoEntry>()> mountTable;
    std::chrono::milliseconds interval{2000};
    // Called on the worker when a refresh changed the identifier of an item
    // the file manager asked about ("" clears its badge).
    std::function<void(const std::string& item, const std::string& identifier)> badgeChanged;
};

// The file-manager extension's state and work, free of any file manager:
// the drive roots, the mount list, the comment marks and one path index per
// drive, kept current by a refresh on a timer and whenever a drive's folder
// in the container changes (inotify); the badges of the items asked about;
// and the request files of the context menu. Everything runs on one worker
// thread; the public calls only submit work to it, apart from `menuState`,
// which waits a bounded time. The worker never waits for its callers.
class FinderSync {
  public:
    explicit FinderSync(FinderSyncOptions options = {});
    // Stops and joins the worker; no callback runs after it returns.
    ~FinderSync();
    FinderSync(const FinderSync&) = delete;
    FinderSync& operator=(const FinderSync&) = delete;

    // The badge of one item, `item` being the file manager's own name for it
    // (kept as given) and `path` its file-system path. Always answered, on
    // the worker, "" when the item takes no badge; later changes go to
    // `badgeChanged` until `forget`.
    void requestBadgeIdentifier(std::string item, std::filesystem::path path,
                                std::function<void(const std::string&)> answer);
    // The file manager let the item go: it is no longer re-evaluated.
    void forget(std::string item);

    // Brings the roots, marks, indexes and shown badges up to date; with
    // `force`, the marks and every catalogue are read whatever their dates.
    void refresh(bool force);

    struct MenuState {
        // Some selected item lies inside a drive (the menu is offered only then).
        bool inDrive = false;
        // Some selected item lies in a read-only drive.
        bool readOnly = false;
        // Exactly one item is selected and its drive takes comments.
        bool commentable = false;
        bool operator==(const MenuState&) const = default;
    };
    // Read on the worker; nothing when it did not answer within `bound`.
    std::optional<MenuState> menuState(std::vector<std::filesystem::path> selection, std::chrono::milliseconds bound);

    // The menu's commands: each writes its request files from the worker.
    void keepOnMac(std::vector<std::filesystem::path> selection);
    void freeUpSpace(std::vector<std::filesystem::path> selection);
    void copyToMyDrive(std::vector<std::filesystem::path> selection);
    void copyShareLink(std::vector<std::filesystem::path> selection);
    void previousVersions(std::vector<std::filesystem::path> selection);
    void openComments(std::vector<std::filesystem::path> selection);

    // Waits at most `bound` until everything submitted so far has run.
    bool settle(std::chrono::milliseconds bound);

  private:
    struct Located {
        DriveScope scope;
        DriveEntry entry;
    };
    // What the chunk cache held for a shown item at its last listing: its
    // folder, and the folder's stamp then; trusted only when the stamp is old
    // enough that a chunk added since must have moved it.
    struct CacheMemo {
        // What names the folder: the content id and whether it is restricted.
        UUID object;
        bool restricted = false;
        std::filesystem::path folder;
        std::uint64_t chunks = 0;
        std::optional<FileStamp> stamp;
        bool cached = false;
        bool trusted = false;
    };
    struct Shown {
        std::filesystem::path path;
        std::string identifier;
        // Where the item lies, as of the roots of `rootsGeneration`.
        std::optional<std::pair<DriveScope, std::string>> located;
        std::uint64_t rootsGeneration = 0;
        std::optional<CacheMemo> memo;
    };

    void start();
    void reloadMounts();
    void watch(const DriveScope& scope);
    void folderEvents();
    std::optional<Located> lookup(const std::filesystem::path& path) const;
    std::string_view identifier(Shown& shown) const;
    static bool fullyCached(const DriveEntry& entry, Shown& shown);
    void updateBadge(const std::string& item, Shown& shown);
    std::vector<std::filesystem::path> mountedCandidates(const std::vector<MountInfoEntry>& table) const;
    std::vector<std::pair<DriveScope, DriveEntry>> found(const std::vector<std::filesystem::path>& selection) const;

    void sendKeepRequests(const std::vector<std::filesystem::path>& selection, FinderRequest::Action action);
    void sendCopyRequest(const std::vector<std::filesystem::path>& selection);
    void sendShareRequest(const std::vector<std::filesystem::path>& selection);
    void sendVersionsRequest(const std::vector<std::filesystem::path>& selection);
    void sendCommentsRequest(const std::vector<std::filesystem::path>& selection);

    FinderSyncOptions options_;
    // All below: worker only.
    DriveRoots roots_;
    // Moves with every change of `roots_`, so shown items locate themselves anew.
    std::uint64_t rootsGeneration_ = 1;
    std::vector<std::filesystem::path> candidatesSeen_;
    std::optional<FileStamp> mountsStamp_;
    // The mount list as last read, and the part of it mounted as drives when
    // the roots were last made.
    std::vector<DriveMounts::Mount> mountsListed_;
    std::vector<DriveMounts::Mount> mountsSeen_;
    std::unordered_set<DriveScope> readOnly_;
    CommentBadges comments_;
    std::optional<FileStamp> commentsStamp_;
    std::unordered_map<DriveScope, DriveIndex> indexes_;
    std::unordered_map<DriveScope, std::optional<FileStamp>> catalogStamps_;
    std::unordered_map<std::string, Shown> shown_;
    std::unordered_map<DriveScope, int> watchers_;
    std::unordered_map<int, DriveScope> watched_;
    // Closes the descriptor it holds (if any) when it goes.
    struct Descriptor {
        int fd = -1;
        explicit Descriptor(int descriptor) : fd(descriptor) {}
        ~Descriptor();
        Descriptor(const Descriptor&) = delete;
        Descriptor& operator=(const Descriptor&) = delete;
    };
    Descriptor inotify_;
    // Last: destroyed first, so the worker has stopped before the state goes.
    std::unique_ptr<SerialQueue> queue_;
};

}  // namespace tarnu
