/*
 * Runs content labelling from the command line and reports what it found and how long it took.
 * labelFilesProbe works through its files in a plain loop and returns the lines, while
 * labelExistingProbe starts a background run, returns, and delivers its lines through a callback
 * driven by a timer. Both take the clock as a parameter, and the first also the labeller, so
 * either can be replaced.
 */
#include "Tarnu/App/LabelProbes.h"

#include <fmt/format.h>

#include <QTimer>

#include "Tarnu/Store/LabelBackfill.h"
#include "TarnuCore/Catalog/CatalogText.h"
#include "TarnuCrypto/UUID.h"

namespace tarnu {

namespace {

namespace fs = std::filesystem;

std::string firstCharacters(const std::string& text, std::size_t count) {
    // The boundaries are byte offsets, one more than there are characters, so a cut never splits a
    // character of several bytes. With boundaries 0, 1, 3, 4 and a count of 2, the first 3 bytes
    // are kept.
    const auto bounds = graphemeBoundaries(text);
    return bounds.size() - 1 <= count ? text : text.substr(0, bounds[count]);
}

std::string joined(const std::vector<std::string>& pieces, std::string_view separator) {
    std::string out;
    for (const auto& piece : pieces) {
        if (!out.empty()) out += separator;
        out += piece;
    }
    return out;
}

std::optional<DriveLabels::Entry> backfillLabels(const fs::path& file, std::string_view name,
                                                 std::optional<std::uint64_t> size) {
    // The backfill wants a plain number, so an unknown size is passed as 0.
    return LabelBackfill::labels(file, name, size.value_or(0)).entry;
}

}  // namespace

std::vector<std::string> labelFilesProbe(const LaunchArguments& arguments, std::size_t index, const Labeller& labeller,
                                         const MonotonicNow& now) {
    // When the default is taken, the reference is bound to a temporary, whose life the language
    // extends to the end of this function.
    const Labeller& label = labeller ? labeller : Labeller(backfillLabels);
    const MonotonicNow clock = now ? now : MonotonicNow([] { return std::chrono::steady_clock::now(); });
    std::vector<std::string> lines{"label:"};
    for (std::size_t at = index + 1; at < arguments.size(); ++at) {
        if (arguments[at].starts_with("--")) continue;
        const fs::path file = fs::absolute(arguments[at]);
        const std::string name = file.filename().string();
        std::error_code error;
        std::optional<std::uint64_t> size;
        // The error is looked at after the call, because a failed file_size still returns a
        // number. The size then stays empty.
        if (auto bytes = fs::file_size(file, error); !error) size = bytes;
        std::error_code ignored;
        // The copy has a random name, so the labeller is given the file's own name separately. A
        // failed copy is ignored here, and the file still goes through labelling and gets its
        // line.
        const fs::path copy = fs::temp_directory_path(ignored) / UUID::random().lowercased();
        fs::copy_file(file, copy, fs::copy_options::overwrite_existing, ignored);

        const auto start = clock();
        const auto result = label(copy, name, size);
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock() - start).count();

        std::string line = fmt::format("  {} ({} ms): ", name, elapsed);
        if (!result) {
            line += "none";
        } else {
            line += joined(result->labels, ", ");
            if (result->text) line += " | text: " + firstCharacters(*result->text, labelTextCharacters);
        }
        lines.push_back(std::move(line));
        fs::remove(copy, ignored);
    }
    return lines;
}

void labelExistingProbe(LabelBackfill& backfill, const fs::path& mountPoint, QObject* context,
                        std::function<void(std::vector<std::string>)> done, const MonotonicNow& now) {
    // Held by value, because the lambda below outlives this call and a reference to `now` might
    // not.
    MonotonicNow clock = now ? now : MonotonicNow([] { return std::chrono::steady_clock::now(); });
    backfill.refresh();
    // Taken before the start, so the report lists what was waiting and not what the run has left.
    const auto pending = backfill.pending();
    std::vector<std::string> lines{fmt::format("label-existing: {} pending, about {}", pending.size(),
                                               LabelBackfill::formatBytes(backfill.downloadBytes()))};
    for (const auto& file : pending)
        lines.push_back(fmt::format("  {} ({})", file.path, LabelBackfill::formatBytes(file.size)));
    const auto start = clock();
    backfill.start(mountPoint);
    // May run only once: it moves the collected lines and the callback's argument away. The
    // backfill is captured by reference.
    auto finish = [&backfill, lines = std::move(lines), start, clock, done = std::move(done)]() mutable {
        const std::chrono::duration<double> seconds = clock() - start;
        // The run's own last refresh may still be under way.
        backfill.refresh();
        lines.push_back(
            fmt::format("  done {} in {:.1f} s; {} left", backfill.done(), seconds.count(), backfill.pending().size()));
        done(std::move(lines));
    };
    // In this case `done` is called before this function returns.
    if (!backfill.running()) {
        finish();
        return;
    }
    // The context is both the timer's parent and the connection's receiver, so its destruction
    // ends the polling and drops the report.
    auto* poll = new QTimer(context);
    poll->setTimerType(Qt::PreciseTimer);
    QObject::connect(poll, &QTimer::timeout, context, [poll, &backfill, finish = std::move(finish)]() mutable {
        if (backfill.running()) return;
        // Stopped before the report is delivered, so no further tick can call `finish` again.
        // deleteLater is needed because the timer is still emitting its signal at this point.
        poll->stop();
        poll->deleteLater();
        finish();
    });
    // The end of a run is noticed at the next tick, so the reported seconds can include about 0.2
    // s of waiting.
    poll->start(200);
}

}  // namespace tarnu
