// The JSON files of the shared container, which any program of the user can
// write: every record type read from the same document. Reading throws
// StoreError only; a record that reads is written (the writer may refuse
// only a value, with StoreError) as text that reads back as the same record.
#include <nlohmann/json.hpp>
#include <vector>

#include "Tarnu/Store/Collections.h"
#include "Tarnu/Store/CommentBadges.h"
#include "Tarnu/Store/DriveCatalog.h"
#include "Tarnu/Store/DriveLabels.h"
#include "Tarnu/Store/DriveMounts.h"
#include "Tarnu/Store/DriveResult.h"
#include "Tarnu/Store/DriveScope.h"
#include "Tarnu/Store/ProxyLedgerFile.h"
#include "Tarnu/Store/RechunkLedgerFile.h"
#include "Tarnu/Store/RemoteChanges.h"
#include "Tarnu/Store/StoreJSON.h"
#include "fuzz/FuzzSupport.h"

using namespace tarnu;

namespace {

// get_to rather than get<Record>(): clang refuses get<T>() for nested structs
// with member initialisers.
template <typename Record>
std::optional<Record> read(const nlohmann::json& document) {
    Record record;
    try {
        document.get_to(record);
    } catch (const StoreError&) {
        return std::nullopt;
    }
    return record;
}

template <typename Record>
void readAndWriteBack(const nlohmann::json& document) {
    auto record = read<Record>(document);
    if (!record) return;
    std::string written;
    try {
        written = makeJSONEncoder().encode(nlohmann::json(*record));
    } catch (const StoreError& error) {
        fuzz::expect(error.kind() == StoreError::Case::invalidValue, "writing fails only for a refused value");
        return;
    }
    auto again = nlohmann::json::parse(written, nullptr, false);
    fuzz::expect(!again.is_discarded(), "a written record is JSON");
    fuzz::expect(read<Record>(again) == record, "a record reads back as written");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // remote-changes.json: any change that reads is written as text that
    // reads back as the same change; a change that does not read is left out.
    try {
        auto changes = decodeRemoteChanges(ByteView(data, size));
        fuzz::expect(decodeRemoteChanges(asBytes(encodeRemoteChanges(changes))) == changes,
                     "remote changes read back as written");
    } catch (const StoreError&) {
    }
    auto document = nlohmann::json::parse(data, data + size, nullptr, false);
    if (document.is_discarded()) return 0;
    readAndWriteBack<Collections::Saved>(document);
    // The older collections file, a bare list, is read only when it is one.
    if (document.is_array()) readAndWriteBack<std::vector<Collections::Item>>(document);
    readAndWriteBack<CommentBadges>(document);
    readAndWriteBack<DriveCatalog>(document);
    readAndWriteBack<DriveLabels>(document);
    read<MountedDrive>(document);
    readAndWriteBack<DriveMounts>(document);
    readAndWriteBack<DriveFile>(document);
    readAndWriteBack<DriveResult>(document);
    readAndWriteBack<StagingStream>(document);
    readAndWriteBack<StagingStream::Sent>(document);
    readAndWriteBack<DriveScope>(document);
    readAndWriteBack<ProxyLedger>(document);
    readAndWriteBack<RechunkLedger>(document);
    return 0;
}
