// bench-passthrough-fs [-w] FOLDER MOUNTPOINT: FOLDER's regular files through
// a FUSE mount that answers every read with one pread of the file underneath
// and, with -w, every write with one pwrite; returns once the mount is up.
// Read-only without -w. The mount benchmark reads the chunk cache's files
// through it: what a 4 KiB read of a file region costs when FUSE sits in
// between and nothing has to be checked or decrypted (the cost a plaintext
// cache such as rclone's pays). The small-files benchmark writes through it
// (-w): what an 8 KiB write costs when the file system answers it at once,
// with no staging limit, bookkeeping or encryption behind it. Writing covers
// what `dd conv=fsync` of a new file needs: create, write, fsync, flush,
// release, truncate, unlink and getattr.

#define FUSE_USE_VERSION 31
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int folder = -1;
static int writable = 0;

// Paths below the root are one component: a file of FOLDER itself.
static const char* inside(const char* path) {
    if (path[0] != '/' || strchr(path + 1, '/') != NULL || strcmp(path + 1, "..") == 0) return NULL;
    return path[1] ? path + 1 : ".";
}

// With nullpath_ok, calls on an open file may come without a path.
static int getattr(const char* path, struct stat* info, struct fuse_file_info* file) {
    if (file && file->fh != 0 && !path) return fstat((int)file->fh, info) == 0 ? 0 : -errno;
    const char* name = path ? inside(path) : NULL;
    if (!name) return -ENOENT;
    if (fstatat(folder, name, info, AT_SYMLINK_NOFOLLOW) != 0) return -errno;
    if (strcmp(name, ".") != 0 && !S_ISREG(info->st_mode)) return -ENOENT;
    return 0;
}

static int readdir_folder(const char* path, void* buffer, fuse_fill_dir_t fill, off_t offset,
                          struct fuse_file_info* file, enum fuse_readdir_flags flags) {
    (void)offset, (void)file, (void)flags;
    if (!path || strcmp(path, "/") != 0) return -ENOENT;
    int copy = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* listing = copy < 0 ? NULL : fdopendir(copy);
    if (!listing) return -errno;
    for (struct dirent* entry; (entry = readdir(listing)) != NULL;) fill(buffer, entry->d_name, NULL, 0, 0);
    closedir(listing);
    return 0;
}

// The kernel passes O_TRUNC on to the open (libfuse asks for atomic O_TRUNC).
static int open_file(const char* path, struct fuse_file_info* file) {
    const char* name = inside(path);
    if (!name) return -ENOENT;
    if (!writable && (file->flags & O_ACCMODE) != O_RDONLY) return -EACCES;
    int fd = openat(folder, name, (file->flags & (O_ACCMODE | O_TRUNC | O_APPEND)) | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -errno;
    file->fh = (uint64_t)fd;
    return 0;
}

static int create_file(const char* path, mode_t mode, struct fuse_file_info* file) {
    const char* name = inside(path);
    if (!name || strcmp(name, ".") == 0) return -ENOENT;
    if (!writable) return -EROFS;
    if (!S_ISREG(mode)) return -ENOTSUP;
    int flags = (file->flags & (O_ACCMODE | O_TRUNC | O_APPEND | O_EXCL)) | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
    int fd = openat(folder, name, flags, mode & 07777);
    if (fd < 0) return -errno;
    file->fh = (uint64_t)fd;
    return 0;
}

static int read_file(const char* path, char* buffer, size_t size, off_t offset, struct fuse_file_info* file) {
    (void)path;
    ssize_t got = pread((int)file->fh, buffer, size, offset);
    return got < 0 ? -errno : (int)got;
}

static int write_file(const char* path, const char* data, size_t size, off_t offset, struct fuse_file_info* file) {
    (void)path;
    ssize_t put = pwrite((int)file->fh, data, size, offset);
    return put < 0 ? -errno : (int)put;
}

static int truncate_file(const char* path, off_t size, struct fuse_file_info* file) {
    if (!writable) return -EROFS;
    if (file && file->fh != 0) return ftruncate((int)file->fh, size) == 0 ? 0 : -errno;
    const char* name = path ? inside(path) : NULL;
    if (!name || strcmp(name, ".") == 0) return -ENOENT;
    int fd = openat(folder, name, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -errno;
    int cut = ftruncate(fd, size) == 0 ? 0 : -errno;
    close(fd);
    return cut;
}

static int unlink_file(const char* path) {
    const char* name = inside(path);
    if (!name || strcmp(name, ".") == 0) return -ENOENT;
    if (!writable) return -EROFS;
    return unlinkat(folder, name, 0) == 0 ? 0 : -errno;
}

// Nothing is held back between writes, so a close has nothing to hand on.
static int flush_file(const char* path, struct fuse_file_info* file) {
    (void)path, (void)file;
    return 0;
}

static int fsync_file(const char* path, int dataOnly, struct fuse_file_info* file) {
    (void)path;
    int synced = dataOnly ? fdatasync((int)file->fh) : fsync((int)file->fh);
    return synced == 0 ? 0 : -errno;
}

static int release_file(const char* path, struct fuse_file_info* file) {
    (void)path;
    close((int)file->fh);
    return 0;
}

// Reads and writes of up to 1 MiB a request, as tarnu-fs asks for; the
// benchmark widens the mount's read-ahead to tarnu-fs's after mounting.
// Calls on an open file need no path: the descriptor answers them.
static void* init(struct fuse_conn_info* connection, struct fuse_config* config) {
    config->nullpath_ok = 1;
    connection->max_read = 1 << 20;
    connection->max_write = 1 << 20;
    return NULL;
}

static const struct fuse_operations operations = {
    .init = init,
    .getattr = getattr,
    .readdir = readdir_folder,
    .open = open_file,
    .create = create_file,
    .read = read_file,
    .write = write_file,
    .truncate = truncate_file,
    .unlink = unlink_file,
    .flush = flush_file,
    .fsync = fsync_file,
    .release = release_file,
};

int main(int argc, char** argv) {
    if (argc == 4 && strcmp(argv[1], "-w") == 0) {
        writable = 1;
        argv[1] = argv[0];
        ++argv, --argc;
    }
    if (argc != 3) {
        fprintf(stderr, "usage: bench-passthrough-fs [-w] FOLDER MOUNTPOINT\n");
        return 2;
    }
    folder = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        perror(argv[1]);
        return 1;
    }
    // The same bounds of a request tarnu-fs mounts with.
    char options[] = "ro,fsname=bench-passthrough,max_read=1048576";
    char* arguments[] = {argv[0], "-o", writable ? options + 3 : options, argv[2], NULL};
    return fuse_main(4, arguments, &operations, NULL);
}
