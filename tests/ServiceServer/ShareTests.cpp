/*
 * Exercises share links from both ends: the owner makes, lists and revokes them with an account
 * token, while a holder proves knowledge of the link's access secret and needs no account. A
 * holder opens the manifest with that secret, trades it for a ticket to one file, and reads byte
 * ranges with the ticket. Opening counts as a view and obtaining a ticket counts as a download, so
 * the tests compare the owner's list with what holders did. Stored bytes come from the recording
 * broker and time from the harness clock, which lets limits, expiry and revocation be checked
 * exactly.
 */
#include <gmock/gmock.h>

#include <thread>

#include "ServiceTest.h"
#include "TarnuCrypto/Base64.h"
#include "TarnuCrypto/SecureRandom.h"
#include "TarnuCrypto/ShareKey.h"
#include "TarnuCrypto/Teams/Base64URL.h"

namespace tarnu::test {
namespace {

using nlohmann::json;

// Each test starts with a new account, a new link key and two stored objects. Their sizes, 150 and
// 26 bytes, are relied on by the totals and range checks.
class ServiceShares : public ::testing::Test, public ServiceHarness {
  protected:
    void SetUp() override {
        session = signIn(uniqueEmail("shares"));
        token = session["accessToken"];
        prefix = "accounts/" + session["user"]["id"].get<std::string>() + "/";
        // The change from a to b at offset 100 lets a range that crosses it show whether the
        // offset and length were applied correctly.
        broker->store(prefix + "v/one", std::string(100, 'a') + std::string(50, 'b'));
        broker->store(prefix + "v/two", "second file's sealed bytes");
    }

    // Builds a request that is valid as it stands, so a test can alter one field and know what
    // caused the answer. The order of keys gives the file numbers holders use: v/one is 0 and
    // v/two is 1. A null expiresIn or downloadLimit means none.
    json body(const ShareKey& key, json keys = {"v/one", "v/two"}) const {
        json made{{"manifest", base64Encode(Bytes{1, 2, 3, 4})},
                  {"accessHash", key.accessHash()},
                  {"password", key.salt().has_value()},
                  {"expiresIn", 86400},
                  {"downloadLimit", nullptr},
                  {"keys", std::move(keys)},
                  {"ownerBox", "sealed-by-the-owner"}};
        // The password flag, salt and iterations must agree, since the service refuses a flag
        // without a salt and a salt without the flag. Taking all three from the key keeps them in
        // step.
        if (key.salt()) {
            made["salt"] = base64Encode(*key.salt());
            made["iterations"] = *key.iterations();
        }
        return made;
    }

    json make(const json& request) {
        Answer made = call("POST", "/v1/shares", request, token);
        EXPECT_EQ(made.status, 200) << made.body;
        return made.body["share"];
    }

    // Holders send the access secret itself, whereas the owner's request carried only its hash.
    static json accessOf(const ShareKey& key) { return json{{"access", base64URL(key.access())}}; }

    // A holder's read of one file's bytes, with the ticket header.
    ServiceResponse read(const std::string& id, int file, const std::string& ticket, std::uint64_t offset,
                         std::uint64_t length) {
        // The request is built by hand because call() cannot add the ticket header and parses the
        // answer as JSON, while this answer is raw file bytes. An empty ticket leaves the header
        // out altogether.
        ServiceRequest request;
        request.method = "GET";
        request.target = "/v1/public/shares/" + id + "/files/" + std::to_string(file) +
                         "?offset=" + std::to_string(offset) + "&length=" + std::to_string(length);
        request.peer = "192.0.2.7";
        if (!ticket.empty()) request.headers.emplace_back("X-Tarnu-Share-Ticket", ticket);
        return server->handle(request);
    }

    // Each successful call uses up one download of the share's limit, whether or not any bytes are
    // read afterwards.
    std::string ticket(const std::string& id, const ShareKey& key, int file) {
        json request = accessOf(key);
        request["file"] = file;
        Answer started = call("POST", "/v1/public/shares/" + id + "/downloads", request);
        EXPECT_EQ(started.status, 200) << started.body;
        return started.body.value("ticket", "");
    }

    // Asks the service anew on each call, so counters and states are current. An id that is not
    // listed gives a JSON null, whose fields compare unequal to the expected values, so the check
    // fails without an exception.
    json listed(const std::string& id) {
        const Answer list = call("GET", "/v1/shares", {}, token);
        for (const auto& share : list.body["shares"])
            if (share["id"] == id) return share;
        return nullptr;
    }

    json session;
    std::string token;
    std::string prefix;
    ShareKey key = ShareKey::generate();
};

TEST_F(ServiceShares, AreMadeListedAndRevokedByTheirOwnerOnly) {
    const std::int64_t madeAt = clock.load();
    json first = make(body(key));
    EXPECT_EQ(first["url"], "https://tarnu.example/s/" + first["id"].get<std::string>());
    EXPECT_EQ(first["state"], "live");
    EXPECT_EQ(first["createdAt"], madeAt);
    EXPECT_EQ(first["expiresAt"], madeAt + 86400);
    // Values that do not apply are left out of the record, not sent as null, even though the
    // request sent downloadLimit as null.
    EXPECT_FALSE(first.contains("revokedAt"));
    EXPECT_FALSE(first.contains("downloadLimit"));
    EXPECT_EQ(first["password"], false);
    EXPECT_EQ(first["fileCount"], 2);
    EXPECT_EQ(first["totalBytes"], 150 + 26);
    EXPECT_EQ(first["views"], 0);
    EXPECT_EQ(first["downloads"], 0);
    EXPECT_EQ(first["ownerBox"], "sealed-by-the-owner");

    // The gap gives the second link a later creation time, so the order of the list is settled.
    clock += 5;
    json never = body(ShareKey::generate(), json::array({"v/one"}));
    never["expiresIn"] = nullptr;
    never["downloadLimit"] = 3;
    json second = make(never);
    EXPECT_FALSE(second.contains("expiresAt"));
    EXPECT_EQ(second["downloadLimit"], 3);

    // Newest first; nothing of the manifest or the access hash comes back.
    Answer list = call("GET", "/v1/shares", {}, token);
    ASSERT_EQ(list.body["shares"].size(), 2u);
    EXPECT_EQ(list.body["shares"][0]["id"], second["id"]);
    EXPECT_EQ(list.body["shares"][1], first);
    EXPECT_EQ(list.body.dump().find(key.accessHash()), std::string::npos);

    // Another account neither sees nor turns off the owner's links.
    const std::string stranger = signIn(uniqueEmail("stranger"))["accessToken"];
    EXPECT_EQ(call("GET", "/v1/shares", {}, stranger).body, (json{{"shares", json::array()}}));
    // A stranger gets the same code as for the made-up id at the end of this test, so the answer
    // does not tell whether the link exists.
    EXPECT_EQ(call("DELETE", "/v1/shares/" + first["id"].get<std::string>(), {}, stranger).code(), "share_not_found");
    EXPECT_EQ(call("GET", "/v1/shares", {}).status, 401);

    clock += 7;
    // Read from the clock and not worked out from madeAt, because the stranger's sign-in has also
    // moved the time.
    const std::int64_t revokedAt = clock.load();
    Answer revoked = call("DELETE", "/v1/shares/" + first["id"].get<std::string>(), {}, token);
    ASSERT_EQ(revoked.status, 200) << revoked.body;
    EXPECT_EQ(revoked.body["share"]["state"], "revoked");
    EXPECT_EQ(revoked.body["share"]["revokedAt"], revokedAt);
    // Turning it off again keeps the first time.
    clock += 7;
    EXPECT_EQ(call("DELETE", "/v1/shares/" + first["id"].get<std::string>(), {}, token).body, revoked.body);
    EXPECT_EQ(call("DELETE", "/v1/shares/no-such-link", {}, token).code(), "share_not_found");
}

TEST_F(ServiceShares, RefusesWhatIsNotAShare) {
    const ShareKey password(SecureRandom::bytes(32), "pass", std::nullopt, 1000);
    // The change is applied to a fresh valid body for each case, so faults do not add up and the
    // code belongs to that one change.
    struct Case {
        const char* what;
        std::function<void(json&)> change;
        std::string code;
    };
    // Three kinds of refusal are told apart: bad_request for malformed fields, bad_key for a path
    // that leaves the drive, and unknown_object for a proper key with nothing stored. A zero
    // lifetime or limit is refused and does not stand for "none", which is written as null.
    const std::vector<Case> cases{
        {"upper-case hash", [&](json& b) { b["accessHash"] = ShareKey::generate().accessHash().substr(0, 63) + "A"; },
         "bad_request"},
        {"short hash", [](json& b) { b["accessHash"] = "abc"; }, "bad_request"},
        {"no manifest", [](json& b) { b.erase("manifest"); }, "bad_request"},
        {"manifest not base64", [](json& b) { b["manifest"] = "not base64!"; }, "bad_request"},
        {"password without salt", [](json& b) { b["password"] = true; }, "bad_request"},
        {"salt without password", [&](json& b) { b["salt"] = base64Encode(*password.salt()); }, "bad_request"},
        {"zero lifetime", [](json& b) { b["expiresIn"] = 0; }, "bad_request"},
        {"lifetime as text", [](json& b) { b["expiresIn"] = "86400"; }, "bad_request"},
        {"zero limit", [](json& b) { b["downloadLimit"] = 0; }, "bad_request"},
        {"key out of the drive", [](json& b) { b["keys"] = {"../other/v/one"}; }, "bad_key"},
        {"object not stored", [](json& b) { b["keys"] = {"v/missing"}; }, "unknown_object"},
        {"no owner box", [](json& b) { b.erase("ownerBox"); }, "bad_request"},
    };
    for (const auto& c : cases) {
        json request = body(key);
        c.change(request);
        EXPECT_EQ(call("POST", "/v1/shares", request, token).code(), c.code) << c.what;
    }
    // This body has a password and a matching salt, so the zero iteration count is its only fault.
    // The empty list afterwards shows that none of the refused requests left a share.
    json badCount = body(password);
    badCount["iterations"] = 0;
    EXPECT_EQ(call("POST", "/v1/shares", badCount, token).code(), "bad_request");
    EXPECT_EQ(call("GET", "/v1/shares", {}, token).body["shares"].size(), 0u);
}

TEST_F(ServiceShares, AHolderReadsTheManifestAndTheSharedObjectsWithTheAccessSecretOnly) {
    const std::string id = make(body(key))["id"];
    const std::string base = "/v1/public/shares/" + id;
    // Without the secret a holder learns only the id and whether a password is needed; the
    // manifest and file count are not given.
    EXPECT_EQ(call("GET", base).body, (json{{"id", id}, {"password", false}}));
    EXPECT_EQ(call("GET", "/v1/public/shares/no-such-link").code(), "share_not_found");

    EXPECT_EQ(call("POST", base + "/open", accessOf(ShareKey::generate())).code(), "wrong_link");
    EXPECT_EQ(call("POST", base + "/open", json{{"access", "c2hvcnQ"}}).code(), "bad_request");
    Answer opened = call("POST", base + "/open", accessOf(key));
    ASSERT_EQ(opened.status, 200) << opened.body;
    EXPECT_EQ(opened.body["manifest"], base64Encode(Bytes{1, 2, 3, 4}));
    // One view, although three opens were sent: the two refused ones are not counted.
    EXPECT_EQ(listed(id)["views"], 1);

    // A ticket reads its own file, in ranges, cut at the object's end.
    const std::string first = ticket(id, key, 0);
    // Bytes 90 to 109 are asked for, which gives ten a's up to offset 99 and ten b's from 100. The
    // next read asks for 140 to 239 and gets the ten bytes left before the end at 150.
    ServiceResponse bytes = read(id, 0, first, 90, 20);
    EXPECT_EQ(bytes.status, 200);
    EXPECT_EQ(bytes.body, std::string(10, 'a') + std::string(10, 'b'));
    EXPECT_EQ(read(id, 0, first, 140, 100).body, std::string(10, 'b'));
    // Two reads with one ticket count as a single download.
    EXPECT_EQ(listed(id)["downloads"], 1);

    // Not another file, not without a ticket, not past the share's files.
    EXPECT_EQ(read(id, 1, first, 0, 10).status, 401);
    EXPECT_EQ(read(id, 0, "", 0, 10).status, 401);
    EXPECT_EQ(read(id, 0, "made-up", 0, 10).status, 401);
    // The ticket and offset are good, so the length of 17 MiB is what is refused; it is not cut to
    // the object's size as the shorter overlong read was.
    EXPECT_EQ(read(id, 0, first, 0, 17 * 1024 * 1024).status, 400);
    // Two files are numbered 0 and 1, so 2 is the first number past the end. The secret is right,
    // which keeps wrong_link out of the way.
    json past = accessOf(key);
    past["file"] = 2;
    EXPECT_EQ(call("POST", base + "/downloads", past).code(), "no_such_file");
    json wrong = accessOf(ShareKey::generate());
    wrong["file"] = 0;
    EXPECT_EQ(call("POST", base + "/downloads", wrong).code(), "wrong_link");
    EXPECT_EQ(read(id, 1, ticket(id, key, 1), 0, 100).body, "second file's sealed bytes");
}

TEST_F(ServiceShares, APasswordLinkCountsWrongTriesPerAddress) {
    const Bytes secret = SecureRandom::bytes(32);
    const ShareKey right(secret, "correct horse", std::nullopt, 1000);
    // Shares the secret, salt and iteration count with the right key, so the password is the only
    // difference between the two.
    const ShareKey wrong(secret, "battery staple", right.salt(), 1000);
    const std::string id = make(body(right))["id"];
    const std::string base = "/v1/public/shares/" + id;
    Answer info = call("GET", base);
    // The salt and iteration count are given out before any proof, because a holder needs them to
    // derive the access secret from the password.
    EXPECT_EQ(info.body["password"], true);
    EXPECT_EQ(info.body["salt"], base64Encode(*right.salt()));
    EXPECT_EQ(info.body["iterations"], 1000);

    for (int i = 0; i < config.shareAttemptsPerWindow; ++i)
        EXPECT_EQ(call("POST", base + "/open", accessOf(wrong), {}, "198.51.100.1").code(), "wrong_password");
    // The right password is held back too once the tries are spent, so
    // guessing cannot go on; another address still opens it.
    EXPECT_EQ(call("POST", base + "/open", accessOf(right), {}, "198.51.100.1").code(), "too_many_attempts");
    EXPECT_EQ(call("POST", base + "/open", accessOf(right), {}, "198.51.100.2").status, 200);
    clock += 61;
    EXPECT_EQ(call("POST", base + "/open", accessOf(right), {}, "198.51.100.1").status, 200);
}

TEST_F(ServiceShares, TheLimitExpiryAndRevocationEachRefuseAsThemselves) {
    json limited = body(key);
    limited["downloadLimit"] = 1;
    const std::string id = make(limited)["id"];
    const std::string base = "/v1/public/shares/" + id;
    const std::string admitted = ticket(id, key, 0);
    // Asks for the other file, which shows that the limit is counted over the whole share and not
    // per file.
    json again = accessOf(key);
    again["file"] = 1;
    EXPECT_EQ(call("POST", base + "/downloads", again).code(), "share_limit_reached");
    EXPECT_EQ(call("GET", base).code(), "share_limit_reached");
    EXPECT_EQ(call("POST", base + "/open", accessOf(key)).code(), "share_limit_reached");
    EXPECT_EQ(listed(id)["state"], "limit_reached");
    EXPECT_EQ(listed(id)["downloads"], 1);
    // The download it let in finishes.
    EXPECT_EQ(read(id, 0, admitted, 0, 3).body, "aaa");

    // The first link is at its limit, so revocation needs a link of its own. Its ticket is taken
    // beforehand: unlike a reached limit, revocation also stops a download already let in.
    const ShareKey third = ShareKey::generate();
    const std::string revoked = make(body(third))["id"];
    const std::string held = ticket(revoked, third, 0);
    ASSERT_EQ(call("DELETE", "/v1/shares/" + revoked, {}, token).status, 200);
    EXPECT_EQ(call("GET", "/v1/public/shares/" + revoked).code(), "share_revoked");
    EXPECT_EQ(call("POST", "/v1/public/shares/" + revoked + "/open", accessOf(third)).code(), "share_revoked");
    EXPECT_EQ(read(revoked, 0, held, 0, 3).status, 410);
    const ShareKey other = ShareKey::generate();
    const std::string daily = make(body(other))["id"];
    const std::string reading = ticket(daily, other, 0);
    // Its owner sees a link past its time as expired.
    json brief = body(ShareKey::generate());
    // Made at the same clock time as the daily link. Adding 60 lands exactly on this link's
    // expiry, which already counts as expired; adding 86400 - 60 then lands exactly on the daily
    // one's.
    brief["expiresIn"] = 60;
    const std::string soon = make(brief)["id"];
    EXPECT_EQ(listed(soon)["state"], "live");
    clock += 60;
    EXPECT_EQ(listed(soon)["state"], "expired");
    EXPECT_EQ(listed(revoked)["state"], "revoked");
    clock += 86400 - 60;
    EXPECT_EQ(call("GET", "/v1/public/shares/" + daily).code(), "share_expired");
    EXPECT_EQ(call("POST", "/v1/public/shares/" + daily + "/open", accessOf(other)).code(), "share_expired");
    EXPECT_EQ(read(daily, 0, reading, 0, 3).status, 410);
}

// The account whose computers write the store with its keys keeps its
// files at the bucket's root, where the service finds them for its links,
// uploads and shares; the other accounts' prefixes stay out of its reach,
// and every other account keeps its own.
TEST_F(ServiceShares, TheStoresOwnerKeepsItsFilesAtTheBucketsRoot) {
    config.storeOwner = session["user"]["email"];
    // The setting is given to a new server over the same database and broker, so the session from
    // SetUp and the stored objects still apply.
    server = std::make_shared<ServiceServer>(database, broker, config);
    broker->store("v/root", "sealed at the root");
    Answer links = call("POST", "/v1/links", json{{"get", {"v/root"}}, {"put", {{{"key", "f/s/x"}}}}}, token);
    ASSERT_EQ(links.status, 200) << links.body;
    EXPECT_EQ(links.body["get"]["v/root"], "http://127.0.0.1:9/GET/v/root");
    EXPECT_EQ(links.body["put"]["f/s/x"], "http://127.0.0.1:9/PUT/f/s/x");
    const json stranger = signIn(uniqueEmail("stranger"));
    // This is the stranger's "v/1" spelled from the bucket's root, the one name by which the root
    // account could reach it. The links below show both spellings meeting at the same bucket key.
    const std::string theirs = "accounts/" + stranger["user"]["id"].get<std::string>() + "/v/1";
    EXPECT_EQ(call("POST", "/v1/links", json{{"get", {theirs}}}, token).status, 403);
    EXPECT_EQ(call("POST", "/v1/objects/delete", json{{"keys", {theirs}}}, token).status, 403);
    EXPECT_EQ(call("POST", "/v1/links", json{{"get", {"v/1"}}}, stranger["accessToken"]).body["get"]["v/1"],
              "http://127.0.0.1:9/GET/" + theirs);

    const json share = make(body(key, {"v/root"}));
    EXPECT_EQ(share["totalBytes"], 18);
    const std::string id = share["id"];
    EXPECT_EQ(read(id, 0, ticket(id, key, 0), 0, 100).body, "sealed at the root");
    json elsewhere = body(key, {theirs});
    EXPECT_EQ(call("POST", "/v1/shares", elsewhere, token).status, 403);
}

TEST_F(ServiceShares, TheLastDownloadGoesToOneHolderHoweverManyAskAtOnce) {
    json limited = body(key);
    limited["downloadLimit"] = 3;
    const std::string id = make(limited)["id"];
    std::atomic<int> admitted{0};
    std::vector<std::thread> holders;
    // Twelve requests compete for three downloads, spread over both files to show they share one
    // limit. The threads keep call()'s default address because nextPeer() changes a plain int,
    // which would be a data race.
    for (int i = 0; i < 12; ++i)
        holders.emplace_back([&, i] {
            json request = accessOf(key);
            request["file"] = i % 2;
            if (call("POST", "/v1/public/shares/" + id + "/downloads", request).status == 200) ++admitted;
        });
    // The threads hold references to locals and to the fixture, so they must finish before the
    // count is read and the test returns.
    for (auto& holder : holders) holder.join();
    EXPECT_EQ(admitted.load(), 3);
    EXPECT_EQ(listed(id)["downloads"], 3);
}

TEST_F(ServiceShares, TheHoldersRoutesRefuseMalformedRequests) {
    const std::string id = make(body(key))["id"];
    const std::string base = "/v1/public/shares/" + id;
    const std::string held = ticket(id, key, 0);
    // Sends a valid ticket every time, so a 400 comes from the target's numbers and not from a
    // missing right to read.
    auto get = [&](const std::string& target) {
        ServiceRequest request{"GET", target, {{"X-Tarnu-Share-Ticket", held}}, {}, "192.0.2.9"};
        return server->handle(request).status;
    };
    // The targets cover a negative offset, a missing length, a file number in words, a length too
    // large for 64 bits, and an exponent, which must not be read as 1 or 1000.
    for (const std::string& target :
         {base + "/files/0?offset=-1&length=3", base + "/files/0?offset=0", base + "/files/zero?offset=0&length=3",
          base + "/files/0?offset=0&length=99999999999999999999", base + "/files/0?offset=1e3&length=3"})
        EXPECT_EQ(get(target), 400) << target;
    EXPECT_EQ(get("/v1/public/shares/" + ServiceSecrets::identifier() + "/files/0?offset=0&length=3"), 404);
    for (const json& access : {json{{"access", 7}}, json{{"access", base64URL(Bytes(31, 1))}}, json::object()})
        EXPECT_EQ(call("POST", base + "/open", access).code(), "bad_request") << access;
    // A body too large for the route is refused on the head, without a token to ask for.
    ServiceRequest head{"POST", base + "/open", {{"Content-Length", "20000"}}, {}, "192.0.2.9"};
    auto admitted = server->begin(head);
    ASSERT_TRUE(admitted.answer);
    EXPECT_EQ(admitted.answer->status, 413);
    EXPECT_EQ(listed(id)["views"], 0);
}

TEST_F(ServiceShares, PagesAreServedWithAPolicyThatKeepsThemToThisOrigin) {
    // No share or invitation was made for these paths, so the pages are served whatever id the
    // address holds.
    for (const std::string target :
         {"/s/some-link", "/i/AAAAAAAAAAAAAAAAAAAAAA", "/web/share.js", "/web/invite.js", "/web/page.css"}) {
        ServiceRequest request;
        request.method = "GET";
        request.target = target;
        ServiceResponse page = server->handle(request);
        EXPECT_EQ(page.status, 200) << target;
        // A missing header becomes an empty string and fails the match instead of throwing. Only
        // this part of the policy is pinned down, so further directives may differ between pages.
        EXPECT_THAT(headerValue(page.headers, "Content-Security-Policy").value_or(""),
                    ::testing::HasSubstr("default-src 'none'; script-src 'self'"));
        EXPECT_EQ(headerValue(page.headers, "Referrer-Policy"), "no-referrer");
    }
}

}  // namespace
}  // namespace tarnu::test
