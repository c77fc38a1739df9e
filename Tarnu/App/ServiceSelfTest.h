#pragma once

// "--service-selftest": the whole path a computer without its own store keys
// uses to keep files, through the service's links.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "TarnuCore/ObjectStore/ObjectStore.h"
#include "TarnuCore/Service/TarnuAPI.h"

namespace tarnu {

struct ServiceSelfTestContext {
    // The service-link store.
    ObjectStore& store;
    // The signed-in user as the stored session knows it; nothing signed out.
    std::function<std::optional<TarnuAPI::Session::User>()> signedInUser;
    // The user as the service counts them now; throws when it cannot tell.
    std::function<TarnuAPI::Session::User()> me;
    // Random bytes for the test objects.
    std::function<Bytes(std::size_t)> randomBytes;
};

// Puts, reads back, sizes and deletes a small object and a two-part 10 MiB
// object, and answers the report. Every multipart upload it starts is aborted
// unless it completed, also when a step fails, so no parts are left billed.
std::vector<std::string> serviceSelfTestReport(const ServiceSelfTestContext& context);

}  // namespace tarnu
