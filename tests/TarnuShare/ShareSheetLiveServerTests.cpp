// The share sheet against the real tarnu-service and its tarnu-store (the
// CTest names tarnuservice. and tarnuservice.pg.): a file of the personal
// drive, uploaded by the drive client, is shared from the sheet; the link the
// sheet copies names the service's own share page, which opens it in
// headless Chromium and downloads the file; the shared links pane lists it
// and turns it off. Skipped without the service.

#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include "SheetTest.h"
#include "Tarnu/Share/SharedLinksModel.h"
#include "TarnuCore/Drive/DriveClient.h"
#include "TarnuCore/Drive/DrivePath.h"
#include "TarnuCore/Service/ServiceObjectStore.h"
#include "TarnuCrypto/SecureRandom.h"
#include "support/TemporaryFolder.h"

namespace tarnu::test {
namespace {

namespace fs = std::filesystem;

// The sheet's services over the real service: what SheetTest gives, with a
// client that the fixture relays to tarnu-service (no share route of a fake
// in the way) and the drive's catalogue as the app keeps it.
class LiveSheet : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!fixture.live) GTEST_SKIP() << "runs against the real tarnu-service (tarnuservice.)";
        ::setenv("TARNU_CONTAINER", (folder.path() / "container").c_str(), 1);
        fs::create_directories(folder.path() / "container");
        fixture.signIn();
        api = fixture.makeClient(false);
    }
    void TearDown() override {
        ::unsetenv("TARNU_CONTAINER");
        fixture.service.stop();
    }

    ShareSheetModel::Services services() {
        ShareSheetModel::Services made;
        made.api = [api = api] { return api; };
        made.masterKey = [key = key] { return std::optional<Bytes>(key); };
        made.catalog = [catalog = built.catalog](const DriveScope&) { return catalog; };
        made.pasteboard = [this](const std::string& link) {
            std::lock_guard lock(mutex);
            copies.push_back(link);
        };
        made.copiedFor = std::chrono::milliseconds(100);
        return made;
    }
    std::vector<std::string> copied() {
        std::lock_guard lock(mutex);
        return copies;
    }

    TemporaryFolder folder;
    ServiceFixture fixture;
    std::shared_ptr<TarnuAPI> api;
    Bytes key = SecureRandom::bytes(32);
    CatalogBuilder built;
    std::mutex mutex;
    std::vector<std::string> copies;  // guarded by mutex
};

TEST_F(LiveSheet, ALinkMadeInTheSheetOpensInABrowserAndIsListedAndTurnedOff) {
    // Two chunks and a bit, sealed and stored by the drive client under the
    // person's own prefix of the service's store.
    const Vault vault{SymmetricKey(key)};
    std::string plaintext;
    for (int i = 0; plaintext.size() < 2 * 4096 + 300; ++i) plaintext += "line " + std::to_string(i) + " of the plan\n";
    const fs::path source = folder.path() / "plan.txt";
    std::ofstream(source, std::ios::binary) << plaintext;
    DriveClient drive(std::make_shared<ServiceObjectStore>(api), vault, {"device-1", "First", std::nullopt},
                      std::nullopt, std::string(DriveClient::mainManifestKey));
    const SyncItem uploaded = drive.upload(source, "plan.txt", folder.path() / "state", 4096).item;
    auto& entry = built.file("plan.txt", std::nullopt, DriveEntry::State::uploaded, plaintext.size());
    entry.contentId = uploaded.contentId;
    entry.chunkSize = uploaded.chunkSize;

    ShareSheetModel sheet({{DriveScope::main, entry.fileId}}, std::nullopt, {}, services());
    ASSERT_TRUE(runUntil([&] { return !sheet.loading(); }));
    ASSERT_TRUE(sheet.selection()) << sheet.refusal().value_or("");
    sheet.make();
    ASSERT_TRUE(runUntil([&] { return !sheet.working() && copied().size() == 1; })) << sheet.error().value_or("");
    const std::string link = copied()[0];
    const std::string fragment = link.substr(link.find('#') + 1);
    ASSERT_EQ(link.rfind(LiveTarnuService::get().baseURL + "/s/", 0), 0u) << link;

    // A password link besides it.
    sheet.setUsePassword(true);
    sheet.setPassword("correct horse");
    sheet.make();
    ASSERT_TRUE(runUntil([&] { return !sheet.working() && copied().size() == 2; })) << sheet.error().value_or("");

#ifdef TARNU_SHARE_PAGE_SCRIPT
    // Another computer's browser, holding only the link.
    const fs::path expected = folder.path() / "expected.txt";
    fs::copy_file(source, expected);
    std::vector<std::string> arguments{TARNU_PYTHON_PROGRAM, TARNU_SHARE_PAGE_SCRIPT, "--open", link,
                                       "plan.txt",           expected.string()};
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the share page in Chromium";
#endif

    // The shared links pane lists both from the service, newest first, with
    // their titles from the owner's sealed notes, the download counted by
    // the service; it copies the sheet's link again and turns it off.
    SharedLinksModel::Services pane;
    pane.api = [api = api] { return api; };
    pane.masterKey = [key = key] { return std::optional<Bytes>(key); };
    pane.pasteboard = [this](const std::string& text) {
        std::lock_guard lock(mutex);
        copies.push_back(text);
    };
    pane.now = [] { return std::chrono::system_clock::now(); };
    SharedLinksModel links(pane);
    links.setAccount(api->session()->user.id);
    ASSERT_TRUE(runUntil([&] { return !links.loading(); }));
    ASSERT_EQ(links.content(), SharedLinksModel::Content::list) << links.error().value_or("");
    ASSERT_EQ(links.liveShares().size(), 2u);
    const Share locked = links.liveShares()[0], plain = links.liveShares()[1];
    EXPECT_TRUE(locked.password);
    EXPECT_FALSE(plain.password);
    EXPECT_EQ(plain.fileCount, 1);
#ifdef TARNU_SHARE_PAGE_SCRIPT
    EXPECT_EQ(plain.downloads, 1);
#endif
    EXPECT_EQ(links.title(plain), QStringLiteral("plan.txt"));
    ASSERT_TRUE(links.canCopy(plain));
    links.copy(plain);
    ASSERT_EQ(copied().size(), 3u);
    EXPECT_EQ(copied()[2], link);
    links.askTurnOff(plain);
    links.confirmTurnOff();
    ASSERT_TRUE(runUntil([&] { return links.endedShares().size() == 1; })) << links.error().value_or("");
    EXPECT_EQ(links.endedShares()[0].id, plain.id);
    EXPECT_EQ(SharedLinksModel::statusText(links.endedShares()[0], links.now()), QStringLiteral("Turned off"));
    links.load();
    ASSERT_TRUE(runUntil([&] { return !links.loading(); }));
    ASSERT_EQ(links.endedShares().size(), 1u);
    EXPECT_EQ(links.endedShares()[0].state, "revoked");
    EXPECT_EQ(links.liveShares().size(), 1u);

    // Neither the key nor the password ever reached the service.
    std::string sent;
    for (const auto& request : fixture.service.requests()) sent += request.target + request.body;
    EXPECT_EQ(sent.find(fragment), std::string::npos);
    EXPECT_EQ(sent.find("correct horse"), std::string::npos);
}

}  // namespace
}  // namespace tarnu::test
