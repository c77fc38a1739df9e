#pragma once

#define FUSE_USE_VERSION 312
#include <fuse_lowlevel.h>

#include <ctime>
#include <memory>
#include <optional>

#include "FileProviderExtension/KeptContent.h"
#include "FileProviderExtension/ProviderItems.h"

namespace tarnu {

// The thin layer between the kernel and the provider's answers: the mount's
// root is the provider's root, its one entry the configured file (0444), and
// every change is EROFS. Each callback replies exactly once; no exception
// leaves one. Reads block the loop thread that carries them until the kept
// content has the bytes.
class ProviderAdapter {
  public:
    static constexpr unsigned maxTransfer = 1'048'576;
    static constexpr fuse_ino_t fileNode = 2;

    ProviderAdapter(std::optional<SpikeConfig> config, MimeTypes types);
    // The kept content reads go to; before the loop starts.
    void attach(std::unique_ptr<KeptContent> kept) { kept_ = std::move(kept); }
    void detach() { kept_.reset(); }

    static const fuse_lowlevel_ops& operations();

  private:
    static ProviderAdapter& of(fuse_req_t request);
    // The root's one entry, if there is a configuration.
    std::optional<ItemAnswer> file() const;
    struct stat attributes(fuse_ino_t node) const;

    static void init(void* userdata, fuse_conn_info* connection);
    static void lookup(fuse_req_t request, fuse_ino_t parent, const char* name);
    static void getattr(fuse_req_t request, fuse_ino_t node, fuse_file_info* file);
    static void open(fuse_req_t request, fuse_ino_t node, fuse_file_info* file);
    static void read(fuse_req_t request, fuse_ino_t node, std::size_t size, off_t offset, fuse_file_info* file);
    static void readdir(fuse_req_t request, fuse_ino_t node, std::size_t size, off_t offset, fuse_file_info* file);
    static void statfs(fuse_req_t request, fuse_ino_t node);
    static void getxattr(fuse_req_t request, fuse_ino_t node, const char* name, std::size_t size);
    static void listxattr(fuse_req_t request, fuse_ino_t node, std::size_t size);

    const std::optional<SpikeConfig> config_;
    const MimeTypes types_;
    const timespec started_;
    std::unique_ptr<KeptContent> kept_;
};

}  // namespace tarnu
