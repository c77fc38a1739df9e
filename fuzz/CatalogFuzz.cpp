// A drive's catalogue document, current or legacy form, as another computer
// wrote it. Reading throws CatalogError only, and so do the queries that
// walk the items (parent links may loop). A catalogue that reads and writes
// must read back as itself, and the keep-unknown writer must read back as
// the same catalogue too.
#include "TarnuCore/Catalog/SyncManifest.h"
#include "fuzz/FuzzSupport.h"

using namespace tarnu;

namespace {

void expectReadsBackAs(const Bytes& written, const SyncManifest& manifest, const char* promise) {
    try {
        fuzz::expect(SyncManifest::decode(written) == manifest, promise);
    } catch (const CatalogError&) {
        fuzz::broken(promise);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto input = fuzz::bytes(data, size);
    SyncManifest manifest;
    try {
        manifest = SyncManifest::decode(input);
    } catch (const CatalogError&) {
        return 0;
    }
    for (const auto& [id, item] : manifest.items) {
        manifest.path(id);
        manifest.deletedGroup(id);
    }
    manifest.recentlyDeleted();
    manifest.keptBytes();
    SyncManifest::references(manifest.items);
    try {
        expectReadsBackAs(manifest.encode(), manifest, "a catalogue reads back as written");
        expectReadsBackAs(manifest.encodeKeepingUnknownFieldsOf(input), manifest,
                          "a catalogue written over its old copy reads back as written");
    } catch (const CatalogError& error) {
        // Only a value the writer refuses may stop the write.
        fuzz::expect(error.kind() == CatalogError::Case::invalidValue, "writing fails only for a refused value");
    }
    return 0;
}
