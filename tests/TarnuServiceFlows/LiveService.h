#pragma once

// The real tarnu-service of the TarnuService fixture (tarnuservice.py) and
// the client computers that talk to it: each a TarnuAPI of its own with a
// session store of its own, as two computers have.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "TarnuCore/Service/TarnuAPI.h"
#include "TarnuCrypto/Digest.h"
#include "TarnuCrypto/SecureRandom.h"
#include "support/LiveTarnuService.h"
#include "support/ServiceFixture.h"

extern char** environ;

namespace tarnu::test {

using LiveService = LiveTarnuService;

// One computer: a client with a session store of its own.
struct Computer {
    explicit Computer(bool refreshes = true, std::function<void()> onEnded = {},
                      const std::string& baseURL = LiveService::get().baseURL)
        : api(std::make_shared<TarnuAPI>(baseURL, store, refreshes, nullptr, std::move(onEnded))) {}

    // Signs in as the first computer of `email`, the host approving the code.
    TarnuAPI::Session signInApprovedOnHost(const std::string& email, const std::string& name = "First",
                                           const std::string& data = LiveService::get().data) {
        auto started = api->startDeviceSignIn(name);
        EXPECT_EQ(LiveService::approve(started.userCode, email, data), 0);
        return api->finishDeviceSignIn(started);
    }

    std::shared_ptr<MemorySessionStore> store = std::make_shared<MemorySessionStore>();
    std::shared_ptr<TarnuAPI> api;
};

}  // namespace tarnu::test
