/*
 * Follows how far a new file has been written without a gap and saves a record of how much of its
 * start may be uploaded before it is closed. Writes, truncation, close and reopening update the
 * file's state in `growing`; an id with no state there is ignored. dropStream ends the tracking.
 */
#include <fmt/format.h>

#include <algorithm>

#include "FileSystemExtension/TarnuVolume.h"

namespace tarnu {

std::uint64_t TarnuVolume::freezeMark(std::uint64_t written, std::int64_t chunkSize) {
    if (written < streamingThreshold) return 0;
    auto chunk = static_cast<std::uint64_t>(std::max<std::int64_t>(chunkSize, 1));
    // A part is a whole number of chunks: 5 MiB chunks give 6 * 5 = 30 MiB parts, so 256 MiB
    // written freezes (256 - 64) / 30 = 6 parts, or 180 MiB. A chunk above streamPart is a part
    // itself.
    auto part = chunk <= streamPart ? chunk * std::max<std::uint64_t>(streamPart / chunk, 1) : chunk;
    auto parts = std::min<std::uint64_t>((written - streamTrail) / part, maxStreamParts);
    return part * parts;
}

void TarnuVolume::saveStream(const UUID& fileId, const StagingStream& stream) const { stream.write(fileId, scope); }

void TarnuVolume::startGrowing(const UUID& fileId) { growing[fileId] = Growing{}; }

void TarnuVolume::noteWritten(const UUID& fileId, std::string_view name, std::uint64_t offset, std::uint64_t count) {
    auto found = growing.find(fileId);
    if (found == growing.end()) return;
    auto& g = found->second;
    if (offset == g.written) g.written += count;
    if (g.stream.stale) return;
    auto target = freezeMark(g.written, g.chunkSize);
    // After a truncation the target can fall below the saved mark, which never moves back because
    // bytes under it may be uploaded already.
    if (g.stream.frozen >= target) return;
    if (g.stream.frozen == 0) note(fmt::format("drive: {} is big; uploading while it's copied in", name));
    g.stream.frozen = target;
    saveStream(fileId, g.stream);
}

void TarnuVolume::noteTruncated(const UUID& fileId, std::uint64_t length) {
    auto found = growing.find(fileId);
    if (found != growing.end()) found->second.written = std::min(found->second.written, length);
}

void TarnuVolume::noteClosed(const UUID& fileId) {
    auto found = growing.find(fileId);
    if (found == growing.end()) return;
    // Nothing was frozen, so no record was saved and there is none to close.
    if (found->second.stream.frozen == 0) {
        growing.erase(found);
        return;
    }
    found->second.stream.closed = true;
    saveStream(fileId, found->second.stream);
}

void TarnuVolume::noteReopened(const UUID& fileId) {
    auto found = growing.find(fileId);
    if (found == growing.end() || !found->second.stream.closed) return;
    found->second.stream.closed = false;
    saveStream(fileId, found->second.stream);
}

void TarnuVolume::dropStream(const UUID& fileId) {
    if (growing.erase(fileId) > 0) StagingStream::removeFiles(fileId, scope);
}

}  // namespace tarnu
