/*
 * Turns helper requests and replies into single JSON lines and back, and decides which names may
 * become a folder under the root. Both decoders share one parser that bounds the length and
 * insists on an object, then pick out the keys they know and ignore others. A line that doesn't
 * fit gives an empty optional, not an exception.
 */
#include "MountHelper/Common/MountHelperProtocol.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <nlohmann/json.hpp>

#include "TarnuCore/Catalog/CatalogText.h"

namespace tarnu {

using nlohmann::json;

namespace {

constexpr std::size_t maxVolumeNameLength = 64;

std::optional<json> parseObject(std::string_view line) {
    // The length is tested with the line feed still on, so a line of 65536 bytes including it
    // passes and one of 65537 doesn't.
    if (line.size() > maxHelperLine) return std::nullopt;
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    // With exceptions turned off, a syntax error comes back as a discarded value. Arrays, numbers
    // and strings parse but are refused as well, so the decoders can look up keys straight away.
    json value = json::parse(line, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    return value;
}

// Repair changes only ill-formed bytes, so text that comes through it unchanged was valid already.
bool validUTF8(std::string_view text) { return lossyUTF8(text) == text; }

}  // namespace

std::string MountHelperRequest::encode() const {
    json value = {{"operation", operation == Operation::prepare ? "prepare" : "remove"}};
    if (name) value["name"] = *name;
    // The replace handler writes U+FFFD for ill-formed bytes where dump would otherwise throw.
    // Line feeds inside strings are escaped, so the one added here is the only one in the line.
    return value.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

std::optional<MountHelperRequest> MountHelperRequest::decode(std::string_view line) {
    auto value = parseObject(line);
    if (!value) return std::nullopt;
    MountHelperRequest request;
    auto operation = value->find("operation");
    if (operation == value->end() || !operation->is_string()) return std::nullopt;
    if (*operation == "prepare") {
        request.operation = Operation::prepare;
    } else if (*operation == "remove") {
        request.operation = Operation::remove;
    } else {
        return std::nullopt;
    }
    // A null name counts as absent and so means the main drive; a number or an object there spoils
    // the whole request.
    if (auto name = value->find("name"); name != value->end() && !name->is_null()) {
        if (!name->is_string()) return std::nullopt;
        request.name = name->get<std::string>();
    }
    return request;
}

std::string MountHelperReply::encode() const {
    // Without this start as an object, a reply with no error would be written as null, which
    // decode refuses.
    json value = json::object();
    if (error) value["error"] = *error;
    return value.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

std::optional<MountHelperReply> MountHelperReply::decode(std::string_view line) {
    auto value = parseObject(line);
    if (!value) return std::nullopt;
    MountHelperReply reply;
    if (auto error = value->find("error"); error != value->end() && !error->is_null()) {
        if (!error->is_string()) return std::nullopt;
        reply.error = error->get<std::string>();
    }
    return reply;
}

std::optional<std::filesystem::path> volumePath(const std::filesystem::path& root, std::string_view name) {
    if (name.empty() || !validUTF8(name)) return std::nullopt;
    if (graphemeBoundaries(name).size() - 1 > maxVolumeNameLength) return std::nullopt;
    if (name.front() == '.') return std::nullopt;
    // The explicit length 3 keeps the NUL in the set; made from the pointer alone, the view would
    // end before it.
    if (name.find_first_of(std::string_view("/:\0", 3)) != std::string_view::npos) return std::nullopt;
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), name.size()));
    // The last character is found by stepping back one code point from the end, so a surrogate
    // pair is read whole. The name isn't empty here, so both positions exist.
    if (u_isUWhiteSpace(text.char32At(0)) || u_isUWhiteSpace(text.char32At(text.moveIndex32(text.length(), -1))))
        return std::nullopt;
    return root / std::string(name);
}

std::string lossyUTF8(std::string_view bytes) {
    bool ascii = true;
    for (char c : bytes) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) return std::string(bytes);
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), bytes.size())).toUTF8String(out);
    return out;
}

}  // namespace tarnu
