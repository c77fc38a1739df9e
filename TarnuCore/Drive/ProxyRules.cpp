/*
 * Decides from a drive's file list and the proxy ledger which clip gets a proxy next, which
 * proxies have lost their clip and which records can go. The choice of the next clip first settles
 * who owns each proxy path, then runs the owners through the skip checks and keeps the best one
 * left. Proxy paths are derived anew from the clip's current path, so a clip moved to another
 * folder no longer matches its recorded proxy. No state is kept here; the caller passes in the
 * files, the ledger and the time.
 */
#include "TarnuCore/Drive/ProxyRules.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <utility>

namespace tarnu {

namespace {

using ProxyRules::Skip;

// Both conversions below read this table. A Skip value without an entry would turn into empty text
// and couldn't be parsed back.
constexpr std::array<std::pair<Skip, std::string_view>, 11> skipTexts{{
    {Skip::folder, "folder"},
    {Skip::localOnly, "localOnly"},
    {Skip::notUploaded, "notUploaded"},
    {Skip::notVideo, "notVideo"},
    {Skip::small, "small"},
    {Skip::inProxyFolder, "inProxyFolder"},
    {Skip::done, "done"},
    {Skip::notNeeded, "notNeeded"},
    {Skip::failedRecently, "failedRecently"},
    {Skip::gaveUp, "gaveUp"},
    {Skip::nameTaken, "nameTaken"},
}};

// Bytes outside A to Z pass through unchanged, so the result doesn't depend on the locale and
// multi-byte characters stay whole.
char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalIgnoringASCIICase(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lowerASCII(x) == lowerASCII(y); });
}

std::string_view lastComponent(std::string_view path) {
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Everything before the last component, without the "/" ("" at the top).
std::string_view folderOf(std::string_view path) {
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
}

// Folders are left out, so a folder that sits at a proxy path doesn't count as a file there.
NameSet presentPaths(const std::vector<ProxyFile>& files) {
    NameSet present;
    for (const auto& file : files)
        if (!file.folder) present.insert(file.path);
    return present;
}

NameSet nameSet(const std::set<std::string>& texts) {
    NameSet set;
    for (const auto& text : texts) set.insert(text);
    return set;
}

}  // namespace

std::string_view rawValue(Skip skip) {
    for (auto& [value, text] : skipTexts)
        if (value == skip) return text;
    return {};
}

std::optional<Skip> parseProxySkip(std::string_view text) {
    for (auto& [value, raw] : skipTexts)
        if (raw == text) return value;
    return std::nullopt;
}

namespace ProxyRules {

bool inProxyFolder(std::string_view path) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto slash = path.find('/', start);
        auto end = slash == std::string_view::npos ? path.size() : slash;
        // Empty pieces from leading, doubled or trailing slashes are dropped: "Proxy//a.mov" gives
        // "Proxy" and "a.mov".
        if (end > start) pieces.push_back(path.substr(start, end - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    // The last piece is the file's own name and is not tested, so a file called "Proxy" at the top
    // isn't inside a proxy folder.
    if (pieces.size() < 2) return false;
    return std::any_of(pieces.begin(), pieces.end() - 1,
                       [](std::string_view piece) { return equalIgnoringASCIICase(piece, folderName); });
}

bool isVideo(std::string_view path) {
    auto name = lastComponent(path);
    // Only the text after the last dot of the name counts: "clip.mov.bak" is no video,
    // "clip.bak.MOV" is one.
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return false;
    auto extension = name.substr(dot + 1);
    return std::any_of(videoExtensions.begin(), videoExtensions.end(),
                       [&](std::string_view video) { return equalIgnoringASCIICase(extension, video); });
}

std::string proxyPath(std::string_view clip) {
    auto folder = folderOf(clip);
    auto name = lastComponent(clip);
    // Without a dot rfind returns npos, the largest size, and the minimum turns that into the
    // whole name. "a/b.c.mp4" becomes "a/Proxy/b.c.mov".
    auto stem = name.substr(0, std::min(name.rfind('.'), name.size()));
    std::string result;
    if (!folder.empty()) {
        result.append(folder);
        result.push_back('/');
    }
    result.append(folderName);
    result.push_back('/');
    result.append(stem);
    result.append(".mov");
    return result;
}

bool worthIt(double sourceBitRate) {
    if (std::isnan(sourceBitRate)) return false;
    // The threshold is 2 x 8,000,000: a rate of 16,000,000 is worth a proxy, 15,999,999 is not.
    return sourceBitRate <= 0 || sourceBitRate >= 2.0 * static_cast<double>(videoBitRate);
}

// The first check that holds gives the answer, so the order decides which reason is reported: a
// small clip inside a proxy folder yields inProxyFolder, not small. The file's own state comes
// first, then the ledger, then the name clash.
std::optional<Skip> skip(const ProxyFile& file, const std::optional<ProxyLedger::Record>& record, Date now,
                         const NameSet& taken) {
    if (file.folder) return Skip::folder;
    if (file.localOnly) return Skip::localOnly;
    if (file.state != ProxyFile::State::uploaded) return Skip::notUploaded;
    if (!isVideo(file.path)) return Skip::notVideo;
    if (inProxyFolder(file.path)) return Skip::inProxyFolder;
    if (file.size < minSize) return Skip::small;
    // A record of other content is ignored, so a clip whose content changed starts afresh with no
    // failures against it.
    if (record && record->contentId == file.contentId) {
        switch (record->outcome) {
            case ProxyLedger::Outcome::made:
                return Skip::done;
            case ProxyLedger::Outcome::notNeeded:
                return Skip::notNeeded;
            case ProxyLedger::Outcome::failed:
                // The third failure in a row is final for this content and is tested before the
                // waiting time, so it reports gaveUp even when recent. After one or two failures
                // the clip is a candidate again once 3600 seconds have passed, the exact moment
                // included.
                if (record->attempts > maxAttempts - 1) return Skip::gaveUp;
                if (now - record->at < retryAfter) return Skip::failedRecently;
                break;
        }
    }
    if (taken.contains(proxyPath(file.path))) return Skip::nameTaken;
    return std::nullopt;
}

std::optional<ProxyFile> next(const std::vector<ProxyFile>& files, const UUID& drive, const ProxyLedger& ledger,
                              Date now, const NameSet& preferred) {
    auto present = presentPaths(files);
    auto made = nameSet(ledger.madePaths(drive));

    // Two clips that map to one proxy path (A.mov and A.mp4): the one whose
    // path sorts first owns it, so the other never overwrites its proxy.
    std::vector<std::size_t> order(files.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return textBefore(files[a].path, files[b].path); });
    // Ownership rests on names alone. A clip that is done, too small or not uploaded still holds
    // its proxy path and keeps out the other clip that maps to it.
    std::map<std::string, std::size_t> owners;  // composed proxy path -> index
    for (auto i : order) {
        const auto& file = files[i];
        if (file.folder || !isVideo(file.path) || inProxyFolder(file.path)) continue;
        // The map compares plain bytes, so this key and the lookup below both go through
        // composedForm. emplace leaves an existing entry alone, which makes the first clip in path
        // order the owner.
        owners.emplace(composedForm(proxyPath(file.path)), i);
    }

    const NameSet noneTaken;
    std::optional<std::size_t> best;
    // True when clip a should be made before clip b. An open clip wins over a newer one, and the
    // path decides only between equal times.
    auto better = [&](std::size_t a, std::size_t b) {
        bool aPreferred = preferred.contains(files[a].path), bPreferred = preferred.contains(files[b].path);
        if (aPreferred != bPreferred) return aPreferred;
        if (files[a].modified != files[b].modified) return files[a].modified > files[b].modified;
        return textBefore(files[a].path, files[b].path);
    };
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto& file = files[i];
        auto target = proxyPath(file.path);
        auto owner = owners.find(composedForm(target));
        // Folders, files that aren't videos and files in proxy folders were never entered as
        // owners, so they drop out here too.
        if (owner == owners.end() || owner->second != i) continue;
        auto record = ledger.record(drive, file.fileId);
        // A file at the proxy path that the ledger does not account for is
        // someone's own file: the clip is passed over rather than overwrite it.
        bool ours = made.contains(target) || (record && record->contentId == file.contentId);
        if (present.contains(target) && !ours) continue;
        // Name clashes are already settled above, so skip gets an empty set and never answers
        // nameTaken here.
        if (skip(file, record, now, noneTaken)) continue;
        if (!best || better(i, *best)) best = i;
    }
    if (!best) return std::nullopt;
    return files[*best];
}

std::vector<Orphan> orphans(const std::vector<ProxyFile>& files, const UUID& drive, const ProxyLedger& ledger) {
    std::vector<Orphan> result;
    auto records = ledger.drives.find(drive);
    if (records == ledger.drives.end()) return result;
    auto present = presentPaths(files);
    for (const auto& [fileId, record] : records->second) {
        if (record.outcome != ProxyLedger::Outcome::made || !record.proxyPath) continue;
        // A proxy that has already left the drive is not reported, since there is no file left to
        // deal with.
        if (!present.contains(*record.proxyPath)) continue;
        // Named capture: clang 14 cannot capture a structured binding.
        auto clip = std::find_if(files.begin(), files.end(),
                                 [&, &fileId = fileId](const ProxyFile& f) { return f.fileId == fileId; });
        // A clip moved from "a/x.mov" to "b/x.mov" now maps to "b/Proxy/x.mov", so "a/Proxy/x.mov"
        // becomes an orphan. Renaming "x.mp4" to "x.mov" in place keeps the same proxy path and
        // the proxy.
        if (clip != files.end() && sameName(proxyPath(clip->path), *record.proxyPath)) continue;
        result.push_back(Orphan{fileId, *record.proxyPath});
    }
    std::stable_sort(result.begin(), result.end(),
                     [](const Orphan& a, const Orphan& b) { return textBefore(a.proxyPath, b.proxyPath); });
    return result;
}

std::vector<UUID> forgotten(const std::vector<ProxyFile>& files, const UUID& drive, const ProxyLedger& ledger) {
    std::vector<UUID> result;
    auto records = ledger.drives.find(drive);
    if (records == ledger.drives.end()) return result;
    std::set<UUID> ids;
    NameSet paths;
    for (const auto& file : files) {
        ids.insert(file.fileId);
        paths.insert(file.path);
    }
    for (const auto& [fileId, record] : records->second) {
        if (ids.contains(fileId)) continue;
        // The record must outlive the clip while its proxy is still listed, because orphans finds
        // proxies only through their records.
        if (record.proxyPath && paths.contains(*record.proxyPath)) continue;
        result.push_back(fileId);
    }
    return result;
}

std::optional<FrameSize> proxySize(std::int64_t width, std::int64_t height) {
    if (width <= 0 || height <= 0) return std::nullopt;
    // A square clip is treated as landscape: 2000 x 2000 is scaled by 1080 / 2000 and becomes 1080
    // x 1080.
    bool portrait = width < height;
    auto boundWidth = portrait ? maxHeight : maxWidth;
    auto boundHeight = portrait ? maxWidth : maxHeight;
    if (width <= boundWidth && height <= boundHeight) return std::nullopt;
    // The smaller ratio makes both sides fit. For 4096 x 2160 the ratios are 0.46875 and 0.5, so
    // the width decides.
    double scale = std::min(static_cast<double>(boundWidth) / static_cast<double>(width),
                            static_cast<double>(boundHeight) / static_cast<double>(height));
    // Rounding half the side and doubling it gives an even number: 2160 x 0.46875 is 1012.5, half
    // of that rounds to 506, and the side becomes 1012. Very thin frames would round to 0, so 2 is
    // the least.
    auto even = [&](std::int64_t side) {
        auto half = std::round(static_cast<double>(side) * scale / 2.0);
        return std::max<std::int64_t>(2, 2 * static_cast<std::int64_t>(half));
    };
    return FrameSize{even(width), even(height)};
}

}  // namespace ProxyRules

}  // namespace tarnu
