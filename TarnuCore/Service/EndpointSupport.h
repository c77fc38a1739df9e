#pragma once

// Helpers shared by the endpoint groups' sources; not part of the client's
// public face.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "TarnuCore/Service/ServiceJSON.h"
#include "TarnuCore/Service/ServicePath.h"
#include "TarnuCore/Service/TarnuAPI.h"
#include "TarnuCrypto/UUID.h"

namespace tarnu::endpoint {

// What `read` makes of a 2xx reply body, or `unreachable` "unexpected reply
// to " and the path when the body is not JSON or `read` finds the wrong shape.
template <class Read>
auto decodeWith(const std::string& body, std::string_view path, Read&& read) -> decltype(read(nlohmann::json())) {
    try {
        return read(nlohmann::json::parse(body));
    } catch (const nlohmann::json::exception&) {
        throw TarnuAPI::ServiceError::unreachable("unexpected reply to " + std::string(path));
    }
}

// "/v1/workspaces/" and the encoded team identifier.
inline std::string workspacePath(std::string_view workspace) {
    return "/v1/workspaces/" + percentEncodePathSegment(workspace);
}

// A drive given as text goes out in lower case (ASCII only: drive texts are UUIDs).
inline std::string lowerDriveText(std::string_view drive) {
    std::string out(drive);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace tarnu::endpoint
