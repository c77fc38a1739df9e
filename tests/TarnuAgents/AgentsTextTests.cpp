/*
 * Builds agent rows and records by hand and compares the sentences AgentsText makes of them with
 * exact expected strings. Each status case begins as the same basic row, is altered by a small
 * function, and is then read at one fixed moment, so that the relative times and dates in the
 * answer are known beforehand. The expected dates hold only because the fixture first sets the
 * language and time zone for the whole process.
 */
#include <unicode/locid.h>
#include <unicode/timezone.h>

#include "AgentsTest.h"
#include "Tarnu/Agents/AgentsText.h"

namespace tarnu::test {
namespace {

using namespace std::chrono_literals;
using Round = AgentsModel::Round;

// Dates in English in UTC; newer ICU puts a narrow no-break space before
// "AM", which reads as a blank here.
class AgentsTextTest : public AgentsTest {
  protected:
    // Both defaults belong to ICU and are process-wide, so they are set before each test reads a
    // date. adoptDefault takes ownership of the zone that createTimeZone allocates, which is why
    // nothing deletes it here.
    void SetUp() override {
        AgentsTest::SetUp();
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(icu::Locale::getUS(), status);
        icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone("UTC"));
    }
    // U+202F takes three bytes in UTF-8, hence the replaced length of 3. The search restarts from
    // the beginning and ends because the blank put in never matches again.
    static std::string plain(std::string text) {
        for (std::size_t at; (at = text.find("\u202F")) != std::string::npos;) text.replace(at, 3, " ");
        return text;
    }
};

TEST_F(AgentsTextTest, StatusLines) {
    const Date now = agentsNow;  // Jan 15, 2027, 8:00 AM UTC
    auto row = [&](auto change) {
        AgentsModel::Row made{record("site", now - 10min), "Reports", "Tarnu", std::nullopt};
        change(made);
        return made;
    };
    // The times behind the expected dates: two hours before 8:00 AM gives "6:00 AM", and 24 hours
    // after it gives "Jan 16, 2027".
    auto joined = [&](AgentsModel::Row& r) {
        r.record.agent = agentNamed("ci box", now - 2h);
        r.record.confirmed = true;
        r.record.granted = {1};
        r.record.expires = now + 24h;
    };
    struct Case {
        AgentsModel::Row row;
        std::string expected;
    };
    // The minutes left are rounded down but never shown as 0: 59 min 59 s left reads 59, while 30
    // s left reads 1. At exactly one hour the token already counts as over.
    const Case cases[] = {
        {row([&](auto& r) { r.record.created = now - 59min - 30s; }),
         "Waiting for a computer to join (the token works for 1 more min)"},
        {row([&](auto& r) { r.record.created = now - 1s; }),
         "Waiting for a computer to join (the token works for 59 more min)"},
        {row([&](auto& r) { r.record.created = now - 1h; }),
         "No computer joined within the hour. Revoke it and give the folder again."},
        {row([&](auto& r) {
             r.record.agent = agentNamed("ci box", now);
             r.record.confirmed = false;
         }),
         "Joined. Check its key matches what the computer printed, then let it in."},
        {row([&](auto& r) {
             r.record.agent = agentNamed("ci box", now);
             r.record.confirmed = true;
         }),
         "Joined. Finishing\u2026"},
        {row(joined), "Joined Jan 15, 2027, 6:00 AM \u00B7 Ends Jan 16, 2027"},
        {row([&](auto& r) {
             joined(r);
             r.round = Round::done(now - 5min, 2);
         }),
         "Up to date 5 minutes ago \u00B7 Ends Jan 16, 2027"},
        {row([&](auto& r) {
             // A failed round replaces the whole line, so the end date that joined() set doesn't
             // show.
             joined(r);
             r.round = Round::failed(now - 5min, "The store could not be reached.");
         }),
         "Couldn't bring its changes in: The store could not be reached."},
        {row([&](auto& r) { r.record.revoked = now - 48h; }), "Revoked Jan 13, 2027"},
        {row([&](auto& r) { r.record.expires = now; }), "Expired"},
    };
    for (const auto& c : cases) EXPECT_EQ(plain(AgentsText::statusLine(c.row, now)), c.expected);
}

TEST_F(AgentsTextTest, DetailLinesTitlesAndNames) {
    AgentsModel::Row row{record("site", agentsNow), "Projects/Site", "Tarnu", std::nullopt};
    EXPECT_EQ(AgentsText::detailLine(row), "Projects/Site on Tarnu");
    EXPECT_EQ(AgentsText::revokeTitle(row.record), "Revoke this computer's access to site?");
    // The markup in the name has to come back unchanged, in the detail line and in the title
    // alike: these functions return raw text and escape nothing.
    row.record.agent = agentNamed("ci <b>box</b>", agentsNow);
    const std::string key = row.record.agent->fingerprint();
    // 16 hexadecimal digits, in groups.
    std::string digits;
    for (char c : key)
        if (c != ' ') digits += c;
    ASSERT_EQ(digits.size(), 16u);
    row.path.reset();
    row.driveName.reset();
    EXPECT_EQ(AgentsText::detailLine(row), "Folder no longer on its drive \u00B7 ci <b>box</b> (" + key + ")");
    EXPECT_EQ(AgentsText::revokeTitle(row.record), "Revoke ci <b>box</b>'s access to site?");

    struct Case {
        std::string label, path, expected;
    };
    // The label wins once trimmed; a blank one gives way to the last part of the path, with a
    // trailing slash ignored, so "a/b/" gives "b". The drive's name is used only when both are
    // empty.
    const Case names[] = {{"  site\t", "a/b", "site"}, {"   ", "a/b", "b"}, {"", "a/b/", "b"}, {"", "", "Tarnu"}};
    for (const auto& c : names) EXPECT_EQ(AgentsText::folderLabel(c.label, c.path, "Tarnu"), c.expected);
}

}  // namespace
}  // namespace tarnu::test
