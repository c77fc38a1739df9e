// A restricted drive's log entry as the service stores it (LogEntryFuzz.h).
#include "TarnuCore/Teams/DriveLogEntry.h"
#include "fuzz/LogEntryFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return tarnu::fuzz::fuzzLogEntry<tarnu::DriveLogEntry>(data, size);
}
