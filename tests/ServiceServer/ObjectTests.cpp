/*
 * Exercises the service's object routes through requests and checks its link signing and hashing
 * against reference implementations. The route tests sign in a fresh account, send JSON with its
 * token, and expect keys to go in and come back without the account's prefix, which shows only in
 * links and in what reaches the store. Upload tests follow an order: create, ask for part links,
 * then complete or abort with the same id and key. The signer and hashing tests need no server and
 * compare results byte for byte.
 */
#include "ServiceServer/Server/Hashing.h"
#include "ServiceTest.h"
#include "TarnuCore/ObjectStore/SigV4.h"

namespace tarnu::test {
namespace {

using nlohmann::json;

// Each test gets its own account, so figures start at zero and objects of one test don't show in
// another. The prefix is built from the account's id and is what the service must put before every
// key it signs.
class ServiceObjects : public ::testing::Test, public ServiceHarness {
  protected:
    void SetUp() override {
        session = signIn(uniqueEmail("objects"));
        token = session["accessToken"];
        prefix = "accounts/" + session["user"]["id"].get<std::string>() + "/";
    }
    json session;
    std::string token;
    std::string prefix;
};

TEST_F(ServiceObjects, LinksNameOnlyObjectsUnderTheCallersPrefix) {
    Answer links =
        call("POST", "/v1/links",
             json{{"get", {"c/aa/one", "manifest.enc"}}, {"put", {{{"key", "c/bb/two"}, {"size", 3}}}}}, token);
    ASSERT_EQ(links.status, 200) << links.body;
    EXPECT_EQ(links.body["getExpiresIn"], 3600);
    // The link spells out the method and the full key, so a link made for the wrong method or
    // outside the prefix shows in the comparison.
    EXPECT_EQ(links.body["get"]["c/aa/one"], "http://127.0.0.1:9/GET/" + prefix + "c/aa/one");
    EXPECT_EQ(links.body["get"]["manifest.enc"], "http://127.0.0.1:9/GET/" + prefix + "manifest.enc");
    EXPECT_EQ(links.body["put"]["c/bb/two"], "http://127.0.0.1:9/PUT/" + prefix + "c/bb/two");
    // Keys that JSON must escape come back as they were asked for, wherever
    // in the key (and its link) the character falls; a key asked for twice
    // gets one link.
    for (const std::string special : {"\"", "\\", "\xC3\xA9"})
        for (std::size_t at = 0; at < 9; ++at) {
            // Offsets 0 to 8 move the character through an eight-byte word and past its end. At
            // offset 7 the two bytes of the accented letter fall on either side of that boundary.
            const std::string odd = std::string(at, 'q') + special + "/d";
            Answer escaped = call("POST", "/v1/links", json{{"get", {odd, "plain", odd}}}, token);
            ASSERT_EQ(escaped.status, 200) << escaped.body;
            EXPECT_EQ(escaped.body["get"].size(), 2u);
            EXPECT_EQ(escaped.body["get"][odd], "http://127.0.0.1:9/GET/" + prefix + odd);
        }
    // A request naming neither list is valid and still gets both maps, empty rather than absent.
    EXPECT_EQ(call("POST", "/v1/links", json::object(), token).body,
              (json{{"get", json::object()}, {"put", json::object()}, {"getExpiresIn", 3600}}));

    // Keys that are not keys, or would step out of the prefix.
    for (const json& key : {json(""), json("../other/x"), json("a/../../b"), json("./x"), json(7),
                            json(std::string(1025, 'k')), json("tab\tkey")}) {
        EXPECT_EQ(call("POST", "/v1/links", json{{"get", {key}}}, token).code(), "bad_key") << key;
        EXPECT_EQ(call("POST", "/v1/objects/head", json{{"keys", {key}}}, token).code(), "bad_key") << key;
    }
    json many = json::array();
    // 1001 distinct, valid keys, so the refusal comes from their number alone.
    for (int i = 0; i < 1001; ++i) many.push_back("k" + std::to_string(i));
    EXPECT_EQ(call("POST", "/v1/links", json{{"get", many}}, token).status, 400);
}

// The answer's text lists each key once in byte order, std::string's: keys
// that part within their first eight bytes (ASCII against bytes past it),
// later, or that begin another, short and long.
TEST_F(ServiceObjects, LinksComeInTheKeysByteOrder) {
    // Fourteen keys with two repeats, so twelve links are expected. Bytes compare as unsigned: the
    // upper-case Z key comes first, and the key starting with byte C2 comes last, after the one
    // starting with a tilde.
    const std::vector<std::string> asked = {"c/zz/chunk",
                                            "c/\xC3\xA9/chunk",
                                            "c/aa/chunk",
                                            "c/aa/chunkz",
                                            "c/aa/chunk",
                                            "c/ab",
                                            "c/a",
                                            "c/",
                                            "c/aa/chunj/long",
                                            "~~/x/yyyyyy",
                                            "\xC2\x80/z/zzzzzz",
                                            "c/zz/chunk",
                                            "workspace-like/x",
                                            "Z/upper/case"};
    ServiceRequest request{
        "POST", "/v1/links", {{"Authorization", "Bearer " + token}}, json{{"get", asked}}.dump(), "127.0.0.1"};
    // Goes to the server directly to keep the raw text. Parsing into nlohmann::json would sort the
    // keys and hide the order under test.
    const std::string text = server->handle(request).body;
    std::vector<std::string> expected = asked;
    std::sort(expected.begin(), expected.end());
    expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
    // Read in the text's own order.
    const auto answer = nlohmann::ordered_json::parse(text);
    std::vector<std::string> listed;
    for (const auto& [key, link] : answer.at("get").items()) {
        listed.push_back(key);
        EXPECT_EQ(link, "http://127.0.0.1:9/GET/" + prefix + key);
    }
    EXPECT_EQ(listed, expected);
}

TEST_F(ServiceObjects, MultipartUploadsBelongToTheirAccount) {
    Answer created = call("POST", "/v1/uploads", json{{"key", "big"}, {"size", 12}, {"parts", 150}}, token);
    ASSERT_EQ(created.status, 200) << created.body;
    const std::string id = created.body["uploadId"];
    // Creating an upload hands out links for at most the first 100 of its 150 parts; the parts
    // route gives the later ones.
    EXPECT_EQ(created.body["parts"].size(), 100u);
    EXPECT_EQ(created.body["parts"]["1"],
              "http://127.0.0.1:9/PUT/" + prefix + "big?partNumber=1&uploadId=store-upload-1");

    // Numbers beyond the upload's parts get no link.
    Answer parts =
        call("POST", "/v1/uploads/" + id + "/parts", json{{"key", "big"}, {"parts", {149, 150, 151, 10001}}}, token);
    // 149 and 150 get links, while 151 and 10001 are left out without failing the request.
    EXPECT_EQ(parts.body["parts"].size(), 2u);
    EXPECT_EQ(call("POST", "/v1/uploads/" + id + "/parts", json{{"key", "other"}, {"parts", {1}}}, token).code(),
              "wrong_key");

    // Another account knows nothing of it.
    json stranger = signIn(uniqueEmail("stranger"));
    const std::string theirs = stranger["accessToken"];
    EXPECT_EQ(call("POST", "/v1/uploads/" + id + "/parts", json{{"key", "big"}, {"parts", {1}}}, theirs).code(),
              "no_upload");
    EXPECT_EQ(call("POST", "/v1/uploads/" + id + "/complete",
                   json{{"key", "big"}, {"parts", {{{"n", 1}, {"etag", "e"}}}}}, theirs)
                  .code(),
              "no_upload");
    EXPECT_EQ(call("DELETE", "/v1/uploads/" + id + "?key=big", {}, theirs).code(), "no_upload");

    // No parts, a number past the upload's 150, and a part without an etag. Each must be refused
    // without using up the upload, since the valid completion below still has to find it.
    for (const json& bad : {json{{"key", "big"}, {"parts", json::array()}},
                            json{{"key", "big"}, {"parts", {{{"n", 151}, {"etag", "e"}}}}},
                            json{{"key", "big"}, {"parts", {{{"n", 1}}}}}})
        EXPECT_EQ(call("POST", "/v1/uploads/" + id + "/complete", bad, token).status, 400) << bad;
    // Parts may arrive in descending order and need not cover all 150. The answer's 42 is the
    // store's size, not the 12 declared at creation.
    Answer done =
        call("POST", "/v1/uploads/" + id + "/complete",
             json{{"key", "big"}, {"parts", {{{"n", 150}, {"etag", "\"b\""}}, {{"n", 1}, {"etag", "\"a\""}}}}}, token);
    EXPECT_EQ(done.body, (json{{"size", 42}}));
    // Completion ends the upload, so a second attempt finds nothing under the same id.
    EXPECT_EQ(call("POST", "/v1/uploads/" + id + "/complete",
                   json{{"key", "big"}, {"parts", {{{"n", 1}, {"etag", "e"}}}}}, token)
                  .code(),
              "no_upload");

    EXPECT_EQ(call("POST", "/v1/objects/head", json{{"keys", {"big", "none"}}}, token).body,
              (json{{"sizes", {{"big", 42}, {"none", nullptr}}}}));
    EXPECT_EQ(call("POST", "/v1/objects/head", json{{"keys", {"big"}}}, theirs).body,
              (json{{"sizes", {{"big", nullptr}}}}));
    // The same key under another account is a different object. Deleting one that was never there
    // still reports it as deleted, and the owner's copy keeps its 42 bytes.
    EXPECT_EQ(call("POST", "/v1/objects/delete", json{{"keys", {"big"}}}, theirs).body, (json{{"deleted", {"big"}}}));
    EXPECT_EQ(call("POST", "/v1/objects/head", json{{"keys", {"big"}}}, token).body["sizes"]["big"], 42);

    // The part count must lie within 1 to 10000 and the size must not be negative; keys follow the
    // same rule as for links.
    for (const json& bad :
         {json{{"key", "x"}, {"size", 1}, {"parts", 0}}, json{{"key", "x"}, {"size", 1}, {"parts", 10001}},
          json{{"key", "x"}, {"size", -1}, {"parts", 1}}, json{{"key", "../x"}, {"size", 1}, {"parts", 1}}})
        EXPECT_EQ(call("POST", "/v1/uploads", bad, token).status, 400) << bad;
}

// What an account keeps counts in its figures: a put link's declared size,
// once per key at its latest; a completed upload at the size the store
// reports; an editing proxy's apart as well; nothing once deleted.
TEST_F(ServiceObjects, TheAccountsFiguresCountWhatItKeeps) {
    auto usage = [&](const std::string& with) {
        const json user = call("GET", "/v1/me", {}, with).body["user"];
        // The default of -1 makes a missing field fail the comparison instead of passing for a
        // zero.
        return std::pair(user.value("usedBytes", std::int64_t{-1}), user.value("proxyBytes", std::int64_t{-1}));
    };
    using Figures = std::pair<std::int64_t, std::int64_t>;
    EXPECT_EQ(usage(token), Figures(0, 0));
    // Holds the token by reference, so the last call in this test uses the renewed one.
    auto put = [&](const json& items) { return call("POST", "/v1/links", json{{"put", items}}, token).status; };
    ASSERT_EQ(put({{{"key", "v/a"}, {"size", 100}}, {{"key", "v/b"}, {"size", 50}, {"proxy", true}}}), 200);
    EXPECT_EQ(usage(token), Figures(150, 50));
    // The new size replaces the old instead of adding to it, and the repeat within one request
    // counts once: 30 + 50 = 80. The proxy figure belongs to v/b and stays at 50.
    ASSERT_EQ(put({{{"key", "v/a"}, {"size", 30}}, {{"key", "v/a"}, {"size", 30}}}), 200);
    EXPECT_EQ(usage(token), Figures(80, 50));

    Answer created =
        call("POST", "/v1/uploads", json{{"key", "v/big"}, {"size", 12}, {"parts", 1}, {"proxy", true}}, token);
    ASSERT_EQ(created.status, 200) << created.body;
    ASSERT_EQ(call("POST", "/v1/uploads/" + created.body["uploadId"].get<std::string>() + "/complete",
                   json{{"key", "v/big"}, {"parts", {{{"n", 1}, {"etag", "e"}}}}}, token)
                  .status,
              200);
    // 80 + 42 = 122 in all and 50 + 42 = 92 for proxies; the declared 12 no longer counts.
    EXPECT_EQ(usage(token), Figures(122, 92));  // the store's 42 bytes

    ASSERT_EQ(call("POST", "/v1/objects/delete", json{{"keys", {"v/a", "v/big", "v/never"}}}, token).status, 200);
    // Deleting v/a and v/big takes off 30 + 42 from the total and 42 from the proxies, leaving v/b
    // in both. The key that never existed changes nothing.
    EXPECT_EQ(usage(token), Figures(50, 50));
    // A renewal's record carries them too; another account's are its own.
    Answer renewed = call("POST", "/v1/auth/refresh", json{{"refreshToken", session["refreshToken"]}});
    EXPECT_EQ(renewed.body["user"]["usedBytes"], 50);
    EXPECT_EQ(renewed.body["user"]["proxyBytes"], 50);
    token = renewed.body["accessToken"];
    EXPECT_EQ(usage(signIn(uniqueEmail("stranger"))["accessToken"]), Figures(0, 0));
    // The proxy mark must be a boolean; a string is refused rather than read as true.
    EXPECT_EQ(put({{{"key", "v/c"}, {"size", 1}, {"proxy", "yes"}}}), 400);
}

TEST_F(ServiceObjects, AbortNeedsTheUploadsKey) {
    Answer created = call("POST", "/v1/uploads", json{{"key", "dir/file"}, {"size", 1}, {"parts", 1}}, token);
    const std::string id = created.body["uploadId"];
    // A missing key is treated like a wrong one. Both refusals leave the upload open for the abort
    // that follows, whose %2F must be decoded before the keys are compared.
    EXPECT_EQ(call("DELETE", "/v1/uploads/" + id, {}, token).code(), "wrong_key");
    EXPECT_EQ(call("DELETE", "/v1/uploads/" + id + "?key=dir%2Fother", {}, token).code(), "wrong_key");
    EXPECT_EQ(call("DELETE", "/v1/uploads/" + id + "?key=dir%2Ffile", {}, token).body, (json{{"aborted", true}}));
    std::lock_guard lock(broker->mutex);
    // Exactly one entry, under the full key: the two refused attempts never reached the store.
    EXPECT_EQ(broker->aborted, (std::vector<std::string>{prefix + "dir/file"}));
}

TEST_F(ServiceObjects, WithoutAStoreTheObjectRoutesSaySo) {
    // Null stands in the store's place, while the database, config and token are the fixture's, so
    // a well-formed request must end in 503 instead of using the missing store.
    ServiceServer bare(database, nullptr, config);
    ServiceRequest request{
        "POST", "/v1/links", {{"Authorization", "Bearer " + token}}, R"({"get":["a"]})", "127.0.0.1"};
    Answer answer = answerOf(bare.handle(request));
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(answer.code(), "no_store");
}

// The links the service signs are the ones the store client's signer makes
// for the same object, byte for byte, on every day the cached key covers.
TEST(ServiceLinkSigner, SignsAsTheStoreClientDoes) {
    // The host is part of what SigV4 signs, so a default port (443 for https, 80 for http) written
    // in one place and dropped in another would change the signature.
    const R2Endpoint endpoints[] = {{"http", "127.0.0.1", 9},
                                    {"https", "store.example", 0},
                                    {"https", "store.example", 443},
                                    {"http", "localhost", 80}};
    // Covers path and query characters that need percent-encoding, a parameter without a value,
    // and names whose byte order differs from alphabetical order: Zeta sorts before alpha.
    const std::pair<std::string, R2Client::QueryItems> objects[] = {
        {"accounts/a1/c/aa/one", {}},
        {"accounts/a1/with space/é+~%/x.y_z-", {}},
        {"accounts/a1/big", {{"partNumber", "7"}, {"uploadId", "up/+=load id"}}},
        {"accounts/a1/flag", {{"uploads", std::nullopt}, {"Zeta", "1"}, {"alpha", "2"}}},
    };
    // Seconds apart, across midnight, and days apart, in one signer.
    const std::int64_t moments[] = {1700000000, 1700000001, 1700006399, 1700006400, 1700006400, 1731000000};
    for (const auto& endpoint : endpoints) {
        R2Credentials keys{"", "AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "tarnu-bucket", endpoint};
        std::int64_t at = 0;
        auto clock = [&at] { return std::chrono::system_clock::time_point(std::chrono::seconds(at)); };
        // Made once per endpoint, outside the loop over moments, so that whatever it caches lives
        // through the date changes. The clock reads the variable by reference, moving this signer
        // and the reference together.
        LinkSigner signer(keys, clock);
        R2Client client(keys);
        SigV4 reference{keys.accessKeyId, keys.secretAccessKey, "auto", "s3", clock};
        for (std::int64_t moment : moments) {
            at = moment;
            for (const char* method : {"GET", "PUT"}) {
                std::vector<std::string> plainKeys, plainLinks;
                for (const auto& [key, query] : objects) {
                    const std::string link = reference.presign(client.objectURL(key, query), method, 3600);
                    EXPECT_EQ(signer.presign(method, key, query, 3600), link)
                        << endpoint.host << " " << key << " " << moment;
                    // The batch call takes keys alone, so only the two objects without a query go
                    // into it.
                    if (!query.empty()) continue;
                    plainKeys.push_back(key);
                    plainLinks.push_back(link);
                }
                // A batch of the keys without a query, signed at once.
                EXPECT_EQ(signer.presignAll(method, plainKeys, 3600), plainLinks) << endpoint.host << " " << moment;
            }
            // Batches whose keys share beginnings of every length, across
            // SHA-256's blocks, within one character's bytes, and a key
            // that begins another.
            const std::string longShared = "accounts/a1/" + std::string(150, 'p');
            // The long shared beginning is 12 + 150 = 162 bytes, more than two 64-byte blocks. The
            // accented letters differ only in their second byte. Repeated and unsorted keys must
            // yield one link each, in the order given, unlike the links route, which drops repeats
            // and sorts.
            const std::vector<std::string> batches[] = {
                {"one"},
                {longShared + "/a", longShared + "/b", longShared + "/é"},
                {"accounts/a1/x", "accounts/a1/x/y", "accounts/a1/x"},
                {"accounts/é", "accounts/è", "accounts/e"},
                {"zeta", "alpha"},
                // A batch's worth, of lengths across several blocks, an odd count.
                [] {
                    std::vector<std::string> keys;
                    // Key lengths run from 14 to 314 bytes in steps of 3.
                    for (int i = 0; i < 101; ++i) keys.push_back("accounts/a1/" + std::string(3 * i, 'k') + "/c");
                    return keys;
                }(),
            };
            for (const auto& batch : batches) {
                std::vector<std::string> expected;
                for (const auto& key : batch) expected.push_back(reference.presign(client.objectURL(key), "GET", 900));
                EXPECT_EQ(signer.presignAll("GET", batch, 900), expected) << endpoint.host << " " << batch.front();
            }
            EXPECT_TRUE(signer.presignAll("GET", {}, 900).empty());
        }
        // Expiry must be at least 1 second and at most the maximum; the values just outside both
        // ends throw.
        EXPECT_THROW(signer.presign("GET", "k", {}, 0), std::invalid_argument);
        EXPECT_THROW(signer.presign("GET", "k", {}, SigV4::maxPresignExpiry + 1), std::invalid_argument);
    }
}

TEST(ServiceHashing, AgreesWithTheCryptoLibrary) {
    // Lengths sit around SHA-256's 64-byte block. HMAC hashes keys longer than a block first, so
    // 64 and 65 take different paths. The bytes of 0x80 would expose a sign extension where char
    // is signed.
    const std::string texts[] = {
        "", "abc", std::string(63, 'x'), std::string(64, 'y'), std::string(65, 'z'), std::string(1000, '\x80')};
    for (const auto& key : texts)
        for (const auto& text : texts) {
            EXPECT_EQ(ServiceHashing::hmac(asBytes(key), text), hmacSHA256(asBytes(key), asBytes(text)));
            EXPECT_EQ(ServiceHashing::sha256(text), sha256(asBytes(text)));
        }
}

}  // namespace
}  // namespace tarnu::test
