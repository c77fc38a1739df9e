#pragma once

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "TarnuCore/Platform/UniqueFd.h"

// Stand-ins for the desktop's opener and file manager, for tests of what a
// program hands them.
namespace tarnu::test {

namespace fs = std::filesystem;

// An xdg-open first on PATH that writes each argument it gets on a line of
// its own, so the test sees exactly what the file manager would be given.
struct StandInOpener {
    explicit StandInOpener(const fs::path& folder) : log(folder / "opened.log") {
        fs::create_directories(folder / "bin");
        const auto script = folder / "bin" / "xdg-open";
        std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" << log.string()
                              << "'\n";
        ::chmod(script.c_str(), 0755);
        const char* path = std::getenv("PATH");
        saved = path ? path : "";
        ::setenv("PATH", ((folder / "bin").string() + ":" + saved).c_str(), 1);
    }
    ~StandInOpener() { ::setenv("PATH", saved.c_str(), 1); }

    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

    fs::path log;
    std::string saved;
};

// A file manager as far as revealing goes: owns org.freedesktop.FileManager1
// on a test's bus and records the items each ShowItems names. Served on a
// thread of its own; the test's session bus points at that bus meanwhile.
class RecordingFileManager {
  public:
    explicit RecordingFileManager(const std::string& address) : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (sd_bus_new(&bus_) < 0 || sd_bus_set_address(bus_, address.c_str()) < 0 ||
            sd_bus_set_bus_client(bus_, 1) < 0 || sd_bus_start(bus_) < 0 ||
            sd_bus_add_object_vtable(bus_, &slot_, "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
                                     vtable, this) < 0 ||
            sd_bus_request_name(bus_, "org.freedesktop.FileManager1", 0) < 0)
            throw std::runtime_error("cannot serve the file manager");
        const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        saved_ = session ? session : "";
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        server_ = std::thread([this] { serve(); });
    }
    ~RecordingFileManager() {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_.c_str(), 1);
        stopping_ = true;
        std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(wake_.get(), &one, sizeof one);
        server_.join();
        sd_bus_slot_unref(slot_);
        sd_bus_close_unref(bus_);
    }

    std::vector<std::vector<std::string>> shown() const {
        std::lock_guard lock(mutex_);
        return shown_;
    }

  private:
    static int showItems(sd_bus_message* message, void* userdata, sd_bus_error*) {
        auto& self = *static_cast<RecordingFileManager*>(userdata);
        char** uris = nullptr;
        int result = sd_bus_message_read_strv(message, &uris);
        if (result < 0) return result;
        std::vector<std::string> items;
        for (char** uri = uris; uri && *uri; ++uri) {
            items.push_back(*uri);
            std::free(*uri);
        }
        std::free(uris);
        {
            std::lock_guard lock(self.mutex_);
            self.shown_.push_back(items);
        }
        return sd_bus_reply_method_return(message, "");
    }
    static constexpr sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0), SD_BUS_METHOD("ShowItems", "ass", "", showItems, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END};
    void serve() {
        while (!stopping_) {
            int result;
            while ((result = sd_bus_process(bus_, nullptr)) > 0) {
            }
            if (result < 0) return;
            pollfd fds[2] = {{.fd = sd_bus_get_fd(bus_), .events = short(sd_bus_get_events(bus_))},
                             {.fd = wake_.get(), .events = POLLIN}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
        }
    }

    sd_bus* bus_ = nullptr;
    sd_bus_slot* slot_ = nullptr;
    UniqueFd wake_;
    std::atomic<bool> stopping_ = false;
    std::string saved_;
    mutable std::mutex mutex_;
    std::vector<std::vector<std::string>> shown_;
    std::thread server_;
};

}  // namespace tarnu::test
