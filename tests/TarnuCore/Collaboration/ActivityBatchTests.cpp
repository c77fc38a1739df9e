/*
 * Tests activity batches from their storage keys to their JSON bodies. The key tests cover
 * building and parsing keys, UTC days, device tags, sequence numbers and user ids. The batch tests
 * start from sample(), compare exact text and signing contexts, then feed edited copies of that
 * text to the decoders. decodeWritten is a shortcut for text in the form encode produces, and
 * decodeGeneral is the reference that both it and decode are measured against. Two tests touch
 * process-wide state, the TZ variable and the last sequence number drawn, so they must restore it
 * or allow for it.
 */
#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <functional>
#include <limits>
#include <set>
#include <thread>

#include "TarnuCore/Collaboration/ActivityBatch.h"

namespace tarnu {
namespace {

using namespace std::chrono_literals;
using Date = std::chrono::system_clock::time_point;

// Takes milliseconds since 1970 in UTC; negative values give moments before it.
Date at(std::int64_t ms) { return Date(std::chrono::milliseconds(ms)); }

TEST(ActivityKeys, KeysAndTheirParts) {
    // An access id adds the two pieces "d" and the id after the workspace, so a plain key has five
    // pieces and a restricted one seven.
    EXPECT_EQ(ActivityKeys::key("T", "2024-05-01", "u1", "dev", 1714521600123, std::nullopt),
              "workspaces/T/activity/2024-05-01/u1.dev.1714521600123.enc");
    EXPECT_EQ(ActivityKeys::key("T", "2024-05-01", "u1", "dev", 7, "3f2a"),
              "workspaces/T/d/3f2a/activity/2024-05-01/u1.dev.7.enc");

    struct Case {
        std::string key;
        std::optional<ActivityKeyParts> parts;
    };
    const auto max = std::numeric_limits<std::int64_t>::max();
    const auto min = std::numeric_limits<std::int64_t>::min();
    // The file name must split at the dots into user, device, number and "enc". The day is not
    // checked as a date, since "d1" passes. The number may carry one sign, so "+42" and "42" give
    // the same parts, and a key built again from parts need not equal the text that was parsed.
    // Both ends of the 64-bit range are read, and one past the top is refused, not wrapped.
    const std::vector<Case> cases{
        {"workspaces/T/activity/2024-05-01/u1.dev.42.enc", ActivityKeyParts{"2024-05-01", "u1", "dev", 42, {}}},
        {"workspaces/T/d/acc/activity/2024-05-01/u1.dev.42.enc",
         ActivityKeyParts{"2024-05-01", "u1", "dev", 42, "acc"}},
        // Empty pieces are dropped before counting.
        {"workspaces//T/activity///2024-05-01/u1..dev.42..enc", ActivityKeyParts{"2024-05-01", "u1", "dev", 42, {}}},
        {"/workspaces/T/activity/d1/u1.dev.42.enc/", ActivityKeyParts{"d1", "u1", "dev", 42, {}}},
        {"workspaces/T/activity/d1/u1.dev.+42.enc", ActivityKeyParts{"d1", "u1", "dev", 42, {}}},
        {"workspaces/T/activity/d1/u1.dev.-42.enc", ActivityKeyParts{"d1", "u1", "dev", -42, {}}},
        {"workspaces/T/activity/d1/u1.dev.9223372036854775807.enc", ActivityKeyParts{"d1", "u1", "dev", max, {}}},
        {"workspaces/T/activity/d1/u1.dev.-9223372036854775808.enc", ActivityKeyParts{"d1", "u1", "dev", min, {}}},
        {"workspaces/T/activity/d1/u1.dev.9223372036854775808.enc", std::nullopt},
        {"workspaces/T/x/acc/activity/d1/u1.dev.42.enc", std::nullopt},  // 7 pieces, third not "d"
        {"workspaces/T/d/activity/d1/u1.dev.42.enc", std::nullopt},      // 6 pieces
        {"workspaces/T/activity/d1/u.1.dev.42.enc", std::nullopt},       // a user id holding "."
        {"workspaces/T/activity/d1/u1.dev.42.bin", std::nullopt},
        {"workspaces/T/activity/d1/u1.dev.4x2.enc", std::nullopt},
        {"workspaces/T/activity/d1/u1.dev.+-4.enc", std::nullopt},
        {"workspaces/T/activity/d1/u1.dev.+.enc", std::nullopt},
        {"workspaces/T/activity/d1/u1.dev. 4.enc", std::nullopt},
        {"workspaces/T/comments/d1/u1.dev.42.enc", std::nullopt},
        {"spaces/T/activity/d1/u1.dev.42.enc", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ActivityKeys::parse(c.key), c.parts) << c.key;
}

TEST(ActivityKeys, DaysAreUTCWhateverTheZone) {
    // 2024-05-01T23:59:59.999Z and the next millisecond.
    const Date last = at(1714607999999), next = at(1714608000000);
    const char* before = std::getenv("TZ");
    // Copied before the first setenv, which may change or free the storage that getenv's pointer
    // refers to. Afterwards the pointer is only tested for null.
    const std::string kept = before ? before : "";
    // The zones lie on both sides of UTC, so a day taken from local time would show. In
    // Kiritimati, 14 hours ahead, the first moment already falls on 2 May; in Los Angeles the
    // second is still 1 May.
    for (const char* zone : {"UTC", "Pacific/Kiritimati", "America/Los_Angeles", "Asia/Kolkata"}) {
        ::setenv("TZ", zone, 1);
        ::tzset();
        EXPECT_EQ(ActivityKeys::day(last), "2024-05-01") << zone;
        EXPECT_EQ(ActivityKeys::day(next), "2024-05-02") << zone;
    }
    // A variable that was not set before is removed again, so that later tests in the process see
    // the zone they would have had.
    if (before)
        ::setenv("TZ", kept.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
    // One millisecond before 1970 belongs to the day before. Rounding towards zero would wrongly
    // give 1970-01-01.
    EXPECT_EQ(ActivityKeys::day(at(-1)), "1969-12-31");
}

TEST(ActivityKeys, DeviceTags) {
    // 64 characters is the longest id tested that is kept as it stands; with one more, below, it
    // is replaced by a hash.
    const std::string allowed64(64, 'a');
    const std::vector<std::pair<std::string, std::string>> cases{
        {"6F9619FF-8B86-D011-B42D-00C04FC964FF", "6F9619FF-8B86-D011-B42D-00C04FC964FF"},
        {allowed64, allowed64},
        {"", "e3b0c44298fc1c14"},  // SHA-256 of nothing
    };
    for (const auto& [id, tag] : cases) EXPECT_EQ(ActivityKeys::deviceTag(id), tag) << id;
    // Too long, or holding an underscore, a dot or non-ASCII bytes, these ids become 16 lowercase
    // hex digits. A dot kept in the tag would add a piece to the file name, and parsing the key
    // would fail.
    for (const std::string id :
         {allowed64 + "a", std::string("my_mac"), std::string("host.local"), std::string("caf\xc3\xa9")}) {
        auto tag = ActivityKeys::deviceTag(id);
        EXPECT_EQ(tag.size(), 16u) << id;
        EXPECT_EQ(tag.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
        EXPECT_NE(tag, ActivityKeys::deviceTag(id + "x"));
    }
}

TEST(ActivityKeys, SequenceNumbersNeverRepeatOrGoBack) {
    // The last number drawn is the process's, so a repeated run starts an
    // hour past the one before it.
    static int runs = 0;
    // The time lies far ahead of the real clock so that numbers drawn for the present stay below
    // it, and the first draw can equal t in milliseconds. One run draws 3 + 8 * 2000 = 16003
    // numbers, about 16 seconds' worth of milliseconds, so an hour between runs leaves ample room.
    const Date t = std::chrono::system_clock::now() + 1000h + std::chrono::hours(runs++);
    const auto first = ActivityKeys::nextSeq(t);
    EXPECT_EQ(first, std::chrono::floor<std::chrono::milliseconds>(t).time_since_epoch().count());
    EXPECT_EQ(ActivityKeys::nextSeq(t), first + 1);
    // Going back an hour does not lower the number. When the clock's value is not above the last
    // one drawn, the result is the last one plus 1.
    EXPECT_EQ(ActivityKeys::nextSeq(t - 1h), first + 2);

    // From many threads at once: every number distinct, each thread's rising.
    constexpr int threads = 8, each = 2000;
    // Sized before the threads start, so the outer vector does not move while they run. Each
    // worker appends to its own inner list, and no lock is needed here.
    std::vector<std::vector<std::int64_t>> drawn(threads);
    {
        // The inner block matters: the jthread destructors join the workers at its end, so the
        // lists are complete before they are read below.
        std::vector<std::jthread> workers;
        for (int i = 0; i < threads; ++i)
            workers.emplace_back([&, i] {
                for (int n = 0; n < each; ++n) drawn[i].push_back(ActivityKeys::nextSeq(t));
            });
    }
    std::set<std::int64_t> all;
    for (const auto& list : drawn) {
        // is_sorted would accept equal neighbours. The count of distinct numbers below rules those
        // out, and the two checks together show strictly rising draws.
        EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
        all.insert(list.begin(), list.end());
    }
    EXPECT_EQ(all.size(), std::size_t(threads * each));
    EXPECT_GT(*all.begin(), first + 2);
}

TEST(ActivityKeys, UserIdsAKeyCannotCarryAreRefused) {
    // An empty id would be dropped when the file name is split, and a dot or slash would add a
    // piece, so the key could not be parsed back to the same user.
    for (const std::string bad : {"", "a.b", "a/b", "."}) {
        try {
            ActivityKeys::checkUserId(bad);
            ADD_FAILURE() << "accepted \"" << bad << "\"";
        } catch (const ActivityError& error) {
            EXPECT_EQ(error.kind(), ActivityError::Case::userId);
        }
    }
    EXPECT_NO_THROW(ActivityKeys::checkUserId("user_2b9F-x"));
}

ActivityBatch sample() {
    ActivityBatch batch;
    batch.workspaceId = "T";
    batch.userId = "u1";
    batch.device = "dev";
    batch.deviceName = "Laptop";
    batch.day = "2024-05-01";
    batch.seq = 1714521600123;
    ActivityEvent event;
    event.kind = ActivityEvent::Kind::move;
    // Given in lower case on purpose: the encoded body writes the id in upper case.
    event.itemId = *UUID::parse("6f9619ff-8b86-d011-b42d-00c04fc964ff");
    event.driveId = *UUID::parse("00000000-0000-4000-8000-000000000001");
    event.name = "b.txt";
    event.path = "x/b.txt";
    event.by = "u1";
    event.at = at(1714521600123);
    // Filled by position, so reordering the fields of Details would silently shift these values.
    // The ones left empty do not appear in the encoded text.
    event.details = ActivityEvent::Details{true, "a/b.txt", std::nullopt, std::nullopt, "Design", std::nullopt, {}};
    batch.events = {event};
    batch.teamHead = AnchorHead(3, Bytes(32, 1));
    return batch;
}

TEST(ActivityBatch, ExactBodiesAndContexts) {
    auto batch = sample();
    // Compared as exact text: keys are in alphabetical order at every level, without spaces, and
    // absent optional fields are left out instead of written as null.
    EXPECT_EQ(toString(batch.encode()),
              R"({"day":"2024-05-01","device":"dev","deviceName":"Laptop","events":[{"at":"2024-05-01T00:00:00.123Z",)"
              R"("by":"u1","details":{"drive":"Design","folder":true,"from":"a/b.txt"},)"
              R"("driveId":"00000000-0000-4000-8000-000000000001","itemId":"6F9619FF-8B86-D011-B42D-00C04FC964FF",)"
              R"("kind":"move","name":"b.txt","path":"x/b.txt"}],"seq":1714521600123,)"
              R"("teamHead":{"hash":"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=","seq":3},"userId":"u1","v":1,)"
              R"("workspaceId":"T"})");
    // The parts are workspace, day, user, device and the sequence number in decimal. A batch with
    // an access id gets a sixth part, "d:" and the id, so restricted and plain batches do not
    // share a context.
    EXPECT_EQ(batch.signingContext(), (std::vector<std::string>{"T", "2024-05-01", "u1", "dev", "1714521600123"}));

    // Restricted, heads only, re-sealed and relayed.
    ActivityBatch empty = batch;
    empty.events.clear();
    empty.accessId = "acc";
    empty.driveHead = AnchorHead(1, Bytes(32, 2));
    empty.rewrittenBy = "u2";
    empty.relayed = true;
    const auto text = toString(empty.encode());
    EXPECT_NE(text.find(R"("accessId":"acc")"), std::string::npos);
    EXPECT_NE(text.find(R"("events":[])"), std::string::npos);
    EXPECT_NE(text.find(R"("relayed":true,"rewrittenBy":"u2")"), std::string::npos);
    EXPECT_EQ(empty.signingContext().back(), "d:acc");
    EXPECT_EQ(empty.signingContext().size(), 6u);
    EXPECT_EQ(ActivityBatch::decode(empty.encode()), empty);
    EXPECT_EQ(ActivityBatch::decode(batch.encode()), batch);

    // A key context rebuilt from the key is the batch's own.
    auto parts = ActivityKeys::parse(ActivityKeys::key("T", empty.day, "u1", "dev", empty.seq, "acc"));
    // The key carries what the context needs apart from the workspace id, which is passed in, so
    // the context can be built without decoding the body.
    EXPECT_EQ(ActivityKeys::signingContext("T", *parts), empty.signingContext());

    // An event with only its required fields has just those keys.
    ActivityEvent plain;
    plain.kind = ActivityEvent::Kind::join;
    plain.name = "a@example.com";
    plain.by = "u1";
    batch.events = {plain};
    // A date that was never set is written as the start of 1970, and an empty path is still
    // written, while details and the two ids disappear.
    EXPECT_NE(toString(batch.encode())
                  .find(R"("events":[{"at":"1970-01-01T00:00:00.000Z","by":"u1","kind":"join","name":"a@example.com",)"
                        R"("path":""}])"),
              std::string::npos);
}

std::string withEventField(const std::string& field) {
    auto text = toString(sample().encode());
    auto at = text.find(R"("at":"2024-05-01T00:00:00.123Z")");
    // Swaps out the whole "at" member, so field can hold another date or bring extra members
    // along. If the encoded date changed, find would return npos and replace would throw.
    return text.replace(at, std::string(R"("at":"2024-05-01T00:00:00.123Z")").size(), field);
}

TEST(ActivityBatch, DecodingIsStrictAboutDatesKindsAndNumbers) {
    // Whole seconds read as well; unknown keys are ignored.
    auto whole = ActivityBatch::decode(toBytes(withEventField(R"("at":"2024-05-01T00:00:00Z","future":1)")));
    EXPECT_EQ(whole.events[0].at, at(1714521600000));
    auto nanos = ActivityBatch::decode(toBytes(withEventField(R"("at":"2024-05-01T00:00:00.123456789+00:00")")));
    // All nine fraction digits are kept, which needs a system_clock that ticks in nanoseconds, and
    // +00:00 reads the same as Z.
    EXPECT_EQ(nanos.events[0].at, at(1714521600000) + std::chrono::nanoseconds(123456789));

    struct Case {
        std::string body;
        std::string why;
    };
    auto text = toString(sample().encode());
    auto replaced = [&](const std::string& from, const std::string& to) {
        auto copy = text;
        return copy.replace(copy.find(from), from.size(), to);
    };
    // Each body breaks one rule and must give exactly the sentence beside it, so rewording an
    // error means changing this table. Limits are tested close to what is accepted: ten fraction
    // digits fail where nine pass, "version_restore" fails where "version-restore" passes, and the
    // number is one past the 64-bit maximum.
    const std::vector<Case> bad{
        {withEventField(R"("at":"2024-05-01 00:00:00Z")"), "not an ISO 8601 date"},
        {withEventField(R"("at":"2024-05-01T00:00:00.Z")"), "not an ISO 8601 date"},
        {withEventField(R"("at":"2024-05-01T00:00:00.1234567891Z")"), "not an ISO 8601 date"},
        {withEventField(R"("at":1714521600)"), "at is not a text"},
        {replaced(R"("kind":"move")", R"("kind":"Move")"), "an event has an unknown kind"},
        {replaced(R"("kind":"move")", R"("kind":"version_restore")"), "an event has an unknown kind"},
        {replaced(R"("seq":1714521600123)", R"("seq":1.5)"), "seq is not a 64-bit integer"},
        {replaced(R"("seq":1714521600123)", R"("seq":"1")"), "seq is not a 64-bit integer"},
        {replaced(R"("seq":1714521600123)", R"("seq":9223372036854775808)"), "seq is not a 64-bit integer"},
        {replaced(R"("userId":"u1",)", ""), "the batch has no userId"},
        {replaced(R"("events":[)", R"("events":[1,)"), "an event is not an object"},
        {replaced(R"("hash":"AQEB)", R"("hash":"*QEB)"), "teamHead has a hash that is not base64"},
        {"[]", "the batch is not a JSON object"},
        {text.substr(0, text.size() - 1), "the batch is not a JSON object"},
    };
    for (const auto& c : bad) {
        try {
            ActivityBatch::decode(toBytes(c.body));
            ADD_FAILURE() << "read " << c.body;
        } catch (const ActivityError& error) {
            EXPECT_EQ(error.kind(), ActivityError::Case::decoding);
            EXPECT_EQ(std::string(error.what()), c.why) << c.body;
        }
    }
    EXPECT_EQ(
        ActivityBatch::decode(toBytes(replaced(R"("kind":"move")", R"("kind":"version-restore")"))).events[0].kind,
        ActivityEvent::Kind::versionRestore);
    // Null optional fields count as absent.
    EXPECT_FALSE(
        ActivityBatch::decode(toBytes(replaced(R"("teamHead":{)", R"("accessId":null,"teamHead":{)"))).accessId);

    // One byte over the limit and nothing but spaces. It would also fail as JSON, so getting
    // tooLarge shows that the size is checked before the text is parsed.
    Bytes huge(ActivityBatch::maxBytes + 1, ' ');
    try {
        ActivityBatch::decode(huge);
        ADD_FAILURE();
    } catch (const ActivityError& error) {
        EXPECT_EQ(error.kind(), ActivityError::Case::tooLarge);
    }
}

// The outcome of one reading: the batch, or the error's kind and sentence.
std::string outcome(const std::function<ActivityBatch()>& read) {
    try {
        // Returning the batch as text lets successes and errors be compared as plain strings. They
        // cannot be confused, since a batch starts with a brace and an error with the word
        // "error".
        return toString(read().encode());
    } catch (const ActivityError& error) {
        return "error " + std::to_string(int(error.kind())) + ": " + error.what();
    }
}

TEST(ActivityBatch, TheWrittenFormReadsAsTheGeneralReading) {
    // What writers write is read without the general parser, and as it.
    auto full = sample();
    full.accessId = "acc";
    full.rewrittenBy = "u2";
    // Set to false, not left empty: false is written out, and the variants below look for it in
    // the text.
    full.relayed = false;
    full.driveHead = AnchorHead(-9, Bytes(32, 2));
    full.events[0].details = ActivityEvent::Details{false, "a", at(1714521600999), "s", "d", "editor", "u3"};
    // Copied first and then changed, so the second event keeps its ids and date but has default
    // details, an empty path and a name with UTF-8 sequences of two, three and four bytes.
    full.events.push_back(full.events[0]);
    full.events[1].details = ActivityEvent::Details{};
    full.events[1].name = "Grüße — 日本 🎉.txt";
    full.events[1].path = "";
    ActivityEvent plain;
    plain.kind = ActivityEvent::Kind::join;
    plain.by = "u1";
    full.events.push_back(plain);
    auto empty = sample();
    empty.events.clear();
    empty.teamHead.reset();
    empty.seq = std::numeric_limits<std::int64_t>::min();
    empty.v = 0;
    for (const auto& batch : {sample(), full, empty}) {
        const Bytes text = batch.encode();
        auto written = ActivityBatch::decodeWritten(text);
        // Text straight from encode must be taken by the shortcut. The check is fatal because the
        // next line reads the optional.
        ASSERT_TRUE(written) << toString(text);
        EXPECT_EQ(*written, batch);
        EXPECT_EQ(ActivityBatch::decodeGeneral(text), batch);
    }

    // Any other text: the shortcut takes it only as the general reading
    // does, and decode answers as the general reading, errors alike.
    const auto text = toString(full.encode());
    auto replaced = [&](const std::string& from, const std::string& to) {
        auto copy = text;
        auto found = copy.find(from);
        // A pattern that is not found would leave the text unchanged, and that variant would pass
        // without testing anything, so it is reported.
        EXPECT_NE(found, std::string::npos) << from;
        return found == std::string::npos ? copy : copy.replace(found, from.size(), to);
    };
    // No expected results are listed, because the general reading supplies them. Each replacement
    // hits the first match: "seq":3 is the one in teamHead, as driveHead has -9, and the hash
    // starting with AgIC, three bytes of 2, belongs to driveHead.
    const std::vector<std::string> variants{
        replaced(R"("name":"b.txt")", R"("name":"a\"b\\c\n\u00e9")"),    // escapes
        replaced(R"("name":"b.txt")", "\"name\":\"a\x01\""),             // a raw control character
        replaced(R"("name":"b.txt")", "\"name\":\"\xC3\x28\""),          // broken UTF-8
        replaced(R"("name":"b.txt")", "\"name\":\"\xE0\x80\xAF\""),      // overlong
        replaced(R"("name":"b.txt")", "\"name\":\"\xED\xA0\x80\""),      // a surrogate
        replaced(R"("name":"b.txt")", "\"name\":\"\xF4\x90\x80\x80\""),  // past U+10FFFF
        replaced(R"("name":"b.txt")", "\"name\":\"\xF0\x9F\x8E\""),      // cut short
        replaced(R"("day":"2024-05-01",)", R"("day":"2024-05-01","day":"2024-05-02",)"),
        replaced(R"("day":"2024-05-01",)", ""),
        replaced(R"("device":"dev",)", R"("device":"dev","zzz":[1,{"a":null}],)"),
        replaced(R"("accessId":"acc",)", R"("accessId":null,)"),
        replaced(R"("accessId":"acc",)", R"("accessId":7,)"),
        replaced(R"("relayed":false)", R"("relayed":0)"),
        replaced(R"("folder":false)", R"("folder":null)"),
        replaced(R"("itemId":"6F9619FF)", R"("itemId":"6f9619ff)"),
        replaced(R"("itemId":"6F9619FF)", R"("itemId":"XF9619FF)"),
        replaced(R"("kind":"move")", R"("kind":"Move")"),
        replaced(R"("v":1)", R"("v":01)"),
        replaced(R"("v":1)", R"("v":1.0)"),
        replaced(R"("v":1)", R"("v":1e0)"),
        replaced(R"("v":1)", R"("v":-0)"),
        replaced(R"("v":1)", R"("v":9223372036854775807)"),
        replaced(R"("v":1)", R"("v":9223372036854775808)"),
        replaced(R"("v":1)", R"("v":+1)"),
        replaced(R"("seq":3)", R"("seq":true)"),
        replaced(R"("hash":"AgIC)", R"("hash":"*gIC)"),
        replaced(R"("at":"2024-05-01T00:00:00.123Z")", R"("at":"2024-05-01T00:00:00Z")"),
        replaced(R"("at":"2024-05-01T00:00:00.123Z")", R"("at":"2024-02-30T00:00:00.123Z")"),
        replaced(R"("events":[)", R"("events": [)"),
        "\xEF\xBB\xBF" + text,
        text + " ",
        text + "x",
        text.substr(0, text.size() - 1),
        "",
    };
    for (const auto& variant : variants) {
        const Bytes bytes = toBytes(variant);
        const auto general = outcome([&] { return ActivityBatch::decodeGeneral(bytes); });
        EXPECT_EQ(outcome([&] { return ActivityBatch::decode(bytes); }), general) << variant;
        // The shortcut may decline any text, since decode still has to give the general answer. If
        // it accepts one that the general reading refuses, general holds an error sentence and the
        // comparison fails.
        if (auto written = ActivityBatch::decodeWritten(bytes))
            EXPECT_EQ(toString(written->encode()), general) << variant;
    }
}

TEST(ActivityEvent, FolderPathsAndTrust) {
    // The folder is what stands before the last slash, and empty when there is no slash or just a
    // leading one. A trailing slash is cut off, so "a/b/" gives "a/b".
    const std::vector<std::pair<std::string, std::string>> cases{
        {"a/b/c.txt", "a/b"}, {"c.txt", ""}, {"/c.txt", ""}, {"a/b/", "a/b"}, {"", ""}};
    for (const auto& [path, folder] : cases) {
        ActivityEvent event;
        event.path = path;
        EXPECT_EQ(event.folderPath(), folder) << path;
    }
    // Only the two doubtful states carry a note to show; verified and service give none.
    EXPECT_FALSE(note(Trust::verified));
    EXPECT_FALSE(note(Trust::service));
    EXPECT_EQ(note(Trust::unconfirmed), "Couldn't confirm who wrote this");
    EXPECT_EQ(note(Trust::unreadable), "Couldn't open this");
    for (auto trust : {Trust::verified, Trust::unconfirmed, Trust::unreadable, Trust::service})
        EXPECT_EQ(trustFromRawValue(rawValue(trust)), trust);
    // Raw values are matched by case, so a capital letter makes the text unknown and yields no
    // value.
    EXPECT_FALSE(trustFromRawValue("Verified"));
}

}  // namespace
}  // namespace tarnu
