#include <fstream>

#include "TarnuCore/ObjectStore/R2Client.h"
#include "VersionsTest.h"
#include "support/S3TestServer.h"

namespace tarnu {
namespace {

// The copy as it runs for a person: a presigned link of a real S3 server and
// ranged GETs over the process's HTTP engine.
TEST(VersionCopyServer, ACopyOfAStoredVersionReadsBackIdentical) {
    auto store = std::make_shared<R2Client>(test::S3TestServer::get().presignCredentials());
    const Vault vault(SymmetricKey::generate());
    const DriveKeys keys{DriveInfo::main(std::string(Workspace::mainDriveName)), Workspace(store, vault)};
    const auto plaintext = test::counting(9 * 65'536 + 17);  // three batches, the last chunk short
    const auto version = test::sealVersion(*store, keys, vault, plaintext, 65'536);

    test::TemporaryFolder folder;
    VersionCopy::Environment environment;
    environment.folder = folder.path();
    std::vector<std::filesystem::path> opened;
    environment.openFile = [&](const std::filesystem::path& file) { opened.push_back(file); };
    std::vector<double> progress;
    const auto copy = VersionCopy::open(
        version, "film.mov", keys, [&](double share) { progress.push_back(share); }, environment);

    std::ifstream in(copy, std::ios::binary);
    EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), plaintext);
    EXPECT_EQ(progress, (std::vector<double>{0.4, 0.8, 1.0}));
    EXPECT_EQ(opened, std::vector<std::filesystem::path>{copy});
}

}  // namespace
}  // namespace tarnu
