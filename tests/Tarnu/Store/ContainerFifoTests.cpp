// Any program of the user can put a FIFO where the container holds a record,
// a log or the shared defaults. Each reader and writer of those files must
// refuse it at once: a reader that waits for the FIFO's writer hangs for good,
// and the volume's readers do so under the volume lock.
#include <gtest/gtest.h>

#include <functional>

#include "Tarnu/Mounting/MountLog.h"
#include "Tarnu/Store/DriveCatalog.h"
#include "Tarnu/Store/DriveMounts.h"
#include "Tarnu/Store/DriveResult.h"
#include "Tarnu/Store/FinderRequest.h"
#include "Tarnu/Store/PinnedFiles.h"
#include "TarnuCore/Platform/AtomicFile.h"
#include "TarnuCore/Platform/PathSafety.h"
#include "TarnuCore/Platform/SharedDefaults.h"
#include "support/FifoTrap.h"
#include "tests/Tarnu/Store/StoreFixture.h"

namespace tarnu {
namespace {

namespace fs = std::filesystem;

// Adds nothing to StoreTest but a suite name of its own.
class ContainerFifoTest : public test::StoreTest {};

TEST_F(ContainerFifoTest, AFifoInARecordsPlaceIsRefusedWithoutWaiting) {
    const UUID file = test::uuid("0E984725-C51C-4BF4-9960-E1C80E27ABA0");
    // The FIFO is made at the given path, and the function is the call that then runs into it. The
    // checks on the outcome sit inside the function, so they are made while the FIFO is still
    // there.
    struct Case {
        const char* what;
        fs::path at;
        std::function<void()> use;
    };
    const fs::path drive = driveFolder();
    // What counts as a refusal depends on the call. Most readers answer as if there were nothing
    // to read, the common read reports invalid_argument, and setting a default throws because it
    // cannot take its lock. Logging only has to return. The lambdas that use the drive folder hold
    // it by reference, which works because the table is run inside this function.
    const Case cases[] = {
        {"the common read", drive / "record.json",
         [&] {
             std::error_code error;
             EXPECT_FALSE(readFile(drive / "record.json", error));
             EXPECT_EQ(error, std::errc::invalid_argument);
         }},
        {"catalog.json", drive / "catalog.json", [] { EXPECT_FALSE(DriveCatalog::load(DriveScope::main)); }},
        {"a result record", *DriveScope::main.resultURL(file),
         [] {
             // Stays false unless the handler is called, so it shows that no result was made up
             // from the FIFO.
             bool applied = false;
             takeDriveResults(DriveScope::main, [&](const DriveResult&) {
                 applied = true;
                 return ResultDisposition::done;
             });
             EXPECT_FALSE(applied);
         }},
        {"a pending request", drive / "Requests" / "one.json",
         [] {
             // Only the share handler is set, and the flag shows whether any request reached it.
             bool shared = false;
             FinderRequestHandlers handlers;
             handlers.share = [&](const std::vector<DriveFile>&) { shared = true; };
             FinderRequestProcessing::processRequests(handlers);
             EXPECT_FALSE(shared);
         }},
        {"pinned.json", *PinnedFiles::url(DriveScope::main),
         [] { EXPECT_TRUE(PinnedFiles::read(DriveScope::main).fileIds.empty()); }},
        {"key-access", *DriveScope::main.keyAccessURL(), [] { EXPECT_FALSE(DriveScope::main.keyAccess()); }},
        {"mounts.json", drive / "mounts.json", [&] { EXPECT_FALSE(DriveMounts::read(drive / "mounts.json")); }},
        {"a drive record", container() / "source" / "drive.json",
         [&] { EXPECT_FALSE(MountedDrive::read(container() / "source" / "drive.json")); }},
        {"the shared defaults", container() / "defaults.json",
         [&] { EXPECT_FALSE(SharedDefaults(container()).getValue("anything")); }},
        {"the shared defaults' lock", container() / "defaults.json.lock",
         [&] { EXPECT_THROW(SharedDefaults(container()).setBool("anything", true), std::system_error); }},
        {"mount.log", drive / "mount.log", [] { MountLog::log("mounted"); }},
    };
    for (const auto& c : cases) {
        // Each case gets its FIFO just before it runs and loses it right after. The defaults and
        // their lock file are both used by SharedDefaults, so one left behind could decide the
        // next case.
        ASSERT_TRUE(test::makeFifo(c.at)) << c.what;
        // An EXPECT and not an ASSERT, so that one waiting call does not keep the remaining cases
        // from being tried.
        EXPECT_TRUE(test::endsWithin(c.use, c.at)) << c.what << " waited on a FIFO";
        // Passing an error code keeps a failed removal from throwing and ending the loop early.
        std::error_code ignored;
        fs::remove(c.at, ignored);
    }
}

}  // namespace
}  // namespace tarnu
