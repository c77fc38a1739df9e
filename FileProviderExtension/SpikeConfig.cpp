/*
 * Reads the configuration file into memory within a size limit, parses it as JSON and checks each
 * value before a SpikeConfig is built from it. Loading hands its text to decoding, which in turn
 * asks the address check. Every failure ends in the same empty result, so a caller holding a
 * SpikeConfig can rely on all the checks having passed.
 */
#include "FileProviderExtension/SpikeConfig.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "TarnuCore/Net/URL.h"
#include "TarnuCore/Platform/PathSafety.h"

namespace tarnu::SpikeConfigFile {

bool isAcceptedAddress(std::string_view url) {
    auto parts = parseURL(url);
    if (!parts) return false;
    return parts->scheme == "https" || (parts->scheme == "http" && isLoopbackHost(parts->host));
}

std::optional<SpikeConfig> decode(std::string_view text) {
    // With exceptions switched off, malformed text gives a discarded value, which the next line
    // turns away.
    auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return std::nullopt;
    auto filename = json.find("filename");
    auto size = json.find("size");
    auto url = json.find("url");
    if (filename == json.end() || size == json.end() || url == json.end()) return std::nullopt;
    // The integer test also holds for unsigned values, which is why the range is checked
    // separately before the conversion to a signed length.
    if (!filename->is_string() || !url->is_string() || !size->is_number_integer()) return std::nullopt;
    // A count beyond a signed 64-bit length is no length at all.
    if (size->is_number_unsigned() && size->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
        return std::nullopt;
    SpikeConfig config{filename->get<std::string>(), size->get<std::int64_t>(), url->get<std::string>()};
    if (config.size < 0) return std::nullopt;
    // The name becomes an entry of the mounted folder.
    if (!isSafePathComponent(config.filename) || config.filename.size() > NAME_MAX) return std::nullopt;
    if (!isAcceptedAddress(config.url)) return std::nullopt;
    return config;
}

std::optional<SpikeConfig> load(const std::optional<std::filesystem::path>& container) {
    if (!container) return std::nullopt;
    std::error_code error;
    UniqueFd fd = openRegular(*container / fileName, O_RDONLY, 0, error);
    if (!fd) return std::nullopt;
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        // A signal that interrupts the read is no failure; the same read is tried again.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
        // Checked after each chunk, so the text never outgrows the limit by more than one buffer
        // of 4096 bytes.
        if (text.size() > maxBytes) return std::nullopt;
    }
    return decode(text);
}

}  // namespace tarnu::SpikeConfigFile
