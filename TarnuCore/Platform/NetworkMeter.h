#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace tarnu {

// Whether the network the machine uses right now costs by the byte (a mobile
// connection, a tethered phone, a link the person marked as metered). Large
// uploads wait while it is.
class NetworkMeter {
  public:
    virtual ~NetworkMeter() = default;

    // True on a metered network. Whatever cannot be found out answers false:
    // a network nobody says is metered is treated as an ordinary one.
    virtual bool isMetered() = 0;
};

// Asks NetworkManager over D-Bus whether the machine's current connectivity
// is metered. Machines without NetworkManager, or without a system bus at all,
// are never metered.
//
// Every call opens a connection of its own and closes it before returning, so
// the object is safe to use from any number of threads at once. A call never
// takes much longer than `timeout`, even when the bus or NetworkManager hangs,
// so a caller may block on it; still, keep it off threads that must not wait.
class SystemNetworkMeter final : public NetworkMeter {
  public:
    static constexpr std::chrono::milliseconds defaultTimeout{2000};

    // `busAddress` is a D-Bus address such as "unix:path=/run/bus"; none means
    // the system bus ($DBUS_SYSTEM_BUS_ADDRESS, else the standard socket).
    explicit SystemNetworkMeter(std::optional<std::string> busAddress = std::nullopt,
                                std::chrono::milliseconds timeout = defaultTimeout);

    bool isMetered() override;

  private:
    std::optional<std::string> busAddress_;
    std::chrono::milliseconds timeout_;
};

}  // namespace tarnu
