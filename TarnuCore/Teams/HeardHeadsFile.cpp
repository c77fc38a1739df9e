/*
 * Keeps one user's heard heads and announced records in a JSON file, grouped by team and by key.
 * path names the file, load reads it through decode, and save writes the same two objects back.
 * Loading falls back to an empty value, while saving reports its errors to the caller.
 */
#include "TarnuCore/Teams/HeardHeadsFile.h"

#include <sys/stat.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "TarnuCore/Platform/AtomicFile.h"
#include "TarnuCore/Platform/PathSafety.h"
#include "TarnuCore/Platform/SharedKeychain.h"
#include "TarnuCore/Teams/AnchorJSON.h"

namespace tarnu {
namespace {

// All or nothing: one malformed head or record throws, and load then drops what was already
// decoded.
HeardHeadsFile decode(const nlohmann::json& json) {
    HeardHeadsFile file;
    const auto& heard = AnchorJSON::object(AnchorJSON::required(json, "heard"), "heard");
    const auto& announced = AnchorJSON::object(AnchorJSON::required(json, "announced"), "announced");
    for (const auto& [team, heads] : heard.items()) {
        if (!heads.is_array())
            throw nlohmann::json::type_error::create(302, "heard: a team's heads are no list", &heads);
        file.heard[team] = heads.get<std::vector<HeardHead>>();
    }
    for (const auto& [key, value] : announced.items()) {
        const auto& record = AnchorJSON::object(value, "announced");
        file.announced[key] = {AnchorJSON::integer(AnchorJSON::required(record, "seq"), "seq"),
                               AnchorJSON::integer(AnchorJSON::required(record, "at"), "at")};
    }
    return file;
}

}  // namespace

std::optional<std::filesystem::path> HeardHeadsFile::path(const std::filesystem::path& stateDirectory,
                                                          std::string_view userId) {
    // User ids come from the service: encoded, no id names another folder.
    return containedJoin(stateDirectory, "heard-" + SharedKeychain::encodeAccount(userId) + ".json");
}

HeardHeadsFile HeardHeadsFile::load(const std::filesystem::path& file) {
    std::error_code error;
    auto bytes = readFile(file, error);
    // A missing file and an unreadable one both count as nothing heard yet; the error code is not
    // passed on.
    if (!bytes) return {};
    try {
        return decode(nlohmann::json::parse(bytes->begin(), bytes->end()));
    } catch (const std::exception&) {
        return {};
    }
}

std::error_code HeardHeadsFile::save(const std::filesystem::path& file) const {
    std::string text;
    try {
        // Both objects are written even when empty, because decode requires both keys.
        nlohmann::json json = {{"heard", nlohmann::json::object()}, {"announced", nlohmann::json::object()}};
        for (const auto& [team, heads] : heard) json["heard"][team] = heads;
        for (const auto& [key, record] : announced) json["announced"][key] = {{"seq", record.seq}, {"at", record.at}};
        // The whole text exists before the disk is touched, so a failed conversion leaves the
        // earlier file in place.
        text = json.dump();
    } catch (const nlohmann::json::exception&) {
        // Text from another computer that is not UTF-8 has no JSON form.
        return std::make_error_code(std::errc::illegal_byte_sequence);
    }
    // The folder has to exist before the write. Mode 0600 then lets only the file's owner read or
    // change it.
    if (auto error = makePrivateFolders(file.parent_path())) return error;
    return writeFileAtomically(file, asBytes(text), 0600);
}

}  // namespace tarnu
