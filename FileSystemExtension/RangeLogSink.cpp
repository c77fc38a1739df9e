/*
 * Formats an object reader's events as text lines and hands them to the range log. Both fetch
 * events get their network timing through timingSuffix, which turns chunk numbers into stored
 * bytes and asks the fetcher for that range; when it finds none, the line is written without it.
 * With no log, an event returns before any formatting or timing lookup.
 */
#include "FileSystemExtension/RangeLogSink.h"

#include <fmt/format.h>

#include <stdexcept>

namespace tarnu {

namespace {

// The message can be reached only by rethrowing, and rethrowing a null pointer is undefined, hence
// the check first.
std::string describe(const std::exception_ptr& error) {
    if (!error) return "unknown error";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& caught) {
        return caught.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace

RangeLogSink::RangeLogSink(std::shared_ptr<RangeLog> log, std::shared_ptr<HTTPRangeFetcher> fetcher,
                           std::optional<ObjectDescriptor> descriptor)
    : log_(std::move(log)), fetcher_(std::move(fetcher)), descriptor_(std::move(descriptor)) {}

void RangeLogSink::didFetch(const ObjectID&, std::uint64_t first, std::uint64_t last, std::int64_t bytes,
                            bool readAhead, double ms) {
    if (!log_) return;
    log_->write(fmt::format("GET chunks {}-{} ({} bytes) {:.0f} ms{}{}", first, last, bytes, ms,
                            readAhead ? " [read-ahead]" : "", timingSuffix(first, last)));
}

void RangeLogSink::didFail(const ObjectID&, std::uint64_t first, std::uint64_t last, std::exception_ptr error) {
    if (!log_) return;
    log_->write(fmt::format("FAILED chunks {}-{}: {}{}", first, last, describe(error), timingSuffix(first, last)));
}

void RangeLogSink::note(const ObjectID&, const std::string& line) {
    if (!log_) return;
    log_->write(descriptor_ ? descriptor_->name + ": " + line : line);
}

std::string RangeLogSink::timingSuffix(std::uint64_t first, std::uint64_t last) {
    if (!fetcher_ || !descriptor_ || last < first) return {};
    try {
        // For chunks 3 to 5 this runs from the lower bound of chunk 3 to the upper bound of chunk
        // 5, one range for the whole run.
        ByteRange range{descriptor_->storedRange(first).lower, descriptor_->storedRange(last).upper};
        if (auto timing = fetcher_->takeTiming(range)) return "  | " + timing->summary();
    } catch (const std::logic_error&) {
        // Chunks outside the object have no stored range, hence no timing.
    }
    return {};
}

}  // namespace tarnu
