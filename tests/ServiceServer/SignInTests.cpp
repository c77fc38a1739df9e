#include <functional>
#include <regex>
#include <thread>
#include <utility>

#include "ServiceTest.h"

namespace tarnu::test {
namespace {

using nlohmann::json;

class ServiceSignIn : public ::testing::Test, public ServiceHarness {};

// The requests sent at one moment, each from a thread of its own; their
// answers in the same order.
std::vector<Answer> atOnce(const std::vector<std::function<Answer()>>& requests) {
    std::vector<Answer> answers(requests.size());
    std::atomic<std::size_t> ready{0};
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < requests.size(); ++i)
        threads.emplace_back([&, i] {
            ++ready;
            while (ready.load() < requests.size()) std::this_thread::yield();
            answers[i] = requests[i]();
        });
    for (auto& thread : threads) thread.join();
    return answers;
}

TEST_F(ServiceSignIn, DeviceCodeIsPendingUntilTheHostApprovesThenYieldsOneSession) {
    Answer started = call("POST", "/v1/auth/device", json{{"deviceName", "Desk"}});
    ASSERT_EQ(started.status, 200) << started.body;
    EXPECT_EQ(started.body["expiresIn"], 600);
    EXPECT_EQ(started.body["interval"], 5);
    const std::string code = started.body["userCode"];
    EXPECT_TRUE(std::regex_match(code, std::regex("[BCDFGHJKLMNPQRSTVWXZ]{4}-[BCDFGHJKLMNPQRSTVWXZ]{4}"))) << code;
    const json poll{{"deviceCode", started.body["deviceCode"]}};

    clock += 5;
    EXPECT_EQ(call("POST", "/v1/auth/device/token", poll).code(), "authorization_pending");
    // Sooner than the interval: slow down.
    clock += 2;
    EXPECT_EQ(call("POST", "/v1/auth/device/token", poll).code(), "slow_down");

    // Typed in lower case with a space, as people do.
    std::string typed = code;
    for (char& c : typed) c = c == '-' ? ' ' : static_cast<char>(std::tolower(c));
    const std::string email = uniqueEmail("desk");
    DeviceApproval approval = approveOnHost(*database, typed, email, clock);
    EXPECT_EQ(approval.deviceName, "Desk");
    EXPECT_TRUE(approval.approved);

    clock += 10;  // the interval grew by 5 after the slow-down
    Answer session = call("POST", "/v1/auth/device/token", poll);
    ASSERT_EQ(session.status, 200) << session.body;
    EXPECT_EQ(session.body["accessTokenExpiresAt"], clock + 3600);
    EXPECT_EQ(session.body["user"]["email"], email);
    EXPECT_TRUE(session.body["user"].contains("quotaBytes"));
    Answer me = call("GET", "/v1/me", {}, session.body["accessToken"]);
    ASSERT_EQ(me.status, 200);
    ASSERT_EQ(me.body["devices"].size(), 1u);
    EXPECT_EQ(me.body["devices"][0]["name"], "Desk");

    // The code is spent: it yields no second session and cannot be approved again.
    clock += 10;
    EXPECT_EQ(call("POST", "/v1/auth/device/token", poll).code(), "expired_token");
    EXPECT_THROW(approveOnHost(*database, code, email, clock), ServiceRefusal);
}

TEST_F(ServiceSignIn, ASignedInComputerApprovesOrDeclinesForItsOwnAccount) {
    const std::string email = uniqueEmail("ada");
    json first = signIn(email);
    const std::string token = first["accessToken"];

    Answer started = call("POST", "/v1/auth/device", json{{"deviceName", "Second"}}, {}, "192.0.2.7");
    const json poll{{"deviceCode", started.body["deviceCode"]}};
    // Without "approve" the request is only shown.
    Answer shown = call("POST", "/v1/auth/device/approve", json{{"userCode", started.body["userCode"]}}, token);
    ASSERT_EQ(shown.status, 200) << shown.body;
    EXPECT_EQ(shown.body, (json{{"userCode", started.body["userCode"]},
                                {"deviceName", "Second"},
                                {"requestedFrom", "192.0.2.7"},
                                {"approved", false}}));
    clock += 5;
    EXPECT_EQ(call("POST", "/v1/auth/device/token", poll).code(), "authorization_pending");
    Answer approved =
        call("POST", "/v1/auth/device/approve", json{{"userCode", started.body["userCode"]}, {"approve", true}}, token);
    EXPECT_EQ(approved.body["approved"], true);
    clock += 5;
    Answer second = call("POST", "/v1/auth/device/token", poll);
    ASSERT_EQ(second.status, 200) << second.body;
    EXPECT_EQ(second.body["user"]["id"], first["user"]["id"]);

    // Declined: the polling computer hears so, once.
    Answer third = call("POST", "/v1/auth/device", json{{"deviceName", "Stranger"}}, {}, nextPeer());
    Answer declined =
        call("POST", "/v1/auth/device/approve", json{{"userCode", third.body["userCode"]}, {"approve", false}}, token);
    EXPECT_EQ(declined.body["approved"], false);
    clock += 5;
    const json thirdPoll{{"deviceCode", third.body["deviceCode"]}};
    EXPECT_EQ(call("POST", "/v1/auth/device/token", thirdPoll).code(), "access_denied");
    clock += 5;
    EXPECT_EQ(call("POST", "/v1/auth/device/token", thirdPoll).code(), "expired_token");

    // Unknown codes, and codes that are not of the form.
    for (const char* code : {"BCDF-GHJK", "12345678", "", "BCDF-GHJK-LMNP"})
        EXPECT_EQ(call("POST", "/v1/auth/device/approve", json{{"userCode", code}, {"approve", true}}, token).status,
                  code[0] ? 404 : 400)
            << code;
}

// Polls that find nothing to store (the same second again, at an interval
// of a second, or slowed down to the longest interval already) are answered
// from what was committed, on every path a code takes: pending, approved,
// declined, expired. The row holds what each poll would have stored.
TEST_F(ServiceSignIn, PollsThatStoreNothingNewAnswerAsTheWritingOnesDo) {
    config.devicePollInterval = 1;
    server = std::make_shared<ServiceServer>(database, broker, config);
    const json approver = signIn(uniqueEmail("approver"));
    auto startCode = [&] {
        return call("POST", "/v1/auth/device", json{{"deviceName", "Quick"}}, {}, nextPeer()).body;
    };
    auto poll = [&](const json& started) {
        return call("POST", "/v1/auth/device/token", json{{"deviceCode", started["deviceCode"]}});
    };
    auto stored = [&](const json& started) {
        return database->transaction([&](SQLTransaction& sql) {
            auto row = sql.row("SELECT interval_seconds, last_poll_at FROM device_codes WHERE device_digest = ?",
                               {ServiceSecrets::digest(started["deviceCode"].get<std::string>())});
            return row ? std::pair{row->integer(0), row->integer(1)} : std::pair<std::int64_t, std::int64_t>{-1, -1};
        });
    };
    auto answer = [&](const json& started, bool approve) {
        return call("POST", "/v1/auth/device/approve", json{{"userCode", started["userCode"]}, {"approve", approve}},
                    approver["accessToken"]);
    };

    // Pending, then approved within the same second: the session.
    json approved = startCode();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(poll(approved).code(), "authorization_pending") << i;
    EXPECT_EQ(stored(approved), (std::pair<std::int64_t, std::int64_t>{1, clock.load()}));
    EXPECT_EQ(answer(approved, true).status, 200);
    EXPECT_EQ(poll(approved).status, 200);
    EXPECT_EQ(poll(approved).code(), "expired_token");

    // Declined within the same second: heard once.
    json declined = startCode();
    EXPECT_EQ(poll(declined).code(), "authorization_pending");
    EXPECT_EQ(poll(declined).code(), "authorization_pending");
    EXPECT_EQ(answer(declined, false).status, 200);
    EXPECT_EQ(poll(declined).code(), "access_denied");
    EXPECT_EQ(poll(declined).code(), "expired_token");

    // A new second stores the poll; the last second of its life still
    // pends, and the first past it ends the code.
    json expiring = startCode();
    clock += 599;
    EXPECT_EQ(poll(expiring).code(), "authorization_pending");
    EXPECT_EQ(poll(expiring).code(), "authorization_pending");
    EXPECT_EQ(stored(expiring), (std::pair<std::int64_t, std::int64_t>{1, clock.load()}));
    clock += 1;
    EXPECT_EQ(poll(expiring).code(), "expired_token");
    EXPECT_EQ(stored(expiring).first, -1);

    // At five seconds, polls within one second slow the code down by five
    // seconds each, to a minute and no further; a minute later it pends.
    config.devicePollInterval = 5;
    server = std::make_shared<ServiceServer>(database, broker, config);
    json eager = startCode();
    for (std::int64_t interval = 10; interval <= 70; interval += 5) {
        EXPECT_EQ(poll(eager).code(), "slow_down") << interval;
        EXPECT_EQ(stored(eager),
                  (std::pair<std::int64_t, std::int64_t>{std::min<std::int64_t>(interval, 60), clock.load()}));
    }
    clock += 58;
    EXPECT_EQ(poll(eager).code(), "slow_down");
    clock += 59;
    EXPECT_EQ(poll(eager).code(), "authorization_pending");
    EXPECT_EQ(stored(eager), (std::pair<std::int64_t, std::int64_t>{60, clock.load()}));
}

// On PostgreSQL the transactions run side by side, so two answers or two
// polls can both read the code as it was before either wrote.
TEST_F(ServiceSignIn, OneCodeTakesOneAnswerAndYieldsOneSessionHoweverManyArriveAtOnce) {
    const std::string email = uniqueEmail("race");
    const std::string token = signIn(email)["accessToken"];
    int approvedRounds = 0;
    for (int round = 0; round < 12; ++round) {
        clock += 60;  // a new window for the approvals per account
        Answer started = call("POST", "/v1/auth/device", json{{"deviceName", "Raced"}}, {}, nextPeer());
        ASSERT_EQ(started.status, 200) << started.body;
        auto decide = [&](bool approve) {
            return [&, approve] {
                return call("POST", "/v1/auth/device/approve",
                            json{{"userCode", started.body["userCode"]}, {"approve", approve}}, token);
            };
        };
        // Two computers of the account answer at once, one yes and one no:
        // the one that decided says so, the other hears the code is gone.
        std::vector<Answer> decided = atOnce({decide(true), decide(false)});
        ASSERT_EQ((decided[0].status == 200) + (decided[1].status == 200), 1)
            << decided[0].body << " " << decided[1].body;
        const bool approved = decided[0].status == 200;
        EXPECT_EQ(decided[approved ? 0 : 1].body["approved"], approved);
        EXPECT_EQ(decided[approved ? 1 : 0].code(), "unknown_code");
        approvedRounds += approved;

        clock += 5;
        const json poll{{"deviceCode", started.body["deviceCode"]}};
        std::vector<Answer> polled = atOnce(
            std::vector<std::function<Answer()>>(6, [&] { return call("POST", "/v1/auth/device/token", poll); }));
        int sessions = 0;
        for (const Answer& answer : polled) {
            if (answer.status == 200) {
                ++sessions;
            } else {
                const std::string code = answer.code();
                EXPECT_TRUE(code == "expired_token" || (!approved && code == "access_denied")) << answer.body;
            }
        }
        EXPECT_EQ(sessions, approved ? 1 : 0) << "round " << round;
    }
    Answer me = call("GET", "/v1/me", {}, token);
    ASSERT_EQ(me.status, 200);
    EXPECT_EQ(me.body["devices"].size(), static_cast<std::size_t>(1 + approvedRounds));
}

TEST_F(ServiceSignIn, ACodeExpiresAfterItsLifetime) {
    Answer started = call("POST", "/v1/auth/device", json{{"deviceName", "Slow"}});
    clock += 600;
    EXPECT_THROW(approveOnHost(*database, started.body["userCode"], uniqueEmail("late"), clock), ServiceRefusal);
    EXPECT_EQ(call("POST", "/v1/auth/device/token", json{{"deviceCode", started.body["deviceCode"]}}).code(),
              "expired_token");
}

TEST_F(ServiceSignIn, RenewalRotatesBothTokensAndAReusedRefreshTokenEndsTheSession) {
    json session = signIn(uniqueEmail("renew"));
    clock += 100;
    Answer renewed = call("POST", "/v1/auth/refresh", json{{"refreshToken", session["refreshToken"]}});
    ASSERT_EQ(renewed.status, 200) << renewed.body;
    EXPECT_NE(renewed.body["accessToken"], session["accessToken"]);
    EXPECT_NE(renewed.body["refreshToken"], session["refreshToken"]);
    EXPECT_EQ(renewed.body["accessTokenExpiresAt"], clock + 3600);
    EXPECT_EQ(renewed.body["user"], session["user"]);
    EXPECT_EQ(call("GET", "/v1/me", {}, session["accessToken"]).status, 401);
    EXPECT_EQ(call("GET", "/v1/me", {}, renewed.body["accessToken"]).status, 200);

    // The first refresh token again: someone else holds a copy. The whole
    // session ends, the tokens issued since included.
    Answer reused = call("POST", "/v1/auth/refresh", json{{"refreshToken", session["refreshToken"]}});
    EXPECT_EQ(reused.status, 401);
    EXPECT_EQ(reused.code(), "invalid_grant");
    EXPECT_EQ(call("GET", "/v1/me", {}, renewed.body["accessToken"]).status, 401);
    EXPECT_EQ(call("POST", "/v1/auth/refresh", json{{"refreshToken", renewed.body["refreshToken"]}}).code(),
              "invalid_grant");
    EXPECT_EQ(call("POST", "/v1/auth/refresh", json{{"refreshToken", "never-issued"}}).code(), "invalid_grant");
}

// A token names its session by id, so ids are no secret: a refresh token
// with a session's real id and any secret but its live one is refused and
// leaves the session as it was, however the secret came about. Only a token
// the session really turned in ends it.
TEST_F(ServiceSignIn, ARealSessionIdWithAnotherSecretIsRefusedAndEndsNothing) {
    json session = signIn(uniqueEmail("wrong-secret"));
    const json other = signIn(uniqueEmail("wrong-secret-other"));
    const std::string refresh = session["refreshToken"];
    const auto dot = refresh.find('.');
    ASSERT_EQ(dot, 36u) << "a token starts with its session's id";
    const std::string id = refresh.substr(0, dot);
    const std::vector<std::pair<const char*, std::string>> tries{
        {"another secret", id + "." + std::string(43, 'A')},
        {"its own access token", session["accessToken"]},
        {"another session's secret", id + other["refreshToken"].get<std::string>().substr(dot)},
        {"one letter changed", refresh.substr(0, refresh.size() - 1) + (refresh.back() == 'A' ? "B" : "A")},
        {"the id alone", id},
        {"a short secret", refresh.substr(0, refresh.size() - 1)},
        {"another shape", id + "." + refresh.substr(dot + 1, 40) + "==="},
    };
    for (const auto& [what, token] : tries) {
        Answer refused = call("POST", "/v1/auth/refresh", json{{"refreshToken", token}});
        EXPECT_EQ(refused.status, 401) << what;
        EXPECT_EQ(refused.code(), "invalid_grant") << what;
        EXPECT_EQ(call("GET", "/v1/me", {}, session["accessToken"]).status, 200) << what;
    }
    Answer renewed = call("POST", "/v1/auth/refresh", json{{"refreshToken", refresh}});
    ASSERT_EQ(renewed.status, 200) << renewed.body;
    EXPECT_EQ(renewed.body["refreshToken"].get<std::string>().substr(0, dot + 1), id + ".");
    // Turned in already, and not a lost answer's retry: that one ends the session.
    clock += 601;
    EXPECT_EQ(call("POST", "/v1/auth/refresh", json{{"refreshToken", refresh}}).code(), "invalid_grant");
    EXPECT_EQ(call("GET", "/v1/me", {}, renewed.body["accessToken"]).status, 401);
    EXPECT_EQ(call("GET", "/v1/me", {}, other["accessToken"]).status, 200);
}

// A renewal whose answer never arrived (a cut connection, a service killed
// after its commit) is retried with the token it turned in: shortly after,
// and while the pair it lost was never presented, the retry gets a fresh
// pair (again, if that answer is lost too) and the lost pair is retired. A
// retry once the lost pair was used (renewed with, or called with), or too
// late, ends the session as any replay does; and the lost pair, should
// someone hold it, is refused and ends the session when presented.
TEST_F(ServiceSignIn, ARenewalWhoseAnswerWasLostIsAnsweredAgainUntilItsSuccessorIsUsed) {
    auto renew = [&](const json& token) { return call("POST", "/v1/auth/refresh", json{{"refreshToken", token}}); };
    enum class Used { no, renewed, called };  // what was done with the lost pair before the retry
    const struct {
        const char* what;
        int retryAfter;  // seconds after the lost renewal
        Used used;
        bool answered;
    } cases[] = {
        {"at once", 0, Used::no, true},
        {"within the grace", 590, Used::no, true},
        {"after the grace", 601, Used::no, false},
        {"after the successor renewed", 0, Used::renewed, false},
        {"after the successor called", 0, Used::called, false},
    };
    for (const auto& c : cases) {
        json session = signIn(uniqueEmail("lost-answer"));
        Answer lost = renew(session["refreshToken"]);
        ASSERT_EQ(lost.status, 200) << c.what;
        json newest = lost.body;
        if (c.used == Used::renewed) {
            Answer next = renew(lost.body["refreshToken"]);
            ASSERT_EQ(next.status, 200) << c.what;
            newest = next.body;
        }
        if (c.used == Used::called) ASSERT_EQ(call("GET", "/v1/me", {}, lost.body["accessToken"]).status, 200);
        clock += c.retryAfter;
        Answer retried = renew(session["refreshToken"]);
        if (!c.answered) {
            EXPECT_EQ(retried.code(), "invalid_grant") << c.what;
            EXPECT_EQ(call("GET", "/v1/me", {}, newest["accessToken"]).status, 401) << c.what;
            continue;
        }
        ASSERT_EQ(retried.status, 200) << c.what << retried.body;
        EXPECT_EQ(retried.body["user"], session["user"]) << c.what;
        EXPECT_NE(retried.body["refreshToken"], lost.body["refreshToken"]) << c.what;
        EXPECT_EQ(call("GET", "/v1/me", {}, lost.body["accessToken"]).status, 401) << c.what;
        // That answer lost as well: asked once more, answered once more.
        Answer again = renew(session["refreshToken"]);
        ASSERT_EQ(again.status, 200) << c.what;
        EXPECT_EQ(call("GET", "/v1/me", {}, retried.body["accessToken"]).status, 401) << c.what;
        // The computer goes on from the answer it got; the token it retried
        // with is a replay from then on.
        EXPECT_EQ(call("GET", "/v1/me", {}, again.body["accessToken"]).status, 200) << c.what;
        EXPECT_EQ(renew(session["refreshToken"]).code(), "invalid_grant") << c.what;
        EXPECT_EQ(call("GET", "/v1/me", {}, again.body["accessToken"]).status, 401) << c.what;
    }
    // The pair the retry retired, presented by whoever holds it, ends the session.
    json session = signIn(uniqueEmail("lost-answer-held"));
    Answer lost = renew(session["refreshToken"]);
    Answer retried = renew(session["refreshToken"]);
    ASSERT_EQ(retried.status, 200);
    EXPECT_EQ(renew(lost.body["refreshToken"]).code(), "invalid_grant");
    EXPECT_EQ(call("GET", "/v1/me", {}, retried.body["accessToken"]).status, 401);
}

// Renewals that turn in one refresh token at the same moment, committed
// together or one after another: one pair of new tokens is live at the end.
// (Those that come after the first are taken as retries of a lost answer
// where they run one after another, each retiring the pair before it, and
// refused where they race in the database.)
TEST_F(ServiceSignIn, OneRefreshTokenRenewsOnceHoweverManyArriveAtOnce) {
    for (int round = 0; round < 6; ++round) {
        const json session = signIn(uniqueEmail("renewal-race"));
        auto renew = [&] { return call("POST", "/v1/auth/refresh", json{{"refreshToken", session["refreshToken"]}}); };
        std::vector<Answer> answers = atOnce({renew, renew, renew, renew});
        int live = 0;
        for (const Answer& answer : answers) {
            if (answer.status == 200) {
                EXPECT_EQ(answer.body["user"], session["user"]);
                if (call("GET", "/v1/me", {}, answer.body["accessToken"]).status == 200) ++live;
            } else {
                EXPECT_EQ(answer.code(), "invalid_grant") << answer.body;
            }
        }
        EXPECT_EQ(live, 1) << round;
    }
}

// A renewal records the build its computer reports, when it reports one.
TEST_F(ServiceSignIn, ARenewalRecordsTheBuildItsComputerReports) {
    json session = signIn(uniqueEmail("build"));
    struct Step {
        std::optional<std::string> header;
        std::optional<std::int64_t> recorded;
    };
    const Step steps[] = {{std::nullopt, std::nullopt}, {"120", 120}, {"120", 120}, {"121", 121}, {"12x", 121},
                          {std::nullopt, 121}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.header.value_or("no header"));
        ServiceRequest request{"POST",
                               "/v1/auth/refresh",
                               {{"Content-Type", "application/json"}},
                               json{{"refreshToken", session["refreshToken"]}}.dump(),
                               "127.0.0.1"};
        if (step.header) request.headers.emplace_back("X-Tarnu-Build", *step.header);
        Answer renewed = answerOf(server->handle(request));
        ASSERT_EQ(renewed.status, 200) << renewed.body;
        session = renewed.body;
        auto build = database->transaction([&](SQLTransaction& sql) {
            return sql
                .row(
                    "SELECT d.build FROM devices d JOIN sessions s ON s.device_id = d.id WHERE "
                    "s.access_token_digest = ?",
                    {ServiceSecrets::digest(session["accessToken"].get<std::string>())})
                ->values.at(0);
        });
        if (step.recorded)
            EXPECT_EQ(SQLRow{{build}}.integer(0), *step.recorded);
        else
            EXPECT_TRUE(SQLRow{{build}}.isNull(0));
    }
}

TEST_F(ServiceSignIn, AccessTokensLapseAndSignOutEndsOnlyThatDevice) {
    const std::string email = uniqueEmail("lapse");
    json one = signIn(email, "One");
    json two = signIn(email, "Two");
    clock = one["accessTokenExpiresAt"].get<std::int64_t>() - 1;
    EXPECT_EQ(call("GET", "/v1/me", {}, one["accessToken"]).status, 200);
    clock += 1;
    Answer lapsed = call("GET", "/v1/me", {}, one["accessToken"]);
    EXPECT_EQ(lapsed.status, 401);
    EXPECT_EQ(lapsed.code(), "unauthorized");
    // A lapsed access token is what renewal is for.
    Answer renewed = call("POST", "/v1/auth/refresh", json{{"refreshToken", one["refreshToken"]}});
    ASSERT_EQ(renewed.status, 200);

    EXPECT_EQ(call("POST", "/v1/auth/signout", json::object(), renewed.body["accessToken"]).status, 200);
    EXPECT_EQ(call("GET", "/v1/me", {}, renewed.body["accessToken"]).status, 401);
    EXPECT_EQ(call("POST", "/v1/auth/refresh", json{{"refreshToken", renewed.body["refreshToken"]}}).status, 401);
    Answer me = call("GET", "/v1/me", {}, two["accessToken"]);
    ASSERT_EQ(me.status, 200);
    ASSERT_EQ(me.body["devices"].size(), 1u);
    EXPECT_EQ(me.body["devices"][0]["name"], "Two");
}

TEST_F(ServiceSignIn, AppleAndGoogleAreNotOffered) {
    for (const char* path : {"/v1/auth/apple", "/v1/auth/google"}) {
        Answer answer = call("POST", path, json{{"identityToken", "x"}, {"code", "y"}, {"deviceName", "d"}});
        EXPECT_EQ(answer.status, 501) << path;
        EXPECT_EQ(answer.code(), "not_offered");
        EXPECT_FALSE(answer.body.value("message", "").empty());
    }
}

TEST_F(ServiceSignIn, StartsPerAddressAndApprovalsPerAccountAreLimited) {
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(call("POST", "/v1/auth/device", json{{"deviceName", "d"}}, {}, "198.51.100.1").status, 200);
    EXPECT_EQ(call("POST", "/v1/auth/device", json{{"deviceName", "d"}}, {}, "198.51.100.1").status, 429);
    EXPECT_EQ(call("POST", "/v1/auth/device", json{{"deviceName", "d"}}, {}, "198.51.100.2").status, 200);
    clock += 60;
    EXPECT_EQ(call("POST", "/v1/auth/device", json{{"deviceName", "d"}}, {}, "198.51.100.1").status, 200);

    // Guessing codes from a signed-in computer stops after a few tries.
    json session = signIn(uniqueEmail("guess"));
    int refused = 0;
    for (int i = 0; i < 25; ++i)
        refused += call("POST", "/v1/auth/device/approve", json{{"userCode", "BCDF-GHJK"}, {"approve", true}},
                        session["accessToken"])
                       .status == 429;
    EXPECT_EQ(refused, 5);
}

}  // namespace
}  // namespace tarnu::test
