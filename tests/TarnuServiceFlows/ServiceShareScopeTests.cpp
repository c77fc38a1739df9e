/*
 * Tests the two ways an account lets others at its objects: a link to a file, and a scope for an
 * agent computer. The share test uploads a file, registers a sealed manifest for it, then plays
 * the link's holder through plain HTTP requests until the link is revoked. The scope test keeps
 * two API clients side by side, the owner's and the agent's, and checks each owner's step by what
 * the agent can then read or write. In both, revoking comes last, and what worked before must then
 * be refused.
 */
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>

#include "LiveService.h"
#include "TarnuCore/Drive/DriveClient.h"
#include "TarnuCore/Net/HTTPClient.h"
#include "TarnuCore/Service/ServiceObjectStore.h"
#include "TarnuCore/Service/ShareRecords.h"
#include "TarnuCore/Service/TarnuService.h"
#include "TarnuCrypto/Base64.h"
#include "TarnuCrypto/ChunkCipher.h"
#include "TarnuCrypto/ShareKey.h"
#include "TarnuCrypto/Teams/Base64URL.h"
#include "TarnuCrypto/UUID.h"
#include "support/TemporaryFolder.h"

namespace tarnu::test {
namespace {

using nlohmann::json;

// Adds no session of its own: whatever right the request has comes from the body or the headers
// the caller passes.
HTTPResponse holder(const std::string& method, const std::string& path, const std::optional<json>& body = {},
                    const HTTPHeaders& headers = {}) {
    HTTPRequest request;
    request.method = method;
    request.url = LiveService::get().baseURL + path;
    request.headers = headers;
    if (body) {
        const std::string text = body->dump();
        request.body.assign(text.begin(), text.end());
        request.headers.emplace_back("Content-Type", "application/json");
    }
    return HTTPSession::shared().send(std::move(request));
}

json jsonOf(const HTTPResponse& response) {
    // The false turns off exceptions, so a body that is not JSON gives a discarded value; calling
    // value() on it throws and fails the test there.
    return json::parse(response.body.begin(), response.body.end(), nullptr, false);
}

// A person shares a file of the personal drive as the share sheet does: the
// file is uploaded by the drive client, the link's key and manifest are made
// and sealed by TarnuCrypto, and the link is registered and listed through
// the service client.
TEST(ServiceShares, AFileOfTheDriveIsSharedOpenedByItsHolderAndRevoked) {
    TemporaryFolder folder;
    ::setenv("TARNU_CONTAINER", (folder.path() / "container").c_str(), 1);
    const Vault vault(SymmetricKey(SecureRandom::bytes(32)));
    Computer owner;
    owner.signInApprovedOnHost(LiveService::uniqueEmail("sharer"));
    DriveClient drive(std::make_shared<ServiceObjectStore>(owner.api), vault, {"device-1", "First", std::nullopt},
                      std::nullopt, std::string(DriveClient::mainManifestKey));
    // 8513 bytes make two full chunks of 4096 and a last one of 321, so the short final chunk is
    // covered too.
    Bytes bytes(2 * 4096 + 321);
    // i * 13 alone repeats every 256 bytes and would make the full chunks equal. Adding i / 97
    // sets them apart: the chunks begin with 0, 42 and 84, so chunks in the wrong order would
    // show.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 13 + i / 97);
    const auto source = folder.path() / "report.bin";
    std::ofstream(source, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // The chunk size 4096 has to be the same here, in the manifest's entry and in the ChunkLayout
    // below, or the ranges asked for would not fit the stored chunks.
    const auto entry = drive.upload(source, "Documents/", folder.path() / "state", 4096);
    const UUID content = *entry.item.contentId;

    const ShareKey key = ShareKey::generate();
    // The manifest carries this one file's key, not the vault, so the holder can read the shared
    // file and nothing else of the drive.
    const ShareManifest manifest("report.bin", std::chrono::system_clock::now(),
                                 {ShareManifest::File("report.bin", bytes.size(), 4096, content, vault.fileKey(content),
                                                      "application/octet-stream")});
    NewShare made;
    made.manifest = base64Encode(manifest.seal(key));
    // Registration sends only the hash; the access value itself is first sent by the holder when
    // opening the link.
    made.accessHash = key.accessHash();
    made.expiresIn = 86400;
    made.keys = {objectKey(entry.item)};
    made.ownerBox = "sealed-note";
    // The trip through text turns the ordered object into the plain json that the call is given.
    nlohmann::ordered_json body = made;
    const Share share = owner.api->authorized<ShareReply>("POST", "/v1/shares", json::parse(body.dump())).share;
    EXPECT_EQ(share.url, LiveService::get().baseURL + "/s/" + share.id);
    EXPECT_EQ(share.state, "live");
    EXPECT_EQ(share.fileCount, 1);

    // The holder's side, as the page speaks it: the manifest opens with the
    // link's key, and the file's sealed chunks come back from the store.
    const std::string base = "/v1/public/shares/" + share.id;
    const json access{{"access", base64URL(key.access())}};
    auto opened = jsonOf(holder("POST", base + "/open", access));
    auto sealed = base64Decode(opened.value("manifest", ""));
    ASSERT_TRUE(sealed);
    EXPECT_EQ(ShareManifest::open(*sealed, key), manifest);
    // A download starts with the same access value plus the file's index. The ticket it returns
    // then goes with each chunk request in place of the access value.
    json start = access;
    start["file"] = 0;
    const std::string ticket = jsonOf(holder("POST", base + "/downloads", start)).value("ticket", "");
    const ChunkLayout layout(bytes.size(), 4096);
    const ChunkCipher cipher(vault.fileKey(content), content, layout);
    Bytes read;
    for (std::uint64_t chunk = 0; chunk < layout.chunkCount(); ++chunk) {
        // Offset and length count sealed bytes, so they come from the layout and not from chunk *
        // 4096.
        const auto range = layout.ciphertextRange(chunk);
        auto piece = holder(
            "GET", base + "/files/0?offset=" + std::to_string(range.lower) + "&length=" + std::to_string(range.count()),
            std::nullopt, {{"X-Tarnu-Share-Ticket", ticket}});
        // Stops before an error's body is handed to the cipher as if it were a chunk.
        ASSERT_EQ(piece.status, 200);
        const Bytes plain = cipher.open(piece.body, chunk);
        read.insert(read.end(), plain.begin(), plain.end());
    }
    EXPECT_TRUE(read == bytes);

    bool browsed = false;
#ifdef TARNU_SHARE_PAGE_SCRIPT
    // And in a browser: the page of the link downloads the same bytes.
    const auto expected = folder.path() / "expected.bin";
    std::filesystem::copy_file(source, expected);
    // The key follows the # of the address; browsers do not send that part to the server, so only
    // the page's script gets it.
    std::vector<std::string> arguments{
        TARNU_PYTHON_PROGRAM, TARNU_SHARE_PAGE_SCRIPT, "--open", share.url + "#" + key.fragment(),
        "report.bin",         expected.string()};
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the share page in Chromium";
    browsed = true;
#endif

    auto listed = TarnuService::listShares(*owner.api);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].id, share.id);
    // The three chunk requests above ran on one ticket and count as one download. The browser,
    // where it ran, adds one view and one download.
    EXPECT_EQ(listed[0].downloads, browsed ? 2 : 1);
    EXPECT_EQ(listed[0].views, browsed ? 2 : 1);
    const Share revoked = TarnuService::revokeShare(*owner.api, share.id);
    EXPECT_EQ(revoked.state, "revoked");
    EXPECT_TRUE(revoked.revokedAt);
    // The same access value opened the link before, so the 410 comes from the revocation alone.
    EXPECT_EQ(holder("POST", base + "/open", access).status, 410);
}

// An owner registers a scope, an agent computer joins it without an
// account, is granted a key and reaches the exposed object, and loses it
// all when the owner revokes the scope: each step through the client's own
// scope calls.
TEST(ServiceScopes, AnAgentJoinsIsGrantedAndLosesItsScope) {
    Computer owner;
    const auto session = owner.signInApprovedOnHost(LiveService::uniqueEmail("scope-owner"));
    ServiceObjectStore ownerStore(owner.api);
    const Bytes exposed{1, 2, 3, 4, 5};
    ownerStore.putObject("v/exposed-object", exposed);

    const UUID id = UUID::random();
    owner.api->createScope(id, ScopeAccess::write, "Reports", std::nullopt);
    Computer agent;
    // Random bytes are enough here, since the test only checks that the service keeps and returns
    // what it was given. The agent has not signed in; joining is its first call.
    const ScopeAgent::JoinRequest request{id, SecureRandom::bytes(32), SecureRandom::bytes(32),
                                          SecureRandom::bytes(64)};
    const auto joined = agent.api->joinScope(request, "build-box");
    EXPECT_EQ(joined.user.id, "scope:" + id.lowercased());

    const ScopeServiceInfo info = owner.api->scope(id);
    // The agent is optional and read just below, so its absence has to end the test here.
    ASSERT_TRUE(info.agent);
    EXPECT_EQ(info.agent->publicKey, request.publicKey);
    EXPECT_EQ(info.agent->name, "build-box");
    EXPECT_FALSE(info.revoked);
    const ScopeKeyWrap wrap{1, SecureRandom::bytes(48), SecureRandom::bytes(80)};
    owner.api->putScopeKey(id, wrap);
    owner.api->setScopeObjects(id, {"v/exposed-object"}, {});
    const auto summaries = owner.api->scopes();
    // The owner's account is new, so its list holds this scope and no other.
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(summaries[0].agentName, "build-box");
    EXPECT_EQ(summaries[0].keyVersion, 1);

    const auto grant = agent.api->myScope();
    EXPECT_EQ(grant.id, id);
    EXPECT_EQ(grant.access, ScopeAccess::write);
    // The wrap must come back whole, version and both byte strings, as the owner stored it.
    EXPECT_EQ(grant.keys, std::vector<ScopeKeyWrap>{wrap});
    ServiceObjectStore agentStore(agent.api);
    EXPECT_TRUE(agentStore.getObject("v/exposed-object", std::nullopt).data == exposed);
    // This path was not among the objects the owner exposed; the agent may write it under f/ and
    // the scope's id, and the owner reads it through its own store.
    agentStore.putObject("f/" + id.lowercased() + "/result.txt", Bytes{9});
    EXPECT_TRUE(ownerStore.getObject("f/" + id.lowercased() + "/result.txt", std::nullopt).data == Bytes{9});

    owner.api->revokeScope(id);
    // The owner can still look the scope up after revoking it; the record stays and is marked.
    EXPECT_TRUE(owner.api->scope(id).revoked);
    try {
        agent.api->myScope();
        ADD_FAILURE() << "a revoked scope's grant was still served";
    } catch (const TarnuAPI::ServiceError& error) {
        // The code "revoked" tells this refusal from another 403. An exception of a different type
        // is not caught here and fails the test.
        EXPECT_TRUE(error.isRefused(403, "revoked")) << error.what();
    }
    // Links the service handed out before live out their lifetime; it hands
    // out no new one.
    EXPECT_ANY_THROW(agentStore.putObject("f/" + id.lowercased() + "/later.txt", Bytes{7}));
    // The agent wrote this object but has not read it before, so reading needs a new link.
    EXPECT_ANY_THROW(agentStore.getObject("f/" + id.lowercased() + "/result.txt", std::nullopt));
}

}  // namespace
}  // namespace tarnu::test
