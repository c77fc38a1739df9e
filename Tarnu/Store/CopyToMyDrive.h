#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "Tarnu/Store/DriveCatalog.h"
#include "Tarnu/Store/DriveScope.h"
#include "TarnuCrypto/UUID.h"

namespace tarnu {

// Copies files a person can read on another drive into the top folder of
// their own (main) drive, as ordinary file copies between the two mounted
// volumes; the file-system program then stages the new files for upload.
// The outcome is posted as a notification.
class CopyToMyDrive {
  public:
    // What the copy needs of the drive mounter. `copy` asks `mountURL` on the
    // caller's thread; the rest is asked on the copy's worker thread.
    class Mounter {
      public:
        virtual ~Mounter() = default;
        // The drive's mount point while it is connected.
        virtual std::optional<std::filesystem::path> mountURL(const UUID& drive) = 0;
        virtual bool isMounted() = 0;
        virtual std::optional<std::filesystem::path> mountedAt() = 0;
        // The main drive's volume name, once known.
        virtual std::optional<std::string> mainName() = 0;
        // Mounts the main drive when it is not; blocks, never throws.
        virtual void connect() = 0;
    };

    // What the copy needs of the team notices; the outcome of a copy is
    // posted from its worker thread.
    class Notices {
      public:
        virtual ~Notices() = default;
        virtual void postCopyFailed(const std::string& body) = 0;
        virtual void postCopied(const std::vector<std::string>& names, const std::string& driveName) = 0;
    };

    // One thing to copy.
    struct Item {
        std::filesystem::path source;
        bool isFolder = false;
        bool operator==(const Item&) const = default;
    };

    // What copying the items gave: the names they received, in order, or the
    // first error (items copied before it stay).
    struct Outcome {
        std::vector<std::string> names;
        std::error_code error;
    };

    static constexpr std::string_view notConnected =
        "Your drive isn't connected. Connect it in Settings \u2192 Drives, then try again.";
    static constexpr std::string_view sourceNotConnected =
        "The drive you're copying from isn't connected. Connect it in Settings \u2192 Drives, then try again.";

    // `notices` may be null: nothing is posted then.
    CopyToMyDrive(std::shared_ptr<Mounter> mounter, std::shared_ptr<Notices> notices);
    ~CopyToMyDrive();
    CopyToMyDrive(const CopyToMyDrive&) = delete;
    CopyToMyDrive& operator=(const CopyToMyDrive&) = delete;

    // Copies the given files and folders of the source drive (a folder with
    // everything in it, once even when files inside it are named too).
    // Returns at once; the copy runs on a worker thread. Ids not in the
    // source catalogue are ignored. When the source drive is not mounted the
    // person is told so.
    void copy(const std::vector<UUID>& fileIds, const DriveScope& from);
    // Copies under way.
    int copying() const { return copying_.load(); }
    // Blocks until every copy started so far has ended.
    void wait();

    // The items for the ids below `mountPoint`, without those inside another
    // taken folder; a path that would leave the volume gives no item.
    static std::vector<Item> select(const std::vector<UUID>& fileIds, const std::vector<DriveEntry>& entries,
                                    const std::filesystem::path& mountPoint);
    // Copies the items into `destination` under names unique there.
    static Outcome copyItems(const std::vector<Item>& items, const std::filesystem::path& destination);
    // `name` when no taken name equals it ignoring case; otherwise the stem,
    // a space, the first free number from 2 and the extension (folders have
    // none).
    static std::string uniqueName(std::string_view name, bool folder, const std::vector<std::string>& taken);

  private:
    void run(std::vector<Item> items);

    std::shared_ptr<Mounter> mounter_;
    std::shared_ptr<Notices> notices_;
    std::atomic<int> copying_{0};
    std::mutex lock_;
    std::vector<std::jthread> tasks_;  // guarded by lock_
};

}  // namespace tarnu
