/*
 * Two JSON forms are tested: the proxy ledger kept in proxies.json, and the small marker text that
 * is encoded and decoded without touching the disk. Ledgers are saved and loaded back, or damaged
 * text is written in their place and then loaded. Loading does not throw for a missing or damaged
 * file but gives an empty ledger, so one bad record costs the whole file and not just itself.
 */
#include <gtest/gtest.h>

#include "Tarnu/Store/ProxyLedgerFile.h"
#include "tests/Tarnu/Store/StoreFixture.h"

namespace tarnu {
namespace {

using nlohmann::json;
using test::date;
using test::readText;
using test::uuid;
using test::writeText;
using Outcome = ProxyLedger::Outcome;

const UUID driveA = uuid("0E984725-C51C-4BF4-9960-E1C80E27ABA0");
// Sorts before driveA although it is added after it, which lets the test tell sorted output from
// insertion order.
const UUID driveB = uuid("00000000-0000-4000-8000-000000000001");
const UUID clipA = uuid("6F9619FF-8B86-D011-B42D-00C04FC964FF");
const UUID clipB = uuid("AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE");
const UUID content = uuid("11111111-2222-4333-8444-555555555555");

ProxyLedger twoDrives() {
    ProxyLedger ledger;
    ledger.set(driveA, clipA, {content, Outcome::made, "Shoot/Proxy/A001.mov", 0, date("2024-03-05T07:08:09Z")});
    ledger.set(driveA, clipB, {content, Outcome::failed, std::nullopt, 2, date("2024-03-06T00:00:00Z")});
    ledger.set(driveB, clipA, {content, Outcome::notNeeded, std::nullopt, 0, date("2024-03-07T00:00:00Z")});
    // Indexing creates the drive with no records. It has to survive saving, or the reloaded ledger
    // would not compare equal.
    ledger.drives[uuid("22222222-2222-4222-8222-222222222222")];  // emptied drive
    return ledger;
}

class ProxyLedgerFileTest : public test::StoreTest {};

TEST_F(ProxyLedgerFileTest, SavedLedgerReadsBackEqual) {
    // Nothing has been saved yet, and a missing file loads as an empty ledger.
    EXPECT_EQ(loadProxyLedger(), ProxyLedger{});
    ASSERT_TRUE(saveProxyLedger(twoDrives()));
    EXPECT_EQ(loadProxyLedger(), twoDrives());

    auto written = json::parse(readText(driveFolder() / "proxies.json"));
    const auto& drives = written.at("drives");
    ASSERT_TRUE(drives.is_array());
    // The map is written as a flat list of key, value, key, value, so three drives make six
    // elements.
    EXPECT_EQ(drives.size(), 6u);
    // Keys are upper-case text; made records carry their path, others none.
    auto files = drives[1];
    // Drives are written in id order, so driveB comes first.
    EXPECT_EQ(drives[0], "00000000-0000-4000-8000-000000000001");
    // The files of a drive use the same alternating list, which puts the record of clipA at index
    // 1. Without a path the proxyPath key is left out, not written as null.
    EXPECT_EQ(files[1], json::parse(R"({"attempts":0,"at":"2024-03-07T00:00:00Z",
        "contentId":"11111111-2222-4333-8444-555555555555","outcome":"notNeeded"})"));
}

TEST_F(ProxyLedgerFileTest, RecordAcceptsNullOrMissingPathAndLowerCaseIds) {
    writeText(driveFolder() / "proxies.json", R"({"drives":[
        "0e984725-c51c-4bf4-9960-e1c80e27aba0",
        ["6f9619ff-8b86-d011-b42d-00c04fc964ff",
         {"contentId":"11111111-2222-4333-8444-555555555555","outcome":"failed","attempts":1,
          "at":"2024-03-05T07:08:09Z","proxyPath":null}]]})");
    auto ledger = loadProxyLedger();
    // The lookup uses ids parsed from upper-case text and finds the lower-case ones, because both
    // parse to the same UUID.
    EXPECT_EQ(ledger.record(driveA, clipA),
              (ProxyLedger::Record{content, Outcome::failed, std::nullopt, 1, date("2024-03-05T07:08:09Z")}));
}

TEST_F(ProxyLedgerFileTest, AnyBadPartMakesTheWholeFileUnreadable) {
    const char* record =
        R"({"contentId":"11111111-2222-4333-8444-555555555555","outcome":"made","attempts":0,"at":"2024-03-05T07:08:09Z"})";
    // Wraps a record in an otherwise valid ledger, so that only the record can be at fault.
    auto file = [&](const std::string& recordText) {
        return R"({"drives":["0E984725-C51C-4BF4-9960-E1C80E27ABA0",["6F9619FF-8B86-D011-B42D-00C04FC964FF",)" +
               recordText + "]]}";
    };
    // Proves that the wrapper and the unchanged record decode. Without this, a mistake in the
    // wrapper would make the cases below pass for the wrong reason.
    ASSERT_EQ(json::parse(file(record)).get<ProxyLedger>().drives.size(), 1u);
    // The cases cover a missing or wrongly typed list, a key without its value, an unknown
    // outcome, a missing or textual attempts count, a fractional second and text that is not JSON.
    std::string cases[] = {
        "{}",
        R"({"drives":{}})",
        R"({"drives":["0E984725-C51C-4BF4-9960-E1C80E27ABA0"]})",
        file(
            R"({"contentId":"11111111-2222-4333-8444-555555555555","outcome":"lost","attempts":0,"at":"2024-03-05T07:08:09Z"})"),
        file(R"({"contentId":"11111111-2222-4333-8444-555555555555","outcome":"made","at":"2024-03-05T07:08:09Z"})"),
        file(
            R"({"contentId":"11111111-2222-4333-8444-555555555555","outcome":"made","attempts":0,"at":"2024-03-05T07:08:09.5Z"})"),
        file(
            R"({"contentId":"11111111-2222-4333-8444-555555555555","outcome":"made","attempts":"0","at":"2024-03-05T07:08:09Z"})"),
        "not json",
    };
    for (const auto& text : cases) {
        writeText(driveFolder() / "proxies.json", text);
        EXPECT_EQ(loadProxyLedger(), ProxyLedger{}) << text;
    }
}

TEST_F(ProxyLedgerFileTest, MarkerRoundTripAndUndecodableMarkers) {
    ProxyMarker marker{"5d3ad1b6-0c1e-4f7e-9a3b-2b8f0f9c6e11", date("2024-03-05T07:08:09Z"),
                       ProxyMarker::State::making};
    auto text = encodeProxyMarker(marker);
    EXPECT_EQ(
        json::parse(text),
        json::parse(R"({"mac":"5d3ad1b6-0c1e-4f7e-9a3b-2b8f0f9c6e11","at":"2024-03-05T07:08:09Z","state":"making"})"));
    // The marker must fit on one line, unlike the indented request and ledger files.
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(decodeProxyMarker(text), marker);
    // A bad marker gives no value instead of an exception. All three members are required, the
    // state must be a known name and mac must be text.
    for (auto bad :
         {"", "[]", R"({"mac":"m","at":"2024-03-05T07:08:09Z"})",
          R"({"mac":"m","at":"2024-03-05T07:08:09Z","state":"claimed"})",
          R"({"mac":7,"at":"2024-03-05T07:08:09Z","state":"made"})", R"({"mac":"m","at":"yesterday","state":"made"})"})
        EXPECT_EQ(decodeProxyMarker(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace tarnu
