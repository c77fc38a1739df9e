#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "TarnuCore/Platform/NetworkMeter.h"
#include "TarnuCore/Platform/UniqueFd.h"
#include "support/LogCapture.h"
#include "support/PrivateBus.h"
#include "support/TemporaryFolder.h"

namespace tarnu {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;
using test::PrivateBus;
using test::TemporaryFolder;

// NetworkManager as far as the meter sees it: the name, the object and its
// Metered property, served on a thread of its own. `signature` chooses the
// property's D-Bus type; a fake that does not `answer` owns the name and
// never replies, like a hung service.
class FakeNetworkManager {
  public:
    explicit FakeNetworkManager(const std::string& address, std::string_view signature = "u", bool answer = true)
        : stop_(::eventfd(0, EFD_CLOEXEC)) {
        check(sd_bus_new(&bus_), "sd_bus_new");
        check(sd_bus_set_address(bus_, address.c_str()), "sd_bus_set_address");
        check(sd_bus_set_bus_client(bus_, 1), "sd_bus_set_bus_client");
        check(sd_bus_start(bus_), "sd_bus_start");
        const sd_bus_vtable* vtable = signature == "u" ? unsignedVtable : textVtable;
        check(sd_bus_add_object_vtable(bus_, &slot_, "/org/freedesktop/NetworkManager",
                                       "org.freedesktop.NetworkManager", vtable, this),
              "sd_bus_add_object_vtable");
        // Owning the name only after the object exists: from here on every
        // question reaches a served property.
        check(sd_bus_request_name(bus_, "org.freedesktop.NetworkManager", 0), "sd_bus_request_name");
        if (answer) server_ = std::thread([this] { serve(); });
    }
    ~FakeNetworkManager() {
        std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(stop_.get(), &one, sizeof one);
        if (server_.joinable()) server_.join();
        sd_bus_slot_unref(slot_);
        sd_bus_close_unref(bus_);
    }
    FakeNetworkManager(const FakeNetworkManager&) = delete;
    FakeNetworkManager& operator=(const FakeNetworkManager&) = delete;

    void setMetered(std::uint32_t value) { metered_ = value; }

  private:
    static void check(int result, const char* what) {
        if (result < 0) throw std::runtime_error(std::string(what) + ": " + std::strerror(-result));
    }

    static int unsignedGetter(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* self,
                              sd_bus_error*) {
        return sd_bus_message_append(reply, "u", static_cast<FakeNetworkManager*>(self)->metered_.load());
    }
    static int textGetter(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* self,
                          sd_bus_error*) {
        return sd_bus_message_append(reply, "s", "1");
    }
    static constexpr sd_bus_vtable unsignedVtable[] = {
        SD_BUS_VTABLE_START(0), SD_BUS_PROPERTY("Metered", "u", unsignedGetter, 0, 0), SD_BUS_VTABLE_END};
    static constexpr sd_bus_vtable textVtable[] = {
        SD_BUS_VTABLE_START(0), SD_BUS_PROPERTY("Metered", "s", textGetter, 0, 0), SD_BUS_VTABLE_END};

    void serve() {
        for (;;) {
            int result;
            while ((result = sd_bus_process(bus_, nullptr)) > 0) {
            }
            if (result < 0) return;
            pollfd fds[2] = {{.fd = sd_bus_get_fd(bus_), .events = short(sd_bus_get_events(bus_))},
                             {.fd = stop_.get(), .events = POLLIN}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
            if (fds[1].revents) return;
        }
    }

    UniqueFd stop_;
    sd_bus* bus_ = nullptr;
    sd_bus_slot* slot_ = nullptr;
    std::atomic<std::uint32_t> metered_{0};
    std::thread server_;
};

TEST(NetworkMeter, MeteredAndGuessedMeteredCountAsMetered) {
    PrivateBus bus;
    FakeNetworkManager networkManager(bus.address());
    SystemNetworkMeter meter(bus.address());
    struct Case {
        std::uint32_t metered;
        bool expected;
    };
    // unknown, yes, no, guess-yes, guess-no, and a value NetworkManager may add later.
    for (auto [metered, expected] : {Case{0, false}, Case{1, true}, Case{2, false}, Case{3, true}, Case{4, false},
                                     Case{5, false}, Case{0xffffffff, false}}) {
        networkManager.setMetered(metered);
        EXPECT_EQ(meter.isMetered(), expected) << metered;
    }
}

TEST(NetworkMeter, DefaultsToTheSystemBus) {
    PrivateBus bus;
    FakeNetworkManager networkManager(bus.address());
    networkManager.setMetered(1);
    // Each test runs in a process of its own, so the variable goes with it.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
    EXPECT_TRUE(SystemNetworkMeter().isMetered());
}

TEST(NetworkMeter, NoAnswerMeansNotMetered) {
    PrivateBus bus;
    LogCapture log;
    struct Case {
        const char* name;
        std::string address;
    };
    std::vector<Case> cases = {
        {"no NetworkManager on the bus", bus.address()},
        {"no bus at the address", "unix:path=" + (bus.folder() / "absent").string()},
        {"an address that is no address", "not-a-bus-address"},
    };
    for (const auto& [name, address] : cases) EXPECT_FALSE(SystemNetworkMeter(address).isMetered()) << name;

    FakeNetworkManager textual(bus.address(), "s");
    EXPECT_FALSE(SystemNetworkMeter(bus.address()).isMetered()) << "a Metered property that is text";

    // The log says why, never where the bus is.
    ASSERT_FALSE(log.lines().empty());
    for (const auto& line : log.lines()) EXPECT_EQ(line.find(bus.folder().string()), std::string::npos) << line;
}

// A hung peer must cost a caller the time-out and no more, at every stage:
// a bus that never completes the handshake as well as a service that never
// replies.
TEST(NetworkMeter, HungBusOrServiceGivesUpAtTheTimeOut) {
    PrivateBus bus;
    FakeNetworkManager silent(bus.address(), "u", /*answer=*/false);

    // A socket that is listened on but never served: connecting succeeds and
    // the handshake waits for ever.
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(listener);
    sockaddr_un name{.sun_family = AF_UNIX};
    const auto path = (bus.folder() / "mute").string();
    std::strncpy(name.sun_path, path.c_str(), sizeof name.sun_path - 1);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&name), sizeof name), 0);
    ASSERT_EQ(::listen(listener.get(), 8), 0);

    for (const std::string& address : {bus.address(), "unix:path=" + path}) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(SystemNetworkMeter(address, 100ms).isMetered()) << address;
        // Far above the time-out, far below sd-bus's own waits of 25 s and more.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << address;
    }
}

}  // namespace
}  // namespace tarnu
