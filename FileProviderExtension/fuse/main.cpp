// tarnu-fp MOUNTPOINT [-f]
//
// Shows the one file of fp-config.json (in the shared container) read-only
// at MOUNTPOINT, as type fuse.tarnu-fp. Returns once the mount is up (it goes
// to the background unless -f). Fetched bytes are kept in a private folder
// under $XDG_RUNTIME_DIR, removed when the mount goes (`fusermount3 -u`, or
// SIGTERM, SIGINT, SIGHUP). Never mounted for other users: only the person
// who mounted it reaches the file.
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "FileProviderExtension/ContentFetch.h"
#include "FileProviderExtension/FPLog.h"
#include "FileProviderExtension/fuse/ProviderAdapter.h"
#include "TarnuCore/Platform/AppGroupContainer.h"

namespace {

int fail(const std::string& message) {
    std::fputs(("tarnu-fp: " + message + "\n").c_str(), stderr);
    return 1;
}

std::filesystem::path runtimeFolder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime == '/') return runtime;
    return std::filesystem::temp_directory_path();
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> positional;
    bool foreground = false, unknown = false;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        if (argument == "-f")
            foreground = true;
        else if (argument.starts_with("-"))
            unknown = true;
        else
            positional.push_back(argument);
    }
    if (unknown || positional.size() != 1) {
        std::fputs("usage: tarnu-fp MOUNTPOINT [-f]\n", stderr);
        return 2;
    }
    std::error_code error;
    const auto mountPoint = std::filesystem::absolute(positional.front(), error);
    if (error) return fail("no such mount point");

    auto config = tarnu::SpikeConfigFile::load(tarnu::sharedContainerURL());
    tarnu::fpLog(std::string("extension init, config ") + (config ? "loaded" : "MISSING"));
    tarnu::ProviderAdapter adapter(config, tarnu::MimeTypes::system());

    std::string options =
        fmt::format("fsname=tarnu-fp,subtype=tarnu-fp,ro,max_read={}", tarnu::ProviderAdapter::maxTransfer);
    std::vector<std::string> fuseArguments{argv[0], "-o", options};
    std::vector<char*> pointers;
    for (auto& argument : fuseArguments) pointers.push_back(argument.data());
    fuse_args fuseArgs = FUSE_ARGS_INIT(static_cast<int>(pointers.size()), pointers.data());
    auto* session = fuse_session_new(&fuseArgs, &tarnu::ProviderAdapter::operations(),
                                     sizeof(tarnu::ProviderAdapter::operations()), &adapter);
    if (!session) return fail("the mount options were not accepted");
    if (fuse_set_signal_handlers(session) != 0) {
        fuse_session_destroy(session);
        return fail("cannot handle signals");
    }
    if (fuse_session_mount(session, mountPoint.c_str()) != 0) {
        fuse_remove_signal_handlers(session);
        fuse_session_destroy(session);
        return fail(fmt::format("cannot mount at {}", mountPoint.string()));
    }
    // After the fork: the HTTP loops and the kept file are the serving
    // process's own.
    fuse_daemonize(foreground ? 1 : 0);
    if (config) {
        auto kept = tarnu::KeptContent::create(runtimeFolder(), config->size,
                                               std::make_shared<tarnu::ContentFetcher>(*config), error);
        if (!kept) tarnu::fpLog(fmt::format("cannot keep fetched ranges: {}", error.message()));
        adapter.attach(std::move(kept));
    }

    auto* loopConfig = fuse_loop_cfg_create();
    fuse_loop_cfg_set_max_threads(loopConfig, 16);
    int loop = fuse_session_loop_mt(session, loopConfig);
    fuse_loop_cfg_destroy(loopConfig);

    fuse_session_unmount(session);
    adapter.detach();
    fuse_remove_signal_handlers(session);
    fuse_session_destroy(session);
    return loop < 0 ? 1 : 0;
}
