#pragma once

// Helpers the upload engine's pass, its sweeps and its labels-and-collections
// sync share, and the probe of one set of object-store credentials. None of
// them reports a failure: a missing container or file shows up as an empty
// list or a "-" field.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Tarnu/Store/DriveCatalog.h"
#include "TarnuCore/ObjectStore/ObjectStore.h"
#include "TarnuCore/ObjectStore/R2Client.h"

namespace tarnu::UploadPass {

// One list of entries per local drive (the main drive first, then the
// others in text order of their ids), read whole on every call. A drive
// whose catalogue is missing or unreadable gives an empty list in its place.
std::vector<std::vector<DriveEntry>> localCatalogEntries();

// One field of the metadata signature: the file's modification time in
// seconds since 1970 with its fraction ("1700000000.25", "1700000000.0"),
// or "-" for no location or a file that cannot be examined.
std::string signatureField(const std::optional<std::filesystem::path>& file);

// labels.json's field, "|", collections.json's field: a change of either file
// changes the signature, so the pass knows the labels or collections moved
// since the last sync.
std::string currentMetadataSignature();

// Builds the client a probe asks; an R2Client of its own by default.
using StoreMaker = std::function<std::shared_ptr<ObjectStore>(const R2Credentials&)>;

// Asks the bucket for the size of "manifest.enc" with these credentials:
// "accepted" for any answer (no such object included), "rejected (...)" when
// the store refused the keys, "error, not auth (...)" for anything else, the
// error's own description in the parentheses. Blocks; never throws.
std::string checkKeys(const R2Credentials& credentials, const StoreMaker& makeStore = {});

}  // namespace tarnu::UploadPass
