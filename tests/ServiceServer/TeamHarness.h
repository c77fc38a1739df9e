#pragma once

#include "ServiceTest.h"
#include "support/TestLogBuilder.h"

namespace tarnu::test {

// What the team suites share: people signed in to the service with identity
// keys of their own, and a team one of them made, its log kept beside it.
class TeamHarness : public ServiceHarness {
  public:
    static nlohmann::json stored(const LogObject& object) {
        return nlohmann::json{{"entry", object.entry}, {"sig", object.sig}};
    }

    // Someone signed in to the service, with identity keys whose user id is their account.
    struct Person {
        std::string token;
        std::string id;
        std::string email;
        LogPersonKeys keys;
    };

    Person person(const std::string& who, std::uint8_t seed) {
        nlohmann::json session = signIn(uniqueEmail(who));
        LogPersonKeys keys = logPerson(session["user"]["id"], seed);
        keys.email = session["user"]["email"];
        return Person{session["accessToken"], session["user"]["id"], session["user"]["email"], std::move(keys)};
    }

    // A team made by `owner` on the service, its log kept in `log`.
    std::string makeTeam(const Person& owner) {
        log.emplace(owner.keys);
        Answer made =
            call("POST", "/v1/workspaces", nlohmann::json{{"genesis", stored(log->objects().front())}}, owner.token);
        EXPECT_EQ(made.status, 200) << made.body;
        team = made.body["workspace"]["id"];
        return team;
    }

    Answer append(const Person& by, const LogObject& entry) {
        return call("POST", path("/log"), stored(entry), by.token);
    }
    void appended(const Person& by, const LogObject& entry) {
        Answer answer = append(by, entry);
        ASSERT_EQ(answer.status, 200) << answer.body;
    }

    std::string path(const std::string& suffix) const { return "/v1/workspaces/" + team + suffix; }

    std::optional<TeamLogBuilder> log;
    std::string team;
};

}  // namespace tarnu::test
