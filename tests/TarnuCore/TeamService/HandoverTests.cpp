/*
 * Plays the hand-over of a team against a fake service: the owner offers it, an admin accepts with
 * a signature, and the owner's next listing of teams turns that into an owner entry in the log.
 * The fixture stands in for the service by keeping one offer, on the transfer route and on the
 * team's row, and by noting what is posted. Tests first add people to the log, call compared()
 * before offering, accepting or finishing, then count log entries to see what was written. The
 * refused cases share one body and differ in what they arrange after a good acceptance is in
 * place.
 */
#include <gtest/gtest.h>

#include <functional>

#include "MemberChangesFixture.h"

namespace tarnu::test {
namespace {

using Role = TeamWorkspace::Role;

// A team with B (admin) and C (member), and the service's hand-over routes:
// the offer it keeps (also on the team's row) and what was posted to it.
class Handover : public MemberChangesTest {
  public:
    // Without a founder the user owns the team; passing &owner makes the user someone else's
    // member. It has to run before the other helpers, because the routes are built from the id of
    // the team it starts.
    void setUp(const LogPersonKeys* founder = nullptr) {
        start(founder);
        const std::string path = "/v1/workspaces/" + team.id + "/transfer";
        // With no offer kept the answer is an empty object with status 200, not an error.
        fake.service.on("GET", path, [this](const FakeRequest&) {
            std::lock_guard lock(mutex);
            return FakeResponse{200, transfer ? nlohmann::json{{"transfer", *transfer}}.dump() : "{}"};
        });
        for (const std::string route : {path, path + "/accept"})
            fake.service.on("POST", route, [this, route](const FakeRequest& request) {
                // One handler serves both routes, and the route copied into the lambda tells an
                // offer from an acceptance in `posted`.
                std::lock_guard lock(mutex);
                posted.emplace_back(route, nlohmann::json::parse(request.body));
                return FakeResponse{200, "{}"};
            });
        // Refuses whoever asks, so a test can see whether the service's answer reaches the caller.
        fake.service.on("DELETE", path, FakeResponse{403, R"({"error":"forbidden"})"});
    }
    // The service keeps `offer`, on its own route and on the team's row.
    void keep(std::optional<nlohmann::json> offer) {
        {
            std::lock_guard lock(mutex);
            transfer = offer;
        }
        // The two mutexes are taken one after the other and never together, so no lock order has
        // to be kept between them.
        std::lock_guard lock(fake.model.mutex);
        auto& row = fake.model.teams.back();
        if (offer)
            row["transfer"] = *offer;
        else
            row.erase("transfer");
    }
    // B's acceptance of the user's offer, signed with `signer` and good
    // until `expires`.
    nlohmann::json accepted(std::int64_t expires, const Ed25519PrivateKey& signer) {
        // The signature covers team, old owner, new owner and expiry. That expiry is apart from
        // the offer's own expiresAt, a day ahead, so a case can let the acceptance run out while
        // the offer still stands.
        const Bytes acceptance = TeamOp::ownerAcceptance(team.id, me, b.userId, expires);
        const Bytes sig = LogSignature::sign(acceptance, LogPurpose::owner, signer);
        return {{"from", me},
                {"to", b.userId},
                {"expiresAt", now + 86'400},
                {"accepted", true},
                {"accept", {{"expires", expires}, {"sig", base64Encode(sig)}}}};
    }
    std::size_t entries() { return log().entries().size(); }

    std::optional<nlohmann::json> transfer;                      // guarded by mutex
    std::vector<std::pair<std::string, nlohmann::json>> posted;  // guarded by mutex
};

TEST_F(Handover, OnlyTheOwnerOffersAndOnlyToAnAdmin) {
    setUp();
    add(keys, b, TeamRole::admin);
    add(keys, c, TeamRole::member);
    compared();
    // Gives the log's refusal code, or nullopt when the offer went through. Other exceptions are
    // not caught and fail the test.
    const auto refusal = [&](const TeamMember& person) -> std::optional<LogError::Case> {
        try {
            teams()->offerOwnership(person, team);
        } catch (const LogRefusal& refused) {
            return refused.error();
        }
        return std::nullopt;
    };
    EXPECT_EQ(refusal(member(c, Role::admin)), LogError::Case::badRole) << "the signed role counts, not the row's";
    // This person is in no log entry at all, whatever role the row claims.
    EXPECT_EQ(refusal(member(logPerson("user-9", 0x29), Role::admin)), LogError::Case::notMember);
    EXPECT_EQ(refusal(member(b, Role::admin)), std::nullopt);
    std::lock_guard lock(mutex);
    // Three offers were tried and one was posted, so the two refusals came before anything was
    // sent.
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].second, (nlohmann::json{{"userId", b.userId}}));
    // The genesis and the two added members.
    EXPECT_EQ(log().entries().size(), 3u) << "an offer writes nothing to the log";
}

TEST_F(Handover, AnAdminAcceptsOnlyTheOwnersOfferToThemAndSignsItForSevenDays) {
    setUp(&owner);
    add(owner, keys, TeamRole::admin);
    add(owner, c, TeamRole::member);
    team.role = Role::admin;
    compared();
    const auto offer = [&](const std::string& from, const std::string& to) {
        keep(nlohmann::json{{"from", from}, {"to", to}, {"expiresAt", now + 86'400}, {"accepted", false}});
    };

    // No offer is kept yet, so the GET answers an empty object.
    EXPECT_EQ(teamErrorOf([&] { teams()->acceptOwnership(team); }), TeamError::Case::notFound);
    offer(owner.userId, c.userId);
    try {
        teams()->acceptOwnership(team);
        ADD_FAILURE() << "accepted an offer made to someone else";
    } catch (const TeamError& error) {
        // An offer made to someone else reads exactly like no offer at all, so the message is
        // compared as well as the type.
        EXPECT_STREQ(error.what(), TeamError::notFound(team.name).what());
    }
    // Addressed to the user this time, but coming from a plain member: the log names the owner,
    // and the `from` field of the offer is not taken at its word.
    offer(c.userId, me);
    EXPECT_THROW(teams()->acceptOwnership(team), LogRefusal) << "C does not own the team";

    offer(owner.userId, me);
    const std::size_t before = log().entries().size();
    teams()->acceptOwnership(team);
    // Accepting only signs and posts. The owner entry is left to the owner's side, in the listing
    // tested below.
    EXPECT_EQ(log().entries().size(), before);
    std::lock_guard lock(mutex);
    // The three attempts that failed above posted nothing.
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].first, "/v1/workspaces/" + team.id + "/transfer/accept");
    const nlohmann::json& body = posted[0].second;
    const std::int64_t expires = body["expires"];
    EXPECT_EQ(expires, now + TarnuTeamService::acceptanceLifetime);
    // The signed bytes are built again from the log's owner, this user and the posted expiry, so a
    // signature over another pair, team or time would not verify.
    EXPECT_TRUE(LogSignature::verify(*base64Decode(body["sig"].get<std::string>()),
                                     TeamOp::ownerAcceptance(team.id, owner.userId, me, expires), LogPurpose::owner,
                                     identity.signingPublicKey()));
}

TEST_F(Handover, TheListingWritesTheOwnerEntryOnceAndEveryReplayHasTheNewOwner) {
    setUp();
    add(keys, b, TeamRole::admin);
    compared();
    keep(accepted(now + 100, b.signing));
    const std::size_t before = entries();

    // Listing the teams is all it takes: the accepted offer on the row is completed on the way,
    // without a call of its own.
    const auto listed = teams()->workspaces();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_FALSE(listed[0].handover) << "completed in this listing";
    // The user steps down to admin and stays in the team; the listing shows this at once and the
    // replayed log agrees.
    EXPECT_EQ(listed[0].role, Role::admin);
    EXPECT_EQ(opsAfter(before), (std::vector<std::string>{"owner"}));
    const TeamLog replayed = log();
    const TeamState& last = replayed.states().back();
    EXPECT_EQ(last.owner, b.userId);
    EXPECT_EQ(last.role(me), TeamRole::admin);

    // The offer still listed: the user no longer owns the team and writes
    // nothing again.
    team.role = Role::admin;
    // Returns false and does not throw: a leftover offer is an ordinary state once the owner has
    // changed.
    EXPECT_FALSE(teams()->finishHandover(team));
    ASSERT_EQ(teams()->workspaces().size(), 1u);
    // Covers both the direct call and the second listing, since either could have written the
    // entry again.
    EXPECT_EQ(entries(), before + 1);
}

// An accepted offer that must not become an owner entry.
struct FinishCase {
    const char* name;
    // Runs after a valid acceptance is kept and before compared(), so a case may replace the
    // offer, append to the log or change a route.
    std::function<void(Handover&)> arrange;
    std::optional<LogError::Case> refusal;  // the log's code; none: false, or the error below
    std::optional<TeamError::Case> teamError;
};

class HandoverRefused : public Handover, public ::testing::WithParamInterface<FinishCase> {};

TEST_P(HandoverRefused, WritesNothingAndTheListingKeepsTheOffer) {
    setUp();
    add(keys, b, TeamRole::admin);
    add(keys, c, TeamRole::member);
    keep(accepted(now + 100, b.signing));
    GetParam().arrange(*this);
    compared();
    const std::size_t before = entries();

    std::optional<LogError::Case> refusal;
    std::optional<TeamError::Case> teamError;
    // Stays true when an exception leaves the call, so the check below has to look at the caught
    // codes as well: it fails only for a quiet success.
    bool wrote = true;
    try {
        wrote = teams()->finishHandover(team);
    } catch (const LogRefusal& refused) {
        refusal = refused.error();
    } catch (const TeamError& error) {
        teamError = error.kind();
    }
    EXPECT_FALSE(refusal == std::nullopt && teamError == std::nullopt && wrote);
    EXPECT_EQ(refusal, GetParam().refusal);
    EXPECT_EQ(teamError, GetParam().teamError);

    // Not wrapped in a try: the listing meets the same trouble as the call above, yet it must
    // still return the team with its offer.
    const auto listed = teams()->workspaces();
    ASSERT_EQ(listed.size(), 1u);
    ASSERT_TRUE(listed[0].handover);
    EXPECT_EQ(listed[0].handover->to, b.userId);
    EXPECT_EQ(log().states().back().owner, me);
    // Only the entries the case itself arranged: none from the hand-over.
    for (const auto& op : opsAfter(before)) EXPECT_NE(op, "owner");
}

// Cases without a code expect a plain false, the others the log's refusal or a TeamError.
// "expired" sets the expiry to `now` itself, so an acceptance is no longer good in the second it
// names. "rotationDue" removes C, after which the log takes no owner entry until the key is
// rotated.
INSTANTIATE_TEST_SUITE_P(
    Offers, HandoverRefused,
    ::testing::Values(FinishCase{"notAccepted",
                                 [](Handover& h) {
                                     auto offer = h.accepted(h.now + 100, h.b.signing);
                                     offer["accepted"] = false;
                                     h.keep(offer);
                                 }},
                      FinishCase{"noAcceptance",
                                 [](Handover& h) {
                                     auto offer = h.accepted(h.now + 100, h.b.signing);
                                     offer.erase("accept");
                                     h.keep(offer);
                                 }},
                      FinishCase{"signatureNotBase64",
                                 [](Handover& h) {
                                     // Text that cannot be decoded counts like a missing
                                     // acceptance and gives false; badAcceptSig is for a signature
                                     // that decodes but does not verify.
                                     auto offer = h.accepted(h.now + 100, h.b.signing);
                                     offer["accept"]["sig"] = "not base64!";
                                     h.keep(offer);
                                 }},
                      // The service relays an acceptance B never signed.
                      FinishCase{"notTheNewOwnersSignature",
                                 [](Handover& h) { h.keep(h.accepted(h.now + 100, h.c.signing)); },
                                 LogError::Case::badAcceptSig},
                      FinishCase{"expired", [](Handover& h) { h.keep(h.accepted(h.now, h.b.signing)); },
                                 LogError::Case::acceptExpired},
                      FinishCase{"rotationDue", [](Handover& h) { h.write(h.keys, TeamOp::Remove{h.c.userId}); },
                                 LogError::Case::rotationDue},
                      FinishCase{"logMovedFiveTimes",
                                 [](Handover& h) {
                                     // Every append is answered as if someone else had written
                                     // first, so trying again never helps and the call has to give
                                     // up with an error.
                                     h.fake.service.on("POST", "/v1/workspaces/" + h.team.id + "/log",
                                                       FakeResponse{409, R"({"error":"log_moved"})"});
                                 },
                                 std::nullopt, TeamError::Case::serviceTrouble}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Handover, CancellingAsksTheServiceWhateverTheRoleAndPassesItsAnswerOn) {
    setUp(&owner);
    add(owner, keys, TeamRole::viewer);
    team.role = Role::viewer;
    EXPECT_THROW(teams()->cancelOwnership(team), TarnuAPI::ServiceError);
    // One DELETE from a viewer shows that the role was not judged on this computer and that the
    // refusal was not tried again.
    EXPECT_EQ(fake.service.requests("DELETE", "/v1/workspaces/" + team.id + "/transfer").size(), 1u);
}

}  // namespace
}  // namespace tarnu::test
