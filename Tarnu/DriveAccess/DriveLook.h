#pragma once

// The colours and icons a drive can be given. The ids are what a drive's
// record in the workspace's drive list stores, so every computer of the
// workspace shows the same look; an id from another computer that is in
// neither list draws the default.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnu {

namespace DriveLook {

struct Swatch {
    std::string_view id;    // stored in DriveInfo::color
    std::string_view name;  // tooltip and accessibility label
    std::uint32_t color;    // 0xRRGGBB, sRGB, opaque
};

struct Icon {
    std::string_view id;      // stored in DriveInfo::icon; also its label
    std::string_view symbol;  // the design system's symbol drawn for it
};

inline constexpr std::array<Swatch, 7> swatches{{
    {"blue", "Blue", 0x3B5BFF},
    {"purple", "Purple", 0x8B5CF6},
    {"pink", "Pink", 0xE0479E},
    {"red", "Red", 0xE5484D},
    {"orange", "Orange", 0xF26B1D},
    {"yellow", "Yellow", 0xE2A100},
    {"green", "Green", 0x23A55A},
}};

inline constexpr std::array<Icon, 23> icons{{
    {"folder", "folder.fill"},
    {"photo", "photo.fill"},
    {"film", "film.fill"},
    {"music", "music.note"},
    {"doc", "doc.text.fill"},
    {"briefcase", "briefcase.fill"},
    {"archive", "archivebox.fill"},
    {"camera", "camera.fill"},
    {"game", "gamecontroller.fill"},
    {"palette", "paintpalette.fill"},
    {"book", "book.fill"},
    {"code", "chevron.left.forwardslash.chevron.right"},
    {"heart", "heart.fill"},
    {"star", "star.fill"},
    {"sparkles", "sparkles"},
    {"house", "house.fill"},
    {"plane", "airplane"},
    {"leaf", "leaf.fill"},
    {"waveform", "waveform"},
    {"cube", "cube.fill"},
    {"hammer", "hammer.fill"},
    {"school", "graduationcap.fill"},
    {"globe", "globe.americas.fill"},
}};

// The swatch's colour; none for an absent or unknown id.
std::optional<std::uint32_t> color(const std::optional<std::string>& id);
// The icon's symbol; none for an absent or unknown id.
std::optional<std::string_view> symbol(const std::optional<std::string>& id);

}  // namespace DriveLook

}  // namespace tarnu
