/*
 * Runs re-encryption and drive copying against the S3 test server and checks the outcome together
 * with the store calls that led to it. The fixture uploads files under the team key; a test seals
 * their catalogue, lets the work stop part-way, starts it again and reads the call log from a
 * saved index on to see what was repeated. For the kill test the binary starts itself again as a
 * child, which dies by SIGKILL at a store call chosen by the parent. Both use the same store and
 * folders but share no memory, so the child rebuilds the team from the same key bytes.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "TarnuCore/Drive/DriveClient.h"
#include "TarnuCore/ObjectStore/R2Client.h"
#include "TarnuCore/Platform/AtomicFile.h"
#include "TarnuCore/Platform/Cancellation.h"
#include "TarnuCore/Platform/SharedDefaults.h"
#include "TarnuCore/Reencryption/ContentMove.h"
#include "TarnuCore/Reencryption/DriveCopy.h"
#include "TarnuCore/Reencryption/DriveReencryption.h"
#include "TarnuCore/Workspace/DriveKeys.h"
#include "TarnuCrypto/ChunkCipher.h"
#include "TarnuCrypto/Manifest.h"
#include "support/InMemoryObjectStore.h"
#include "support/S3TestServer.h"
#include "support/TemporaryFolder.h"
#include "tests/TarnuCore/ObjectStore/UploadTestData.h"

namespace tarnu {
namespace {

namespace fs = std::filesystem;
using test::S3TestServer;
// File sizes are chosen around this value: 9000 bytes make three chunks (4096 + 4096 + 808), 10
// bytes make one.
constexpr std::int64_t chunk = 4096;
// Carries the child's instructions. While it is unset the child test skips itself, so an ordinary
// run of the whole binary does not kill itself.
constexpr const char* reencryptChild = "TARNU_DRIVE_REENCRYPT_CHILD";

// A team of its own on the S3 test server, whose links serve the check that
// an object already moved opens under its new key. Every call is logged.
class DriveReencryptionServer : public ::testing::Test {
  protected:
    // Members are built in the order of declaration and later ones use earlier ones: teamId and
    // store before team, team before source, folder before stateDirectory and sightings.
    test::TemporaryFolder folder;
    std::string teamId = "team-" + UUID::random().lowercased();
    std::shared_ptr<test::FaultyObjectStore> store =
        std::make_shared<test::FaultyObjectStore>(std::make_shared<R2Client>(S3TestServer::get().presignCredentials()));
    Workspace team = Workspace::shared(teamId, store, {{1, Bytes(32, 7)}});
    DriveInfo source = team.create("Plans", std::chrono::system_clock::now());
    fs::path stateDirectory = folder.path() / "Reencrypt";
    DriveListSightings sightings{std::make_shared<SharedDefaults>(folder.path())};

    // Uploads a generated pattern encrypted under the team vault and returns the item describing
    // it. The catalogue is not touched; the caller has to seal the item into one. Since the seed
    // fixes the bytes, a later read is compared with test::pattern(size, seed) and no plaintext
    // has to be kept.
    SyncItem storeFile(std::uint64_t size, std::uint8_t seed, std::optional<UUID> contentId = std::nullopt) {
        SyncItem item;
        item.id = UUID::random();
        item.name = "file-" + std::to_string(seed);
        item.contentId = contentId.value_or(UUID::random());
        item.size = size;
        item.chunkSize = chunk;
        item.device = "device-1";
        const Bytes plain = test::pattern(size, seed);
        const ChunkLayout layout(size, chunk);
        // The content id selects the file key, goes into the cipher and names the object, so all
        // three have to use the id stored in the item.
        const ChunkCipher cipher(team.vault.fileKey(*item.contentId), *item.contentId, layout);
        store->putObject(team.objectKey(*item.contentId), test::encrypt(cipher, plain));
        return item;
    }
    // Items are keyed by their id, so two entries that share one content still need different ids.
    static SyncManifest catalogueOf(const std::vector<SyncItem>& items) {
        SyncManifest manifest;
        for (const auto& item : items) manifest.items.emplace(item.id, item);
        return manifest;
    }
    // How often this exact call ("operation key") reached the store.
    std::size_t count(const std::string& call, std::size_t from = 0) const {
        // Works on a copy of the log. A `from` saved as calls().size() before a run leaves out
        // what the setup did: with 12 entries logged by then, counting starts at index 12, the
        // 13th call.
        auto calls = store->calls();
        std::size_t n = 0;
        for (std::size_t i = from; i < calls.size(); ++i) n += calls[i] == call;
        return n;
    }
};

// The interruption is staged by running ContentMove by hand: the object then exists under the
// drive's key while the catalogue still names the team's.
TEST_F(DriveReencryptionServer, AnObjectUploadedButNotRecordedIsRecordedWithoutTransferOnTheNextCall) {
    const Workspace withKey = team.adding(SymmetricKey(Bytes(32, 9)), 1, source.id);
    const DriveInfo drive = withKey.beginRestricting(source);
    const std::vector<SyncItem> items{storeFile(9000, 1), storeFile(10, 2)};
    store->putObject(team.manifestKey(drive.id),
                     Manifest::seal(catalogueOf(items).encode(), *DriveKeys{drive, withKey}.sealing()));
    // An earlier call moved the first object and stopped before its batch
    // was recorded.
    const DriveKeys keys{drive, withKey};
    ContentMove{ContentRef::all(catalogueOf(items)).at(*items[0].contentId), *keys.newContent(), keys,
                ContentMove::stagingFolder(stateDirectory, withKey, drive)}
        .run();

    // Taken after the manual move, so that its own fetch and upload stay out of the checks below.
    const auto from = store->calls().size();
    std::vector<ReencryptionProgress> reports;
    EXPECT_TRUE(DriveReencryption::reencrypt(withKey, drive, stateDirectory, std::nullopt, {}, {}, sightings,
                                             [&](const ReencryptionProgress& each) { reports.push_back(each); }));
    // Only the second object is fetched and sent; both count as moved.
    auto calls = store->calls();
    for (std::size_t i = from; i < calls.size(); ++i) {
        EXPECT_NE(calls[i], "get " + team.objectKey(*items[0].contentId));
        // Compares the end of the key, the content id, so a repeated upload is noticed whatever
        // the key starts with.
        EXPECT_FALSE(calls[i].starts_with("put ") && calls[i].ends_with(items[0].contentId->lowercased())) << calls[i];
    }
    EXPECT_EQ(count("get " + team.objectKey(*items[1].contentId), from), 1u);
    // The object moved earlier counts with its full size: 9000 + 10 = 9010 bytes.
    EXPECT_EQ(reports.back(), (ReencryptionProgress{ReencryptionProgress::Phase::done, 2, 2, 9010, 9010}));
    EXPECT_FALSE(store->headObject(team.objectKey(*items[0].contentId)).has_value());
    const SyncManifest stored = *withKey.manifest(drive);
    for (const auto& [_, item] : stored.items) EXPECT_EQ(item.keyScope, KeyScope::restricted);
}

TEST_F(DriveReencryptionServer, AResumedCopyAsksOnceForEachFinishedObjectAndSendsOnlyTheRest) {
    std::vector<SyncItem> items;
    for (int i = 0; i < 4; ++i) items.push_back(storeFile(5000 + static_cast<std::uint64_t>(i), i));
    store->putObject(team.manifestKey(source.id), Manifest::seal(catalogueOf(items).encode(), team.vault));
    DriveInfo target = DriveCopy::copyTarget(team, source, "Plans copy", std::chrono::system_clock::now());
    // Gives the target an access id, its own id, directly in the shared list, so that the key
    // added under that id belongs to it. The local `target` does not have the change until
    // current() reads the entry again.
    team.updateList([&](DriveList& list) {
        for (auto& listed : list.drives)
            if (listed.id == target.id) listed.access = target.id;
    });
    const Workspace view = team.adding(SymmetricKey(Bytes(32, 11)), 1, target.id);
    target = view.current(target);

    // The first run is stopped after its second object.
    const auto walked = ContentRef::walkingOrder(ContentRef::all(catalogueOf(items)));
    std::stop_source stop;
    EXPECT_THROW(DriveCopy::copy(
                     view, source, target, stateDirectory, std::nullopt,
                     [&](const ReencryptionProgress& each) {
                         // The stop is asked for from inside the second object's report, which
                         // leaves walked[0] and walked[1] finished and the other two to do.
                         if (each.filesDone == 2) stop.request_stop();
                     },
                     stop.get_token()),
                 CancellationError);

    const auto from = store->calls().size();
    DriveCopy::copy(view, source, target, stateDirectory, std::nullopt, {});
    const DriveKeys keys{target, view};
    const auto newKey = keys.newContent()->key;
    for (std::size_t i = 0; i < walked.size(); ++i) {
        // The copy's id follows from the target id and the source content id, so a second run
        // arrives at the same key and can ask whether the copy is there.
        const std::string copied = keys.objectKey(DriveCopy::copyId(target.id, walked[i].id), newKey);
        std::size_t heads = 0, sends = 0, fetches = 0;
        auto calls = store->calls();
        for (std::size_t k = from; k < calls.size(); ++k) {
            heads += calls[k] == "head " + copied;
            sends += calls[k] == "put " + copied || calls[k] == "create " + copied;
            fetches += calls[k] == "get " + team.objectKey(walked[i].id);
        }
        SCOPED_TRACE(i);
        EXPECT_EQ(heads, 1u);
        // For i = 0 and 1 the head finds the copy and nothing else happens; for i = 2 and 3 it is
        // followed by one fetch and one send.
        EXPECT_EQ(sends, i < 2 ? 0u : 1u);
        EXPECT_EQ(fetches, i < 2 ? 0u : 1u);
    }
    SyncManifest written = *view.manifest(target);
    EXPECT_EQ(written.items.size(), items.size());
}

// Run only as the child of the test below: makes the drive private and kills
// itself (SIGKILL) when the chosen call starts, or at the call after it.
TEST(DriveReencryptionServerChild, ReencryptsUntilKilled) {
    const char* text = std::getenv(reencryptChild);
    if (!text) GTEST_SKIP() << "runs as the child of ADriveKilledAtEveryStage";
    // Six fields split at whitespace, then the rest of the line as the call to stop at, which may
    // contain a space itself. The paths must therefore have none. "... 0 2 part " gives after = 0,
    // nth = 2 and the prefix "part ".
    std::istringstream in(text);
    std::string teamId, driveText, stateDirectory, container, prefix;
    int after = 0, nth = 0;
    in >> teamId >> driveText >> stateDirectory >> container >> after >> nth >> std::ws;
    std::getline(in, prefix);
    auto store =
        std::make_shared<test::FaultyObjectStore>(std::make_shared<R2Client>(S3TestServer::get().presignCredentials()));
    // Atomic because objects move side by side, so the hook can run on several threads.
    std::atomic<int> seen = 0;
    std::atomic<bool> armed = false;
    // `call` counts from 1 and is already logged here, hence the index call - 1. With after = 0
    // the nth match dies before it is carried out; with after = 1 it goes through and the next
    // call, whatever it is, dies. SIGKILL cannot be caught, so no destructor tidies up.
    store->beforeCall = [&](int call, const std::string&) {
        if (armed) ::kill(::getpid(), SIGKILL);
        if (!store->calls()[static_cast<std::size_t>(call) - 1].starts_with(prefix) || ++seen != nth) return;
        if (after)
            armed = true;
        else
            ::kill(::getpid(), SIGKILL);
    };
    const UUID driveId = *UUID::parse(driveText);
    const Workspace withKey =
        Workspace::shared(teamId, store, {{1, Bytes(32, 7)}}).adding(SymmetricKey(Bytes(32, 9)), 1, driveId);
    std::optional<DriveInfo> drive;
    // The drive is taken from the stored list, where the parent's beginRestricting left its mark.
    for (const auto& listed : withKey.list().drives)
        if (listed.id == driveId) drive = listed;
    ASSERT_TRUE(drive);
    DriveListSightings sightings{std::make_shared<SharedDefaults>(container)};
    DriveReencryption::reencrypt(withKey, *drive, stateDirectory, std::nullopt, {}, {}, sightings, {});
}

// The one heavy flow: a drive of 40 files made private by a process killed
// mid-download, mid-upload, after a batch's uploads before its keys are
// recorded, between batches and in the sweep; the next run finishes it.
TEST_F(DriveReencryptionServer, ADriveKilledAtEveryStageIsFinishedByTheNextRunAndNothingIsLeftUnderTheTeamKey) {
    const Workspace withKey = team.adding(SymmetricKey(Bytes(32, 9)), 1, source.id);
    const DriveInfo drive = withKey.beginRestricting(source);

    // The large file comes first in walking order; it is read whole and
    // sent in two parts.
    std::vector<SyncItem> items;
    // Keyed by content id and not by item: the 40 items end up as 41 contents, because the twins
    // share one and the removed file adds two earlier versions.
    std::map<UUID, std::pair<std::uint64_t, std::uint8_t>> contents;  // size, seed
    // Returns a copy; a change made to it afterwards has to be written back into `items`.
    auto add = [&](std::uint64_t size, std::uint8_t seed, std::optional<UUID> id = std::nullopt) {
        items.push_back(storeFile(size, seed, id));
        contents[*items.back().contentId] = {size, seed};
        return items.back();
    };
    // 9 << 20 is 9,437,184 bytes, or 2304 chunks. The fixed low id is there for the walking order,
    // which the ASSERT_EQ below confirms.
    const SyncItem big = add(9 << 20, 1, *UUID::parse("00000000-0000-4000-8000-000000000001"));
    add(20'000, 2);  // five chunks
    add(0, 3);       // empty
    SyncItem removed = add(700, 4);
    removed.deleted = true;
    for (std::uint8_t seed : {5, 6}) {
        // Stored without `add`, since an earlier version is not an item of its own; it is still
        // listed in `contents` because its object has to move too.
        const SyncItem earlier = storeFile(300 + seed, seed);
        contents[*earlier.contentId] = {earlier.size, seed};
        removed.history.push_back(SyncVersion{*earlier.contentId, earlier.size, chunk});
    }
    // `add` pushed the item before it was marked deleted and given a history, so the finished one
    // replaces it.
    items.back() = removed;
    SyncItem twin = add(900, 7);
    twin.id = UUID::random();
    twin.name = "twin";
    items.push_back(twin);
    while (items.size() < 40) add(100 + items.size(), static_cast<std::uint8_t>(items.size() + 10));
    store->putObject(team.manifestKey(drive.id),
                     Manifest::seal(catalogueOf(items).encode(), *DriveKeys{drive, withKey}.sealing()));
    ASSERT_EQ(ContentRef::walkingOrder(ContentRef::all(catalogueOf(items))).front().id, *big.contentId);

    // A batch is recorded by one conditional write of the catalogue, so the first such call in a
    // run comes right after the first batch's uploads.
    const std::string manifest = "conditionalPut " + team.manifestKey(drive.id);
    struct Stop {
        const char* where;
        int after;
        int nth;
        std::string call;
    };
    // Each child continues from what the one before left behind, so the stops go from early to
    // late stages. Matches are counted afresh in each child: the fourth records the batch the
    // third had uploaded, and dies at the call after that.
    const std::vector<Stop> stops{
        {"mid-download", 0, 1, "get " + team.objectKey(*big.contentId)},
        {"mid-upload", 0, 2, "part "},
        {"after the first batch's uploads", 0, 1, manifest},
        {"between batches", 1, 1, manifest},
        {"in the sweep", 0, 3, "delete "},
    };
    for (const auto& stop : stops) {
        SCOPED_TRACE(stop.where);
        // The fields are in the order the child reads them, with the call last because it contains
        // spaces.
        const std::string setup = teamId + " " + drive.id.lowercased() + " " + stateDirectory.string() + " " +
                                  folder.path().string() + " " + std::to_string(stop.after) + " " +
                                  std::to_string(stop.nth) + " " + stop.call;
        ::setenv(reencryptChild, setup.c_str(), 1);
        // The forked process goes straight to execv, which starts this same binary with the child
        // test alone. _exit is reached when execv fails, and ends the process without running the
        // parent's exit handlers.
        const pid_t child = ::fork();
        if (child == 0) {
            char filter[] = "--gtest_filter=DriveReencryptionServerChild.ReencryptsUntilKilled";
            char* argv[] = {const_cast<char*>("/proc/self/exe"), filter, nullptr};
            ::execv("/proc/self/exe", argv);
            ::_exit(127);
        }
        ::unsetenv(reencryptChild);
        int status = 0;
        // Waits up to 600 × 10 ms, about six seconds. Once the child has been reaped here, the
        // next waitpid returns -1 and not 0, so the branch below is taken just for a child still
        // running, and `status` keeps the value found here.
        for (int i = 0; i < 600 && ::waitpid(child, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (::waitpid(child, &status, WNOHANG) == 0) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            // The child was ended with SIGKILL here as well, so the signal check below would pass;
            // this failure is what reports the timeout.
            ADD_FAILURE() << "the child never reached its stop";
        }
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child ended by itself: " << status;
        // The mark has to survive the kill, as it shows that the drive is not finished.
        EXPECT_EQ(withKey.current(drive).restricting, true);
    }

    EXPECT_TRUE(DriveReencryption::reencrypt(withKey, drive, stateDirectory, std::nullopt, {}, {}, sightings, {}));
    EXPECT_FALSE(withKey.current(drive).restricting.has_value());
    EXPECT_FALSE(fs::exists(ContentMove::stagingFolder(stateDirectory, withKey, drive)));
    const DriveKeys keys{drive, withKey};
    const auto newKey = *keys.newContent();
    // Goes through the objects themselves, which covers the deleted file and the earlier versions
    // that the client below does not read.
    for (const auto& [id, content] : contents) {
        SCOPED_TRACE(id.lowercased());
        EXPECT_FALSE(store->headObject(team.objectKey(id)).has_value());
        const auto path = folder.path() / "check.plain";
        withKey.downloadPlaintext(ContentRef{id, newKey.key, content.first, chunk}, newKey.vault,
                                  keys.objectKey(id, newKey.key), path);
        std::error_code error;
        // The fallback is one byte because one of the files is empty: with an empty fallback, a
        // file that could not be read would pass for it.
        EXPECT_EQ(readFile(path, error).value_or(Bytes{1}), test::pattern(content.first, content.second));
    }
    // Another computer's client reads every file back from the catalogue.
    const DriveClient client = withKey.client(withKey.current(drive), SyncDevice{"device-2", "Other", std::nullopt});
    const SyncManifest stored = *withKey.manifest(drive);
    for (const auto& [_, item] : stored.items) {
        EXPECT_EQ(item.keyScope, KeyScope::restricted) << item.name;
        for (const auto& version : item.history) EXPECT_EQ(version.keyScope, KeyScope::restricted);
        if (item.deleted) continue;
        Bytes read;
        client.read(item, 0, std::nullopt, 4, 3,
                    [&](ByteView piece) { read.insert(read.end(), piece.begin(), piece.end()); });
        // Looked up by content id, so the twin finds the seed of the file it shares its content
        // with.
        EXPECT_EQ(read, test::pattern(item.size, contents.at(*item.contentId).second)) << item.name;
    }
}

}  // namespace
}  // namespace tarnu
