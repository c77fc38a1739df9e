// A FIFO put where the volume expects one of its files in the container: the
// volume reads most of them under its lock, so one reader that waited for
// the FIFO's writer would stop the whole mount. Each one is refused at once.
#include <gtest/gtest.h>

#include <functional>

#include "support/FifoTrap.h"
#include "tests/FileSystemExtension/VolumeTestSupport.h"

namespace tarnu::test {
namespace {

namespace fs = std::filesystem;

class VolumeFifoTest : public VolumeOperationsTest {};

TEST_F(VolumeFifoTest, AFifoInPlaceOfAVolumeFileIsRefusedWithoutWaiting) {
    const UUID file = UUID::random();
    struct Case {
        const char* what;
        fs::path at;
        // Before the FIFO is laid; the volume exists already when true.
        bool loadedFirst;
        std::function<void()> use;
    };
    const Case cases[] = {
        {"catalog.json at load", *scope.catalogURL(), false, [this] { load(); }},
        {"xattrs.plist at load", *scope.xattrsURL(), false, [this] { load(); }},
        {"ranges.log at load", folder.path() / "source" / "ranges.log", false, [this] { load(); }},
        {"remote-changes.json", *scope.remoteChangesURL(), true, [this] { volume->takeRemoteChanges(); }},
        {"a result record", *scope.resultURL(file), true, [this] { volume->applyResults(); }},
        {"the activity marker", *scope.activityURL(), true, [this] { volume->touchActivity("a.txt"); }},
    };
    for (const auto& c : cases) {
        volume.reset();
        if (c.loadedFirst) load();
        ASSERT_TRUE(makeFifo(c.at)) << c.what;
        EXPECT_TRUE(endsWithin(c.use, c.at)) << c.what << " waited on a FIFO";
        std::error_code ignored;
        fs::remove(c.at, ignored);
    }
}

}  // namespace
}  // namespace tarnu::test
