/*
 * Turns local paths into file URIs and hands them to the desktop's file manager in one blocking
 * D-Bus call on the user bus. The single-item function wraps its path in a list and takes the same
 * route, and a failure at any step comes back as false.
 */
#include "Tarnu/Mounting/FileManager.h"

#include <systemd/sd-bus.h>

#include "TarnuCore/Platform/SdBus.h"

namespace tarnu {

std::string fileURI(const std::filesystem::path& path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string uri = "file://";
    // Bytes are read as unsigned so that the shift below yields an index from 0 to 15 even above
    // 0x7F: a space (0x20) becomes %20, and the UTF-8 pair C3 A9 becomes %C3%A9.
    for (const unsigned char c : path.string()) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '~' || c == '/';
        if (plain) {
            uri += static_cast<char>(c);
        } else {
            uri += '%';
            uri += hex[c >> 4];
            uri += hex[c & 0xF];
        }
    }
    return uri;
}

bool showInFileManager(const std::filesystem::path& item) { return showItemsInFileManager({item}); }

bool showItemsInFileManager(const std::vector<std::filesystem::path>& items) {
    sd_bus* raw = nullptr;
    if (sd_bus_open_user(&raw) < 0) return false;
    SdBus bus(raw);
    sd_bus_message* call = nullptr;
    if (sd_bus_message_new_method_call(bus.get(), &call, "org.freedesktop.FileManager1",
                                       "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
                                       "ShowItems") < 0)
        return false;
    SdBusMessage message(call);
    if (sd_bus_message_open_container(call, 'a', "s") < 0) return false;
    for (const auto& item : items)
        if (sd_bus_message_append_basic(call, 's', fileURI(item).c_str()) < 0) return false;
    if (sd_bus_message_close_container(call) < 0 || sd_bus_message_append(call, "s", "") < 0) return false;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // A timeout of 0 selects sd-bus's default, so the caller waits here for a reply, an error or
    // that limit.
    const int result = sd_bus_call(bus.get(), call, 0, &error, &reply);
    sd_bus_error_free(&error);
    SdBusMessage owned(reply);
    return result >= 0;
}

}  // namespace tarnu
