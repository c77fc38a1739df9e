/*
 * Reads the local drives' catalogues, condenses two files' modification times into a comparable
 * text, and probes a set of store keys, turning failures into plain values or texts.
 */
#include "Tarnu/Uploads/UploadPass.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include "Tarnu/Store/Collections.h"
#include "Tarnu/Store/DriveLabels.h"
#include "Tarnu/Store/FinderRequest.h"
#include "Tarnu/Uploads/UploadRules.h"

namespace tarnu::UploadPass {

std::vector<std::vector<DriveEntry>> localCatalogEntries() {
    std::vector<std::vector<DriveEntry>> lists;
    for (const auto& drive : localDrives()) {
        auto catalog = DriveCatalog::load(drive);
        // A failed load still adds a list, so positions keep matching localDrives().
        lists.push_back(catalog ? std::move(catalog->entries) : std::vector<DriveEntry>{});
    }
    return lists;
}

std::string signatureField(const std::optional<std::filesystem::path>& file) {
    if (!file) return "-";
    struct stat info {};
    if (::stat(file->c_str(), &info) != 0) return "-";
    const double seconds = static_cast<double>(info.st_mtim.tv_sec) + static_cast<double>(info.st_mtim.tv_nsec) / 1e9;
    auto text = fmt::format("{}", seconds);
    // Whole seconds may print without a fraction: "1700000000" becomes "1700000000.0", while a
    // text with an exponent stays as it is.
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

std::string currentMetadataSignature() {
    return signatureField(DriveLabels::url()) + "|" + signatureField(Collections::url());
}

std::string checkKeys(const R2Credentials& credentials, const StoreMaker& makeStore) {
    try {
        auto store = makeStore ? makeStore(credentials) : std::make_shared<R2Client>(credentials);
        // The answer is not looked at: returning without a throw is what counts as accepted. A
        // throw from `makeStore` is caught here too.
        store->headObject("manifest.enc");
        return "accepted";
    } catch (const std::exception& error) {
        if (UploadRules::isKeyRefusal(error)) return fmt::format("rejected ({})", error.what());
        return fmt::format("error, not auth ({})", error.what());
    } catch (...) {
        return "error, not auth (unknown error)";
    }
}

}  // namespace tarnu::UploadPass
