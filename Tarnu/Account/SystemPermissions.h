#pragma once

// What the Permissions pane reads of this system itself (the root model
// reports the rest): whether the file manager's badges can show, and the one
// privileged command that turns the mount helper on. Reading starts no
// process, so the pane may read on its timer from the main thread.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarnu {

class SystemPermissions {
  public:
    // The command that turns the mount helper on, run through pkexec; fixed,
    // never built from anything outside.
    static const std::vector<std::string>& helperCommand();

    struct Places {
        // Where the file manager loads its extensions from; nothing: its
        // standard folders.
        std::optional<std::vector<std::filesystem::path>> extensionFolders;
        // The PATH value pkexec and nautilus are looked for in; nothing:
        // /usr/bin and /bin for pkexec, this process's PATH for nautilus.
        std::optional<std::string> searchPath;
    };

    SystemPermissions() = default;
    explicit SystemPermissions(Places places) : places_(std::move(places)) {}
    virtual ~SystemPermissions() = default;

    // Tarnu's Nautilus module is installed and so is Nautilus.
    virtual bool fileManagerBadges() const;
    // pkexec in the system's own folders (or the search path given);
    // nothing without it.
    virtual std::optional<std::filesystem::path> pkexec() const;
    // Runs pkexec with helperCommand() on a worker (no shell) and calls
    // `done` on the main thread with nothing once it succeeded, else the
    // sentence a person reads. Nothing runs without pkexec, and `done`
    // then gets a failure.
    using Done = std::function<void(std::optional<std::string> failure)>;
    virtual void enableHelper(Done done) const;

  private:
    // Looks in the search path given, else in `fallback`, else in PATH.
    std::optional<std::filesystem::path> onSearchPath(const std::string& program,
                                                      std::optional<std::string> fallback = std::nullopt) const;

    Places places_;
};

}  // namespace tarnu
