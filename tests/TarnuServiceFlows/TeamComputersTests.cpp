// People on computers of their own against the real tarnu-service: each
// computer is a second copy of this program with its own container (its key
// store and state folder, found through TARNU_CONTAINER as the application
// finds them), signed in to its own account and reaching files only through
// the service's links. A computer runs one step and tells what it did on
// standard error as lines "name=value", ending with "done".
#include <filesystem>
#include <fstream>

#include "LiveService.h"
#include "TarnuCore/Drive/DriveClient.h"
#include "TarnuCore/Service/ServiceObjectStore.h"
#include "TarnuCore/TeamService/TarnuTeamService.h"
#include "TarnuCore/Teams/TeamError.h"
#include "support/ChildProcess.h"
#include "support/TemporaryFolder.h"

namespace tarnu::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The write and read steps meet on this one name, so a second write has to replace what the first
// one stored.
constexpr const char* fileName = "hello.txt";

// ---- On a person's computer ---------------------------------------------------

void say(const std::string& name, const std::string& value) {
    std::fprintf(stderr, "%s=%s\n", name.c_str(), value.c_str());
}

// Serves as the child's main routine. In an ordinary run of the tests the variable is unset and it
// skips itself; PersonsComputer::run sets the variable and filters for this test alone.
TEST(ServiceTeamComputer, Step) {
    const char* base = std::getenv("TARNU_COMPUTER_SERVICE");
    if (!base) GTEST_SKIP() << "runs as one computer of the team computers test";
    auto sessions = std::make_shared<MemorySessionStore>();
    // Each step is a new process, so the session comes in as JSON and lives in memory for that
    // step only.
    sessions->put(json::parse(std::getenv("TARNU_COMPUTER_SESSION")).get<TarnuAPI::Session>());
    auto api = std::make_shared<TarnuAPI>(base, sessions, false);
    const SyncDevice device{std::getenv("TARNU_COMPUTER_DEVICE"), "Computer", std::nullopt};
    // The vault is the account's; a fixed one stands in for it.
    auto vault = std::make_shared<const Vault>(SymmetricKey(Bytes(32, 0x31)));
    // The application's defaults: the container's state folder and key store.
    TarnuTeamService teams(api, std::make_shared<ServiceObjectStore>(api), vault, device, std::nullopt, nullptr, false,
                           nullptr, nullptr, nullptr);
    // getenv gives null for an unset name, which a std::string cannot be made from, so whoever
    // starts a step must set every one of these variables.
    const std::string step = std::getenv("TARNU_COMPUTER_STEP");
    const std::string argument = std::getenv("TARNU_COMPUTER_ARGUMENT");
    auto team = [&] {
        // The id is the argument up to its first space. Without a space find gives npos and substr
        // takes the whole argument, so "TEAM" and "TEAM EMAIL" both work.
        for (const auto& each : teams.workspaces())
            if (each.id == argument.substr(0, argument.find(' '))) return each;
        // The test of the removed member looks for this exact text, so the two must change
        // together.
        throw std::runtime_error("not listed");
    };
    auto drive = [&] {
        const Workspace opened = teams.open(team());
        return DriveClient(opened, device, DriveInfo::manifestKey(DriveInfo::mainId, opened.id));
    };
    // A failure becomes an "error" line rather than a crash, so the step still reaches "done" and
    // the parent can show the reason.
    try {
        teams.identityKey(true);
        if (step == "create") {
            // The whole argument is the name here, spaces included, as in "Computers Team".
            say("team", teams.create(argument).id);
        } else if (step == "invite") {  // "TEAM EMAIL"
            const auto sent = teams.invite(argument.substr(argument.find(' ') + 1), TeamWorkspace::Role::member, team(),
                                           InviteKind::link);
            // A missing link is told as an empty value, which the parent's check for an empty link
            // catches.
            say("link", sent.link.value_or(""));
        } else if (step == "accept") {
            const TeamJoin joined = teams.accept(argument);
            say("joined", std::holds_alternative<TeamJoin::Joined>(joined.outcome) ? "yes" : "waiting");
        } else if (step == "write") {  // "TEAM TEXT"
            const fs::path source = fs::path(std::getenv("TARNU_CONTAINER")) / fileName;
            // Only the first space separates, so for "TEAM from ada" the text is "from ada". The
            // unnamed stream closes with the statement, and the upload below finds the file
            // complete.
            std::ofstream(source) << argument.substr(argument.find(' ') + 1);
            drive().upload(source, "", fs::path(std::getenv("TARNU_CONTAINER")) / "upload", 4096);
            say("written", "yes");
        } else if (step == "read") {
            DriveClient client = drive();
            auto snapshot = client.snapshot();
            auto item = DriveSnapshot::child(fileName, std::nullopt, snapshot.live);
            // Stays empty when the drive has no such file; that is not an error here, and the
            // parent sees it by comparing the text.
            std::string text;
            if (item)
                client.read(*item, 0, std::nullopt, 1, 1,
                            [&](ByteView piece) { text.append(piece.begin(), piece.end()); });
            say("file", text);
        } else if (step == "remove") {  // "TEAM EMAIL"
            const std::string email = argument.substr(argument.find(' ') + 1);
            for (const auto& member : teams.members(team()))
                if (member.email == email) teams.remove(member, team());
            say("removed", "yes");
        }
    } catch (const std::exception& error) {
        say("error", error.what());
    }
    // Stands outside the try, so it is written after success and after a caught failure alike; the
    // parent waits for it.
    std::fprintf(stderr, "done\n");
}

// ---- In the test ------------------------------------------------------------------

std::string thisProgram() {
    char path[4096];
    ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) throw std::runtime_error("cannot find this program");
    // readlink writes no terminating zero, so the string is built from the returned length.
    return std::string(path, std::size_t(length));
}

// One person's computer: a container of its own and the account's session.
struct PersonsComputer {
    PersonsComputer(const std::string& who, const fs::path& folder)
        : email(LiveService::uniqueEmail(who)), container(folder / who), device(UUID::random().lowercased()) {
        fs::create_directories(container);
        // Signing in happens once, in the parent; only the session is kept, and each later step
        // receives a copy of it.
        Computer signIn;
        session = signIn.signInApprovedOnHost(email, who);
    }

    // Runs one step to its end: the lines it said.
    std::map<std::string, std::string> run(const std::string& step, const std::string& argument) {
        // Starts this same program again. The container and device stay the same from step to
        // step, so a person's later steps find what earlier ones left in the container.
        Child child(thisProgram(), {"--gtest_filter=ServiceTeamComputer.Step"},
                    {{"TARNU_COMPUTER_SERVICE", LiveService::get().baseURL},
                     {"TARNU_COMPUTER_SESSION", json(session).dump()},
                     {"TARNU_COMPUTER_DEVICE", device},
                     {"TARNU_COMPUTER_STEP", step},
                     {"TARNU_COMPUTER_ARGUMENT", argument},
                     {"TARNU_CONTAINER", container.string()}});
        EXPECT_TRUE(child.waitFor("done\n", std::chrono::seconds(120))) << child.output();
        EXPECT_EQ(child.exitStatus(), 0) << child.output();
        std::map<std::string, std::string> said;
        std::stringstream lines(child.output());
        // Keeps only lines with a name before the first = and no space in that name. "file=from
        // ada" has its = at 4 and its first space at 9 and is kept; a line of prose with a space
        // before its = is dropped. When a name comes twice, the first value stands.
        for (std::string line; std::getline(lines, line);)
            if (auto eq = line.find('='); eq != std::string::npos && eq > 0 && line.find(' ') > eq)
                said.emplace(line.substr(0, eq), line.substr(eq + 1));
        // The message is built only when the check fails, so said["error"] does not add an empty
        // entry to a good result.
        EXPECT_FALSE(said.contains("error")) << step << ": " << said["error"];
        return said;
    }

    std::string email;
    fs::path container;
    std::string device;
    TarnuAPI::Session session;
};

TEST(ServiceTeamComputers, TwoPeopleShareATeamDriveAndAThirdRemovedReachesNothing) {
    TemporaryFolder folder;
    PersonsComputer ada("ada", folder.path());
    PersonsComputer bo("bo", folder.path());
    PersonsComputer cy("cy", folder.path());

    // A name the step did not say reads as an empty string, so the check below also covers a step
    // that told nothing.
    const std::string team = ada.run("create", "Computers Team")["team"];
    ASSERT_FALSE(team.empty());
    for (PersonsComputer* joiner : {&bo, &cy}) {
        const std::string link = ada.run("invite", team + " " + joiner->email)["link"];
        ASSERT_FALSE(link.empty());
        // "yes" means that accepting the link was enough to join; "waiting" would leave the later
        // reads without a team.
        EXPECT_EQ(joiner->run("accept", link)["joined"], "yes");
    }
    EXPECT_EQ(ada.run("write", team + " from ada")["written"], "yes");
    EXPECT_EQ(bo.run("read", team)["file"], "from ada");
    EXPECT_EQ(bo.run("write", team + " from bo")["written"], "yes");
    // Ada reads back bo's text from the name she wrote first, so changes travel both ways and the
    // newer one wins.
    EXPECT_EQ(ada.run("read", team)["file"], "from bo");
    EXPECT_EQ(cy.run("read", team)["file"], "from bo");

    EXPECT_EQ(ada.run("remove", team + " " + cy.email)["removed"], "yes");
    // cy's own computer no longer finds the team, and the service gives the
    // account nothing of it.
    Child child(thisProgram(), {"--gtest_filter=ServiceTeamComputer.Step"},
                {{"TARNU_COMPUTER_SERVICE", LiveService::get().baseURL},
                 {"TARNU_COMPUTER_SESSION", json(cy.session).dump()},
                 {"TARNU_COMPUTER_DEVICE", cy.device},
                 {"TARNU_COMPUTER_STEP", "read"},
                 {"TARNU_COMPUTER_ARGUMENT", team},
                 {"TARNU_CONTAINER", cy.container.string()}});
    // The child is started directly because run() would count the expected error line as a
    // failure.
    ASSERT_TRUE(child.waitFor("done\n", std::chrono::seconds(120))) << child.output();
    EXPECT_NE(child.output().find("error=not listed"), std::string::npos) << child.output();
    // A bare client with cy's session asks the service itself, which shows that the refusal does
    // not rest on the team merely being absent from a list.
    auto sessions = std::make_shared<MemorySessionStore>();
    sessions->put(cy.session);
    TarnuAPI api(LiveService::get().baseURL, sessions, false);
    // 403 and not 401: the account is still signed in and has lost only its place in the team.
    EXPECT_TRUE(serviceErrorOf([&] { api.teamLog(team, 0); }).isRefused(403, "forbidden"));
    EXPECT_TRUE(
        serviceErrorOf([&] { api.prefetchLinks({"workspaces/" + team + "/drives.enc"}); }).isRefused(403, "forbidden"));
    // Removing cy must not cost the remaining member the drive or its latest file.
    EXPECT_EQ(bo.run("read", team)["file"], "from bo");
}

}  // namespace
}  // namespace tarnu::test
