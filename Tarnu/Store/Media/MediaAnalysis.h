#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// Pictures and video frames for content labelling, decoded with FFmpeg's
// libraries, and text read from them with Tesseract. The file-system
// extension serves the bytes, so every read may fail on the network: those
// failures are told apart from files that were read but hold no usable
// picture, because only the latter may be recorded as done for good.
namespace tarnu::MediaAnalysis {

// 8-bit RGB, rows packed.
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;
};

// What became of reading a file.
enum class Read {
    // Read whole (or, for a video, as far as needed).
    ok,
    // The bytes could not be read: missing file, volume gone, I/O error.
    unreadable,
};

struct PictureResult {
    Read read = Read::ok;
    // Absent when the bytes are no picture FFmpeg can decode.
    std::optional<Picture> picture;
};

// The first image of the file, scaled so its longer side is at most
// `maxPixels` (never enlarged). The whole file is read first.
PictureResult thumbnail(const std::filesystem::path& file, int maxPixels);

// Scales an already decoded picture the same way.
Picture scaled(const Picture& picture, int maxPixels);

struct FramesResult {
    Read read = Read::ok;
    // Zero to three frames at 10%, 50% and 90% of the duration, in time order,
    // each at most 1024 by 1024.
    std::vector<Picture> frames;
};

FramesResult videoFrames(const std::filesystem::path& file);

// The text lines Tesseract reads in a picture, in reading order, each the
// line's best reading with runs of white space made single spaces. Empty when
// nothing was read or the English data is not installed.
std::vector<std::string> recognizeText(const Picture& picture);

// One observation of an image classifier.
struct Observation {
    std::string identifier;
    float confidence = 0;
};

// Image classification needs an on-device model, and none ships on these
// machines: there is no classifier here. The label rules take any
// classifier's observations (LabelAnalyzer::classify).

}  // namespace tarnu::MediaAnalysis
