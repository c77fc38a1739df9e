#pragma once

// Developer probes of content labelling: "--label FILE..." labels the named
// files one by one, "--label-existing" runs the main drive's label backfill.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Tarnu/App/LaunchFlags.h"
#include "Tarnu/Store/DriveLabels.h"

class QObject;

namespace tarnu {

class LabelBackfill;

// What labelling answers for one file (its copy, its own name, its size when
// known); nothing when it found nothing to report.
using Labeller = std::function<std::optional<DriveLabels::Entry>(
    const std::filesystem::path& file, std::string_view name, std::optional<std::uint64_t> size)>;
using MonotonicNow = std::function<std::chrono::steady_clock::time_point()>;

// Recognised text is cut to this many characters in a report line.
inline constexpr std::size_t labelTextCharacters = 120;

// "label:", then one line per argument after position `index` that does not
// begin with "--" (such arguments are skipped, not an end): the file is copied
// to a fresh name in the temporary folder, the copy labelled (only that is
// timed), and the copy removed. A file that cannot be read still gets its
// line. By default the labeller is the backfill's own labelling and the
// clock the steady clock.
std::vector<std::string> labelFilesProbe(const LaunchArguments& arguments, std::size_t index,
                                         const Labeller& labeller = {}, const MonotonicNow& now = {});

// Starts the backfill over the main drive mounted at `mountPoint` and, once it
// stops running (looked at every 0.2 s on `context`'s thread, the main
// thread), hands `done` the report: "label-existing: N pending, about SIZE",
// a line per pending file, then "  done D in S s; L left". With nothing to do
// the report comes at once. Nothing is handed over once `context` is gone;
// the backfill must outlive `context`.
void labelExistingProbe(LabelBackfill& backfill, const std::filesystem::path& mountPoint, QObject* context,
                        std::function<void(std::vector<std::string>)> done, const MonotonicNow& now = {});

}  // namespace tarnu
