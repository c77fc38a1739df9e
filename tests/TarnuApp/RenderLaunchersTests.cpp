/*
 * Checks how launches that render pictures end the program, how a file argument is read and which
 * flags start-up leaves undrawn. The exit is passed in as a function, so the tests record it in a
 * list of steps next to the render and compare the order.
 */
#include <gtest/gtest.h>

#include "Tarnu/App/RenderLaunchers.h"
#include "Tarnu/App/TarnuApp.h"
#include "tests/TarnuApp/AppTest.h"

namespace tarnu {
namespace {

namespace fs = std::filesystem;

TEST(RenderLaunchers, EndTheProgramOnlyOnceTheRenderReturned) {
    test::AppHarness harness;
    AppModel& app = harness.start({"--render-launcher", "/out"});
    std::vector<std::string> steps;
    // Records the status and returns, so the test carries on where the real program would end.
    const ProgramExit exit = [&](int status) { steps.push_back("exit " + std::to_string(status)); };

    runRenderThenExit(
        [&](AppModel& model, const fs::path& folder) {
            // Compares addresses: the render must receive the running model itself, not another
            // one.
            EXPECT_EQ(&model, &app);
            steps.push_back("render " + folder.string());
        },
        app, "/out", exit);
    EXPECT_EQ(steps, (std::vector<std::string>{"render /out", "exit 0"}));

    steps.clear();
    renderProxyOfferThenExit(
        [&](AppModel&, const fs::path&, const std::optional<fs::path>& thumbnail) {
            // The dash would show up in the steps if the thumbnail path got lost on the way.
            steps.push_back("offer " + (thumbnail ? thumbnail->string() : std::string("-")));
            return 0;
        },
        app, "/out", fs::path("/pic.png"), exit);
    EXPECT_EQ(steps, (std::vector<std::string>{"offer /pic.png", "exit 0"}));

    // An asynchronous family returns at once; its completion ends the program.
    steps.clear();
    // Keeps the completion beyond the call, so the test decides when the render finishes. No step
    // may be recorded before it is called.
    std::function<void()> finish;
    startAsyncRender([&](AppModel&, const fs::path&, std::function<void()> done) { finish = std::move(done); }, app,
                     "/out", exit);
    EXPECT_TRUE(steps.empty());
    ASSERT_TRUE(finish);
    finish();
    EXPECT_EQ(steps, std::vector<std::string>{"exit 0"});
}

TEST(RenderLaunchers, TheArgumentAfterAPositionIsAFile) {
    const LaunchArguments arguments{"tarnu", "--render-proxy-offer", "/out", "--thumbnail", "/pic.png"};
    // The position is that of the flag: 3 is "--thumbnail", so the file is argument 4. Position 4
    // is the last argument and 9 lies past the end; both give no value.
    EXPECT_EQ(fileURLArgument(3, arguments), fs::path("/pic.png"));
    EXPECT_EQ(fileURLArgument(4, arguments), std::nullopt);
    EXPECT_EQ(fileURLArgument(9, arguments), std::nullopt);
    // A relative path is resolved against the current directory.
    EXPECT_EQ(fileURLArgument(0, {"tarnu", "pic.png"}), fs::current_path() / "pic.png");
}

TEST(RenderLaunchers, ChildFamiliesAreBuiltButNeverDrawnThroughStartUp) {
    for (const char* flag : {"--render-teams", "--render-trust", "--render-drive-access", "--render-collab",
                             "--render-onboarding", "--render-agents"}) {
        EXPECT_EQ(TarnuApp::unbuiltFlag({"tarnu", flag, "/out"}), std::nullopt) << flag;
        const auto requests = LaunchFlags::initialiserRequests({"tarnu", flag, "/out"});
        ASSERT_EQ(requests.size(), 1u);
        // The flag is recognised and yields one request, yet no render function is found for its
        // action.
        EXPECT_FALSE(renderFamily(requests[0].action)) << flag;
    }
}

}  // namespace
}  // namespace tarnu
