/*
 * Pins what TeamRules works out from plain values: drive ids, invite links, clean and free names,
 * e-mail checks, sort orders and the sentences people read. For links, serviceHostsOf turns a
 * service address into the accepted hosts, and inviteLinkIn and inviteLinkFrom check a text
 * against them and give the canonical link. Most tests run a table of inputs and compare exact
 * results, so a change of wording or of a limit fails here. The current time is passed in and no
 * state is kept between calls, so the order of the tests does not matter.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Tarnu/Teams/TeamRules.h"
#include "TarnuCore/Catalog/CatalogText.h"
#include "TarnuCore/Service/TarnuAPI.h"
#include "TarnuCrypto/Teams/InviteKey.h"

namespace tarnu {
namespace {

using namespace std::chrono_literals;
using Role = TeamWorkspace::Role;

TEST(TeamRules, DriveScopeIDIsFixedForAllTime) {
    // Local folders and mount records of team drives already carry this id:
    // a changed label or layout would orphan every one of them.
    auto drive = *UUID::parse("0F8E3C2A-5B1D-4E6F-9A7B-1C2D3E4F5A6B");
    // A fixed input with its fixed result: any change to how the id is derived shows up here, even
    // one that still gives well-formed ids.
    EXPECT_EQ(TeamRules::driveScopeID("team_Q7x", drive).lowercased(), "7b99488d-03b5-5a89-ab34-5004704c8563");
    // The team id is used as it is; its case matters.
    EXPECT_NE(TeamRules::driveScopeID("TEAM_Q7X", drive), TeamRules::driveScopeID("team_Q7x", drive));
    // In the text form, position 14 is the version digit and position 19 the variant, which is 8,
    // 9, a or b. A digit left to chance would pass the variant check one time in four, so twenty
    // random drives are tried.
    for (int i = 0; i < 20; ++i) {
        auto text = TeamRules::driveScopeID("t", UUID::random()).lowercased();
        EXPECT_EQ(text[14], '5');
        EXPECT_NE(std::string_view("89ab").find(text[19]), std::string_view::npos) << text;
    }
}

TEST(TeamRules, InviteLinksOfEveryFormEndInOneCanonicalLink) {
    // 22 characters, with both signs an identifier may hold besides letters and digits. Mixed case
    // shows that it is kept while scheme and host are matched in any case.
    const std::string id = "AbCdEfGhIjKlMnOpQrSt_-";
    // A real key is generated, because a fragment that does not parse as an invite key makes the
    // whole link invalid.
    const std::string fragment = InviteKey::generate().fragment();
    const std::string canonical = "https://tarnu.app/i/" + id + "#" + fragment;
    // The app scheme, the web host with or without www, and the API host all lead to the same
    // link. Spaces, line ends, angle brackets and quotes around the text, as pasting leaves them,
    // are taken off first, even when nested.
    for (std::string text : {
             "tarnu://join/" + id + "#" + fragment,
             "TARNU://JOIN/" + id + "#" + fragment,
             "https://tarnu.app/i/" + id + "#" + fragment,
             "https://www.tarnu.app/i/" + id + "#" + fragment,
             "HTTPS://API.Tarnu.App/i/" + id + "#" + fragment,
             "  <https://tarnu.app/i/" + id + "#" + fragment + ">\n",
             "\"'tarnu://join/" + id + "#" + fragment + "'\"\t",
         }) {
        auto link = TeamRules::inviteLinkIn(text);
        ASSERT_TRUE(link) << text;
        // The last value is false because the link carries its key; a link without a fragment
        // gives true.
        EXPECT_EQ(*link, (TeamRules::InviteLink{id, canonical, false})) << text;
    }
    // Without a fragment: an e-mailed invite's link.
    EXPECT_EQ(TeamRules::inviteLinkIn("https://tarnu.app/i/" + id),
              (TeamRules::InviteLink{id, "https://tarnu.app/i/" + id, true}));
    // A deployment's own hosts replace the service's.
    TeamRules::ServiceHosts hosts{"files.example.org", "api.example.org"};
    // The API host is accepted on the way in, but the canonical link always names the web host.
    EXPECT_EQ(TeamRules::inviteLinkFrom("https://api.example.org/i/" + id, hosts)->url,
              "https://files.example.org/i/" + id);
    EXPECT_FALSE(TeamRules::inviteLinkFrom("https://tarnu.app/i/" + id, hosts));

    // Each text breaks one rule. In the one ending in "x", the closing bracket is no longer at the
    // edge, so it is not stripped and spoils the identifier.
    for (std::string text : {
             "http://tarnu.app/i/" + id,                  // plain http
             "https://evil.example/i/" + id,              // another host
             "https://tarnu.app.evil.example/i/" + id,    // a host that only starts alike
             "https://tarnu.app/i/" + id + "#not-a-key",  // a fragment that is no invite key
             "https://tarnu.app/x/" + id,                 // another path
             "https://tarnu.app/i/" + id.substr(1),       // a short identifier
             "tarnu://open/" + id,                        // another app host
             "<https://tarnu.app/i/" + id + ">x",         // inner characters stay
             std::string(),
         })
        EXPECT_FALSE(TeamRules::inviteLinkIn(text)) << text;
}

// A service run elsewhere hands out links to its own address, plain http
// only where it listens on this computer's loopback.
TEST(TeamRules, AServiceOfOnesOwnTakesTheLinksToItsAddress) {
    const std::string id = "AbCdEfGhIjKlMnOpQrSt_-";
    const std::string fragment = "#" + InviteKey::generate().fragment();
    // The service's own default address and a text that is no address end in the same hosts, so an
    // unreadable setting falls back to the public service.
    for (const std::string& service : {TarnuAPI::defaultBaseURL(), std::string("not an address")}) {
        const auto hosts = TeamRules::serviceHostsOf(service);
        EXPECT_EQ(hosts.webHost, "tarnu.app") << service;
        EXPECT_EQ(hosts.apiHost, "api.tarnu.app") << service;
        EXPECT_EQ(hosts.webOrigin, "https://tarnu.app") << service;
    }
    // The origin keeps scheme, port and the brackets of an IPv6 address, and drops a trailing
    // slash, so that "/i/" can be appended to it.
    for (const auto& [service, origin] : std::vector<std::pair<std::string, std::string>>{
             {"http://127.0.0.1:8123", "http://127.0.0.1:8123"},
             {"https://files.example.org:8443/", "https://files.example.org:8443"},
             {"https://files.example.org", "https://files.example.org"},
             {"http://[::1]:9000", "http://[::1]:9000"}})
        EXPECT_EQ(TeamRules::serviceHostsOf(service).webOrigin, origin) << service;
    struct Case {
        std::string service, link;
        bool taken;
    };
    const Case cases[] = {
        {"http://127.0.0.1:8123", "http://127.0.0.1:8123/i/" + id + fragment, true},
        {"https://files.example.org:8443", "https://files.example.org:8443/i/" + id + fragment, true},
        {"https://files.example.org:8443", "http://files.example.org:8443/i/" + id + fragment, false},
        {"http://127.0.0.1:8123", "http://127.0.0.2:8123/i/" + id + fragment, false},
        {"http://127.0.0.1:8123", "https://tarnu.app/i/" + id + fragment, false},
        {"http://127.0.0.1:8123", "tarnu://join/" + id + fragment, true},
    };
    for (const auto& c : cases) {
        const auto hosts = TeamRules::serviceHostsOf(c.service);
        // The hosts are passed along, as without them the links would be measured against the
        // public service.
        const auto link = TeamRules::inviteLinkIn(c.link, hosts);
        EXPECT_EQ(link.has_value(), c.taken) << c.service << " " << c.link;
        // The canonical link passes the same check again, as a join makes it.
        if (link) EXPECT_EQ(TeamRules::inviteLinkFrom(link->url, hosts), link) << c.link;
    }
}

TEST(TeamRules, StoredInviteLinkNeedsEveryKey) {
    TeamRules::InviteLink link{"AbCdEfGhIjKlMnOpQrSt_-", "https://tarnu.app/i/AbCdEfGhIjKlMnOpQrSt_-", true};
    // Writing and reading back has to give an equal link, or a stored one would change between
    // launches.
    EXPECT_EQ(nlohmann::json(link).get<TeamRules::InviteLink>(), link);
    // In turn: emailed is missing, emailed is a text, and id is missing. Reading throws in each
    // case instead of filling in a default, so a link without its key cannot pass for one that has
    // it.
    for (auto text : {R"({"id":"a","url":"https://tarnu.app/i/a"})", R"({"id":"a","url":"u","emailed":"yes"})",
                      R"({"url":"u","emailed":true})"})
        EXPECT_THROW(nlohmann::json::parse(text).get<TeamRules::InviteLink>(), nlohmann::json::exception) << text;
}

TEST(TeamRules, CleanName) {
    // The outer spaces go first, then the leading dots, and the result is not trimmed again: " ..
    // x " becomes ".. x" and then " x". Slash and colon turn into dashes, and a zero byte is
    // removed, which is why that input is built with an explicit length.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"...", ""},
        {". .", " ."},
        {" .. x ", " x"},
        {"a/b:c", "a-b-c"},
        {std::string("a\0b", 3), "ab"},
        {"\n Footage \t", "Footage"},
        {".hidden", "hidden"},
    };
    for (const auto& c : cases) EXPECT_EQ(TeamRules::cleanName(c.in), c.out) << c.in;
}

TEST(TeamRules, VolumeNamesCountUserPerceivedCharacters) {
    // The full form adds three characters to the two names: a space and two brackets. Here 7 + 6 +
    // 3 = 16, far below the limit of 64.
    EXPECT_EQ(TeamRules::volumeName("Footage", "Design"), "Footage (Design)");
    // 59 characters: only the team's first character fits before the ellipsis.
    const std::string d59(59, 'd');
    // 59 and the three added characters make 62, which leaves two: one letter and the ellipsis.
    EXPECT_EQ(TeamRules::volumeName(d59, "Design"), d59 + " (D\u2026)");
    // 60 or more: the drive's name alone, cut to 64.
    EXPECT_EQ(TeamRules::volumeName(std::string(60, 'd'), "Design"), std::string(60, 'd'));
    EXPECT_EQ(TeamRules::volumeName(std::string(70, 'd'), "Design"), std::string(64, 'd'));
    // A team name of 200 characters after a 10-character drive: 50 kept, the
    // spaces the cut ends on trimmed.
    const std::string team = std::string(48, 't') + "  " + std::string(150, 'u');
    // 64 - 10 - 3 leaves 51, of which the ellipsis takes one. The 50 kept end in two spaces, and
    // without them the result has 62 characters, so a shortened name may fall below the limit.
    EXPECT_EQ(TeamRules::volumeName("0123456789", team), "0123456789 (" + std::string(48, 't') + "\u2026)");
    // Characters a person sees, not bytes: 64 flags of two code points each
    // fit, and a cut never splits one.
    std::string flags;
    // Each flag is two code points of four bytes, hence eight bytes for one visible character.
    for (int i = 0; i < 70; ++i) flags += "\U0001F1E9\U0001F1EA";
    const auto name = TeamRules::volumeName(flags, "T");
    EXPECT_EQ(characterCount(name), 64u);
    // 64 flags are 512 bytes. A limit counted in bytes or code points would cut much earlier.
    EXPECT_EQ(name, flags.substr(0, 64 * 8));
    std::string e59;
    // A plain e with a combining accent: two code points, one character, so this name counts as 59
    // and follows the same path as d59.
    for (int i = 0; i < 59; ++i) e59 += "e\u0301";
    EXPECT_EQ(TeamRules::volumeName(e59, "\u00e9quipe"), e59 + " (\u00e9\u2026)");
    // A name made of dots has no volume name at all.
    EXPECT_EQ(TeamRules::volumeName("..", "Design"), "");
}

TEST(TeamRules, FreeName) {
    // Names are compared without regard to case, and counting starts at 2. "Report.pdf" meets
    // "report.pdf", then "Report 2.PDF", and so gets 3. The number goes before the extension, but
    // a folder has none, and neither a leading nor a trailing dot starts one. A name that is free
    // comes back unchanged.
    struct Case {
        std::string name;
        bool folder;
        std::set<std::string> taken;
        std::string out;
    } cases[] = {
        {"Report.pdf", false, {"report.pdf", "Report 2.PDF"}, "Report 3.pdf"},
        {"Takes.final", true, {"takes.final"}, "Takes.final 2"},
        {"Notes", false, {"NOTES"}, "Notes 2"},
        {".profile", false, {".profile"}, ".profile 2"},
        {"a.", false, {"a."}, "a. 2"},
        {"Free.txt", false, {"other.txt"}, "Free.txt"},
    };
    for (const auto& c : cases) EXPECT_EQ(TeamRules::freeName(c.name, c.folder, c.taken), c.out) << c.name;
}

TEST(TeamRules, EmailChecks) {
    // Exactly one @ with something before it, a dot inside the domain but not at either edge, and
    // no white space anywhere, the no-break space included.
    for (auto bad : {"a@b@c.d", "@b.c", "a@bc", "a@.bc", "a@bc.", "a b@c.d", "a@c.d\t", "a@c\u00a0.d", ""})
        EXPECT_FALSE(TeamRules::isEmail(bad)) << bad;
    EXPECT_TRUE(TeamRules::isEmail("ana@studio.co"));

    std::vector<TeamMember> members{{.id = "u1", .email = "Ana@Studio.co"}};
    std::vector<TeamInvite> invites{
        {.id = "i1", .email = "old@studio.co", .state = TeamInvite::State::expired},
        {.id = "i2", .email = "Wait@studio.co", .state = TeamInvite::State::waiting},
        {.id = "i3", .email = "sent@studio.co", .state = TeamInvite::State::sent},
    };
    using Kind = TeamRules::EmailCheck::Kind;
    struct Case {
        std::string typed;
        TeamRules::EmailCheck out;
    } cases[] = {
        {" \n ", {Kind::empty, ""}},
        {"nope", {Kind::notEmail, ""}},
        {" ana@studio.CO\n", {Kind::taken, "ana@studio.CO is already in Design."}},
        {"wait@studio.co", {Kind::taken, "wait@studio.co accepted an invite and is waiting for you to add them."}},
        {"sent@studio.co", {Kind::taken, "sent@studio.co already has an invite. Resend it from Invites below."}},
        {"old@studio.co", {Kind::ready, "old@studio.co"}},
    };
    for (const auto& c : cases) EXPECT_EQ(TeamRules::checkEmail(c.typed, "Design", members, invites), c.out) << c.typed;
}

TEST(TeamRules, MemberAndInviteOrder) {
    // Listed in neither role nor name order, so a comparison that does nothing would not pass.
    std::vector<TeamMember> members{
        {.id = "v", .email = "zed@x.co", .role = Role::viewer},
        {.id = "m2", .email = "Bea@x.co", .role = Role::member},
        {.id = "m1", .email = "amy@x.co", .role = Role::member},
        {.id = "o", .email = "yan@x.co", .role = Role::owner},
        {.id = "a", .email = "kim@x.co", .role = Role::admin},
    };
    // Sorts a copy, so each call starts from the same list.
    auto order = [&](std::optional<std::string> me) {
        auto sorted = members;
        std::sort(sorted.begin(), sorted.end(),
                  [&](const auto& l, const auto& r) { return TeamRules::memberSortsBefore(l, r, me); });
        std::string ids;
        for (const auto& m : sorted) ids += m.id + " ";
        return ids;
    };
    // Owner, admin, member, viewer, and within a role by address. Amy comes before Bea only
    // because case is ignored; by bytes the capital B would come first.
    EXPECT_EQ(order(std::nullopt), "o a m1 m2 v ");
    // One's own entry goes first whatever its role, and the rest keep their order.
    EXPECT_EQ(order("v"), "v o a m1 m2 ");

    EXPECT_LT(TeamRules::inviteStateOrder(TeamInvite::State::waiting),
              TeamRules::inviteStateOrder(TeamInvite::State::sent));
    EXPECT_LT(TeamRules::inviteStateOrder(TeamInvite::State::sent),
              TeamRules::inviteStateOrder(TeamInvite::State::expired));

    TeamMember admin{.id = "a", .role = Role::admin};
    // Three conditions have to hold together: the person is an admin, the role passed is owner,
    // and the flag is false. Each refusal below changes just one of them.
    EXPECT_TRUE(TeamRules::canMakeOwner(admin, Role::owner, false));
    EXPECT_FALSE(TeamRules::canMakeOwner(admin, Role::owner, true));
    EXPECT_FALSE(TeamRules::canMakeOwner(admin, Role::admin, false));
    EXPECT_FALSE(TeamRules::canMakeOwner({.id = "m", .role = Role::member}, Role::owner, false));

    std::vector<TeamApproval> approvals{{.id = "u1", .inviteId = "i1"}, {.id = "u2", .inviteId = "i1"}};
    // Two people used the same invite, so the key has to name the person as well; with the invite
    // alone, u2 would never be announced.
    auto left = TeamRules::unnotified(approvals, {"i1|u1"});
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].id, "u2");
}

TEST(TeamRules, Wording) {
    // A fixed time, so the texts do not depend on when the test runs.
    const Date now{std::chrono::seconds(1'800'000'000)};
    struct Expiry {
        Date at;
        std::string text;
    } expiries[] = {
        {now, "Expired"},
        {now - 1s, "Expired"},
        {now + 1s, "Expires in 1 day"},
        {now + 23h + 59min, "Expires in 1 day"},
        {now + 24h, "Expires in 1 day"},
        {now + 36h, "Expires in 2 days"},
        {now + 72h, "Expires in 3 days"},
        // Listed a moment after it was made, a week's invite has the week
        // the invite row promised.
        {now + TeamRules::inviteLifetime - 5s, "Expires in 7 days"},
    };
    for (const auto& e : expiries) EXPECT_EQ(TeamRules::expiryText(e.at, now), e.text);
    EXPECT_EQ(TeamRules::inviteValidityText(), "Valid for 7 days");

    EXPECT_EQ(TeamRules::withArticle(Role::owner), "an owner");
    EXPECT_EQ(TeamRules::withArticle(Role::admin), "an admin");
    EXPECT_EQ(TeamRules::withArticle(Role::member), "a member");
    EXPECT_EQ(TeamRules::withArticle(Role::viewer), "a viewer");
    // Only a count of one takes the singular; zero is worded as a plural.
    EXPECT_EQ(TeamRules::summary(Role::admin, 1, 1), "Admin \u00b7 1 drive \u00b7 1 person");
    EXPECT_EQ(TeamRules::summary(Role::viewer, 0, 0), "Viewer \u00b7 0 drives \u00b7 0 people");

    TeamInvite invite{
        .role = Role::member, .expiresAt = now + 72h, .kind = InviteKind::email, .state = TeamInvite::State::sent};
    // The parts are the role, how the invite was given out, and the time left, rounded up as
    // above.
    EXPECT_EQ(TeamRules::inviteDetail(invite, now), "Member \u00b7 Emailed \u00b7 Expires in 3 days");
    invite.state = TeamInvite::State::waiting;
    invite.kind = InviteKind::link;
    // The invite still has its expiry date, but once it is accepted and waiting, that part is left
    // out.
    EXPECT_EQ(TeamRules::inviteDetail(invite, now), "Member \u00b7 Link");

    TeamApproval approval{.id = "u", .email = "bo@x.co"};
    // The address is a part of its own so that it can be styled apart; the second part brings its
    // own leading space, so the two can be joined as they are.
    EXPECT_EQ(TeamRules::approvalLine(approval, "Design"),
              (TeamRules::StyledLine{"bo@x.co", " accepted your invite to Design. Add them?"}));
    EXPECT_EQ(TeamRules::approvalNotice(approval, "Design"),
              (TeamRules::Notice{"bo@x.co accepted your invite",
                                 "Add them to Design? They read you the six-digit code their Tarnu shows."}));
    EXPECT_EQ(TeamRules::wrongEmailText(std::nullopt),
              "This invite was sent to another email. Open it on a computer signed in with that email.");
    // An empty address counts as unknown; otherwise the sentence would read "not ." with nothing
    // in between.
    EXPECT_EQ(TeamRules::wrongEmailText(""), TeamRules::wrongEmailText(std::nullopt));
    EXPECT_EQ(TeamRules::wrongEmailText("me@x.co"),
              "This invite was sent to another email, not me@x.co. Open it on a computer signed in with that email.");
}

}  // namespace
}  // namespace tarnu
