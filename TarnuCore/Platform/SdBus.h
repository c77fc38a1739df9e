#pragma once

#include <systemd/sd-bus.h>

#include <memory>
#include <string>
#include <system_error>

namespace tarnu {

// Owning handles of sd-bus objects, for the D-Bus clients of the platform
// layers (the network meter, the desktop notifications).

struct SdBusCloser {
    // Closing without flushing: flushing waits for a bus that may be the very
    // one that hangs, and nothing these clients sent needs to arrive.
    void operator()(sd_bus* bus) const { sd_bus_close_unref(bus); }
};
using SdBus = std::unique_ptr<sd_bus, SdBusCloser>;

struct SdBusSlotReleaser {
    void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
using SdBusSlot = std::unique_ptr<sd_bus_slot, SdBusSlotReleaser>;

struct SdBusMessageReleaser {
    void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using SdBusMessage = std::unique_ptr<sd_bus_message, SdBusMessageReleaser>;

// The text of an sd-bus result, which is a negative errno.
inline std::string sdBusErrorText(int negativeErrno) {
    return std::error_code(-negativeErrno, std::generic_category()).message();
}

}  // namespace tarnu
