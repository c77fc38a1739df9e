#include "Tarnu/App/DriveProbes.h"

#include <fmt/format.h>

#include "Tarnu/Store/DriveCatalog.h"
#include "Tarnu/Store/FinderRequest.h"

namespace tarnu {

std::string flipByteProbe(const std::string& path, std::int64_t offset, const std::optional<R2Credentials>& credentials,
                          const DriveScope& scope, StoreDate now) {
    std::string line = fmt::format("flip-byte {} @{}: ", path, offset);
    std::vector<DriveEntry> entries;
    if (auto catalog = DriveCatalog::load(scope)) entries = std::move(catalog->entries);
    const auto lookup = DriveCatalog::lookup(entries);
    const DriveEntry* found = nullptr;
    for (const auto& entry : entries) {
        if (entry.state == DriveEntry::State::uploaded && DriveCatalog::path(entry, lookup) == path) {
            found = &entry;
            break;
        }
    }
    if (!credentials || !found) return line + "no uploaded file at that path, or no R2 keys";

    const std::string key = found->objectKey(std::nullopt);
    Bytes data;
    try {
        R2Client client(*credentials);
        auto object = client.getObject(key, std::nullopt);
        if (object.kind != StoredObject::Kind::found) return line + "failed: the store has no object " + key;
        data = std::move(object.data);
        if (offset < 0 || static_cast<std::uint64_t>(offset) >= data.size())
            return line + fmt::format("refused (object is {} bytes)", data.size());
        data[static_cast<std::size_t>(offset)] ^= 1;
        client.putObject(key, data);
    } catch (const std::exception& error) {
        return line + "failed: " + error.what();
    }
    FinderRequest{FinderRequest::Action::freeUp, std::nullopt, {found->fileId}, now}.write();
    return line + fmt::format("flipped byte of {} ({} bytes); cache freed", key, data.size());
}

}  // namespace tarnu
