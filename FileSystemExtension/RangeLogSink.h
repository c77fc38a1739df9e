#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "FileSystemExtension/RangeLog.h"
#include "TarnuCore/Reader/HTTPRangeFetcher.h"
#include "TarnuCore/Reader/ReaderTypes.h"

namespace tarnu {

// Writes what an object reader does into the volume's range log: chunks
// fetched and failed, with the network timing of the fetch when the fetcher
// recorded one, and the reader's notes under the object's name. Holds no
// state of its own; the range log serialises lines from several readers.
class RangeLogSink final : public ReaderEventSink {
  public:
    // Without a fetcher or a descriptor lines carry no timing; without a
    // descriptor notes carry no name.
    RangeLogSink(std::shared_ptr<RangeLog> log, std::shared_ptr<HTTPRangeFetcher> fetcher,
                 std::optional<ObjectDescriptor> descriptor);

    // "GET chunks <first>-<last> (<bytes> bytes) <ms> ms[ [read-ahead]]" and
    // the timing suffix.
    void didFetch(const ObjectID& object, std::uint64_t first, std::uint64_t last, std::int64_t bytes, bool readAhead,
                  double ms) override;
    // "FAILED chunks <first>-<last>: <error>" and the timing suffix.
    void didFail(const ObjectID& object, std::uint64_t first, std::uint64_t last, std::exception_ptr error) override;
    // "<object name>: <line>", or the line alone without a descriptor.
    void note(const ObjectID& object, const std::string& line) override;

  private:
    // "  | <timing summary>" of the fetch of exactly those chunks, taken from
    // the fetcher; empty when it has none.
    std::string timingSuffix(std::uint64_t first, std::uint64_t last);

    const std::shared_ptr<RangeLog> log_;
    const std::shared_ptr<HTTPRangeFetcher> fetcher_;
    const std::optional<ObjectDescriptor> descriptor_;
};

}  // namespace tarnu
