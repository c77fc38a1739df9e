#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "TarnuCrypto/Bytes.h"

namespace tarnu {

class TeamsModel;

// The system's save and open panels for the records file, run modally. The
// application uses the file dialogs; tests put a scripted pair in their place.
class RecordsPanels {
  public:
    virtual ~RecordsPanels() = default;
    // Where to save, or nothing when the person cancelled.
    virtual std::optional<std::filesystem::path> save(const std::string& suggestedName, const std::string& message) = 0;
    // The file to open, or nothing when the person cancelled. `filter` names
    // the files offered ("*.tarnurecords").
    virtual std::optional<std::filesystem::path> open(const std::string& message, const std::string& filter) = 0;

    // The panels the records views use: the file dialogs unless replaced.
    static RecordsPanels& shared();
    // Replaces them (not owned); nothing brings back the file dialogs.
    static void setShared(RecordsPanels* panels);
};

namespace RecordsFile {

inline constexpr const char* suggestedName = "My Tarnu records.tarnurecords";
inline constexpr const char* saveMessage = "They're sealed with your vault: only your computers can open them.";
inline constexpr const char* openMessage = "Choose the records you saved on your other computer.";
inline constexpr const char* filter = "*.tarnurecords";
// Far above any person's records: a larger file is not records and is never
// read into memory whole.
inline constexpr std::size_t largestFile = 4 * 1024 * 1024;

// Exports the records and writes them where the person says, whole and
// readable by them alone (0600). No records: no panel. A cancelled panel ends
// quietly; a failed write says so in `lastError`. `done` runs at the end.
void save(TeamsModel& model, RecordsPanels& panels, std::function<void()> done = {});
// Reads the file the person picks and restores it. A cancelled panel ends
// quietly; a file that cannot be read or is larger than `largestFile` says
// so in `lastError` and restores nothing.
void restore(TeamsModel& model, RecordsPanels& panels, std::function<void()> done = {});

// The whole file, or nothing with the sentence why.
std::optional<Bytes> read(const std::filesystem::path& path, std::string& failure);

}  // namespace RecordsFile
}  // namespace tarnu
