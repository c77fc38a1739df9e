#include "TarnuCore/Scopes/BridgeState.h"

#include <charconv>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "TarnuCrypto/Base64.h"

namespace tarnu {

namespace {

using nlohmann::json;

const json& member(const json& object, const char* name, json::value_t type) {
    auto found = object.find(name);
    if (found == object.end()) throw std::invalid_argument(std::string("bridge state without ") + name);
    if (found->type() != type) throw std::invalid_argument(std::string("bridge state member of another type: ") + name);
    return *found;
}

std::int64_t generationOf(const std::string& text) {
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty())
        throw std::invalid_argument("bridge state base of no generation: " + text);
    return value;
}

}  // namespace

Bytes BridgeState::encode() const {
    json bases_ = json::object();
    for (const auto& [generation, catalogue] : bases) bases_[std::to_string(generation)] = base64Encode(catalogue);
    json exposed_ = json::array();
    for (const UUID& id : exposed) exposed_.push_back(id.uppercased());
    json document{{"allowed", allowed}, {"bases", bases_}, {"exposed", exposed_}, {"format", format}};
    return toBytes(document.dump());
}

BridgeState BridgeState::decode(ByteView bytes) {
    json document;
    try {
        document = json::parse(bytes.begin(), bytes.end());
    } catch (const json::exception& error) {
        throw std::invalid_argument(std::string("bridge state is not JSON: ") + error.what());
    }
    if (!document.is_object()) throw std::invalid_argument("bridge state is not an object");
    BridgeState state;
    const json& format = document.find("format") != document.end() ? document["format"] : json();
    if (!format.is_number_integer()) throw std::invalid_argument("bridge state without an integer format");
    state.format = format.get<std::int64_t>();
    for (const auto& [name, value] : member(document, "bases", json::value_t::object).items()) {
        if (!value.is_string()) throw std::invalid_argument("bridge state base that is not text");
        auto catalogue = base64Decode(value.get<std::string>());
        if (!catalogue) throw std::invalid_argument("bridge state base that is not base64");
        state.bases.emplace(generationOf(name), std::move(*catalogue));
    }
    for (const auto& each : member(document, "exposed", json::value_t::array)) {
        auto id = each.is_string() ? UUID::parse(each.get<std::string>()) : std::nullopt;
        if (!id) throw std::invalid_argument("bridge state exposes no id");
        state.exposed.insert(*id);
    }
    for (const auto& each : member(document, "allowed", json::value_t::array)) {
        if (!each.is_string()) throw std::invalid_argument("bridge state allows no key");
        state.allowed.insert(each.get<std::string>());
    }
    return state;
}

SyncManifest BridgeState::base(std::int64_t generation, const std::optional<SyncManifest>& current) const {
    if (auto kept = bases.find(generation); kept != bases.end()) {
        try {
            return SyncManifest::decode(kept->second);
        } catch (const std::exception&) {
            // An unreadable base counts as none.
        }
    }
    return current.value_or(SyncManifest{});
}

BridgeState BridgeState::next(std::int64_t generation, const SyncManifest& projection,
                              std::set<std::string> allowedNow) const {
    BridgeState state;
    state.format = format;
    state.bases.emplace(generation + 1, projection.encode());
    if (auto kept = bases.find(generation); kept != bases.end()) state.bases.emplace(*kept);
    for (const auto& [id, item] : projection.items) {
        if (item.contentId) state.exposed.insert(*item.contentId);
    }
    state.allowed = std::move(allowedNow);
    return state;
}

}  // namespace tarnu
