#include "TarnuCore/Platform/NetworkMeter.h"

#include <fmt/format.h>
#include <systemd/sd-bus.h>

#include <cstdint>
#include <memory>
#include <system_error>
#include <utility>

#include "TarnuCore/Platform/SdBus.h"
#include "TarnuCore/Platform/UnifiedLog.h"

namespace tarnu {
namespace {

constexpr const char* networkManagerService = "org.freedesktop.NetworkManager";
constexpr const char* networkManagerObject = "/org/freedesktop/NetworkManager";
constexpr const char* networkManagerInterface = "org.freedesktop.NetworkManager";

// NetworkManager's NMMetered. The guesses come from the kind of link (a mobile
// modem, a phone's hotspot); they are what most metered networks report, so
// a guessed "yes" counts as metered.
enum : std::uint32_t { meteredUnknown = 0, meteredYes = 1, meteredNo = 2, meteredGuessYes = 3, meteredGuessNo = 4 };

using Bus = SdBus;
using Slot = SdBusSlot;
using Message = SdBusMessage;

// Why a question went unanswered, for the debug log. Holds no address: the
// bus address of a private bus can name a user's runtime folder.
struct Failure {
    std::string reason;
};

struct PendingReply {
    bool answered = false;
    std::optional<std::uint32_t> metered;
    std::string failure;
};

int onReply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
    auto& pending = *static_cast<PendingReply*>(userdata);
    pending.answered = true;
    if (const sd_bus_error* error = sd_bus_message_get_error(reply)) {
        pending.failure = error->name ? error->name : "an error without a name";
        return 0;
    }
    std::uint32_t value = 0;
    if (sd_bus_message_enter_container(reply, 'v', "u") <= 0 || sd_bus_message_read(reply, "u", &value) <= 0) {
        pending.failure = "the Metered property is not an unsigned 32-bit integer";
        return 0;
    }
    pending.metered = value;
    return 0;
}

Bus openBus(const std::optional<std::string>& address) {
    sd_bus* raw = nullptr;
    int result = 0;
    if (!address) {
        result = sd_bus_open_system(&raw);
        if (result < 0) throw Failure{"cannot connect to the system bus: " + sdBusErrorText(result)};
        return Bus(raw);
    }
    result = sd_bus_new(&raw);
    if (result < 0) throw Failure{"cannot create a bus connection: " + sdBusErrorText(result)};
    Bus bus(raw);
    if ((result = sd_bus_set_address(bus.get(), address->c_str())) < 0 ||
        (result = sd_bus_set_bus_client(bus.get(), 1)) < 0 || (result = sd_bus_start(bus.get())) < 0) {
        throw Failure{"cannot connect to the bus: " + sdBusErrorText(result)};
    }
    return bus;
}

std::uint64_t microseconds(std::chrono::steady_clock::duration duration) {
    auto count = std::chrono::ceil<std::chrono::microseconds>(duration).count();
    return count > 0 ? std::uint64_t(count) : 1;
}

// Reads NetworkManager's Metered property, giving up at `timeout` whatever
// stage the connection is in. sd-bus's own blocking call bounds only the
// method call; the authentication and Hello before it wait far longer, so the
// connection is driven here against one deadline instead.
std::uint32_t readMetered(const std::optional<std::string>& address, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    Bus bus = openBus(address);

    sd_bus_message* rawCall = nullptr;
    int result = sd_bus_message_new_method_call(bus.get(), &rawCall, networkManagerService, networkManagerObject,
                                                "org.freedesktop.DBus.Properties", "Get");
    if (result < 0) throw Failure{"cannot build the request: " + sdBusErrorText(result)};
    Message call(rawCall);
    if ((result = sd_bus_message_append(call.get(), "ss", networkManagerInterface, "Metered")) < 0) {
        throw Failure{"cannot build the request: " + sdBusErrorText(result)};
    }

    PendingReply pending;
    sd_bus_slot* rawSlot = nullptr;
    result = sd_bus_call_async(bus.get(), &rawSlot, call.get(), onReply, &pending, microseconds(timeout));
    if (result < 0) throw Failure{"cannot send the request: " + sdBusErrorText(result)};
    // Released before the bus closes: a pending slot must not call back into
    // `pending` once this function has returned.
    Slot slot(rawSlot);

    while (!pending.answered) {
        if ((result = sd_bus_process(bus.get(), nullptr)) < 0) {
            throw Failure{"the bus connection failed: " + sdBusErrorText(result)};
        }
        if (pending.answered) break;
        auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) throw Failure{"no answer in time"};
        if (result > 0) continue;  // more may be waiting to be processed
        if ((result = sd_bus_wait(bus.get(), microseconds(left))) < 0) {
            throw Failure{"the bus connection failed: " + sdBusErrorText(result)};
        }
    }
    if (!pending.metered) throw Failure{pending.failure};
    return *pending.metered;
}

}  // namespace

SystemNetworkMeter::SystemNetworkMeter(std::optional<std::string> busAddress, std::chrono::milliseconds timeout)
    : busAddress_(std::move(busAddress)), timeout_(timeout) {}

// A connection per call rather than one kept open: sd-bus connections belong
// to one thread at a time, the question is asked rarely, and a fresh
// connection never carries a broken state over from a bus or NetworkManager
// that restarted since the last call.
bool SystemNetworkMeter::isMetered() {
    try {
        std::uint32_t metered = readMetered(busAddress_, timeout_);
        return metered == meteredYes || metered == meteredGuessYes;
    } catch (const Failure& failure) {
        UnifiedLog("network").debug(fmt::format(
            "NetworkManager's metered state is unknown ({}); the network counts as not metered", failure.reason));
        return false;
    }
}

}  // namespace tarnu
