/*
 * Answers the kernel's FUSE requests for a tree of two nodes, the root and the configured file.
 * Each request leads back to the adapter through the session's user data; names, types and sizes
 * come from the provider's item listing, and file bytes from the kept content. Handlers may run on
 * several threads at once: the configuration, types and start time are const, and the kept content
 * must be attached before the loop starts and detached only after it ends. Requests that would
 * change something share one refusal.
 */
#include "FileProviderExtension/fuse/ProviderAdapter.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace tarnu {

namespace {

// Must stay in the "user." namespace, because getxattr turns away other names before it compares
// with this one.
constexpr std::string_view mimeAttribute = "user.mime_type";

timespec now() {
    timespec time{};
    ::clock_gettime(CLOCK_REALTIME, &time);
    return time;
}

// Runs a callback's body; an exception that escapes it becomes EIO (ENOMEM
// for a failed allocation), so none crosses into C. Bodies reply last.
template <typename Body>
void guarded(fuse_req_t request, Body body) {
    try {
        body();
    } catch (const std::bad_alloc&) {
        // A reply needs no allocation by the body, so the request is still answered when memory
        // ran out.
        fuse_reply_err(request, ENOMEM);
    } catch (...) {
        fuse_reply_err(request, EIO);
    }
}

void refuse(fuse_req_t request) { fuse_reply_err(request, errnoOf(ProviderItems::change())); }

}  // namespace

// The start time is taken once and serves as every timestamp of both nodes, so repeated stats
// agree for the life of the mount.
ProviderAdapter::ProviderAdapter(std::optional<SpikeConfig> config, MimeTypes types)
    : config_(std::move(config)), types_(std::move(types)), started_(now()) {}

// Valid only for a session created with a ProviderAdapter pointer as its user data, as main does;
// the cast cannot check this.
ProviderAdapter& ProviderAdapter::of(fuse_req_t request) {
    return *static_cast<ProviderAdapter*>(fuse_req_userdata(request));
}

// Builds a fresh value from the root's listing on each call, so the caller owns the result and no
// lock is needed.
std::optional<ItemAnswer> ProviderAdapter::file() const {
    auto listing = ProviderItems::list(ProviderItems::rootIdentifier, config_, types_);
    if (listing.items.empty()) return std::nullopt;
    return listing.items.front();
}

// For any node but the root this dereferences the configured file, so callers must first make sure
// that there is one, as lookup and getattr do.
struct stat ProviderAdapter::attributes(fuse_ino_t node) const {
    struct stat out {};
    out.st_ino = node;
    out.st_uid = ::getuid();
    out.st_gid = ::getgid();
    out.st_atim = out.st_mtim = out.st_ctim = started_;
    out.st_blksize = maxTransfer;
    if (node == FUSE_ROOT_ID) {
        out.st_mode = S_IFDIR | 0555;
        out.st_nlink = 2;
    } else {
        out.st_mode = S_IFREG | 0444;
        out.st_nlink = 1;
        out.st_size = static_cast<off_t>(file()->documentSize.value_or(0));
        // Counts 512-byte units, rounded up: 1000 bytes give (1000 + 511) / 512 = 2.
        out.st_blocks = (out.st_size + 511) / 512;
    }
    return out;
}

void ProviderAdapter::init(void*, fuse_conn_info* connection) {
    // libfuse wants this to agree with the max_read mount option, which main builds from the same
    // constant; change the limit there and here together.
    connection->max_read = maxTransfer;
    connection->max_readahead = maxTransfer;
    // The kernel's read-ahead requests of one reader then come one after
    // another in file order. Sent at once, a later one could be answered
    // first and start its own window ahead of the reader's, and the reader's
    // next window would then overlap it: two GETs for the bytes of one.
    connection->want &= ~FUSE_CAP_ASYNC_READ;
}

void ProviderAdapter::lookup(fuse_req_t request, fuse_ino_t parent, const char* name) {
    guarded(request, [&] {
        auto& adapter = of(request);
        auto file = adapter.file();
        // The cast discards the reply's int result, so that every return in the body is void and
        // the lambda has one return type.
        if (parent != FUSE_ROOT_ID || !file || file->filename != name) return (void)fuse_reply_err(request, ENOENT);
        fuse_entry_param entry{};
        entry.ino = fileNode;
        entry.attr = adapter.attributes(fileNode);
        // The kernel may cache the name and attributes for an hour, which holds because neither
        // changes while the adapter lives.
        entry.attr_timeout = entry.entry_timeout = 3600;
        fuse_reply_entry(request, &entry);
    });
}

void ProviderAdapter::getattr(fuse_req_t request, fuse_ino_t node, fuse_file_info*) {
    guarded(request, [&] {
        auto& adapter = of(request);
        if (node != FUSE_ROOT_ID && (node != fileNode || !adapter.file())) return (void)fuse_reply_err(request, ENOENT);
        auto out = adapter.attributes(node);
        fuse_reply_attr(request, &out, 3600);
    });
}

void ProviderAdapter::open(fuse_req_t request, fuse_ino_t node, fuse_file_info* file) {
    guarded(request, [&] {
        if (node != fileNode || !of(request).file()) return (void)fuse_reply_err(request, EISDIR);
        // O_RDONLY is zero, so the access mode has to be masked out and compared. O_TRUNC is
        // tested apart because it can accompany a read-only open.
        if ((file->flags & O_ACCMODE) != O_RDONLY || (file->flags & O_TRUNC)) return refuse(request);
        // The kernel keeps pages it read only for this open: a later open
        // asks again, and the kept content answers from its file.
        file->keep_cache = 0;
        fuse_reply_open(request, file);
    });
}

void ProviderAdapter::read(fuse_req_t request, fuse_ino_t node, std::size_t size, off_t offset, fuse_file_info*) {
    guarded(request, [&] {
        auto& adapter = of(request);
        // The kept content is null when there is no configuration or when main could not create
        // it. In the latter case the file is still listed with its size, and only reading it
        // fails.
        if (node != fileNode || !adapter.kept_) return (void)fuse_reply_err(request, EIO);
        Bytes bytes;
        if (int error = adapter.kept_->read(offset, size, bytes); error != 0)
            return (void)fuse_reply_err(request, error);
        fuse_reply_buf(request, reinterpret_cast<const char*>(bytes.data()), bytes.size());
    });
}

// The offset is the index of the next entry to send, and each entry carries its own index plus
// one. With a file there are three entries with offsets 1, 2 and 3; a call that resumes at 3 skips
// the loop and sends an empty reply, which marks the end of the folder.
void ProviderAdapter::readdir(fuse_req_t request, fuse_ino_t node, std::size_t size, off_t offset, fuse_file_info*) {
    guarded(request, [&] {
        if (node != FUSE_ROOT_ID) return (void)fuse_reply_err(request, ENOTDIR);
        struct Entry {
            std::string name;
            fuse_ino_t node;
            mode_t type;
        };
        std::vector<Entry> entries{{".", FUSE_ROOT_ID, S_IFDIR}, {"..", FUSE_ROOT_ID, S_IFDIR}};
        if (auto file = of(request).file()) entries.push_back({file->filename, fileNode, S_IFREG});
        std::vector<char> buffer(size);
        std::size_t used = 0;
        for (auto i = static_cast<std::size_t>(std::max<off_t>(offset, 0)); i < entries.size(); ++i) {
            struct stat entry {};
            entry.st_ino = entries[i].node;
            entry.st_mode = entries[i].type;
            auto needed = fuse_add_direntry(request, buffer.data() + used, size - used, entries[i].name.c_str(), &entry,
                                            static_cast<off_t>(i + 1));
            // fuse_add_direntry returns the space an entry needs even when it does not fit, and
            // then writes nothing. Stopping without counting it leaves the entry for the next
            // call, which resumes at its index.
            if (needed > size - used) break;
            used += needed;
        }
        fuse_reply_buf(request, buffer.data(), used);
    });
}

// Runs without the guard, as it only fills a plain struct and replies. The block counts stay zero,
// so the mount reports no free space; the two files are the root and the configured one.
void ProviderAdapter::statfs(fuse_req_t request, fuse_ino_t) {
    struct statvfs out {};
    out.f_bsize = maxTransfer;
    out.f_frsize = 4096;
    out.f_files = 2;
    out.f_namemax = 255;
    out.f_flag = ST_RDONLY;
    fuse_reply_statfs(request, &out);
}

// Follows the two-step protocol of extended attributes: a size of zero asks for the length, and a
// buffer too small gets ERANGE. The value is sent without a terminating null, so "video/mp4" has
// length 9.
void ProviderAdapter::getxattr(fuse_req_t request, fuse_ino_t node, const char* name, std::size_t size) {
    guarded(request, [&] {
        // Other namespaces are none of the provider's (the kernel asks for
        // security.* on its own).
        if (std::strncmp(name, "user.", 5) != 0) return (void)fuse_reply_err(request, ENOTSUP);
        auto file = of(request).file();
        if (node != fileNode || !file || mimeAttribute != name) return (void)fuse_reply_err(request, ENODATA);
        const std::string& value = file->contentType;
        if (size == 0) return (void)fuse_reply_xattr(request, value.size());
        if (size < value.size()) return (void)fuse_reply_err(request, ERANGE);
        fuse_reply_buf(request, value.data(), value.size());
    });
}

void ProviderAdapter::listxattr(fuse_req_t request, fuse_ino_t node, std::size_t size) {
    guarded(request, [&] {
        std::string list;
        if (node == fileNode && of(request).file()) {
            list = mimeAttribute;
            // Names in the list are each ended by a null byte, which counts towards the length: 14
            // characters and the null make 15. For the root the list stays empty, which is a valid
            // answer.
            list.push_back('\0');
        }
        if (size == 0) return (void)fuse_reply_xattr(request, list.size());
        if (size < list.size()) return (void)fuse_reply_err(request, ERANGE);
        fuse_reply_buf(request, list.data(), list.size());
    });
}

// The table is built on the first call and lives until the program ends, so the reference stays
// valid for main, which takes both its address and its size. The lambdas capture nothing, as they
// must to convert to C function pointers.
const fuse_lowlevel_ops& ProviderAdapter::operations() {
    static const fuse_lowlevel_ops table = [] {
        fuse_lowlevel_ops ops{};
        ops.init = init;
        ops.lookup = lookup;
        ops.getattr = getattr;
        ops.open = open;
        ops.read = read;
        ops.readdir = readdir;
        ops.statfs = statfs;
        ops.getxattr = getxattr;
        ops.listxattr = listxattr;
        // Every change: read-only, nothing changed.
        ops.setattr = [](fuse_req_t r, fuse_ino_t, struct stat*, int, fuse_file_info*) { refuse(r); };
        ops.mknod = [](fuse_req_t r, fuse_ino_t, const char*, mode_t, dev_t) { refuse(r); };
        ops.mkdir = [](fuse_req_t r, fuse_ino_t, const char*, mode_t) { refuse(r); };
        ops.unlink = [](fuse_req_t r, fuse_ino_t, const char*) { refuse(r); };
        ops.rmdir = [](fuse_req_t r, fuse_ino_t, const char*) { refuse(r); };
        ops.symlink = [](fuse_req_t r, const char*, fuse_ino_t, const char*) { refuse(r); };
        ops.rename = [](fuse_req_t r, fuse_ino_t, const char*, fuse_ino_t, const char*, unsigned) { refuse(r); };
        ops.link = [](fuse_req_t r, fuse_ino_t, fuse_ino_t, const char*) { refuse(r); };
        ops.write = [](fuse_req_t r, fuse_ino_t, const char*, std::size_t, off_t, fuse_file_info*) { refuse(r); };
        ops.create = [](fuse_req_t r, fuse_ino_t, const char*, mode_t, fuse_file_info*) { refuse(r); };
        ops.setxattr = [](fuse_req_t r, fuse_ino_t, const char*, const char*, std::size_t, int) { refuse(r); };
        ops.removexattr = [](fuse_req_t r, fuse_ino_t, const char*) { refuse(r); };
        ops.fallocate = [](fuse_req_t r, fuse_ino_t, int, off_t, off_t, fuse_file_info*) { refuse(r); };
        return ops;
    }();
    return table;
}

}  // namespace tarnu
