#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TarnuCore/Catalog/CatalogText.h"
#include "TarnuCore/Drive/ProxyFile.h"
#include "TarnuCore/Drive/ProxyLedger.h"
#include "TarnuCrypto/UUID.h"

namespace tarnu {

// Which videos of a drive get a small editing copy (a proxy, at most
// 1920 x 1080) in a "Proxy" folder beside the clip, which comes next, which
// proxies lost their clip, and the proxy's frame size. Pure functions of the
// caller's values; texts compare under canonical equivalence.
namespace ProxyRules {

using Date = std::chrono::system_clock::time_point;

inline constexpr std::string_view folderName = "Proxy";
// Compared with the extension in lower case.
inline constexpr std::array<std::string_view, 3> videoExtensions{"mov", "mp4", "m4v"};
// Smaller videos get no proxy.
inline constexpr std::uint64_t minSize = 20'971'520;
inline constexpr std::chrono::seconds retryAfter{3600};
inline constexpr std::int64_t maxAttempts = 3;
// The frame a proxy fits, turned for portrait clips.
inline constexpr std::int64_t maxWidth = 1920;
inline constexpr std::int64_t maxHeight = 1080;
inline constexpr std::int64_t videoBitRate = 8'000'000;

// Why a file gets no proxy now.
enum class Skip {
    folder,
    localOnly,
    notUploaded,
    notVideo,
    small,
    inProxyFolder,
    done,
    notNeeded,
    failedRecently,
    gaveUp,
    nameTaken,
};

struct Orphan {
    UUID fileId;
    std::string proxyPath;
    bool operator==(const Orphan&) const = default;
};

struct FrameSize {
    std::int64_t width = 0;
    std::int64_t height = 0;
    bool operator==(const FrameSize&) const = default;
};

// Some component but the last is "Proxy" in any case.
bool inProxyFolder(std::string_view path);
// The last component's extension, in lower case, is a video extension.
bool isVideo(std::string_view path);
// <folder>/Proxy/<name without extension>.mov, or Proxy/<name>.mov at the top.
std::string proxyPath(std::string_view clip);
// A proxy pays off at twice its own bit rate or more, or when the clip's
// rate is unknown (0 or negative); never for NaN.
bool worthIt(double sourceBitRate);

// Why `file` gets no proxy now, given its ledger record and the proxy paths
// already taken; nothing when it is a candidate.
std::optional<Skip> skip(const ProxyFile& file, const std::optional<ProxyLedger::Record>& record, Date now,
                         const NameSet& taken);
// The clip to make a proxy for next: open clips (`preferred`) first, then
// the most recently modified, then the path that sorts first.
std::optional<ProxyFile> next(const std::vector<ProxyFile>& files, const UUID& drive, const ProxyLedger& ledger,
                              Date now, const NameSet& preferred);
// Proxies this computer made whose clip is gone or now maps elsewhere, while
// the proxy file is still on the drive; sorted by proxy path.
std::vector<Orphan> orphans(const std::vector<ProxyFile>& files, const UUID& drive, const ProxyLedger& ledger);
// Records whose clip and proxy are both gone from the drive.
std::vector<UUID> forgotten(const std::vector<ProxyFile>& files, const UUID& drive, const ProxyLedger& ledger);
// The proxy's frame, both sides even; nothing for an invalid frame or a clip
// that already fits.
std::optional<FrameSize> proxySize(std::int64_t width, std::int64_t height);

}  // namespace ProxyRules

std::string_view rawValue(ProxyRules::Skip skip);
// Exactly one of the eleven texts.
std::optional<ProxyRules::Skip> parseProxySkip(std::string_view text);

}  // namespace tarnu
