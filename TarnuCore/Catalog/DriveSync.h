#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "TarnuCore/Catalog/CatalogText.h"

// The catalogue merge's namespace: its retention constants and the naming
// helpers for conflict copies and name clashes. Nothing here holds state.
namespace tarnu::DriveSync {

// How long a deleted item stays in the catalogue.
inline constexpr std::chrono::seconds tombstoneLifetime{2'592'000};
// How long a kept version stays after a newer one replaced it.
inline constexpr std::chrono::seconds versionLifetime{2'592'000};
// Most kept versions per item.
inline constexpr int maxVersions = 20;
// How long the old content of a re-chunked file stays referenced.
inline constexpr std::chrono::seconds rechunkHold{86'400};
// How far ahead of this computer's clock another computer's stamps are
// believed: clocks that disagree by a time zone or so still order renames by
// their stamps, while a stamp further ahead is held to this computer's now,
// so it can neither keep a tombstone past its lifetime nor win every clash.
inline constexpr std::chrono::seconds clockSkewAllowance{86'400};
// Deletions at most this far apart count as one deletion.
inline constexpr std::chrono::seconds deletedTogether{300};

// Splits a file name into stem and extension at its last "." character (a
// dot followed by a combining mark is not a dot). The extension keeps its
// dot; it is empty for folders and for names whose last dot is their first or
// last character.
std::pair<std::string, std::string> splitExtension(std::string_view name, bool folder);

// The name of a conflict copy: stem, " (", the device name with "/" turned
// into "-" (or "another computer" when it is empty), ")", extension.
std::string conflictName(std::string_view name, std::string_view device, bool folder);

// The name itself when it is not taken, else the first of "stem 2ext",
// "stem 3ext", ... that is not taken.
std::string uniqueName(std::string_view name, bool folder, const NameSet& taken);

}  // namespace tarnu::DriveSync
