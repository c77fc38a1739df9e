#include <stdlib.h>

#include <sstream>

#include "LiveService.h"
#include "TarnuCore/Drive/DriveClient.h"
#include "TarnuCore/Service/ServiceObjectStore.h"
#include "support/TemporaryFolder.h"

namespace tarnu::test {
namespace {

using nlohmann::json;

std::string logText() {
    std::ifstream in(LiveService::get().log);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(ServiceClient, SignsInWithAHostApprovedCodeKeepsRenewsAndLosesItsSession) {
    int ended = 0;
    Computer computer(true, [&] { ++ended; });
    const std::string email = LiveService::uniqueEmail("first");
    auto started = computer.api->startDeviceSignIn("First computer");
    EXPECT_EQ(started.interval, 5);
    // A code nobody shows is refused on the host.
    EXPECT_NE(LiveService::approve("BCDF-GHJK", email), 0);
    ASSERT_EQ(LiveService::approve(started.userCode, email), 0);
    auto session = computer.api->finishDeviceSignIn(started);
    EXPECT_EQ(computer.store->peek(), session);
    EXPECT_EQ(session.user.email, email);

    auto me = computer.api->me();
    ASSERT_EQ(me.devices.size(), 1u);
    EXPECT_EQ(me.devices[0].name, "First computer");
    EXPECT_TRUE(me.devices[0].current);
    EXPECT_EQ(computer.api->setName("Ada"), "Ada");
    EXPECT_EQ(computer.store->peek()->user.name, "Ada");

    computer.api->refreshIfNeeded(std::chrono::seconds(3000), true);
    auto renewed = *computer.store->peek();
    EXPECT_NE(renewed.accessToken, session.accessToken);
    EXPECT_NE(renewed.refreshToken, session.refreshToken);
    EXPECT_EQ(computer.api->me().user.name, "Ada");

    // Someone replays the first refresh token: the service ends the session,
    // and the computer finds itself signed out at its next call.
    auto replay = serviceErrorOf([&] {
        computer.api->send("POST", "/v1/auth/refresh", json{{"refreshToken", session.refreshToken}}, std::nullopt);
    });
    EXPECT_TRUE(replay.isRefused(401, "invalid_grant"));
    auto after = serviceErrorOf([&] { computer.api->me(); });
    EXPECT_EQ(after.errorCase(), TarnuAPI::ServiceError::Case::signedOut);
    EXPECT_EQ(ended, 1);
    EXPECT_FALSE(computer.store->peek());

    // No token, refresh token or code reaches the service's log.
    const std::string log = logText();
    for (const auto& secret : {session.accessToken, session.refreshToken, renewed.accessToken, renewed.refreshToken,
                               started.deviceCode, started.userCode})
        EXPECT_EQ(log.find(secret), std::string::npos);
}

// A renewal the service committed whose answer the computer never got (a
// cut connection): the computer renews again with the token it still holds
// and goes on signed in.
TEST(ServiceClient, ARenewalWhoseAnswerWasLostIsAnsweredWhenTheComputerRetries) {
    int ended = 0;
    Computer computer(true, [&] { ++ended; });
    const std::string email = LiveService::uniqueEmail("lost-answer");
    const auto session = computer.signInApprovedOnHost(email);
    computer.api->send("POST", "/v1/auth/refresh", json{{"refreshToken", session.refreshToken}}, std::nullopt);
    computer.api->refreshIfNeeded(std::chrono::seconds(3000), true);
    const auto renewed = computer.store->peek();
    ASSERT_TRUE(renewed);
    EXPECT_NE(renewed->refreshToken, session.refreshToken);
    EXPECT_EQ(computer.api->me().user.email, email);
    EXPECT_EQ(ended, 0);
}

TEST(ServiceClient, ASecondComputerIsApprovedFromTheFirstAndTheVaultFollows) {
    Computer first;
    const std::string email = LiveService::uniqueEmail("pair");
    first.signInApprovedOnHost(email);

    Computer second;
    auto started = second.api->startDeviceSignIn("Second computer");
    auto shown = first.api->deviceSignIn(started.userCode, std::nullopt);
    EXPECT_EQ(shown.deviceName, "Second computer");
    EXPECT_EQ(shown.requestedFrom, "127.0.0.1");
    EXPECT_FALSE(shown.approved);
    auto polled = std::async(std::launch::async, [&] { return second.api->finishDeviceSignIn(started); });
    EXPECT_TRUE(first.api->deviceSignIn(started.userCode, true).approved);
    auto session = polled.get();
    EXPECT_EQ(session.user.id, first.store->peek()->user.id);
    EXPECT_EQ(first.api->me().devices.size(), 2u);

    // The vault is a compare-and-set register between the two.
    EXPECT_EQ(first.api->vault(), std::nullopt);
    EXPECT_EQ(first.api->putVault("sealed-1", 0), 1);
    auto seen = second.api->vault();
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->blob, "sealed-1");
    EXPECT_EQ(seen->updatedBy, "First");
    EXPECT_EQ(second.api->putVault("sealed-2", 1), 2);
    auto conflict = serviceErrorOf([&] { first.api->putVault("sealed-2b", 1); });
    EXPECT_TRUE(conflict.isRefused(409, "version_conflict"));
    EXPECT_EQ(first.api->vault()->blob, "sealed-2");

    // Signing the second computer out from the first ends it there.
    std::string secondId;
    for (const auto& device : first.api->me().devices)
        if (!device.current) secondId = device.id;
    first.api->signOutDevice(secondId);
    EXPECT_EQ(serviceErrorOf([&] { second.api->vault(); }).errorCase(), TarnuAPI::ServiceError::Case::signedOut);
    // Refused calls are logged by their route, never with the ids they named.
    const std::string user = first.store->peek()->user.id;
    Computer stale(false);
    stale.store->put(session);
    EXPECT_EQ(serviceErrorOf([&] { stale.api->photo(user); }).errorCase(), TarnuAPI::ServiceError::Case::signedOut);
    const std::string log = logText();
    EXPECT_NE(log.find("GET /v1/users/{}/photo: 401 unauthorized"), std::string::npos);
    EXPECT_EQ(log.find(user), std::string::npos);
}

TEST(ServiceClient, ADriveIsWrittenAndReadThroughBrokeredLinksOnly) {
    Computer owner;
    owner.signInApprovedOnHost(LiveService::uniqueEmail("objects"));
    ServiceObjectStore store(owner.api);

    store.putObject("manifest.enc", toBytes("version 1"));
    EXPECT_EQ(store.headObject("manifest.enc"), 9u);
    auto found = store.getObject("manifest.enc", std::nullopt);
    ASSERT_EQ(found.kind, StoredObject::Kind::found);
    EXPECT_EQ(found.data, toBytes("version 1"));
    ASSERT_TRUE(found.etag);
    EXPECT_EQ(store.getObject("manifest.enc", found.etag).kind, StoredObject::Kind::unchanged);
    EXPECT_THROW(store.putObject("manifest.enc", toBytes("v2"), WriteCondition::ifNoneExists()), WriteConflict);
    EXPECT_FALSE(store.putObject("manifest.enc", toBytes("v2"), WriteCondition::ifMatch(*found.etag)));
    EXPECT_EQ(store.headObject("manifest.enc"), 2u);

    // Multipart: a full first part and a short last one.
    Bytes first(5 * 1024 * 1024, 'a');
    const Bytes tail = toBytes("tail");
    std::string id = store.createMultipartUpload("c/big", first.size() + tail.size(), 2);
    std::string e2 = store.uploadPart("c/big", id, 2, tail);
    std::string e1 = store.uploadPart("c/big", id, 1, first);
    store.completeMultipartUpload("c/big", id, {{1, e1}, {2, e2}});
    first.insert(first.end(), tail.begin(), tail.end());
    EXPECT_EQ(store.headObject("c/big"), first.size());
    EXPECT_EQ(store.getObject("c/big", std::nullopt).data, first);

    std::string aborted = store.createMultipartUpload("c/dropped", 1, 1);
    store.abortMultipartUpload("c/dropped", aborted);
    EXPECT_THROW(store.uploadPart("c/dropped", aborted, 1, toBytes("x")), TarnuAPI::ServiceError);

    // Another account's same key is another object.
    Computer stranger;
    stranger.signInApprovedOnHost(LiveService::uniqueEmail("stranger"));
    ServiceObjectStore theirs(stranger.api);
    EXPECT_EQ(theirs.headObject("manifest.enc"), std::nullopt);
    EXPECT_EQ(theirs.getObject("manifest.enc", std::nullopt).kind, StoredObject::Kind::missing);
    theirs.deleteObject("manifest.enc");
    EXPECT_EQ(store.headObject("manifest.enc"), 2u);

    // Read links come from the client's cache once fetched.
    owner.api->prefetchLinks({"manifest.enc", "c/big"});
    EXPECT_TRUE(owner.api->cachedDownloadURL("c/big"));
    store.deleteObject("manifest.enc");
    EXPECT_EQ(store.headObject("manifest.enc"), std::nullopt);
}

// A personal drive over the service alone: the sealed catalogue and the
// encrypted chunks go up and come back through the links the service hands
// out, on computers that hold no store keys.
TEST(ServiceClient, APersonalDriveIsUploadedAndReadBackThroughBrokeredLinks) {
    TemporaryFolder folder;
    ::setenv("TARNU_CONTAINER", (folder.path() / "container").c_str(), 1);
    const Vault vault(SymmetricKey(SecureRandom::bytes(32)));
    const std::string email = LiveService::uniqueEmail("drive");
    Computer first;
    first.signInApprovedOnHost(email);
    DriveClient writer(std::make_shared<ServiceObjectStore>(first.api), vault, {"device-1", "First", std::nullopt},
                       std::nullopt, std::string(DriveClient::mainManifestKey));

    // Three chunks and a short fourth, so the read spans several ranges.
    Bytes bytes(3 * 4096 + 100);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    const auto source = folder.path() / "report.bin";
    std::ofstream(source, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    auto entry = writer.upload(source, "Documents/", folder.path() / "state", 4096);
    EXPECT_EQ(entry.path, "Documents/report.bin");
    writer.makeFolder("Photos");

    // The account's second computer, with the vault but its own session and
    // store, finds the tree and reads the file back whole and in part.
    Computer second;
    auto started = second.api->startDeviceSignIn("Second");
    auto polled = std::async(std::launch::async, [&] { return second.api->finishDeviceSignIn(started); });
    first.api->deviceSignIn(started.userCode, true);
    polled.get();
    DriveClient reader(std::make_shared<ServiceObjectStore>(second.api), vault, {"device-2", "Second", std::nullopt},
                       std::nullopt, std::string(DriveClient::mainManifestKey));
    auto snapshot = reader.snapshot();
    std::vector<std::string> listed;
    for (const auto& each : snapshot.descendants(std::nullopt)) listed.push_back(snapshot.path(each));
    EXPECT_EQ(listed, (std::vector<std::string>{"Documents", "Documents/report.bin", "Photos"}));
    const SyncItem& item = snapshot.live.at(entry.item.id);
    Bytes read;
    reader.read(item, 0, std::nullopt, 2, 2,
                [&](ByteView piece) { read.insert(read.end(), piece.begin(), piece.end()); });
    EXPECT_TRUE(read == bytes);
    Bytes part;
    reader.read(item, 4000, 200, 1, 1, [&](ByteView piece) { part.insert(part.end(), piece.begin(), piece.end()); });
    EXPECT_TRUE(part == Bytes(bytes.begin() + 4000, bytes.begin() + 4200));

    // The second computer's change reaches the first through the catalogue.
    reader.move("Documents/report.bin", "Photos/");
    auto moved = writer.snapshot();
    EXPECT_EQ(moved.path(moved.live.at(entry.item.id)), "Photos/report.bin");

    // Without the vault the catalogue does not open; another account's same
    // key is an empty drive of its own.
    DriveClient wrongVault(std::make_shared<ServiceObjectStore>(second.api),
                           Vault(SymmetricKey(SecureRandom::bytes(32))), {"device-2", "Second", std::nullopt},
                           std::nullopt, std::string(DriveClient::mainManifestKey));
    try {
        wrongVault.snapshot();
        ADD_FAILURE() << "a catalogue sealed under another vault opened";
    } catch (const DriveClientError& error) {
        EXPECT_EQ(error.kind(), DriveClientError::Case::otherVault);
    }
    Computer stranger;
    stranger.signInApprovedOnHost(LiveService::uniqueEmail("stranger"));
    DriveClient theirs(std::make_shared<ServiceObjectStore>(stranger.api), vault, {"device-3", "Other", std::nullopt},
                       std::nullopt, std::string(DriveClient::mainManifestKey));
    EXPECT_TRUE(theirs.snapshot().live.empty());
    ::unsetenv("TARNU_CONTAINER");
}

}  // namespace
}  // namespace tarnu::test
