/*
 * Checks when a watch on the settings file reports a possible change: each test makes a watch,
 * alters the folder around it and asks. An answer of yes uses up the change, unless the folder
 * can't be watched, in which case the answer stays yes.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "FileSystemExtension/DefaultsWatch.h"
#include "TarnuCore/Platform/SharedDefaults.h"
#include "support/TemporaryFolder.h"

namespace tarnu::test {
namespace {

TEST(DefaultsWatch, SeesEveryWayTheSettingsFileChangesAndNothingElse) {
    struct Case {
        const char* what;
        std::function<void(const std::filesystem::path& folder)> act;
        bool changed;
    };
    const std::vector<Case> cases = {
        {"nothing happened", [](auto&) {}, false},
        {"a change replaces the file", [](auto& folder) { SharedDefaults(folder).setInteger("stagingLimitMB", 5); },
         true},
        {"the file rewritten in place", [](auto& folder) { std::ofstream(folder / "defaults.json") << "{}"; }, true},
        {"the file removed", [](auto& folder) { std::filesystem::remove(folder / "defaults.json"); }, true},
        {"another file of the folder", [](auto& folder) { std::ofstream(folder / "catalog.json") << "[]"; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TemporaryFolder root;
        // The file has to exist before the watch is made, or its creation would count as a change
        // and the first case would fail.
        SharedDefaults(root.path()).setInteger("stagingLimitMB", 1);
        DefaultsWatch watch(root.path() / "defaults.json");
        c.act(root.path());
        EXPECT_EQ(watch.mayHaveChanged(), c.changed);
        // Told once.
        EXPECT_FALSE(watch.mayHaveChanged());
    }
}

TEST(DefaultsWatch, WithoutAFolderToWatchEveryQuestionSaysYes) {
    TemporaryFolder root;
    // Without the folder a change could go unseen, so the watch says yes rather than let a caller
    // keep old settings.
    DefaultsWatch missing(root.path() / "nowhere" / "defaults.json");
    EXPECT_TRUE(missing.mayHaveChanged());
    EXPECT_TRUE(missing.mayHaveChanged());

    std::filesystem::create_directories(root.path() / "gone");
    DefaultsWatch watch(root.path() / "gone" / "defaults.json");
    // Here the folder exists and only the file is absent, which is no change.
    EXPECT_FALSE(watch.mayHaveChanged());
    std::filesystem::remove_all(root.path() / "gone");
    EXPECT_TRUE(watch.mayHaveChanged());
    EXPECT_TRUE(watch.mayHaveChanged());
}

}  // namespace
}  // namespace tarnu::test
