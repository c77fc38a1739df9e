#pragma once

// 3.12 at least: the loop configuration that fuse_loop_cfg_create() makes is
// the one fuse_session_loop_mt() then reads. Under an older version the loop
// reads it as the old structure and starts a thread for every request.
#define FUSE_USE_VERSION 312
#include <fuse_lowlevel.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "FileSystemExtension/TarnuVolume.h"

namespace tarnu {

// The thin layer between the kernel's FUSE requests and a TarnuVolume: each
// callback decodes its request, calls the volume, and replies exactly once
// (reads and slow writes from the volume's completion). Errors come back from
// the volume as errnos and go to the kernel as they are; no exception leaves
// a callback.
//
// The kernel names items by node id: the volume's root (identifier 2) is
// FUSE_ROOT_ID, every other node id is the item's identifier. The adapter
// keeps the items the kernel knows, with the kernel's lookup count, so an item
// removed from the volume stays readable through handles still open on it and
// is forgotten only when the kernel forgets it.
class FuseAdapter {
  public:
    // How long the kernel may keep names and attributes without asking.
    static constexpr double cacheTimeout = 1.0;
    // Largest read and write the kernel sends in one request.
    static constexpr unsigned maxTransfer = 1'048'576;
    // How many such requests the kernel's read-ahead keeps ahead of a
    // sequential reader, so the volume always has the next ones in hand.
    // Kept within the object reader's stream slack (8 MiB): requests sent
    // further ahead look to it like new streams, and one file read in order
    // then splits into a score of streams with read-ahead windows of their own.
    static constexpr unsigned readAheadRequests = 4;

    FuseAdapter() = default;
    FuseAdapter(const FuseAdapter&) = delete;
    FuseAdapter& operator=(const FuseAdapter&) = delete;
    explicit FuseAdapter(std::shared_ptr<TarnuVolume> volume) : volume_(std::move(volume)) {}
    // Gives the adapter its volume; before the session's loop starts.
    void attach(std::shared_ptr<TarnuVolume> volume) { volume_ = std::move(volume); }

    static const fuse_lowlevel_ops& operations();

    const std::shared_ptr<TarnuVolume>& volume() const { return volume_; }

    // Tells the kernel to forget names and cached content the volume changed
    // on its own (remote changes, new content taking over at a close). The
    // notifications go out from a thread of the adapter's, never from a
    // request's callback or under the volume lock, where the kernel waiting
    // for the file system could deadlock. Start after `attach`; stop before
    // the session is destroyed.
    void startInvalidations(fuse_session* session);
    void stopInvalidations();
    ~FuseAdapter();

    // The node id of an item and the identifier of a node id.
    static fuse_ino_t nodeID(const TarnuItem& item);
    static ItemID itemID(fuse_ino_t node);

  private:
    struct Node {
        ItemPtr item;
        std::uint64_t lookups = 0;
    };
    struct Handle {
        ItemPtr item;
        std::uint32_t modes = 0;
    };

    static FuseAdapter& of(fuse_req_t request);
    ItemPtr resolve(fuse_ino_t node);
    // Counts one lookup of the item by the kernel; `forget` undoes it.
    void remember(const ItemPtr& item);
    void forget(fuse_ino_t node, std::uint64_t count);
    void replyEntry(fuse_req_t request, const ItemPtr& item);
    void fillEntry(const ItemPtr& item, const TarnuVolume::ItemAttributes& attributes, fuse_entry_param& entry) const;
    std::uint64_t addHandle(const ItemPtr& item, std::uint32_t modes);
    // Removes the handle; answers its item and the modes the item's other
    // handles still hold, or no item for an unknown handle.
    std::pair<ItemPtr, std::uint32_t> removeHandle(std::uint64_t handle);
    // Opens an existing file for `open`, or for `create` of a name that
    // exists (`asCreate`); O_TRUNC cuts it first, as a truncate would.
    void openExisting(fuse_req_t request, const ItemPtr& item, fuse_file_info file, bool asCreate);

    // The callbacks.
    static void init(void* userdata, fuse_conn_info* connection);
    static void lookup(fuse_req_t request, fuse_ino_t parent, const char* name);
    static void forgetOne(fuse_req_t request, fuse_ino_t node, std::uint64_t count);
    static void forgetMulti(fuse_req_t request, std::size_t count, fuse_forget_data* forgets);
    static void getattr(fuse_req_t request, fuse_ino_t node, fuse_file_info* file);
    static void setattr(fuse_req_t request, fuse_ino_t node, struct stat* attributes, int toSet, fuse_file_info* file);
    static void readlink(fuse_req_t request, fuse_ino_t node);
    static void mknod(fuse_req_t request, fuse_ino_t parent, const char* name, mode_t mode, dev_t device);
    static void mkdir(fuse_req_t request, fuse_ino_t parent, const char* name, mode_t mode);
    static void unlink(fuse_req_t request, fuse_ino_t parent, const char* name);
    static void rmdir(fuse_req_t request, fuse_ino_t parent, const char* name);
    static void symlink(fuse_req_t request, const char* target, fuse_ino_t parent, const char* name);
    static void rename(fuse_req_t request, fuse_ino_t parent, const char* name, fuse_ino_t newParent,
                       const char* newName, unsigned int flags);
    static void link(fuse_req_t request, fuse_ino_t node, fuse_ino_t newParent, const char* newName);
    static void open(fuse_req_t request, fuse_ino_t node, fuse_file_info* file);
    static void read(fuse_req_t request, fuse_ino_t node, std::size_t size, off_t offset, fuse_file_info* file);
    static void write(fuse_req_t request, fuse_ino_t node, const char* data, std::size_t size, off_t offset,
                      fuse_file_info* file);
    static void flush(fuse_req_t request, fuse_ino_t node, fuse_file_info* file);
    static void release(fuse_req_t request, fuse_ino_t node, fuse_file_info* file);
    static void fsync(fuse_req_t request, fuse_ino_t node, int dataOnly, fuse_file_info* file);
    static void readdir(fuse_req_t request, fuse_ino_t node, std::size_t size, off_t offset, fuse_file_info* file);
    static void statfs(fuse_req_t request, fuse_ino_t node);
    static void setxattr(fuse_req_t request, fuse_ino_t node, const char* name, const char* value, std::size_t size,
                         int flags);
    static void getxattr(fuse_req_t request, fuse_ino_t node, const char* name, std::size_t size);
    static void listxattr(fuse_req_t request, fuse_ino_t node, std::size_t size);
    static void removexattr(fuse_req_t request, fuse_ino_t node, const char* name);
    static void create(fuse_req_t request, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* file);

    void sendInvalidations(std::stop_token stop);
    static fuse_ino_t nodeOf(ItemID identifier) { return identifier == ItemIDs::root ? FUSE_ROOT_ID : identifier; }

    std::shared_ptr<TarnuVolume> volume_;
    fuse_session* session_ = nullptr;
    std::mutex invalidationMutex_;
    std::condition_variable_any invalidationWake_;
    std::deque<TarnuVolume::KernelInvalidation> invalidations_;  // guarded by invalidationMutex_
    // Lists handed over and lists sent, so a caller can wait for its own.
    std::uint64_t queuedLists_ = 0;  // guarded by invalidationMutex_
    std::uint64_t sentLists_ = 0;    // guarded by invalidationMutex_
    std::condition_variable_any invalidationsSent_;
    std::jthread invalidationThread_;
    std::mutex mutex_;
    std::unordered_map<fuse_ino_t, Node> nodes_;                                 // guarded by mutex_
    std::uint64_t nextHandle_ = 1;                                               // guarded by mutex_
    std::unordered_map<std::uint64_t, Handle> handles_;                          // guarded by mutex_
    std::unordered_map<ItemID, std::map<std::uint64_t, std::uint32_t>> opened_;  // guarded by mutex_
};

}  // namespace tarnu
