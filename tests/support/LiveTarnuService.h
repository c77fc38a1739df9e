#pragma once

// The real tarnu-service of the TarnuService fixtures (tarnuservice.py),
// read from $TARNU_SERVICE_STATE/state.json, for the client's suites that
// run against it as well as against FakeTarnuService: a sign-in approved on
// the host, and a relay that a FakeService hands every request it has no
// route for, so a suite still reads back what its client sent while every
// answer comes from the real service.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/FakeService.h"

namespace tarnu::test {

struct LiveTarnuService {
    std::string baseURL;
    std::string program;
    std::string data;
    std::string database;
    std::string log;
    std::string storeKeys;

    // Whether the test runs under a TarnuService fixture.
    static bool available();
    // The fixture's service; throws without one.
    static const LiveTarnuService& get();

    // Runs the program with the arguments; its exit status.
    static int run(const std::vector<std::string>& arguments);
    // `tarnu-service approve CODE --email ADDRESS` against the fixture's data.
    static int approve(const std::string& code, const std::string& email, const std::string& data = get().data);
    static std::string uniqueEmail(const std::string& who);

    // A loopback address of the 127.0.0.0/8 range picked at random: each
    // test's computer calls from one of its own, as computers of separate
    // people have addresses of their own, so the service's limits per
    // address count each test alone.
    static std::string ownAddress();

    // The session record of a new first computer of `email`: the code asked
    // for from `from`, approved on the host and fetched by a poll after the
    // service's interval (about four seconds). Throws when any step fails.
    static nlohmann::json signInOnHost(const std::string& email, const std::string& deviceName,
                                       const std::string& from);
};

// A FakeService handler that sends the request on to `baseURL` from the
// loopback address `from` (target, body and the headers a client sets, as
// they arrived) and answers with what came back.
FakeService::Handler relayTo(const std::string& baseURL, const std::string& from);

}  // namespace tarnu::test
