#pragma once

// The file-provider domains of Linux: each added domain is a tarnu-fp mount
// at <root>/<display name> (the one domain "tarnu" at
// $XDG_RUNTIME_DIR/tarnu-provider/Tarnu). Adding mounts it, removing
// unmounts it, the domains are the mount table's fuse.tarnu-fp entries under
// the root, and evicting the served item remounts it, which drops every byte
// the mount kept. Blocking calls: each completion is called once, before the
// call returns, on the caller's thread.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "Tarnu/Store/DriveDomain.h"

namespace tarnu {

inline constexpr std::string_view providerMountType = "fuse.tarnu-fp";

struct ProviderMountSettings {
    // `tarnu-fp MOUNTPOINT`, which returns once the mount is up.
    std::filesystem::path program = defaultProgram();
    // `fusermount3 -u MOUNTPOINT`.
    std::filesystem::path unmountProgram = "/usr/bin/fusermount3";
    // Where the domains' folders are made.
    std::filesystem::path root = defaultRoot();
    // A mount or unmount still running after this fails.
    std::chrono::milliseconds timeout = std::chrono::seconds(60);
    std::filesystem::path mountTable = "/proc/self/mountinfo";

    // The defaults, with the program of $TARNU_FP_PROGRAM when that is an
    // absolute path (a build tree's tarnu-fp, not installed yet).
    static ProviderMountSettings standard();
    static std::filesystem::path defaultProgram();
    // $XDG_RUNTIME_DIR/tarnu-provider, else the temporary folder's.
    static std::filesystem::path defaultRoot();
};

class ProviderMountManager final : public FileProviderManager {
  public:
    explicit ProviderMountManager(ProviderMountSettings settings = {});

    void add(const FileProviderDomain& domain, std::function<void(DomainError)> completion) override;
    void remove(const FileProviderDomain& domain, std::function<void(DomainError)> completion) override;
    void domains(std::function<void(std::vector<FileProviderDomain>, DomainError)> completion) override;
    std::shared_ptr<FileProviderItemManager> itemManager(const FileProviderDomain& domain) override;

    // Where a domain is mounted; nothing when its name cannot be a folder's.
    std::optional<std::filesystem::path> mountPoint(const FileProviderDomain& domain) const;

    DomainError mount(const FileProviderDomain& domain) const;
    DomainError unmount(const FileProviderDomain& domain) const;

  private:
    bool isMounted(const std::filesystem::path& point) const;

    const ProviderMountSettings settings_;
};

}  // namespace tarnu
