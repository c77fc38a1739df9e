/*
 * Checks the small value types around teams: what a role may do, what a default-made value
 * contains, and how a typed key fingerprint is compared. The fingerprint tests share a fixture
 * that builds one approval with two fixed keys and derives from it the text as shown and its bare
 * digits. Their inputs are variations of those two strings, so no expected fingerprint is written
 * out.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "TarnuCore/Teams/TeamTypes.h"
#include "TarnuCrypto/Teams/IdentityKey.h"

namespace tarnu {
namespace {

using Role = TeamWorkspace::Role;

TEST(TeamWorkspaceRole, RanksAndPowers) {
    struct Row {
        Role role;
        int rank;
        bool canManage, readOnly;
    };
    for (const auto& [role, expectedRank, manages, readOnly] : std::vector<Row>{{Role::owner, 3, true, false},
                                                                                {Role::admin, 2, true, false},
                                                                                {Role::member, 1, false, false},
                                                                                {Role::viewer, 0, false, true}}) {
        EXPECT_EQ(rank(role), expectedRank) << rawValue(role);
        EXPECT_EQ(canManage(role), manages) << rawValue(role);
        EXPECT_EQ(isReadOnly(role), readOnly) << rawValue(role);
        TeamWorkspace team;
        team.role = role;
        EXPECT_EQ(team.isReadOnly(), readOnly);
    }

    auto sorted = std::vector<Role>{Role::member, Role::viewer, Role::owner, Role::admin};
    std::sort(sorted.begin(), sorted.end(), [](Role a, Role b) { return rank(a) > rank(b); });
    // Sorting by falling rank gives owner, admin, member, viewer, so allRoles has to be listed in
    // that order. assignable runs the other way and leaves out owner.
    EXPECT_EQ(sorted, (std::vector<Role>(TeamWorkspace::allRoles.begin(), TeamWorkspace::allRoles.end())));
    EXPECT_EQ((std::vector<Role>(TeamWorkspace::assignable.begin(), TeamWorkspace::assignable.end())),
              (std::vector<Role>{Role::viewer, Role::member, Role::admin}));
}

TEST(TeamValues, FreshValuesCarryNothingOptional) {
    EXPECT_FALSE(TeamWorkspace{}.handover);
    EXPECT_FALSE(TeamApproval{}.code);
    TeamWorkspace team;
    team.id = "t1";
    EXPECT_EQ((TeamJoin{TeamJoin::Joined{team}}).workspace(), team);
    // A waiting join names its team but is no team yet.
    EXPECT_EQ((TeamJoin{TeamJoin::Waiting{"Studio", "ana@example.com"}}).workspace(), std::nullopt);
    EXPECT_EQ(EmailCodeStep::showing("012345"), (EmailCodeStep{EmailCodeStep::Kind::code, "012345"}));
    EXPECT_NE(EmailCodeStep::showing("012345"), EmailCodeStep::showing("012346"));
}

class Fingerprint : public ::testing::Test {
  protected:
    // Members are initialised in the order they are declared: shown reads approval, and digits
    // reads shown. Moving one above the member it reads would use an object that is not yet built.
    TeamApproval approval = [] {
        TeamApproval made;
        made.email = "ana@example.com";
        made.publicKey = Bytes(32, 0x11);
        made.signingKey = Bytes(32, 0x22);
        return made;
    }();
    std::string shown = approval.keyFingerprint();
    // The 16 digits as shown, without the group spaces.
    std::string digits = [this] {
        std::string text = shown;
        std::erase(text, ' ');
        return text;
    }();

    static std::string lower(std::string text) {
        // std::tolower is undefined for negative values other than EOF, and a plain char may be
        // negative, hence the cast.
        for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
        return text;
    }
    std::string changedAt(std::size_t at) const {
        std::string text = digits;
        // Puts in a different digit that is still valid, so the text stays complete and the answer
        // is false, not nothing.
        text[at] = text[at] == '0' ? '1' : '0';
        return text;
    }
};

TEST_F(Fingerprint, IsTheIdentityFingerprintOfBothKeys) {
    EXPECT_EQ(shown, IdentityKey::fingerprint(approval.publicKey, ByteView(*approval.signingKey)));
    // 16 digits in groups of four need three spaces, which makes 19.
    ASSERT_EQ(shown.size(), 19u);
    TeamApproval withoutSigning = approval;
    // The signing key is optional. Without it the fingerprint covers the public key alone and
    // comes out different.
    withoutSigning.signingKey.reset();
    EXPECT_EQ(withoutSigning.keyFingerprint(), IdentityKey::fingerprint(approval.publicKey, std::nullopt));
    EXPECT_NE(withoutSigning.keyFingerprint(), shown);
}

TEST_F(Fingerprint, TypedTextMatchesOrGivesNoAnswer) {
    // Sixteen characters that look like digits but take three bytes apiece. They must not be read
    // as ordinary zeros.
    std::string fullWidth;
    for (int i = 0; i < 16; ++i) fullWidth += "\xEF\xBC\x90";  // U+FF10 FULLWIDTH DIGIT ZERO
    struct Row {
        std::string typed;
        std::optional<bool> answer;
    };
    // There are three answers: true for a match, false for a complete fingerprint of another key,
    // and nothing for text that is no fingerprint. With 15 or 17 digits, or a G among them, the
    // answer is nothing. Changing the first or the last digit gives false, so both ends are
    // compared.
    for (const auto& [typed, answer] : std::vector<Row>{
             {shown, true},
             {lower(shown), true},
             {digits, true},
             {digits.substr(0, 4) + "-" + digits.substr(4, 4) + "-" + digits.substr(8, 4) + "-" + digits.substr(12),
              true},
             {"  " + digits.substr(0, 8) + "\n" + digits.substr(8) + "\t", true},
             {digits.substr(0, 8) + "\xC2\xA0" + digits.substr(8), true},  // a pasted no-break space
             {digits.substr(0, 15), std::nullopt},
             {digits + "0", std::nullopt},
             {digits.substr(0, 15) + "G", std::nullopt},
             {fullWidth, std::nullopt},
             {"", std::nullopt},
             {changedAt(15), false},
             {changedAt(0), false},
         }) {
        EXPECT_EQ(approval.fingerprintMatches(typed), answer) << typed;
    }
}

}  // namespace
}  // namespace tarnu
