#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>

#include "Tarnu/DriveAccess/DriveLook.h"
#include "TarnuCore/ObjectStore/R2Client.h"
#include "TarnuCore/Workspace/Workspace.h"
#include "support/S3TestServer.h"

extern char** environ;

namespace tarnu::test {
namespace {

// Another computer of the workspace, as a process of its own: a client of
// the test server with the team's key that reads the drive list.
Workspace computer(const std::string& team) {
    auto store = std::make_shared<R2Client>(S3TestServer::get().presignCredentials());
    return Workspace::shared(team, store, {{1, Bytes(32, 7)}});
}

// The second process's half: run only when the first one starts it with the
// team and the drive to look at.
TEST(DriveLookOtherComputer, ReadsTheLookFromTheDriveList) {
    const char* team = std::getenv("TARNU_LOOK_TEAM");
    const char* drive = std::getenv("TARNU_LOOK_DRIVE");
    if (!team || !drive) GTEST_SKIP() << "started by DriveLookServer.ALookWrittenHereShowsInAnotherProcessesList";
    const auto id = UUID::parse(drive);
    ASSERT_TRUE(id);
    const auto list = computer(team).list();
    const auto live = list.live();
    auto found = std::find_if(live.begin(), live.end(), [&](const DriveInfo& each) { return each.id == *id; });
    ASSERT_NE(found, live.end());
    EXPECT_EQ(found->icon, "plane");
    EXPECT_EQ(found->color, "red");
    EXPECT_EQ(DriveLook::symbol(found->icon), "airplane");
    EXPECT_EQ(DriveLook::color(found->color), 0xE5484Du);
}

TEST(DriveLookServer, ALookWrittenHereShowsInAnotherProcessesList) {
    const std::string team = "team-" + UUID::random().lowercased();
    const auto here = computer(team);
    const auto now = std::chrono::system_clock::now();
    const auto drive = here.create("Trips", now);
    here.restyle(drive, "plane", "red", now);

    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    std::string filter = "--gtest_filter=DriveLookOtherComputer.*";
    std::vector<std::string> env;
    for (char** each = environ; *each; ++each) env.emplace_back(*each);
    env.push_back("TARNU_LOOK_TEAM=" + team);
    env.push_back("TARNU_LOOK_DRIVE=" + drive.id.lowercased());
    std::vector<char*> envp, argv{const_cast<char*>(self.c_str()), filter.data(), nullptr};
    for (auto& each : env) envp.push_back(each.data());
    envp.push_back(nullptr);
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, self.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace tarnu::test
