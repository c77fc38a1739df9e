#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "Tarnu/App/AppEngines.h"
#include "Tarnu/Uploads/UploadEngine.h"
#include "support/TemporaryFolder.h"

namespace tarnu {
namespace {

TEST(AppEngines, DeveloperFlagsLeaveTheUploadEngineWithoutClocks) {
    test::TemporaryFolder container;
    ::setenv("TARNU_CONTAINER", container.path().c_str(), 1);
    const std::pair<std::vector<std::string>, bool> cases[] = {
        {{"tarnu"}, true},
        {{"tarnu", "-v"}, true},
        {{"tarnu", "--probe"}, false},
        {{"tarnu", "--any-new-flag"}, false},
    };
    for (const auto& [arguments, clocks] : cases)
        EXPECT_EQ(makeUploadEngine(container.path(), arguments)->hasClocks(), clocks) << arguments.back();
    ::unsetenv("TARNU_CONTAINER");
}

}  // namespace
}  // namespace tarnu
