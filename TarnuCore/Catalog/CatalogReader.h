#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "TarnuCore/Catalog/SyncManifest.h"

// Reading the stored catalogue document. Internal to the catalogue: the
// writer in SyncManifest.cpp puts back what is read here.

namespace tarnu {

// The keys of a stored document that this writer does not know: the
// document's own, and each item's under its id.
struct UnknownFields::Fields {
    nlohmann::json document = nlohmann::json::object();
    // Sorted by id; only items with such keys.
    std::vector<std::pair<UUID, nlohmann::json>> items;
};

// SyncManifest::decode; with keepUnknown, also the keys unknownFieldsOf
// would find in the document, found in the same pass. Throws CatalogError.
ReadCatalogue readCatalogue(ByteView document, bool keepUnknown);

// The unknown keys of a previous copy, read on their own: a copy that does
// not read as JSON, is not an object or nests too deeply has none, whether
// or not it reads as a catalogue.
std::optional<UnknownFields::Fields> unknownFieldsOf(std::optional<ByteView> previous);

}  // namespace tarnu
