// tarnu-mount-helper: the privileged helper that makes and removes the
// mount-point folders of the drives under its root for the signed-in user.
// Started as root by systemd on its socket (tarnu-mount-helper.socket); it
// can also listen itself with --socket.
//
//   tarnu-mount-helper [--socket PATH] [--root DIR] [--trust PROGRAM]...

#include <systemd/sd-daemon.h>

#include <csignal>
#include <cstdio>
#include <string_view>

#include "MountHelper/Service/MountHelperServer.h"
#include "TarnuCore/Platform/UnifiedLog.h"

#ifndef TARNU_INSTALLED_APPLICATION
// The build may define another path; it is trusted only when no --trust is given.
#define TARNU_INSTALLED_APPLICATION "/usr/bin/tarnu"
#endif

namespace {

// Lets the signal handler reach the server in main. It is null outside the time that server is
// running, and the handler then does nothing.
tarnu::MountHelperServer* runningServer = nullptr;

void stopServer(int) {
    if (runningServer) runningServer->stop();
}

int usage() {
    std::fputs("usage: tarnu-mount-helper [--socket PATH] [--root DIR] [--trust PROGRAM]...\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    tarnu::HelperSettings settings;
    std::filesystem::path socketPath{tarnu::defaultHelperSocket};
    for (int i = 1; i < argc; ++i) {
        std::string_view option = argv[i];
        // Each option takes a value, so `--root` as the last argument ends in the usage text and
        // exit status 2, before its name is even looked at.
        if (i + 1 >= argc) return usage();
        if (option == "--socket") {
            socketPath = argv[++i];
        } else if (option == "--root") {
            settings.root = argv[++i];
        } else if (option == "--trust") {
            // Repeated --trust options add up, while a later --socket or --root replaces the
            // earlier one.
            settings.trustedPrograms.emplace_back(argv[++i]);
        } else {
            return usage();
        }
    }
    if (settings.trustedPrograms.empty()) settings.trustedPrograms.emplace_back(TARNU_INSTALLED_APPLICATION);

    tarnu::UnifiedLog log("helper");
    tarnu::UniqueFd listening;
    // The 1 clears systemd's variables from the environment once they are read. A negative result
    // (an error) is handled like 0: the helper listens at socketPath itself.
    int passed = sd_listen_fds(1);
    if (passed == 1) {
        listening = tarnu::UniqueFd(SD_LISTEN_FDS_START);
    } else if (passed > 1) {
        log.error("expected one socket from systemd");
        return 1;
    } else {
        std::error_code error;
        listening = tarnu::MountHelperServer::listen(socketPath, error);
        if (!listening) {
            log.error("cannot listen on " + socketPath.string() + ": " + error.message());
            std::fprintf(stderr, "tarnu-mount-helper: cannot listen on %s: %s\n", socketPath.c_str(),
                         error.message().c_str());
            return 1;
        }
    }

    tarnu::MountHelperServer server(std::move(settings), std::move(listening));
    // Set before the handlers are installed, so the first signal already finds the server.
    runningServer = &server;
    struct sigaction action {};
    action.sa_handler = stopServer;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    // Writing to a peer that has gone then fails with EPIPE instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    log.info("listening");
    server.serve();
    // The server is destroyed when main returns; a signal from here on must not reach it.
    runningServer = nullptr;
    return 0;
}
