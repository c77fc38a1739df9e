/*
 * Checks the stored credentials, catalogue and objects from the outside, by talking to the store
 * and reporting in text. Two of the probes only read or ask; flipByteProbe changes a stored object
 * on purpose, so that the application's handling of damaged data can be watched. Expected failures
 * become report text, since the callers get nothing but lines.
 */
#include "Tarnu/App/DriveProbes.h"

#include <fmt/format.h>

#include <algorithm>

#include "Tarnu/Store/DriveCatalog.h"
#include "Tarnu/Store/FinderRequest.h"
#include "TarnuCore/Catalog/SyncManifest.h"
#include "TarnuCore/Drive/DriveClient.h"
#include "TarnuCrypto/Vault.h"

namespace tarnu {

std::vector<std::string> listManifestProbe(const std::optional<R2Credentials>& credentials,
                                           const std::optional<Bytes>& masterKey) {
    std::vector<std::string> lines{"list-manifest:"};
    if (!credentials || !masterKey) {
        lines.emplace_back("  no credentials or vault");
        return lines;
    }
    // File lines are gathered apart from the report, so a failure halfway leaves just the heading
    // and the failure line, never a partial list.
    std::vector<std::string> files;
    try {
        // A key item of any other length is no master key: it opens nothing.
        if (masterKey->size() != SymmetricKey::size) throw std::invalid_argument("not a master key");
        auto object = R2Client(*credentials).getObject(std::string(DriveClient::mainManifestKey), std::nullopt);
        if (object.kind != StoredObject::Kind::found) throw std::runtime_error("no catalogue");
        const auto manifest = SyncManifest::open(object.data, Vault(SymmetricKey(*masterKey)));
        const auto paths = manifest.livePaths();
        for (const auto& [id, item] : manifest.items) {
            if (item.folder) continue;
            // An item without a live path is left out, as folders are.
            auto path = paths.find(id);
            if (path != paths.end()) files.push_back(fmt::format("  {}  {}", path->second, item.size));
        }
    } catch (const std::exception&) {
        lines.emplace_back("  couldn't fetch or open");
        return lines;
    }
    // The comparison is of text, not numbers: for the same path, size 10 sorts before size 9.
    std::sort(files.begin(), files.end());
    lines.insert(lines.end(), files.begin(), files.end());
    return lines;
}

std::string checkR2KeysProbe(const R2Credentials& credentials, const UploadPass::StoreMaker& makeStore) {
    const std::string first = UploadPass::checkKeys(credentials, makeStore);
    // Only the copy is spoiled. Reversing keeps the length and the characters of the secret, so
    // the second check differs from the first in nothing but their order.
    R2Credentials spoiled = credentials;
    std::reverse(spoiled.secretAccessKey.begin(), spoiled.secretAccessKey.end());
    const std::string second = UploadPass::checkKeys(spoiled, makeStore);
    return "check-r2-keys: stored keys " + first + "; corrupted copy " + second;
}

std::string flipByteProbe(const std::string& path, std::int64_t offset, const std::optional<R2Credentials>& credentials,
                          const DriveScope& scope, StoreDate now) {
    std::string line = fmt::format("flip-byte {} @{}: ", path, offset);
    std::vector<DriveEntry> entries;
    // Without a catalogue the list stays empty, and the probe ends with the "no uploaded file"
    // answer below.
    if (auto catalog = DriveCatalog::load(scope)) entries = std::move(catalog->entries);
    const auto lookup = DriveCatalog::lookup(entries);
    // This points into `entries`, which must not change until the request at the end has been
    // written.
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
        // An offset equal to the size is already outside: for 100 bytes the last valid one is 99.
        // A refusal returns before anything is stored.
        if (offset < 0 || static_cast<std::uint64_t>(offset) >= data.size())
            return line + fmt::format("refused (object is {} bytes)", data.size());
        // XOR with 1 turns 0x41 into 0x40 and back again, so running the probe twice with the same
        // offset restores the object.
        data[static_cast<std::size_t>(offset)] ^= 1;
        client.putObject(key, data);
    } catch (const std::exception& error) {
        return line + "failed: " + error.what();
    }
    // The request is written only after the damaged object is stored. The other way round, a read
    // in between could cache the intact bytes again.
    FinderRequest{FinderRequest::Action::freeUp, std::nullopt, {found->fileId}, now}.write();
    return line + fmt::format("flipped byte of {} ({} bytes); cache freed", key, data.size());
}

}  // namespace tarnu
