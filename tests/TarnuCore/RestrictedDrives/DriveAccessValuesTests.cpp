/*
 * Checks the small values behind restricted drives without a server: roles, progress text, access
 * records, error sentences and the list of people. Most cases are tables, where a loop builds one
 * value per row and compares it with a literal written out in the row. The access list is then
 * followed along its path: entries are put in and sorted, the list becomes JSON bytes, and decode
 * turns those bytes back into an equal list. The last test goes one step further and opens fixed
 * ciphertexts through a Vault, so a change to a label or a stored layout shows up as a failure.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "TarnuCore/Platform/ISO8601.h"
#include "TarnuCore/RestrictedDrives/DriveAccess.h"
#include "TarnuCore/RestrictedDrives/DriveAccessError.h"
#include "TarnuCore/RestrictedDrives/DriveAccessList.h"
#include "TarnuCrypto/Digest.h"
#include "TarnuCrypto/PurposeLabels.h"
#include "TarnuCrypto/Vault.h"

namespace tarnu {
namespace {

// These ids are written in lower case, while the stored list below spells the same id in upper
// case. UUIDs are compared as values, so the spelling here does not matter.
const UUID driveA = *UUID::parse("6f1c1b8a-0000-4000-8000-00000000a1b2");
const UUID driveB = *UUID::parse("0b4a8f6e-2a1c-4f3e-9d7b-5c6e1a2b3c4d");
const UUID accessB = *UUID::parse("3f2a9c4e-8b1d-4f6a-9e2c-5d7b8a1c0e4f");

TEST(DriveRoleValues, OnlyTheExactRawValuesAreRoles) {
    EXPECT_EQ(driveRoleFromRawValue("editor"), DriveRole::editor);
    EXPECT_EQ(driveRoleFromRawValue("viewer"), DriveRole::viewer);
    // Near misses: wrong case, an empty text, a leading space and an unknown word. There is no
    // trimming or case folding on the way in.
    for (const char* text : {"Editor", "VIEWER", "", " editor", "owner"}) {
        EXPECT_FALSE(driveRoleFromRawValue(text)) << text;
        // The same text must fail on both paths: the plain lookup returns an empty result, while
        // reading from JSON throws, so a document with an unknown role cannot yield a default one.
        EXPECT_ANY_THROW((void)nlohmann::json(text).get<DriveRole>()) << text;
    }
    EXPECT_EQ(nlohmann::json(DriveRole::viewer).dump(), "\"viewer\"");
}

TEST(ReencryptionProgressValues, FractionAndSizeText) {
    using Phase = ReencryptionProgress::Phase;
    struct Case {
        Phase phase;
        std::uint64_t done, total;
        double fraction;
        std::string text;
    };
    for (const auto& c : {
             // With a total of 0 there is nothing to divide by, so the phase decides the fraction:
             // 0 while preparing or copying, 1 from cleaning up on. In the larger rows both
             // amounts share the total's unit. KB is rounded to whole numbers (2,600 gives 3),
             // larger units to one decimal with a trailing zero dropped (1,260,000 of 2,000,000
             // gives "1.3 of 2 MB").
             Case{Phase::preparing, 0, 0, 0.0, "0 of 0 bytes"},
             Case{Phase::copying, 0, 0, 0.0, "0 of 0 bytes"},
             Case{Phase::cleaningUp, 0, 0, 1.0, "0 of 0 bytes"},
             Case{Phase::done, 0, 0, 1.0, "0 of 0 bytes"},
             Case{Phase::copying, 1, 4, 0.25, "1 of 4 bytes"},
             Case{Phase::copying, 0, 1, 0.0, "0 of 1 byte"},
             Case{Phase::copying, 9, 4, 1.0, "9 of 4 bytes"},  // more than announced: capped at 1
             Case{Phase::copying, 500'000'000, 3'400'000'000, 500.0 / 3400.0, "0.5 of 3.4 GB"},
             Case{Phase::copying, 2'600, 12'000, 2600.0 / 12000.0, "3 of 12 KB"},
             Case{Phase::copying, 1'260'000, 2'000'000, 0.63, "1.3 of 2 MB"},
             Case{Phase::done, 3'400'000'000, 3'400'000'000, 1.0, "3.4 of 3.4 GB"},
             // The total's unit is the one it rounds to, as every screen writes it.
             Case{Phase::copying, 500'000, 999'999, 500'000.0 / 999'999.0, "0.5 of 1 MB"},
             Case{Phase::copying, 1'200'000'000'000'000'000, 2'000'000'000'000'000'000, 1.2e18 / 2e18, "1.2 of 2 EB"},
         }) {
        // The second and third members are 0 in every row, so the results depend on the phase and
        // the two byte counts.
        const ReencryptionProgress progress{c.phase, 0, 0, c.done, c.total};
        // Compares within a few units in the last place, since a quotient such as 1,260,000 /
        // 2,000,000 need not have exactly the same bits as the literal 0.63.
        EXPECT_DOUBLE_EQ(progress.fraction(), c.fraction) << c.text;
        EXPECT_EQ(progress.sizeText(), c.text);
    }
    EXPECT_EQ(rawValue(Phase::cleaningUp), "cleaningUp");
}

TEST(DriveAccessValues, SharedPeopleAndOpening) {
    // The drive id and the access id are both driveA here. The fork below gets its own drive id
    // but keeps this access id, which is what ties the two drives together.
    const DriveAccess source{driveA, driveA, 2, DriveRole::editor, std::nullopt, false, false};
    DriveAccess fork = source;
    fork.driveId = driveB;
    DriveAccess other = fork;
    other.accessId = accessB;
    // Sharing needs the same access id and a different drive id. A drive therefore does not share
    // with itself, and other fails against fork because its access id is accessB.
    EXPECT_FALSE(source.sharesPeople(source));
    EXPECT_TRUE(source.sharesPeople(fork));
    EXPECT_TRUE(fork.sharesPeople(source));
    EXPECT_FALSE(fork.sharesPeople(other));
    EXPECT_EQ(source.id(), driveA);

    // Listed among the people is not being on the drive.
    DriveAccess listedOnly = source;
    // Opening depends on the role held in the record itself. With it cleared, canOpen is false
    // even though the people list still names an editor.
    listedOnly.role.reset();
    listedOnly.people = std::vector<DrivePerson>{{"user-1", "", DriveRole::editor}};
    listedOnly.restricting = true;
    EXPECT_FALSE(listedOnly.canOpen());
    EXPECT_TRUE(listedOnly.stillReadableByTeam());
    EXPECT_TRUE(source.canOpen());
    EXPECT_NE(listedOnly, source);
    // No list is not an empty list.
    DriveAccess empty = source;
    // The source has no list at all (nullopt), and this one has a list with nobody in it. Equality
    // must keep the two states apart.
    empty.people = std::vector<DrivePerson>{};
    EXPECT_NE(empty, source);
}

TEST(DriveAccessErrorValues, EverySentenceWithANameAndWithout) {
    using Make = DriveAccessError (*)(const std::string&);
    struct Case {
        Make make;
        DriveAccessError::Case kind;
        std::string before, after;
    };
    for (const auto& c : {
             Case{DriveAccessError::notOnDrive, DriveAccessError::Case::notOnDrive, "You're not on ",
                  ". Ask someone on it to add you."},
             Case{DriveAccessError::alreadyRestricted, DriveAccessError::Case::alreadyRestricted, "",
                  " is already private. Change who's on it instead."},
             Case{DriveAccessError::stillRestricting, DriveAccessError::Case::stillRestricting, "",
                  " is still being made private. Try again when that's done."},
             Case{DriveAccessError::notInTeam, DriveAccessError::Case::notInTeam, "",
                  " isn't in this team yet, or their app hasn't finished joining."},
             Case{DriveAccessError::keyChanged, DriveAccessError::Case::keyChanged, "",
                  "'s key changed since they were added to this drive. Check it with them, then add them again."},
         }) {
        // The empty name shows that the name is spliced in as it is, with no substitute word:
        // alreadyRestricted then reads " is already private. ...", starting with the space.
        for (const std::string name : {"Design", ""}) {
            const DriveAccessError error = c.make(name);
            EXPECT_EQ(error.what(), c.before + name + c.after);
            EXPECT_EQ(error.kind(), c.kind);
            EXPECT_EQ(error.payload(), name);
            EXPECT_EQ(error, c.make(name));
            // Same kind but another name, so the payload has to take part in equality. The
            // reverse, one name under two kinds, is checked after the loops.
            EXPECT_NE(error, c.make(name + "s"));
        }
    }
    struct Plain {
        DriveAccessError error;
        std::string text;
    };
    for (const auto& c : {
             Plain{DriveAccessError::mainDrive(), "The team's main drive is open to everyone in the team."},
             Plain{DriveAccessError::lastPerson(), "That's the last person on this drive. Delete the drive instead."},
             Plain{DriveAccessError::notManager(), "Only the team's owner and admins can change who's on a drive."},
             Plain{DriveAccessError::noPeople(), "Pick who can open this drive."},
         }) {
        EXPECT_EQ(c.error.what(), c.text);
        EXPECT_TRUE(c.error.payload().empty());
    }
    EXPECT_NE(DriveAccessError::mainDrive(), DriveAccessError::noPeople());
    EXPECT_NE(DriveAccessError::notOnDrive("A"), DriveAccessError::stillRestricting("A"));
    // Compares characters. EXPECT_EQ on two C strings would compare their addresses instead.
    EXPECT_STREQ(AccessListError::stale("Design").what(),
                 "Design's list of people isn't up to date. Try again in a moment.");
    EXPECT_STREQ(AccessListError::stale("").what(), "'s list of people isn't up to date. Try again in a moment.");
}

TEST(ForkAccessValues, SameCaseAndPeople) {
    const ForkAccess only{ForkAccess::Only{{{"user-1", DriveRole::editor}}}};
    // The extra parentheses keep the macro from splitting its argument at the comma inside the
    // braces.
    EXPECT_EQ(only, (ForkAccess{ForkAccess::Only{{{"user-1", DriveRole::editor}}}}));
    EXPECT_NE(only, (ForkAccess{ForkAccess::Only{{{"user-1", DriveRole::viewer}}}}));
    EXPECT_NE(ForkAccess{ForkAccess::SameAsSource{}}, ForkAccess{ForkAccess::Everyone{}});
    EXPECT_NE(only, ForkAccess{ForkAccess::Only{}});
}

// ---- The access list value ------------------------------------------------------

std::chrono::system_clock::time_point at(std::int64_t seconds) {
    return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}

// Makes an entry whose id, date and role matter to the test; the email follows from the id and
// there is no signing key.
DriveAccessList::Entry person(const std::string& id, std::int64_t added, DriveRole role = DriveRole::viewer) {
    return {id, id + "@example.com", role, Bytes(32, 1), std::nullopt, at(added)};
}

std::vector<std::string> order(const DriveAccessList& list) {
    std::vector<std::string> ids;
    for (const auto& each : list.people) ids.push_back(each.userId);
    return ids;
}

TEST(DriveAccessListValue, PutKeepsOneEntryPerPersonSortedByDateThenId) {
    // The constructor keeps "a" twice, and putting "c" leaves both in place, as put replaces
    // entries of the id it is given and then sorts the whole list. Putting "a" at 20 later removes
    // both the one at 10 and the one at 30.
    DriveAccessList list("t42", driveA, 1, {person("b", 10), person("a", 10), person("a", 30)});
    EXPECT_EQ(list.format, 1);
    list.put(person("c", 10));
    EXPECT_EQ(order(list), (std::vector<std::string>{"a", "b", "c", "a"}));
    // A person listed twice (an edit elsewhere) is left once; equal dates go
    // by id in scalar order ("Z" before "b", "é" after "z").
    list.put(person("a", 20, DriveRole::editor));
    list.put(person("Z", 10));
    // The letter "é" as its two UTF-8 bytes, so the test does not depend on the encoding of the
    // source.
    list.put(person("\xc3\xa9", 10));
    list.put(person("z", 10));
    EXPECT_EQ(order(list), (std::vector<std::string>{"Z", "b", "c", "z", "\xc3\xa9", "a"}));
    // Stops the test here if the entry is missing, because the next line dereferences it.
    ASSERT_TRUE(list.entry("a"));
    EXPECT_EQ(list.entry("a")->role, DriveRole::editor);
    EXPECT_FALSE(list.entry("nobody"));
    // Re-adding moves the person to their new date.
    list.put(person("Z", 40));
    EXPECT_EQ(order(list).back(), "Z");
}

TEST(DriveAccessListValue, PublicKeyDataIsExactly32DecodedBytes) {
    DriveAccessList::Entry entry = person("a", 1);
    EXPECT_EQ(entry.publicKey, "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=");
    EXPECT_EQ(entry.publicKeyData(), Bytes(32, 1));
    // The 31-byte, 32-byte and 33-byte keys all take 44 base64 characters, so the length of the
    // text cannot tell them apart and the decoded size has to be checked. Each call reads the
    // current text, which is why assigning publicKey is enough.
    for (const std::string text : {std::string("AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQ=="),  // 31 bytes
                                   std::string("AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEB"),  // 33 bytes
                                   std::string("not base64!"), std::string()}) {
        entry.publicKey = text;
        EXPECT_FALSE(entry.publicKeyData()) << text;
    }
}

TEST(DriveAccessListValue, StoredFormAndStrictReading) {
    DriveAccessList list("t42", driveA, 3, {});
    list.put({"user-1", "ada@example.com", DriveRole::editor, Bytes(32, 1), Bytes(32, 2),
              *parseWholeSecondISO8601("2025-03-04T10:15:00Z")});
    // These seconds are 2025-03-04T10:15:00Z, the same moment as the first person's date, so the
    // order of the two entries rests on their ids.
    list.put(person("user-2", 1'741'083'300));
    const Bytes json = list.json();
    // The exact bytes matter: keys in alphabetical order, no spaces, upper-case ids, dates in
    // whole seconds. A missing signing key is left out rather than written as null, as user-2
    // shows.
    EXPECT_EQ(
        std::string(json.begin(), json.end()),
        R"({"accessId":"6F1C1B8A-0000-4000-8000-00000000A1B2","format":1,"keyVersion":3,"people":[)"
        R"({"added":"2025-03-04T10:15:00Z","email":"ada@example.com","publicKey":)"
        R"("AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=","role":"editor","signingKey":)"
        R"("AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=","userId":"user-1"},)"
        R"({"added":"2025-03-04T10:15:00Z","email":"user-2@example.com","publicKey":)"
        R"("AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=","role":"viewer","userId":"user-2"}],"workspaceId":"t42"})");
    EXPECT_EQ(DriveAccessList::decode(json), list);

    // Returns the stored document with one key taken out, parsing it afresh on each call so that
    // removals do not add up. A "people." prefix, seven characters long, aims at the first person,
    // who has every key including signingKey; the bare "people" removes the whole array.
    auto without = [&](const std::string& key) {
        auto document = nlohmann::json::parse(json.begin(), json.end());
        if (key.rfind("people.", 0) == 0)
            document["people"][0].erase(key.substr(7));
        else
            document.erase(key);
        return toBytes(document.dump());
    };
    for (const std::string key : {"accessId", "format", "keyVersion", "people", "workspaceId", "people.added",
                                  "people.email", "people.publicKey", "people.role", "people.userId"})
        EXPECT_ANY_THROW(DriveAccessList::decode(without(key))) << key;
    EXPECT_NO_THROW(DriveAccessList::decode(without("people.signingKey")));
    auto bad = nlohmann::json::parse(json.begin(), json.end());
    bad["people"][0]["role"] = "Editor";
    EXPECT_ANY_THROW(DriveAccessList::decode(toBytes(bad.dump())));
}

// Sealed by an independent implementation (HKDF-SHA256 over the master key
// with the label as info, AES-256-GCM with the label as associated data), so
// the labels and the layout of both stored forms stay fixed.
TEST(RestrictedDriveLabels, PinnedBySealedVectors) {
    // A label goes into both the derived key and the authenticated data, so changing one would
    // leave data already sealed under it impossible to open.
    EXPECT_EQ(labels::keptDriveKey, "tarnu-kept-drive-key-v1");
    EXPECT_EQ(labels::driveAccessList, "tarnu-drive-access-list-v1");

    const Vault account(SymmetricKey(Bytes(32, 0x31)));
    const Bytes kept = *fromHex(
        "0707070707070707070707074a90d181385bc278ba799057e39ebd6cbfb85d54a8053910ffb0d424b1c2937f21fc66034152db790a92"
        "482fcf91f710");
    EXPECT_EQ(account.openMetadata(kept, labels::keptDriveKey), Bytes(32, 0x42));

    // A list of format 2 with a key this system does not write reads like any other.
    const Vault driveKey(SymmetricKey(Bytes(32, 0x55)));
    const Bytes sealed = *fromHex(
        "090909090909090909090909fb41a93cc0235169a88ec16b3604a2ce2f3e4ca0a0a1b07be9d075a78171f805ecf1897b6f4f2a8d6f5848"
        "111508f611b672a80e577c8b0294d45f5b4026bdcd290efc52b03de1129b1d4f81d84168395c98be6415f8d6f6e8f4e367f36158d6f5"
        "30f37604ebb1a4b4dbf8d240998119b1a44c8a63337b923c6bf0d54775ed4eccd3cb632c1f5e7c63dc9764cbb20ead34b1b23e5105d5"
        "c4798f4ac8cb2519ad90555050fdddf95acba6889b949418f1ba5497472a212dfd59a13b29257658f701a067ed63b4ed359509b41558"
        "6c68fbfb0a2d5ad9e4afc33ab34d007fffbff27d7dce383b0109fbf884bd1c6373c23c0448bc29807134712170bb7d6c0fde33739c86"
        "9f394e27bea652db38ecf9a574753e78e1efb375120a696b129e1d593e46");
    const DriveAccessList list = DriveAccessList::decode(driveKey.openMetadata(sealed, labels::driveAccessList));
    // The format is kept as read, not reset to the 1 that a newly built list carries.
    EXPECT_EQ(list.format, 2);
    EXPECT_EQ(list.workspaceId, "t42");
    EXPECT_EQ(list.accessId, driveA);
    EXPECT_EQ(list.keyVersion, 3);
    // The checks below index the first person, so the test has to stop here if the count is wrong.
    ASSERT_EQ(list.people.size(), 1u);
    EXPECT_EQ(list.people[0].userId, "user-1");
    EXPECT_EQ(list.people[0].added, *parseWholeSecondISO8601("2025-03-04T10:15:00Z"));
    EXPECT_FALSE(list.people[0].signingKey);
}

}  // namespace
}  // namespace tarnu
