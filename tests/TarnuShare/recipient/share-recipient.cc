// A person who was given only a share link: no vault, no account. It reads
// the link's page from the service, opens the manifest with the key in the
// link's fragment (and the password, when one is given), fetches each file's
// object and decrypts it into OUTDIR under its name in the link.
//
//   share-recipient LINK OUTDIR [PASSWORD]
//
// Status 0 when every file was written, 3 when the manifest does not open,
// 2 for anything else (usage, network, a damaged object).

#include <curl/curl.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "TarnuCrypto/Base64.h"
#include "TarnuCrypto/ChunkCipher.h"
#include "TarnuCrypto/ShareKey.h"

namespace {

std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

std::optional<std::string> get(const std::string& url) {
    CURL* curl = curl_easy_init();
    if (!curl) return std::nullopt;
    std::string body;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
    const CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    if (code != CURLE_OK || status != 200) return std::nullopt;
    return body;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::string link = argv[1];
    const std::filesystem::path out = argv[2];
    const std::optional<std::string> password = argc > 3 ? std::optional<std::string>(argv[3]) : std::nullopt;
    const auto hash = link.find('#');
    if (hash == std::string::npos) return 2;
    try {
        // The fragment stays here: only the address before it is requested.
        const auto page = get(link.substr(0, hash));
        if (!page) return 2;
        const auto json = nlohmann::json::parse(*page);
        std::optional<tarnu::Bytes> salt;
        if (json.contains("salt")) salt = tarnu::base64Decode(json["salt"].get<std::string>());
        const auto iterations = json.value("iterations", tarnu::ShareKey::pbkdf2Iterations);
        const auto key = tarnu::ShareKey::fromFragment(
            link.substr(hash + 1), password ? std::optional<std::string_view>(*password) : std::nullopt, salt,
            iterations);
        if (!key) return 2;
        tarnu::ShareManifest manifest;
        try {
            manifest = tarnu::ShareManifest::open(*tarnu::base64Decode(json["manifest"].get<std::string>()), *key);
        } catch (const std::exception&) {
            std::fputs("the manifest does not open\n", stderr);
            return 3;
        }
        for (const auto& file : manifest.files) {
            const auto sealed = get(json["objects"][file.objectKey()].get<std::string>());
            if (!sealed) return 2;
            const tarnu::ChunkCipher cipher(tarnu::SymmetricKey(*tarnu::base64Decode(file.key)),
                                            *tarnu::UUID::parse(file.contentId),
                                            tarnu::ChunkLayout(file.size, file.chunkSize));
            const auto& layout = cipher.layout();
            if (sealed->size() != layout.ciphertextSize()) return 2;
            std::string plain;
            for (std::uint64_t chunk = 0; chunk < layout.chunkCount(); ++chunk) {
                const auto range = layout.ciphertextRange(chunk);
                const auto opened = cipher.open(
                    tarnu::ByteView(reinterpret_cast<const std::uint8_t*>(sealed->data()) + range.lower, range.count()),
                    chunk);
                plain.append(opened.begin(), opened.end());
            }
            // A name from the manifest never leaves the output folder.
            const std::filesystem::path relative(file.path);
            if (relative.is_absolute()) return 2;
            for (const auto& part : relative)
                if (part == ".." || part == ".") return 2;
            const auto target = out / relative;
            std::filesystem::create_directories(target.parent_path());
            std::ofstream(target, std::ios::binary) << plain;
            std::fprintf(stderr, "wrote %s\n", file.path.c_str());
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 2;
    }
    return 0;
}
