#include "TarnuCore/Teams/MemberList.h"

#include "TarnuCore/Platform/ISO8601.h"

namespace tarnu {

namespace {

std::chrono::system_clock::time_point readDate(const nlohmann::json& json, const char* key) {
    auto date = parseWholeSecondISO8601(json.at(key).get_ref<const std::string&>());
    if (!date) {
        throw nlohmann::json::type_error::create(302, std::string("\"") + key + "\" is not an ISO 8601 time", &json);
    }
    return *date;
}

}  // namespace

void to_json(nlohmann::json& json, const MemberList::Entry& entry) {
    json = nlohmann::json{{"userId", entry.userId},
                          {"email", entry.email},
                          {"publicKey", entry.publicKey},
                          {"added", wholeSecondISO8601(entry.added)}};
    if (entry.signingKey) json["signingKey"] = *entry.signingKey;
}

void from_json(const nlohmann::json& json, MemberList::Entry& entry) {
    MemberList::Entry read;
    read.userId = json.at("userId").get<std::string>();
    read.email = json.at("email").get<std::string>();
    read.publicKey = json.at("publicKey").get<std::string>();
    if (json.contains("signingKey") && !json.at("signingKey").is_null()) {
        read.signingKey = json.at("signingKey").get<std::string>();
    }
    read.added = readDate(json, "added");
    entry = std::move(read);
}

void to_json(nlohmann::json& json, const MemberList& list) {
    json = nlohmann::json{{"format", list.format}, {"workspaceId", list.workspaceId}, {"members", list.members}};
    if (list.former) json["former"] = *list.former;
}

void from_json(const nlohmann::json& json, MemberList& list) {
    MemberList read;
    read.format = json.at("format").get<std::int64_t>();
    read.workspaceId = json.at("workspaceId").get<std::string>();
    read.members = json.at("members").get<std::vector<MemberList::Entry>>();
    if (json.contains("former") && !json.at("former").is_null()) {
        read.former = json.at("former").get<std::vector<MemberList::Entry>>();
    }
    list = std::move(read);
}

}  // namespace tarnu
