// tarnu-test-fs SOURCE MOUNTPOINT [UID]: a read-only volume holding one
// file, "hello", mounted the way the volume program mounts a drive (type
// fuse.tarnu, mounted from SOURCE) and returning once the volume is up.
// Run as root with UID, it mounts the volume itself on behalf of that user,
// as if the user had mounted it (for machines where only root may open
// /dev/fuse).

#define FUSE_USE_VERSION 31
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

static const char content[] = "hello from tarnu-test-fs\n";

static int getattr(const char* path, struct stat* info, struct fuse_file_info* file) {
    (void)file;
    memset(info, 0, sizeof *info);
    if (strcmp(path, "/") == 0) {
        info->st_mode = S_IFDIR | 0755;
        info->st_nlink = 2;
        return 0;
    }
    if (strcmp(path, "/hello") == 0) {
        info->st_mode = S_IFREG | 0444;
        info->st_nlink = 1;
        info->st_size = sizeof content - 1;
        return 0;
    }
    return -ENOENT;
}

static int readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t offset, struct fuse_file_info* file,
                   enum fuse_readdir_flags flags) {
    (void)offset, (void)file, (void)flags;
    if (strcmp(path, "/") != 0) return -ENOENT;
    fill(buffer, ".", NULL, 0, 0);
    fill(buffer, "..", NULL, 0, 0);
    fill(buffer, "hello", NULL, 0, 0);
    return 0;
}

static int open_file(const char* path, struct fuse_file_info* file) {
    if (strcmp(path, "/hello") != 0) return -ENOENT;
    if ((file->flags & O_ACCMODE) != O_RDONLY) return -EACCES;
    return 0;
}

static int read_file(const char* path, char* buffer, size_t size, off_t offset, struct fuse_file_info* file) {
    (void)file;
    if (strcmp(path, "/hello") != 0) return -ENOENT;
    size_t length = sizeof content - 1;
    if ((size_t)offset >= length) return 0;
    if (size > length - (size_t)offset) size = length - (size_t)offset;
    memcpy(buffer, content + offset, size);
    return (int)size;
}

static const struct fuse_operations operations = {
    .getattr = getattr,
    .readdir = readdir,
    .open = open_file,
    .read = read_file,
};

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        fprintf(stderr, "usage: tarnu-test-fs SOURCE MOUNTPOINT [UID]\n");
        return 2;
    }
    if (argc == 4) {
        int device = open("/dev/fuse", O_RDWR | O_CLOEXEC);
        if (device < 0) {
            perror("open /dev/fuse");
            return 1;
        }
        unsigned user = (unsigned)strtoul(argv[3], NULL, 10);
        char data[128];
        snprintf(data, sizeof data, "fd=%d,rootmode=40000,user_id=%u,group_id=%u", device, user, user);
        if (mount(argv[1], argv[2], "fuse.tarnu", MS_NOSUID | MS_NODEV, data) != 0) {
            perror("mount");
            return 1;
        }
        char served[32];
        snprintf(served, sizeof served, "/dev/fd/%d", device);
        char* arguments[] = {argv[0], served, NULL};
        return fuse_main(2, arguments, &operations, NULL);
    }
    // Option values escape "," and "\" with a backslash.
    size_t length = strlen(argv[1]);
    char* options = malloc(length * 2 + 64);
    if (!options) return 1;
    char* at = options + sprintf(options, "fsname=");
    for (size_t i = 0; i < length; ++i) {
        if (argv[1][i] == ',' || argv[1][i] == '\\') *at++ = '\\';
        *at++ = argv[1][i];
    }
    strcpy(at, ",subtype=tarnu");
    char* arguments[] = {argv[0], "-o", options, argv[2], NULL};
    int status = fuse_main(4, arguments, &operations, NULL);
    free(options);
    return status;
}
