#pragma once

// The real tarnu-service of the TarnuService fixture (tarnuservice.py), read
// from $TARNU_SERVICE_STATE/state.json, and the client computers that talk
// to it: each a TarnuAPI of its own with a session store of its own, as two
// computers have.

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
#include "support/ServiceFixture.h"

extern char** environ;

namespace tarnu::test {

struct LiveService {
    std::string baseURL;
    std::string program;
    std::string data;
    std::string database;
    std::string log;
    std::string storeKeys;

    static const LiveService& get() {
        static const LiveService service = [] {
            const char* dir = std::getenv("TARNU_SERVICE_STATE");
            if (!dir) throw std::runtime_error("TARNU_SERVICE_STATE is not set (the TarnuService fixture)");
            std::ifstream in(std::string(dir) + "/state.json");
            auto state = nlohmann::json::parse(in);
            return LiveService{state["baseURL"],  state["program"], state["data"],
                               state["database"], state["log"],     state["storeKeys"]};
        }();
        return service;
    }

    // Runs the program with the arguments; its exit status.
    static int run(const std::vector<std::string>& arguments) {
        std::vector<std::string> all{get().program};
        all.insert(all.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& argument : all) argv.push_back(argument.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // `tarnu-service approve CODE --email ADDRESS` against the fixture's data.
    static int approve(const std::string& code, const std::string& email, const std::string& data = get().data) {
        std::vector<std::string> arguments{"approve", code, "--email", email, "--data", data};
        if (!get().database.empty()) arguments.insert(arguments.end(), {"--database", get().database});
        return run(arguments);
    }

    static std::string uniqueEmail(const std::string& who) {
        return who + "-" + hexLower(SecureRandom::bytes(6)) + "@example.com";
    }
};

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
