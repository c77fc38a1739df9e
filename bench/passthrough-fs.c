// bench-passthrough-fs FOLDER MOUNTPOINT: FOLDER's regular files, read-only,
// through a FUSE mount that answers every read with one pread of the file
// underneath; returns once the mount is up. The mount benchmark reads the
// chunk cache's files through it: what a 4 KiB read of a file region costs
// when FUSE sits in between and nothing has to be checked or decrypted (the
// cost a plaintext cache such as rclone's pays).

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

// Paths below the root are one component: a file of FOLDER itself.
static const char* inside(const char* path) {
    if (path[0] != '/' || strchr(path + 1, '/') != NULL || strcmp(path + 1, "..") == 0) return NULL;
    return path[1] ? path + 1 : ".";
}

static int getattr(const char* path, struct stat* info, struct fuse_file_info* file) {
    (void)file;
    const char* name = inside(path);
    if (!name) return -ENOENT;
    if (fstatat(folder, name, info, AT_SYMLINK_NOFOLLOW) != 0) return -errno;
    if (strcmp(name, ".") != 0 && !S_ISREG(info->st_mode)) return -ENOENT;
    return 0;
}

static int readdir_folder(const char* path, void* buffer, fuse_fill_dir_t fill, off_t offset,
                          struct fuse_file_info* file, enum fuse_readdir_flags flags) {
    (void)offset, (void)file, (void)flags;
    if (strcmp(path, "/") != 0) return -ENOENT;
    int copy = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* listing = copy < 0 ? NULL : fdopendir(copy);
    if (!listing) return -errno;
    for (struct dirent* entry; (entry = readdir(listing)) != NULL;) fill(buffer, entry->d_name, NULL, 0, 0);
    closedir(listing);
    return 0;
}

static int open_file(const char* path, struct fuse_file_info* file) {
    const char* name = inside(path);
    if (!name) return -ENOENT;
    if ((file->flags & O_ACCMODE) != O_RDONLY) return -EACCES;
    int fd = openat(folder, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -errno;
    file->fh = (uint64_t)fd;
    return 0;
}

static int read_file(const char* path, char* buffer, size_t size, off_t offset, struct fuse_file_info* file) {
    (void)path;
    ssize_t got = pread((int)file->fh, buffer, size, offset);
    return got < 0 ? -errno : (int)got;
}

static int release_file(const char* path, struct fuse_file_info* file) {
    (void)path;
    close((int)file->fh);
    return 0;
}

// Reads of up to 1 MiB a request, as tarnu-fs asks for; the benchmark widens
// the mount's read-ahead to tarnu-fs's after mounting.
static void* init(struct fuse_conn_info* connection, struct fuse_config* config) {
    (void)config;
    connection->max_read = 1 << 20;
    return NULL;
}

static const struct fuse_operations operations = {
    .init = init,
    .getattr = getattr,
    .readdir = readdir_folder,
    .open = open_file,
    .read = read_file,
    .release = release_file,
};

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: bench-passthrough-fs FOLDER MOUNTPOINT\n");
        return 2;
    }
    folder = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        perror(argv[1]);
        return 1;
    }
    char* arguments[] = {argv[0], "-o", "ro,fsname=bench-passthrough,max_read=1048576", argv[2], NULL};
    return fuse_main(4, arguments, &operations, NULL);
}
