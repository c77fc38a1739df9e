/*
 * Tests how an Abandon record is read from JSON and how it is verified against a team, its
 * genesis, an owner and a list of admins. `signedBy` builds a record, collects approvals and lets
 * the proposer sign the result; `verdict` passes that object to Abandon::verify and turns the
 * outcome into an optional code, with nullopt for an accepted record. The reader test feeds
 * altered JSON straight to fromJSON, while the other two tests go through `verdict`. Approvals
 * have to be in the record before the proposer signs, because that signature covers them too.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "TarnuCore/Teams/Abandon.h"
#include "TarnuCore/Teams/LogError.h"
#include "TarnuCrypto/Base64.h"
#include "support/TestLogBuilder.h"

namespace tarnu {
namespace {

using Code = LogError::Case;
using test::LogPersonKeys;

const LogPersonKeys owner = test::logPerson("owner", 0x01);
const LogPersonKeys a1 = test::logPerson("a1", 0x02);
const LogPersonKeys a2 = test::logPerson("a2", 0x03);
const LogPersonKeys a3 = test::logPerson("a3", 0x04);
const LogPersonKeys a4 = test::logPerson("a4", 0x05);
// The id "zz" sorts after "a1" to "a4", so an outsider's approval can stand last without breaking
// the ascending order. A refusal then comes from who approved and not from the shape of the list.
const LogPersonKeys outsider = test::logPerson("zz", 0x06);
const std::string team = "0123456789abcdef0123456789abcdef";
const Bytes genesis(32, 0x47);

Abandon::Signer signer(const LogPersonKeys& p) { return {p.userId, p.signing.publicKey()}; }

Abandon record(const LogPersonKeys& by) { return {team, genesis, "bad upgrade", 1'700'000'000, by.userId, {}}; }

// The record approved by `approvers` (given in ascending order) and signed
// by its proposer.
LogObject signedBy(const LogPersonKeys& by, std::vector<const LogPersonKeys*> approvers) {
    auto r = record(by);
    // Each approval is made while the earlier ones are already in the list, and the result still
    // verifies, so an approval does not cover the other approvals.
    for (const auto* p : approvers) r.approvals.push_back(r.approval(p->userId, p->signing));
    // Signing comes last: an approval appended after this step makes the proposer's signature
    // fail, as the "approval added after signing" case shows.
    return r.signedWith(by.signing);
}

// The owner is passed apart from `admins` in each call, so a test lists only the admins it wants
// counted. Only a LogError becomes a code; another exception leaves this helper and fails the
// test.
std::optional<Code> verdict(const LogObject& object, std::vector<const LogPersonKeys*> admins,
                            std::string_view expectedTeam = team, ByteView expectedGenesis = genesis) {
    std::vector<Abandon::Signer> signers;
    for (const auto* p : admins) signers.push_back(signer(*p));
    try {
        Abandon::verify(object, expectedTeam, expectedGenesis, signer(owner), signers);
        return std::nullopt;
    } catch (const LogError& error) {
        return error.code();
    }
}

JSONValue validJSON() {
    auto r = record(a1);
    // These are filler bytes of the right length, not real signatures. The reader accepts them
    // because it judges shape only; checking signatures is left to verify.
    r.approvals = {{"a1", Bytes(64, 1)}, {"a2", Bytes(64, 2)}};
    return r.json();
}

TEST(Abandon, TheReaderRefusesEveryOtherShape) {
    EXPECT_EQ(Abandon::fromJSON(validJSON()).approvals.size(), 2u);
    const JSONValue sig64(base64Encode(Bytes(64, 1)));
    // Keeps the ids in the order given, repeats included, so that the rows below can offer
    // unsorted and duplicate approvers.
    auto approvals = [](std::vector<std::string> ids) {
        JSONValue::Array list;
        for (auto& id : ids) list.push_back(JSONValue::Object{{"by", id}, {"sig", base64Encode(Bytes(64, 1))}});
        return JSONValue(std::move(list));
    };
    std::vector<std::string> thousand;
    // The zero padding makes text order equal to number order: "u0999" sorts before "u1000",
    // whereas "u10" would sort before "u9". Without it the long lists would be refused for their
    // order and say nothing about the limit.
    for (int i = 0; i < 1001; ++i) thousand.push_back(fmt::format("u{:04}", i));
    // The first 1000 ids, "u0000" to "u0999", sit exactly at the limit. The full list adds only
    // "u1000" and has to be refused.
    std::vector<std::string> exactly(thousand.begin(), thousand.begin() + 1000);
    EXPECT_EQ(Abandon::fromJSON(validJSON().setting("approvals", approvals(exactly))).approvals.size(), 1000u);

    // All rows but the last two change one member of a freshly built valid record, so a refusal
    // can be traced to that change.
    const std::vector<std::pair<const char*, JSONValue>> refused = {
        {"empty approvals", validJSON().setting("approvals", JSONValue(JSONValue::Array{}))},
        {"1001 approvals", validJSON().setting("approvals", approvals(thousand))},
        {"out of order", validJSON().setting("approvals", approvals({"b", "a"}))},
        {"twice by one", validJSON().setting("approvals", approvals({"a", "a"}))},
        {"v 2", validJSON().setting("v", 2)},
        {"v as text", validJSON().setting("v", "1")},
        {"extra member", validJSON().setting("extra", 1)},
        {"missing member", validJSON().removing("reason")},
        {"at -1", validJSON().setting("at", -1)},
        {"upper-case team", validJSON().setting("team", "0123456789ABCDEF0123456789ABCDEF")},
        {"short team", validJSON().setting("team", "0123")},
        {"31-byte genesis", validJSON().setting("genesis", base64Encode(Bytes(31, 1)))},
        {"non-canonical genesis", validJSON().setting("genesis", base64Encode(Bytes(32, 1)).substr(0, 43) + "B")},
        {"other op", validJSON().setting("op", "resolve")},
        {"long reason", validJSON().setting("reason", std::string(1025, 'r'))},
        {"empty by", validJSON().setting("by", "")},
        {"long by", validJSON().setting("by", std::string(129, 'b'))},
        {"approval with extra member", validJSON().setting("approvals", JSONValue(JSONValue::Array{JSONValue::Object{
                                                                            {"by", "a"}, {"sig", sig64}, {"x", 1}}}))},
        {"63-byte sig", validJSON().setting("approvals", JSONValue(JSONValue::Array{JSONValue::Object{
                                                             {"by", "a"}, {"sig", base64Encode(Bytes(63, 1))}}}))},
        {"duplicate key", JSONValue(JSONValue::Object{{"v", 1}, {"v", 1}})},
        {"not an object", JSONValue(JSONValue::Array{})},
    };
    // A row that is wrongly accepted is reported by name without ending the loop, so one run shows
    // all such rows.
    for (const auto& [name, json] : refused) {
        try {
            Abandon::fromJSON(json);
            ADD_FAILURE() << name;
        } catch (const LogError& error) {
            EXPECT_EQ(error.code(), Code::schema) << name;
        }
    }
}

TEST(Abandon, VerifyGivesEachCodeInOrder) {
    const std::vector<const LogPersonKeys*> admins{&a1, &a2};
    const auto good = signedBy(a1, {&a1, &a2});
    EXPECT_EQ(verdict(good, admins), std::nullopt);

    auto bytes = *good.decoded();
    // The record still names a1 in `by`, whichever key signs it here. Signing with a2 therefore
    // gives a well-formed object whose signature does not belong to the named proposer.
    auto tampered = [&](const std::function<void(Abandon&)>& change, const LogPersonKeys& by) {
        auto r = Abandon::fromJSON(JCS::parse(bytes.first));
        change(r);
        return r.signedWith(by.signing);
    };
    // Valid JSON that is not canonical: spaces added.
    std::string spaced(bytes.first.begin(), bytes.first.end());
    // The space goes in right after the opening brace, so the text parses to the same values but
    // its bytes differ from the canonical encoding. The old signature is kept, and the expected
    // code is still encoding, not badSignature.
    spaced.insert(1, " ");
    const auto nonCanonical = LogObject::fromBytes(Bytes(spaced.begin(), spaced.end()), bytes.second);
    auto late = Abandon::fromJSON(JCS::parse(bytes.first));
    // a3's approval is genuine, sorts after "a2", and its case lists a3 as an admin. Only the
    // proposer's old signature, kept below, no longer fits.
    late.approvals.push_back(late.approval("a3", a3.signing));
    const LogObject lateObject{base64Encode(JCS::encode(late.json())), good.sig};
    // An approval over the record bytes instead of the unsigned bytes.
    auto overRecord = record(a1);
    // The a1 approval is proper, and the a2 one uses the right key and purpose but signs the
    // encoded record with a1's approval in it. The proposer then signs normally, which leaves the
    // signed bytes of a2's approval as the only error.
    overRecord.approvals = {overRecord.approval("a1", a1.signing)};
    overRecord.approvals.push_back(
        {"a2", LogSignature::sign(JCS::encode(overRecord.json()), LogPurpose::abandon, a2.signing)});

    struct Case {
        const char* name;
        LogObject object;
        std::vector<const LogPersonKeys*> admins;
        std::string team;
        Bytes genesis;
        std::optional<Code> code;
    };
    // Some rows have two possible errors and so fix the order of the checks. The empty-approvals
    // object is signed for another purpose, yet gives schema, so shape comes before the signature.
    // The outsider's own record also holds an outsider's approval, yet gives badSignature, so the
    // proposer is judged before the approvals.
    const std::vector<Case> cases = {
        {"not base64", {"!!", good.sig}, admins, team, genesis, Code::encoding},
        {"not canonical", nonCanonical, admins, team, genesis, Code::encoding},
        {"empty approvals", LogObject::signing(JCS::encode(record(a1).json()), LogPurpose::entry, a1.signing), admins,
         team, genesis, Code::schema},
        {"another team", good, admins, "ffffffffffffffffffffffffffffffff", genesis, Code::team},
        {"another genesis", good, admins, team, Bytes(32, 1), Code::genesis},
        {"proposer did not approve", signedBy(a1, {&a2}), admins, team, genesis, Code::badApproval},
        {"proposer not an admin", signedBy(outsider, {&a1, &a2, &outsider}), admins, team, genesis, Code::badSignature},
        {"approval added after signing", lateObject, {&a1, &a2, &a3}, team, genesis, Code::badSignature},
        {"approval by an outsider", signedBy(a1, {&a1, &outsider}), admins, team, genesis, Code::badApproval},
        {"approval over the record bytes", overRecord.signedWith(a1.signing), admins, team, genesis, Code::badApproval},
        {"signed by someone else", tampered([](Abandon&) {}, a2), admins, team, genesis, Code::badSignature},
    };
    for (const auto& c : cases) EXPECT_EQ(verdict(c.object, c.admins, c.team, c.genesis), c.code) << c.name;
}

TEST(Abandon, TheOwnerOrAMajorityOfAtLeastTwoAdmins) {
    const std::vector<const LogPersonKeys*> all{&a1, &a2, &a3, &a4};
    struct Case {
        std::size_t admins;
        std::vector<const LogPersonKeys*> approvers;
        bool accepted;
    };
    // More than half of the admins must approve, and at least two of them. With four admins two
    // approvals are exactly half and fail, while three pass; with three admins two are enough. A
    // single admin is a full majority of one but stays under the minimum of two. The owner's
    // approval suffices alone, with no admins or with four.
    const std::vector<Case> cases = {
        {0, {&owner}, true},   {4, {&owner}, true},   {1, {&a1}, false},      {2, {&a1}, false},
        {2, {&a1, &a2}, true}, {3, {&a1, &a2}, true}, {4, {&a1, &a2}, false}, {4, {&a1, &a2, &a3}, true},
    };
    for (const auto& c : cases) {
        const std::vector<const LogPersonKeys*> admins(all.begin(), all.begin() + c.admins);
        // The proposer has to be among the approvers, or the verdict would be badApproval instead
        // of threshold, so the first approver proposes.
        const auto& by = *c.approvers.front();
        auto code = verdict(signedBy(by, c.approvers), admins);
        EXPECT_EQ(code, c.accepted ? std::nullopt : std::optional(Code::threshold))
            << c.admins << " admins, " << c.approvers.size() << " approvals";
    }
    // The owner listed among the admins too is counted once, as the owner.
    EXPECT_EQ(verdict(signedBy(a1, {&a1}), {&a1, &owner}), Code::threshold);
}

}  // namespace
}  // namespace tarnu
