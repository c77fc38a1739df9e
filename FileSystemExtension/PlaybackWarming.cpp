// Kept apart from the volume's sources: the read engine's types and the
// volume's local sources each name a ByteRange of their own.
#include "FileSystemExtension/PlaybackWarming.h"

#include "FileSystemExtension/CoreSource.h"

namespace tarnu {

std::optional<PlaybackWarming::Warmed> warmForPlayback(ByteSource& source, std::uint64_t headBytes,
                                                       std::int64_t pieceBytes, double quietSeconds,
                                                       std::stop_token stop) {
    if (auto* warming = dynamic_cast<PlaybackWarming*>(&source))
        return warming->warmForPlayback(headBytes, pieceBytes, quietSeconds, std::move(stop));
    auto* streamed = dynamic_cast<CoreSource*>(&source);
    if (!streamed) return std::nullopt;
    auto reader = streamed->readers().current().candidate;
    auto warmed = reader->warmForPlayback(headBytes, pieceBytes, quietSeconds, std::move(stop));
    return PlaybackWarming::Warmed{warmed.skipped, warmed.fetchedBytes, warmed.indexed};
}

}  // namespace tarnu
