#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarnu {

// What the application and the privileged mount helper say to each other over
// the helper's Unix socket: one JSON object per line each way, one request
// and one reply per exchange.
//
//   request  {"operation":"prepare"}                 the main drive's mount point
//            {"operation":"remove","name":"Photos"}  a named mount point
//   reply    {}                                      done
//            {"error":"<text a person reads>"}       refused or failed

inline constexpr std::string_view defaultHelperSocket = "/run/tarnu-mount-helper.sock";
inline constexpr std::string_view defaultHelperRoot = "/media/tarnu";
// The folder of the main drive inside the helper's root.
inline constexpr std::string_view mainVolumeName = "Tarnu";
// A longer line is not a request; names are at most 64 characters.
inline constexpr std::size_t maxHelperLine = 64 * 1024;

struct MountHelperRequest {
    enum class Operation { prepare, remove };

    Operation operation = Operation::prepare;
    // Absent for the main drive's mount point.
    std::optional<std::string> name;

    // One line, with its line feed.
    std::string encode() const;
    // Nothing for anything but a well-formed request (the line feed is optional).
    static std::optional<MountHelperRequest> decode(std::string_view line);

    bool operator==(const MountHelperRequest&) const = default;
};

struct MountHelperReply {
    // Absent when the helper did what was asked.
    std::optional<std::string> error;

    std::string encode() const;
    static std::optional<MountHelperReply> decode(std::string_view line);

    bool operator==(const MountHelperReply&) const = default;
};

// The mount point `root`/`name` when `name` may be a folder of its own there:
// 1 to 64 user-perceived characters (grapheme clusters), not beginning with
// ".", free of "/", NUL and ":", valid UTF-8, and unchanged by trimming white
// space and line breaks at both ends. Nothing otherwise. The application
// checks names with this rule before it asks, and the helper again when asked.
std::optional<std::filesystem::path> volumePath(const std::filesystem::path& root, std::string_view name);

// The text with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string lossyUTF8(std::string_view bytes);

}  // namespace tarnu
