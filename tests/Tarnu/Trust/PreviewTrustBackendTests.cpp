// The abandon request's text form and the preview backend: a request reads
// back only when whole and well typed, and each preview operation changes
// exactly the fields of the stored state it names.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Tarnu/Trust/PreviewTrustBackend.h"
#include "TarnuCrypto/Base64.h"

namespace tarnu {
namespace {

using Fork = TeamTrustState::Fork;

// The owner's email matters to the upgrade test, which expects to find it in the migration it
// makes.
TeamWorkspace workspace(const std::string& id = "team-1", const std::string& name = "Design") {
    TeamWorkspace ws;
    ws.id = id;
    ws.name = name;
    ws.ownerEmail = "owner@example.com";
    return ws;
}

// Makes a token straight from JSON: the text form is base64 over the JSON bytes. This allows
// shapes that AbandonTokens::encode cannot produce, such as a missing member or one of the wrong
// type.
std::string tokenOf(const nlohmann::json& json) {
    const auto text = json.dump();
    return base64Encode(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Holds the same values as the Abandon in the next test, so an unchanged copy must read as equal
// to it. The genesis is base64 inside the JSON, and the whole is encoded once more by tokenOf.
nlohmann::json tokenJSON() {
    return {{"team", "team-1"},
            {"genesis", base64Encode(Bytes(32, 9))},
            {"reason", "wrong people"},
            {"at", 1'700'000'000},
            {"by", "owner-id"}};
}

TEST(AbandonTokens, RoundTripAndRefusals) {
    const Abandon abandon{"team-1", Bytes(32, 9), "wrong people", 1'700'000'000, "owner-id", {}};
    const auto token = AbandonTokens::encode(abandon);
    EXPECT_EQ(AbandonTokens::read(token), abandon);
    // White space around a pasted request is ignored.
    EXPECT_EQ(AbandonTokens::read(" \n" + token + "\r\n\t"), abandon);
    EXPECT_EQ(AbandonTokens::read(tokenOf(tokenJSON())), abandon);  // any member order, extra white space none
    // The last three bytes are U+2028, the line separator, so blank covers more than ASCII white
    // space.
    EXPECT_TRUE(AbandonTokens::isBlank(" \n\r\t\xe2\x80\xa8"));
    EXPECT_FALSE(AbandonTokens::isBlank(token));
    // Text that is not UTF-8 cannot be encoded: an empty request, no error.
    EXPECT_EQ(AbandonTokens::encode(TeamTrust::AbandonToken{"team-1", "", "\xff", 0, "by"}), "");

    // Changes one member of a good token. A discarded value is the signal to remove the member,
    // which keeps null free to be stored as a real value, as the "reason null" case needs.
    auto with = [](const char* member, nlohmann::json value) {
        auto json = tokenJSON();
        if (value.is_discarded())
            json.erase(member);
        else
            json[member] = std::move(value);
        return tokenOf(json);
    };
    const nlohmann::json gone(nlohmann::json::value_t::discarded);
    // Each row breaks one rule. Cutting four characters removes a whole base64 group, so the
    // length still fits but the JSON loses its closing brace. 1 << 63 is one more than a signed
    // 64-bit number can hold. The last row would read after trimming, so the size limit has to
    // apply to the text as pasted, before the spaces are removed.
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"empty", ""},
        {"blank", "  \n"},
        {"truncated", token.substr(0, token.size() - 4)},
        {"not base64", "not a token!"},
        {"not JSON", base64Encode(Bytes{'h', 'i'})},
        {"an array", tokenOf(nlohmann::json::array({1, 2}))},
        {"31-byte genesis", with("genesis", base64Encode(Bytes(31, 9)))},
        {"33-byte genesis", with("genesis", base64Encode(Bytes(33, 9)))},
        {"genesis not base64", with("genesis", "????")},
        {"no team", with("team", gone)},
        {"no by", with("by", gone)},
        {"no at", with("at", gone)},
        {"at as text", with("at", "1700000000")},
        {"at fractional", with("at", 1.5)},
        {"at beyond 64 bits", with("at", std::uint64_t(1) << 63)},
        {"team a number", with("team", 7)},
        {"reason null", with("reason", nullptr)},
        {"too long", std::string(TeamTrust::maxPastedBytes, ' ') + token},
    };
    for (const auto& [name, text] : bad) {
        try {
            AbandonTokens::read(text);
            ADD_FAILURE() << name << " was read";
        } catch (const TrustBackendError& error) {
            // Whatever is wrong, the kind and message are the same; the reader is told to copy the
            // whole request again and not which member failed.
            EXPECT_EQ(error.kind(), TrustBackendError::Case::badToken) << name;
            EXPECT_STREQ(error.what(), "That isn't a request to redo the upgrade from Tarnu. Copy all of it.");
        }
    }
    EXPECT_STREQ(TrustBackendError::badKeyHashes().what(),
                 "That isn't what Tarnu reports for a missing key version. It looks like 2=\u2026");
}

// A state with many fields away from their defaults, so that an operation which touches too much
// shows up in the comparison. No team-wide wait is set; the rows that need one add it.
TeamTrustState waitingState() {
    TeamTrustState s;
    s.checked = false;
    s.freshness = TrustRules::Freshness::quiet;
    s.queued = 3;
    s.migration = TeamTrustState::Migration{};
    s.migration->migrated = true;
    s.migration->ownerShouldConfirm = true;
    s.migration->redone = true;
    s.migration->missingKey = TeamTrustState::MissingKey{2, "abc"};
    s.migration->differences = {"a@x isn't in the team's list"};
    const UUID a = UUID::derived("a"), b = UUID::derived("b");
    // Drive a appears twice with b in between, so removing just the first match, or only
    // neighbours, would leave one behind.
    s.drives = {{a, "A", TeamError::waitingForNewKey("A"), std::nullopt, std::nullopt},
                {b, "B", TeamError::waitingForNewKey("B"), std::nullopt, std::nullopt},
                {a, "A2", TeamError::serviceTrouble("A"), std::nullopt, std::nullopt}};
    s.fork.finding = Fork::ServiceTrouble{};
    // Neither request is approved by this user yet, and the second is the one approved later, so
    // marking the first by mistake would be noticed.
    s.fork.requests = {{"r1", "x@x", 4, "why", {"x@x"}, 2, false, false, false},
                       {"r2", "y@x", 4, "why", {}, 2, false, false, false}};
    s.fork.redo = {{5, "You added b@x", true}};
    s.fork.banner = TrustBanner{TrustBanner::Kind::historiesDiffer, "text", "state", true};
    s.fork.rejoin = true;
    return s;
}

// One row of the table below: before adjusts waitingState(), call runs one operation, and expect
// makes the same change by hand on a copy. With an empty before, waitingState() is stored just as
// it is.
struct Slot {
    std::string name;
    std::function<void(TeamTrustState&)> before;  // the stored state; none stores nothing
    std::function<void(PreviewTrustBackend&, const TeamWorkspace&)> call;
    std::function<void(TeamTrustState&)> expect;  // from the state before
};

TEST(PreviewTrustBackend, EachSlotChangesWhatItNames) {
    const TeamWorkspace ws = workspace();
    // Returns a function that sets the given wait. The error is captured by value because the row
    // runs long after wait() has returned.
    auto wait = [](TeamError e) { return [e](TeamTrustState& s) { s.waiting = e; }; };
    const std::vector<Slot> slots = {
        {"team code clears its own check wait", wait(TeamError::waitingForCheck("Design")),
         [](auto& p, auto& w) { p.checkTeamCode(w); },
         [](auto& s) {
             // The wait goes only if it equals waitingForCheck for this team's name. The next rows
             // keep a check wait named "Other" and a confirmation wait, although checked is set in
             // both.
             s.checked = true;
             s.waiting.reset();
         }},
        {"team code keeps a wait of another name", wait(TeamError::waitingForCheck("Other")),
         [](auto& p, auto& w) { p.checkTeamCode(w); }, [](auto& s) { s.checked = true; }},
        {"team code keeps another wait", wait(TeamError::waitingForConfirmation("Design")),
         [](auto& p, auto& w) { p.checkTeamCode(w); }, [](auto& s) { s.checked = true; }},
        {"history code clears only a confirmation wait", wait(TeamError::waitingForConfirmation("Design")),
         [](auto& p, auto& w) { p.checkHistoryCode(w, 7); },
         [](auto& s) {
             // Freshness moves from quiet to fresh, while checked stays false: a history code does
             // not stand in for the team code.
             s.freshness = TrustRules::Freshness::fresh;
             s.waiting.reset();
         }},
        {"history code keeps a check wait", wait(TeamError::waitingForCheck("Design")),
         [](auto& p, auto& w) { p.checkHistoryCode(w, 7); },
         [](auto& s) { s.freshness = TrustRules::Freshness::fresh; }},
        {"drive code removes every wait of the drive",
         {},
         [](auto& p, auto& w) { p.checkDriveCode(w, UUID::derived("a"), 1); },
         [](auto& s) { s.drives = {s.drives[1]}; }},
        {"unknown drive changes nothing",
         {},
         [](auto& p, auto& w) { p.checkDriveCode(w, UUID::derived("z"), 1); },
         [](auto&) {}},
        {"upgrade code clears any wait", wait(TeamError::waitingForNewKey("Design")),
         [](auto& p, auto& w) { p.checkUpgrade(w, 3); },
         [](auto& s) {
             // The upgrade check sets two flags, the migration's and the team's own, and unlike
             // the other codes it ends a wait of any kind, here one for a new key.
             s.migration->checked = true;
             s.checked = true;
             s.waiting.reset();
         }},
        {"trusting the service",
         {},
         [](auto& p, auto& w) { p.setTrustsService(true, w); },
         [](auto& s) { s.trustsService = true; }},
        {"upgrade makes a fresh migration", [](auto& s) { s.signed_ = false; },
         [](auto& p, auto& w) {
             // The plan says that its writer is the owner, and the resulting migration names the
             // workspace's owner email.
             UpgradePlan plan;
             plan.writerIsOwner = true;
             p.upgrade(w, plan);
         },
         [](auto& s) {
             s.signed_ = true;
             // The migration is replaced, not amended: the redone mark, the missing key and the
             // differences from the earlier one must all be gone.
             s.migration = TeamTrustState::Migration{};
             s.migration->migrated = s.migration->confirmed = s.migration->checked = true;
             s.migration->ownerEmail = "owner@example.com";
         }},
        {"confirming the upgrade",
         {},
         [](auto& p, auto& w) { p.confirmUpgrade(w, false); },
         [](auto& s) {
             // Confirming also ends the prompt to the owner; the two flags change together.
             s.migration->confirmed = true;
             s.migration->ownerShouldConfirm = false;
         }},
        {"redo drops the missing key, reads nothing",
         {},
         [](auto& p, auto& w) { p.redoUpgrade(w, std::string("garbage"), {}, {}); },
         [](auto& s) { s.migration->missingKey.reset(); }},
        {"switching to the redone upgrade",
         {},
         [](auto& p, auto& w) { p.switchToRedoneUpgrade(w); },
         [](auto& s) { s.migration->redone = false; }},
        {"resolve empties the fork, redo included",
         {},
         [](auto& p, auto& w) {
             // Returns true for a history resolved at once, although the stored fork has approval
             // requests still open.
             EXPECT_TRUE(p.resolve(w, LogHead{3, Bytes(32, 1)}, "why"));
         },
         [](auto& s) { s.fork = {}; }},
        {"approving marks only that request",
         {},
         [](auto& p, auto& w) { p.approveResolve(w, "r2"); },
         [](auto& s) { s.fork.requests[1].iApproved = true; }},
        {"switching keeps the redo list",
         {},
         [](auto& p, auto& w) { p.switchHistory(w); },
         [](auto& s) {
             // The list is saved first because resetting the fork clears it. Resolving drops the
             // redo list, but switching keeps it, since it names the user's own changes to make
             // again.
             auto redo = s.fork.redo;
             s.fork = {};
             s.fork.redo = redo;
         }},
        {"clearing the redo list",
         {},
         [](auto& p, auto& w) { p.clearRedoList(w); },
         [](auto& s) { s.fork.redo.clear(); }},
        {"banner shown",
         {},
         [](auto& p, auto& w) { p.bannerShown(TrustBanner{}, w); },
         [](auto& s) { s.fork.banner->show = false; }},
        {"sending with nothing waiting",
         [](auto& s) {
             // Three things can hold uploads back: a team wait, a waiting drive and a fork
             // finding. With all three out of the way, the 3 queued uploads are sent and the count
             // falls to 0.
             s.waiting.reset();
             s.drives.clear();
             s.fork.finding.reset();
         },
         [](auto& p, auto& w) { EXPECT_EQ(p.sendWaiting(w), 3); }, [](auto& s) { s.queued = 0; }},
        {"sending while a drive waits",
         [](auto& s) {
             // Only the drives are left to block, and one waiting drive is enough to send nothing,
             // not even a part.
             s.waiting.reset();
             s.fork.finding.reset();
         },
         [](auto& p, auto& w) { EXPECT_EQ(p.sendWaiting(w), 0); }, [](auto&) {}},
        {"sending while the service's history is in question",
         [](auto& s) {
             // The finding alone blocks here. The open requests and the redo list are still
             // present in the first sending row, so they do not.
             s.waiting.reset();
             s.drives.clear();
             s.fork.finding = TeamTrustState::Fork::ServiceTrouble{};
         },
         [](auto& p, auto& w) { EXPECT_EQ(p.sendWaiting(w), 0); }, [](auto&) {}},
        {"sending while a wait holds", wait(TeamError::waitingForNewKey("Design")),
         [](auto& p, auto& w) { EXPECT_EQ(p.sendWaiting(w), 0); }, [](auto&) {}},
    };
    for (const auto& slot : slots) {
        // A new backend for each row keeps one operation's changes out of the next.
        PreviewTrustBackend preview;
        TeamTrustState before = waitingState();
        if (slot.before) slot.before(before);
        preview.setState(ws.id, before);
        slot.call(preview, ws);
        TeamTrustState expected = before;
        slot.expect(expected);
        // The whole state is compared, which is what proves that the fields a row does not mention
        // were left alone.
        EXPECT_EQ(preview.state(ws), expected) << slot.name;
    }
}

TEST(PreviewTrustBackend, UnstoredTeamsStartFromTheDefault) {
    PreviewTrustBackend preview;
    const TeamWorkspace ws = workspace();
    // Reading a team that has nothing stored gives the default state and must not store it; the
    // storedState check below would notice.
    EXPECT_EQ(preview.state(ws), TeamTrustState{});
    EXPECT_TRUE(preview.history(ws).empty());
    try {
        preview.upgradePlan(ws);
        ADD_FAILURE() << "a plan without one stored";
    } catch (const TeamError& error) {
        // With no plan stored, the answer is the unsigned-team error with this team's name in it,
        // while upgradeList just comes back empty.
        EXPECT_EQ(error, TeamError::notSigned("Design"));
    }
    EXPECT_EQ(preview.upgradeList(ws), TeamTrustBackend::UpgradeList{});
    EXPECT_FALSE(preview.storedState(ws.id));
    // A banner on a team without one stores the default state; sending
    // from it sends nothing.
    preview.bannerShown(TrustBanner{}, ws);
    EXPECT_EQ(preview.storedState(ws.id), TeamTrustState{});
    // Another id is used because team-1 has a stored state by now.
    EXPECT_EQ(preview.sendWaiting(workspace("team-2")), 0);

    UpgradePlan plan;
    plan.people = {{"a@x", TeamWorkspace::Role::admin, "0123456789abcdef"}};
    preview.setPlan(ws.id, plan);
    preview.setState(ws.id, waitingState());
    EXPECT_EQ(preview.upgradePlan(ws), plan);
    // The list is put together from two places: the people come from the stored plan, the
    // differences from the migration in the stored state.
    EXPECT_EQ(preview.upgradeList(ws), (TeamTrustBackend::UpgradeList{plan.people, {"a@x isn't in the team's list"}}));
    const std::vector<TeamHistoryEntry> history{{2, Date{}, "u", "u@x", "added b@x", "add"}};
    preview.setHistory(ws.id, history);
    EXPECT_EQ(preview.history(ws), history);
}

TEST(PreviewTrustBackend, RecordsAndTheAbandonRequest) {
    // The id given here returns as the sender of the proposed request and in front of the approval
    // line.
    PreviewTrustBackend preview("demo-me");
    preview.setRecordsState(RecordsState::missing);
    EXPECT_EQ(preview.recordsState(), RecordsState::missing);
    const auto blob = preview.exportRecords();
    EXPECT_EQ(std::string(blob.begin(), blob.end()), "preview records");
    // These bytes are not what exportRecords returned. The preview takes them all the same and
    // sets the records to ok, as starting over with new keys does.
    preview.restoreRecords(Bytes{1, 2});
    EXPECT_EQ(preview.recordsState(), RecordsState::ok);
    preview.setRecordsState(RecordsState::elsewhere);
    preview.startOverWithNewKeys();
    EXPECT_EQ(preview.recordsState(), RecordsState::ok);

    const TeamWorkspace ws = workspace();
    const auto token = preview.proposeAbandon(ws, "wrong people");
    // Genesis and time are fixed values, so the same proposal gives the same token on every run.
    EXPECT_EQ(AbandonTokens::read(token),
              (Abandon{"team-1", Bytes(32, 7), "wrong people", 1'793'000'000, "demo-me", {}}));
    // An approval line is the user id, a colon and the signature in base64. The preview's
    // signature is 64 bytes of value 1, and TeamTrust::approvals must read the line back into the
    // same pair.
    const std::string line = "demo-me:" + base64Encode(Bytes(64, 1));
    EXPECT_EQ(preview.approveAbandon(token, ws), line);
    EXPECT_EQ(preview.approveAbandon("\n " + token + " \n", ws), line);
    EXPECT_EQ(TeamTrust::approvals(line), (std::vector<LogApproval>{{"demo-me", Bytes(64, 1)}}));

    // Twenty base64 characters decode cleanly to 15 bytes, but those are only the start of the
    // JSON. The preview reads the token here, unlike redoUpgrade, which accepted "garbage".
    EXPECT_THROW(preview.approveAbandon(token.substr(0, 20), ws), TrustBackendError);
    try {
        // The token is whole and names team-1, so the team id is the only reason left to refuse
        // it.
        preview.approveAbandon(token, workspace("team-2", "Other"));
        ADD_FAILURE() << "another team's request approved";
    } catch (const TrustBackendError& error) {
        EXPECT_STREQ(error.what(), "That request is for another team.");
    }
}

}  // namespace
}  // namespace tarnu
