#pragma once

// A team with signed history and more than one member, against the team
// context's fake with the routes member changes use: the service's member
// rows, restricted drives and their logs (appends taken only on the head),
// and the pending copies of a key change (stored as sent; each caller gets
// its own copy back). `founder` signs the genesis: the user by default,
// another person when the user is to hold a lesser role.

#include <nlohmann/json.hpp>

#include "TarnuCore/Teams/DriveLogEntry.h"
#include "TeamContextFixture.h"

namespace tarnu::test {

class MemberChangesTest : public TeamContextTest {
  public:
    LogPersonKeys b = logPerson("user-2", 0x22);
    LogPersonKeys c = logPerson("user-3", 0x23);
    ~MemberChangesTest() override { fake.service.stop(); }  // as the base's: routes read members

    // The team made by `founder` (the user when null), the user's key served.
    void start(const LogPersonKeys* founder = nullptr) {
        makeTeam(founder);
        serveKeys(1, {wrap(1, teamKey)});
        serveMemberRoutes();
    }
    // One more entry on the served log, signed by `by`.
    void write(const LogPersonKeys& by, TeamOp::Payload op) {
        auto entry = teams()->nextTeamEntry(TeamOp{std::move(op)}, log(), by.userId);
        append(entry.signedWith(by.signing));
    }
    void add(const LogPersonKeys& by, const LogPersonKeys& person, TeamRole role) {
        write(by, TeamOp::Add{person.person(), role, std::nullopt});
    }
    // The team code compared now on the served head, so the log counts as
    // fresh for a day.
    void compared() {
        teams()->context(team);
        teams()->loadedGate()->checkedTeamCode(team.id);
        teams()->loadedGate()->checkedHistory(team.id, std::nullopt, *log().head());
    }
    TeamMember member(const LogPersonKeys& person, TeamWorkspace::Role role) {
        TeamMember out;
        out.id = person.userId;
        out.email = person.userId + "@example.com";
        out.role = role;
        return out;
    }

    // A restricted drive whose genesis the user signs on the served team
    // head with `people`; listed among the service's drives.
    UUID restrictedDrive(const std::string& accessText, std::vector<DriveOp::Person> people) {
        const UUID access = *UUID::parse(accessText);
        const TeamLog teamLog = log();
        std::sort(people.begin(), people.end(), [](const auto& x, const auto& y) { return x.userId < y.userId; });
        DriveLogEntry genesis{team.id,
                              access.lowercased(),
                              1,
                              std::nullopt,
                              teamLog.states().back().at,
                              me,
                              teamLog.states().back().head,
                              DriveOp{DriveOp::Genesis{Bytes(32, 0x3c), std::move(people), Bytes(32, 0x4d)}}};
        {
            std::lock_guard lock(fake.model.mutex);
            fake.model.driveLogs[{team.id, access.lowercased()}] = {genesis.signedWith(keys.signing)};
        }
        fake.model.serveDriveLog(team.id, access.lowercased());
        const std::string path = "/v1/workspaces/" + team.id + "/drives/" + access.lowercased() + "/log";
        fake.service.on("POST", path, [this, key = std::make_pair(team.id, access.lowercased())](const FakeRequest& r) {
            auto body = nlohmann::json::parse(r.body);
            std::lock_guard lock(fake.model.mutex);
            auto& objects = fake.model.driveLogs[key];
            auto decoded = LogObject{body.at("entry").get<std::string>(), body.at("sig").get<std::string>()}.decoded();
            const auto seq = nlohmann::json::parse(decoded->first.begin(), decoded->first.end()).value("seq", 0);
            if (seq != static_cast<std::int64_t>(objects.size()) + 1)
                return FakeResponse{409, R"({"error":"log_moved"})"};
            objects.emplace_back(body.at("entry").get<std::string>(), body.at("sig").get<std::string>());
            appended.push_back("drive " + key.second);
            return FakeResponse{200, nlohmann::json{{"head", {{"seq", objects.size()}}}}.dump()};
        });
        {
            std::lock_guard lock(mutex);
            driveRows.push_back({{"driveId", UUID::derived(accessText).lowercased()},
                                 {"accessId", access.lowercased()},
                                 {"keyVersion", 1},
                                 {"rotationNeeded", false}});
        }
        return access;
    }
    std::vector<LogObject> driveLog(const UUID& access) {
        std::lock_guard lock(fake.model.mutex);
        return fake.model.driveLogs[{team.id, access.lowercased()}];
    }
    // The operations of the served team log after the first `from` entries.
    std::vector<std::string> opsAfter(std::size_t from) {
        const TeamLog served = log();
        std::vector<std::string> ops;
        for (std::size_t i = from; i < served.entries().size(); ++i)
            ops.emplace_back(served.entries()[i].content.op.name());
        return ops;
    }

    std::vector<nlohmann::json> memberRows;     // guarded by mutex
    std::vector<nlohmann::json> driveRows;      // guarded by mutex
    std::optional<nlohmann::json> pendingBody;  // the last copies stored; guarded by mutex
    std::vector<std::string> appended;          // "drive <access>" per drive entry taken; guarded by fake.model.mutex

  private:
    void serveMemberRoutes() {
        const std::string path = "/v1/workspaces/" + team.id;
        fake.service.on("GET", path + "/members", [this](const FakeRequest&) {
            std::lock_guard lock(mutex);
            return FakeResponse{200, nlohmann::json{{"members", memberRows}}.dump()};
        });
        fake.service.on("GET", path + "/drives", [this](const FakeRequest&) {
            std::lock_guard lock(mutex);
            return FakeResponse{200, nlohmann::json{{"drives", driveRows}}.dump()};
        });
        fake.service.on("PUT", path + "/pending", [this](const FakeRequest& request) {
            std::lock_guard lock(mutex);
            pendingBody = nlohmann::json::parse(request.body);
            return FakeResponse{200, R"({"stored":1})"};
        });
        fake.service.on("GET", path + "/pending", [this](const FakeRequest&) {
            const TeamLog served = log();
            std::lock_guard lock(mutex);
            const TeamState& last = served.states().back();
            if (!last.pending || !pendingBody) return FakeResponse{200, "{}"};
            nlohmann::json reply{{"pending",
                                  {{"version", last.pending->key.version},
                                   {"hash", base64Encode(last.pending->key.hash)},
                                   {"recipients", last.pending->key.recipients},
                                   {"pendingId", (*pendingBody)["pendingId"]},
                                   {"by", last.pending->by},
                                   {"at", last.pending->at}}}};
            for (const auto& copy : (*pendingBody)["keys"])
                if (copy["userId"] == me) reply["wrapped"] = copy["wrapped"];
            return FakeResponse{200, reply.dump()};
        });
    }
};

}  // namespace tarnu::test
