#pragma once

#include <QImage>
#include <filesystem>
#include <optional>

namespace tarnu {

// A frame of a clip for the offer card: the picture shown one second in (the
// first frame of a shorter clip), turned as the clip's display matrix says,
// at most 256 x 256 with its proportions kept. The clip is read through one
// descriptor with the QuickTime/MP4 demuxer alone, as the proxy maker reads
// it, so a file that names other files or addresses opens none of them.
// Nothing when the file cannot be opened or decoded. Blocking; any thread.
std::optional<QImage> clipThumbnail(const std::filesystem::path& file);

}  // namespace tarnu
