#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "Tarnu/Store/DriveScope.h"
#include "Tarnu/Uploads/UploadPass.h"
#include "TarnuCore/Net/HTTPClient.h"
#include "TarnuCore/ObjectStore/R2Error.h"
#include "TarnuCore/Service/TarnuAPI.h"
#include "support/InMemoryObjectStore.h"
#include "support/TemporaryFolder.h"

namespace tarnu {
namespace {

namespace fs = std::filesystem;

class UploadPassTest : public ::testing::Test {
  protected:
    void SetUp() override { ::setenv("TARNU_CONTAINER", container.path().c_str(), 1); }
    void TearDown() override { ::unsetenv("TARNU_CONTAINER"); }

    static DriveEntry file(const char* name) {
        return DriveEntry::newFile(UUID::random(), name, std::nullopt, std::chrono::system_clock::now());
    }
    static void write(const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }

    test::TemporaryFolder container;
};

TEST_F(UploadPassTest, EachLocalDriveGivesItsListAndABadCatalogueGivesAnEmptyOne) {
    const auto drive = fs::path(container.path()) / "Drive";
    const UUID second = *UUID::parse("20000000-0000-4000-8000-000000000002");
    const UUID third = *UUID::parse("30000000-0000-4000-8000-000000000003");
    const UUID fourth = *UUID::parse("40000000-0000-4000-8000-000000000004");
    DriveCatalog{{file("main.txt")}}.save(DriveScope::main);
    DriveCatalog{{file("a"), file("b")}}.save(DriveScope{fourth});
    write(drive / second.lowercased() / "catalog.json", "{not json");
    fs::create_directories(drive / third.lowercased());  // no catalogue

    const auto lists = UploadPass::localCatalogEntries();
    ASSERT_EQ(lists.size(), 4u);
    // The main drive's catalogue is the one in the Drive folder itself.
    ASSERT_EQ(lists[0].size(), 1u);
    EXPECT_EQ(lists[0][0].name, "main.txt");
    EXPECT_TRUE(lists[1].empty());
    EXPECT_TRUE(lists[2].empty());
    EXPECT_EQ(lists[3].size(), 2u);
}

TEST_F(UploadPassTest, WithoutAContainerEveryDriveIsEmpty) {
    ::setenv("TARNU_CONTAINER", (container.path() / "missing").c_str(), 1);
    for (const auto& list : UploadPass::localCatalogEntries()) EXPECT_TRUE(list.empty());
}

TEST_F(UploadPassTest, TheMetadataSignatureFollowsEachFileOnItsOwn) {
    const auto drive = container.path() / "Drive";
    EXPECT_EQ(UploadPass::currentMetadataSignature(), "-|-");

    write(drive / "collections.json", "{}");
    fs::last_write_time(drive / "collections.json",
                        fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(1700000000)) +
                                                            std::chrono::milliseconds(250)));
    EXPECT_EQ(UploadPass::currentMetadataSignature(), "-|1700000000.25");

    write(drive / "labels.json", "{}");
    fs::last_write_time(drive / "labels.json", fs::file_time_type::clock::from_sys(
                                                   std::chrono::sys_seconds(std::chrono::seconds(1600000000))));
    EXPECT_EQ(UploadPass::currentMetadataSignature(), "1600000000.0|1700000000.25");

    ::setenv("TARNU_CONTAINER", (container.path() / "missing").c_str(), 1);
    EXPECT_EQ(UploadPass::currentMetadataSignature(), "-|-");
}

TEST(UploadPassProbe, EveryOutcomeBecomesItsText) {
    const R2Credentials credentials{"acct", "key", "secret", "bucket", std::nullopt};
    auto failing = [](std::exception_ptr error) {
        return [error](const R2Credentials&) {
            auto store = std::make_shared<test::FaultyObjectStore>(std::make_shared<test::InMemoryObjectStore>());
            store->failCall(1, error);
            return store;
        };
    };
    const auto refused = R2Error::http(403, std::string("SignatureDoesNotMatch"));
    const HTTPError offline(HTTPError::Code::cannotConnect, "HTTP transfer failed: Couldn't resolve host name");

    // An empty bucket answers that there is no manifest: the keys work.
    EXPECT_EQ(UploadPass::checkKeys(credentials,
                                    [](const R2Credentials&) { return std::make_shared<test::InMemoryObjectStore>(); }),
              "accepted");
    EXPECT_EQ(UploadPass::checkKeys(credentials, failing(std::make_exception_ptr(refused))),
              std::string("rejected (") + refused.what() + ")");
    EXPECT_EQ(UploadPass::checkKeys(credentials, failing(std::make_exception_ptr(offline))),
              std::string("error, not auth (") + offline.what() + ")");
    // Credentials that name no valid endpoint fail while the client is made.
    EXPECT_EQ(UploadPass::checkKeys({"bad account/", "k", "s", "b", std::nullopt}).rfind("error, not auth (", 0), 0u);
}

}  // namespace
}  // namespace tarnu
