#pragma once

// fp-config.json at the top of the shared container: the one remote file the
// provider shows. No program of the system writes it; it is read once when
// the provider starts, and anything wrong with it leaves no configuration.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarnu {

struct SpikeConfig {
    // The name the file is shown under: one path component.
    std::string filename;
    // The file's length in bytes, never negative; the upper bound of every fetch.
    std::int64_t size = 0;
    // An https address, or http on this computer only (a test server).
    std::string url;

    bool operator==(const SpikeConfig&) const = default;
};

namespace SpikeConfigFile {

inline constexpr std::string_view fileName = "fp-config.json";
// Far more than three keys need; a larger file is not a configuration.
inline constexpr std::size_t maxBytes = 65'536;

// Whether the provider may fetch from `url`: an absolute https address, or an
// http one whose host is this computer. Anything else could send the
// request, and what it answers, through a network nobody vouched for.
bool isAcceptedAddress(std::string_view url);

// The configuration in `text`: a JSON object with the string "filename", the
// integer "size" and the string "url"; other keys are ignored. Nothing when
// a key is missing or of another kind (a "size" written as text, a fraction
// or below zero), when the name cannot stand as one file name, or when the
// address is not accepted.
std::optional<SpikeConfig> decode(std::string_view text);

// The configuration of `container` (nothing without a container, a readable
// regular file or a valid configuration).
std::optional<SpikeConfig> load(const std::optional<std::filesystem::path>& container);

}  // namespace SpikeConfigFile
}  // namespace tarnu
