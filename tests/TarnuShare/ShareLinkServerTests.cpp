// From the file manager's share request to a recipient who holds only the
// link: the sheet opens for the request, Return makes the link, and another
// process without any vault opens the files from the link and the store.

#include <QKeyEvent>
#include <QLineEdit>
#include <cstdlib>
#include <fstream>

#include "SheetTest.h"
#include "Tarnu/Share/ShareSheetController.h"
#include "Tarnu/Store/FinderRequest.h"
#include "TarnuCore/ObjectStore/R2Client.h"
#include "TarnuCrypto/ChunkCipher.h"
#include "TarnuDesign/DesignTest.h"
#include "support/ChildProcess.h"
#include "support/S3TestServer.h"
#include "support/TemporaryFolder.h"

namespace tarnu::test {
namespace {

std::string fileText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class ShareLinkFlow : public SheetTest {
  protected:
    void SetUp() override {
        ::setenv("TARNU_CONTAINER", (folder.path() / "container").c_str(), 1);
        std::filesystem::create_directories(folder.path() / "container");
    }
    void TearDown() override { ::unsetenv("TARNU_CONTAINER"); }

    // Stores the file's sealed chunks where its link's recipients fetch them.
    void upload(const DriveEntry& entry, const std::string& plaintext) {
        const Vault vault{SymmetricKey(*state->key)};
        const auto cipher = vault.cipher(entry.contentIdentifier(), entry.size, entry.chunkSize);
        Bytes sealed;
        for (std::uint64_t chunk = 0; chunk < cipher.layout().chunkCount(); ++chunk) {
            const auto offset = chunk * static_cast<std::uint64_t>(entry.chunkSize);
            const auto sealedChunk =
                cipher.seal(asBytes(plaintext).subspan(offset, cipher.layout().plaintextLength(chunk)), chunk);
            sealed.insert(sealed.end(), sealedChunk.begin(), sealedChunk.end());
        }
        store->putObject("v/" + entry.contentIdentifier().lowercased(), sealed);
    }

    // The recipient's status; the files land in `out`.
    int recipient(const std::string& link, const std::filesystem::path& out,
                  std::optional<std::string> password = std::nullopt) {
        std::vector<std::string> arguments{link, out.string()};
        if (password) arguments.push_back(*password);
        Child child(TARNU_SHARE_RECIPIENT, arguments, {{"TARNU_CONTAINER", std::nullopt}});
        const auto status = child.exitStatus();
        EXPECT_TRUE(status) << "the recipient did not end";
        return status.value_or(-1);
    }

    TemporaryFolder folder;
    std::shared_ptr<R2Client> store = std::make_shared<R2Client>(S3TestServer::get().presignCredentialsInNewBucket());
};

TEST_F(ShareLinkFlow, ARecipientOpensTheFilesFromTheLinkAlone) {
    // Two chunks and a bit of a small file, in the personal drive.
    std::string plaintext;
    for (int i = 0; plaintext.size() < 2500; ++i) plaintext += "line " + std::to_string(i) + " of the report\n";
    auto& entry = built.file("report.txt", std::nullopt, DriveEntry::State::uploaded, plaintext.size());
    entry.chunkSize = 1024;
    const DriveEntry shared = entry;
    built.catalog.save(DriveScope::main);
    upload(shared, plaintext);
    shares.objectLink = [store = store](const nlohmann::json& keys) {
        nlohmann::json links = nlohmann::json::object();
        for (const auto& key : keys) links[key.get<std::string>()] = store->presignedGET(key, 600);
        return links;
    };

    // The request file as the file-manager extension leaves it.
    FinderRequest{FinderRequest::Action::share, std::nullopt, {shared.fileId}, std::chrono::system_clock::now()}
        .write();
    auto& controller = ShareSheetController::shared();
    controller.services = services();
    controller.services.catalog = [](const DriveScope& drive) {
        return DriveCatalog::load(drive).value_or(DriveCatalog{});
    };
    FinderRequestHandlers handlers;
    handlers.share = [&](const std::vector<DriveFile>& files) { controller.show(files); };
    FinderRequestProcessing::processRequests(handlers);
    SharePanel* panel = controller.panel();
    ASSERT_TRUE(panel);
    ASSERT_TRUE(runUntil([&] { return !panel->model().loading(); }));
    ASSERT_TRUE(panel->model().selection()) << panel->model().refusal().value_or("");

    QKeyEvent returnKey(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QCoreApplication::sendEvent(panel, &returnKey);
    ASSERT_TRUE(runUntil([&] { return copies().size() == 1; }));
    const std::string plainLink = copies()[0];
    EXPECT_EQ(recipient(plainLink, folder.path() / "plain"), 0);
    EXPECT_EQ(fileText(folder.path() / "plain" / "report.txt"), plaintext);

    // A password link: the link alone no longer opens it, nor a wrong password.
    panel->model().setUsePassword(true);
    panel->model().setPassword("hunter2");
    QCoreApplication::sendEvent(panel->view().findChild<QLineEdit*>(), &returnKey);
    ASSERT_TRUE(runUntil([&] { return copies().size() == 2; }));
    const std::string lockedLink = copies()[1];
    EXPECT_NE(lockedLink, plainLink);
    EXPECT_EQ(recipient(lockedLink, folder.path() / "none"), 3);
    EXPECT_EQ(recipient(lockedLink, folder.path() / "wrong", "hunter3"), 3);
    EXPECT_EQ(recipient(lockedLink, folder.path() / "right", "hunter2"), 0);
    EXPECT_EQ(fileText(folder.path() / "right" / "report.txt"), plaintext);
    controller.close();
    controller.services = ShareSheetModel::Services::standard();

    // The service saw neither fragment, nor the password.
    std::string sent;
    for (const auto& request : fixture.service.requests()) sent += request.target + request.body;
    for (const auto& link : {plainLink, lockedLink})
        EXPECT_EQ(sent.find(link.substr(link.find('#') + 1)), std::string::npos);
    EXPECT_EQ(sent.find("hunter2"), std::string::npos);
    EXPECT_EQ(shares.created(), 2u);
}

}  // namespace
}  // namespace tarnu::test
