#include "TarnuCore/TeamService/EmailCodes.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <system_error>

#include "TarnuCore/Platform/AtomicFile.h"
#include "TarnuCrypto/Base64.h"

namespace tarnu {

namespace {

// The folder and any missing parents, each made 0700: the files hold a
// nonce that only its owner may read.
void makeFolders(const std::filesystem::path& folder) {
    std::error_code error;
    if (std::filesystem::is_directory(folder, error)) return;
    if (folder.has_parent_path() && folder.parent_path() != folder) makeFolders(folder.parent_path());
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) throw std::system_error(errno, std::generic_category());
}

std::optional<Bytes> field(const nlohmann::json& json, const char* key) {
    auto found = json.find(key);
    if (found == json.end() || !found->is_string()) return std::nullopt;
    return base64Decode(found->get<std::string>());
}

}  // namespace

std::optional<JoinerCode> JoinerCode::read(const std::filesystem::path& file) {
    std::error_code error;
    auto bytes = readFile(file, error);
    if (!bytes) return std::nullopt;
    auto json = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
    if (!json.is_object()) return std::nullopt;
    auto nonceJ = field(json, "nonceJ");
    auto x25519 = field(json, "x25519");
    auto ed25519 = field(json, "ed25519");
    if (!nonceJ || !x25519 || !ed25519) return std::nullopt;
    return JoinerCode{std::move(*nonceJ), std::move(*x25519), std::move(*ed25519)};
}

void JoinerCode::save(const std::filesystem::path& file) const {
    makeFolders(file.parent_path());
    const std::string text = nlohmann::json{
        {"nonceJ", base64Encode(nonceJ)},
        {"x25519", base64Encode(x25519)},
        {"ed25519",
         base64Encode(ed25519)}}.dump();
    if (auto error = writeFileAtomically(file, Bytes(text.begin(), text.end()), 0600)) throw std::system_error(error);
}

std::filesystem::path codeFile(const std::filesystem::path& stateDirectory, std::string_view kind,
                               std::string_view inviteId) {
    std::string name(kind);
    name += '-';
    for (char c : inviteId)
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_')
            name += c;
    return stateDirectory / "invite-codes" / (name + ".json");
}

}  // namespace tarnu
