// One job's bytes against the S3 test server: presigned ranged GETs of the
// old copy, a multipart upload of the new one and the read-back, as a real
// store answers them.
#include <gtest/gtest.h>

#include <fstream>

#include "Tarnu/Proxies/RechunkWorker.h"
#include "TarnuCore/ObjectStore/R2Client.h"
#include "support/S3TestServer.h"
#include "support/TemporaryFolder.h"

namespace tarnu {
namespace {

constexpr std::int64_t MiB = 1'048'576;

TEST(RechunkWorkerServer, aFileInFourMiBChunksBecomesOneInOneMiBChunks) {
    auto store = std::make_shared<R2Client>(test::S3TestServer::get().presignCredentials());
    const std::string prefix = test::S3TestServer::uniquePrefix();
    const Vault vault{SymmetricKey::generate()};
    test::TemporaryFolder folder;

    RechunkJob job;
    job.fileId = UUID::random();
    job.path = "a.mov";
    job.size = 9 * MiB + 7;
    job.oldContentId = UUID::random();
    job.oldChunkSize = 4 * MiB;
    job.newContentId = UUID::random();
    job.newChunkSize = MiB;
    Bytes plain(static_cast<std::size_t>(job.size));
    // The i / 4093 term shifts the pattern by one every 4093 bytes; i * 7 alone would repeat every
    // 256.
    for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 7 + i / 4093);
    const ChunkCipher old = vault.cipher(job.oldContentId, job.size, job.oldChunkSize);
    Bytes stored;
    for (std::uint64_t k = 0; k < old.layout().chunkCount(); ++k) {
        // Each chunk is sealed with its index k, and has to be opened with the same one. The third
        // and last holds only 1 MiB + 7 bytes, hence plaintextLength(k) and not a fixed 4 MiB.
        auto chunk = old.seal(ByteView(plain).subspan(k * 4 * MiB, old.layout().plaintextLength(k)), k);
        stored.insert(stored.end(), chunk.begin(), chunk.end());
    }
    store->putObject(prefix + "old", stored);

    const auto staged = folder.path() / "staged";
    RechunkWorker worker({.job = job,
                          .staged = staged,
                          .stateURL = folder.path() / "state.json",
                          .oldObjectKey = prefix + "old",
                          .newObjectKey = prefix + "new",
                          .oldVaults = {vault},
                          .newVault = vault,
                          .store = store,
                          .pacer = nullptr});
    int digests = 0;
    // Starts at segment 0; the callback runs once for each finished segment.
    worker.download(0, [&](const std::string&) { ++digests; }, {});
    worker.checkStaged();
    worker.upload({});
    const auto outcome = worker.outcome(worker.readBack({}));

    // The three old chunks, 9 MiB + 7 bytes together, fit one segment of at most 16 MiB, so a
    // single digest comes.
    EXPECT_EQ(digests, 1);
    std::ifstream in(staged, std::ios::binary);
    EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(in), {}), plain);
    EXPECT_EQ(store->headObject(prefix + "new"), ChunkLayout(job.size, MiB).ciphertextSize());
    // The new copy has ten chunks, nine full ones and one of 7 bytes; the read-back samples three
    // of them.
    EXPECT_EQ(outcome.checked, 3);
    EXPECT_TRUE(outcome.url.starts_with("http"));
}

}  // namespace
}  // namespace tarnu
