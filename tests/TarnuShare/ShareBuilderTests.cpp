/*
 * Checks how picked drive entries become a share link: which files are taken, under which paths,
 * when a pick is refused and what the sealed body holds. The tests fill a CatalogBuilder, turn
 * names into picks with pickOf() and pass them to ShareBuilder::selection(). The MakeShare tests
 * carry such a selection on to makeShare(), then open the result with the link's key and the
 * owner's vault, as the two sides would. Unique names, link addresses and expiry values are also
 * tested directly.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "ShareTest.h"
#include "Tarnu/Share/ShareBuilder.h"
#include "TarnuCrypto/Base64.h"
#include "TarnuCrypto/PurposeLabels.h"

namespace tarnu::test {
namespace {

using State = DriveEntry::State;
using Paths = std::vector<std::string>;

// Entries keep the order of names, which matters because the first pick to reach a file decides
// its path. The index is built anew on each call, so files added to the catalog since the last
// call are included.
ShareBuilder::Pick pickOf(const CatalogBuilder& built, const std::vector<std::string>& names,
                          DriveScope drive = DriveScope::main) {
    std::vector<DriveEntry> selected;
    for (const auto& name : names) selected.push_back(built.named(name));
    return {drive, selected, DriveIndex(built.catalog)};
}

Paths pathsOf(const ShareBuilder::Selection& selection) {
    Paths paths;
    for (const auto& file : selection.files) paths.push_back(file.path);
    return paths;
}

// Returns the reason for the refusal. If nothing is thrown, the failure is recorded first and the
// returned case only satisfies the return type.
ShareBuilder::Refusal::Case refusalOf(const std::vector<ShareBuilder::Pick>& picks) {
    try {
        ShareBuilder::selection(picks, std::nullopt);
    } catch (const ShareBuilder::Refusal& refusal) {
        return refusal.refusalCase();
    }
    ADD_FAILURE() << "no refusal";
    return ShareBuilder::Refusal::Case::empty;
}

TEST(ShareBuilder, FolderFilesSortLikeNamesAndBeginWithTheFolder) {
    CatalogBuilder built;
    const auto documents = built.folder("Documents");
    const auto trip = built.folder("Trip", documents);
    built.file("b.jpg", trip);
    built.file("a10.jpg", trip);
    built.file("A2.jpg", trip);
    built.file("a1.jpg", trip);
    // Files being deleted and files that exist only locally are passed over without refusing the
    // rest.
    built.file("gone.jpg", trip, State::deleting);
    built.file(".DS_Store", trip, State::localOnly);
    built.file("c.txt", built.folder("x", trip));

    const auto selection = ShareBuilder::selection({pickOf(built, {"Trip"})}, std::nullopt);
    // Case is ignored and digits compare as numbers; the folder's place in
    // the drive (inside Documents) does not show.
    EXPECT_EQ(pathsOf(selection), (Paths{"Trip/a1.jpg", "Trip/A2.jpg", "Trip/a10.jpg", "Trip/b.jpg", "Trip/x/c.txt"}));
    // With a single pick and no given title, the share takes the name of that pick.
    EXPECT_EQ(selection.title, "Trip");
    EXPECT_EQ(selection.files[0].drive, DriveScope::main);
    EXPECT_EQ(selection.files[0].entry, built.named("a1.jpg"));
}

TEST(ShareBuilder, TitlesFollowWhatWasPicked) {
    CatalogBuilder built;
    built.file("a.txt");
    built.file("b.txt");
    built.folder("Empty");
    // Several picks are titled by the files found, not by the number of picks: an empty folder and
    // one file give "1 file". A given title wins over both forms.
    const std::tuple<std::vector<std::string>, std::optional<std::string>, std::string> cases[] = {
        {{"a.txt"}, std::nullopt, "a.txt"},
        {{"a.txt", "b.txt"}, std::nullopt, "2 files"},
        {{"Empty", "a.txt"}, std::nullopt, "1 file"},
        {{"a.txt", "b.txt"}, "Holiday", "Holiday"},
    };
    for (const auto& [names, title, expected] : cases)
        EXPECT_EQ(ShareBuilder::selection({pickOf(built, names)}, title).title, expected) << names.size();
}

TEST(ShareBuilder, AFileMetTwiceIsSharedOnceUnderItsFirstPath) {
    CatalogBuilder built;
    const auto photos = built.folder("Photos");
    built.file("a.jpg", photos);
    built.file("b.jpg", photos);
    // b.jpg is picked by itself first and keeps its bare path, so the folder adds only a.jpg.
    const auto selection = ShareBuilder::selection({pickOf(built, {"b.jpg", "Photos"})}, std::nullopt);
    EXPECT_EQ(pathsOf(selection), (Paths{"b.jpg", "Photos/a.jpg"}));

    // The same file id in another drive is another file.
    const DriveScope other{UUID::random()};
    // Both picks come from one catalog and so carry the same file id; only the drive tells them
    // apart. Both are kept, and the second gets a new name because the paths collide.
    const auto two = ShareBuilder::selection({pickOf(built, {"a.jpg"}), pickOf(built, {"a.jpg"}, other)}, std::nullopt);
    EXPECT_EQ(pathsOf(two), (Paths{"a.jpg", "a 2.jpg"}));
    EXPECT_EQ(two.files[1].drive, other);
}

TEST(ShareBuilder, NamesAreMadeUniqueIgnoringLetterCase) {
    // The comparison ignores case, but the result keeps the letters it was given: "report.PDF"
    // meets "Report.pdf" and becomes "report 2.PDF". The number goes before the extension.
    const std::pair<Paths, Paths> cases[] = {
        {{"Notes.md", "Notes.md"}, {"Notes.md", "Notes 2.md"}},
        {{"README", "README"}, {"README", "README 2"}},
        {{"Report.pdf", "report.PDF", "REPORT.pdf"}, {"Report.pdf", "report 2.PDF", "REPORT 3.pdf"}},
        // Full lower-casing beyond ASCII.
        {{"\u00C4rger.txt", "\u00E4rger.txt"}, {"\u00C4rger.txt", "\u00E4rger 2.txt"}},
        // A taken second name moves on to the third.
        {{"a.txt", "a 2.txt", "A.TXT"}, {"a.txt", "a 2.txt", "A 3.TXT"}},
        // The extension is the last component's; a leading dot begins none.
        {{"v1.0/notes", "v1.0/notes", ".env", ".env"}, {"v1.0/notes", "v1.0/notes 2", ".env", ".env 2"}},
    };
    for (const auto& [given, expected] : cases) {
        // One set serves a whole case. The test never adds to it, so uniqueName() itself must
        // record each name it hands out.
        std::set<std::string> taken;
        Paths used;
        for (const auto& path : given) used.push_back(ShareBuilder::uniqueName(path, taken));
        EXPECT_EQ(used, expected);
    }
}

TEST(ShareBuilder, RefusesInItsOrder) {
    using Case = ShareBuilder::Refusal::Case;
    // 2,000 files are one link; one more is too many.
    CatalogBuilder many;
    const auto big = many.folder("Big");
    for (int i = 0; i < 2000; ++i) many.file(std::to_string(i) + ".txt", big);
    EXPECT_EQ(ShareBuilder::selection({pickOf(many, {"Big"})}, std::nullopt).files.size(), 2000u);
    many.file("extra.txt", big);
    // The folder now holds 2,001 files.
    EXPECT_EQ(refusalOf({pickOf(many, {"Big"})}), Case::tooMany);
    // One file still uploading refuses the whole link, before counting.
    many.file("late.txt", big, State::pending);
    EXPECT_EQ(refusalOf({pickOf(many, {"Big"})}), Case::uploading);

    CatalogBuilder few;
    const auto folder = few.folder("Folder");
    for (int i = 0; i < 1000; ++i) few.file(std::to_string(i) + ".txt", folder);
    // A file still being written counts as uploading too. With 1,001 files the folder is under the
    // limit, so only this state can cause the refusal.
    few.file("open.txt", folder, State::writing);
    few.folder("Empty");
    few.file("gone.txt", std::nullopt, State::deleting);
    few.file(".DS_Store", std::nullopt, State::localOnly);
    EXPECT_EQ(refusalOf({pickOf(few, {"Folder"})}), Case::uploading);
    EXPECT_EQ(refusalOf({pickOf(few, {"Empty"})}), Case::empty);
    // Both files are passed over, so nothing is left and the reason is empty, not uploading.
    EXPECT_EQ(refusalOf({pickOf(few, {"gone.txt", ".DS_Store"})}), Case::empty);
    EXPECT_STREQ(ShareBuilder::Refusal(Case::tooMany).what(), "Too many files for one link (2,000 at most).");
    EXPECT_STREQ(ShareBuilder::Refusal(Case::uploading).what(), "Still uploading. Try again in a moment.");
    EXPECT_STREQ(ShareBuilder::Refusal(Case::empty).what(), "Nothing to share yet.");
}

// A small MIME table standing in for the system's.
std::optional<std::string> testTypes(std::string_view extension) {
    // The extension is compared without its dot and in lower case only.
    if (extension == "pdf") return "application/pdf";
    return std::nullopt;
}

// Each test starts with one ordinary file and one without a content id or an extension, which
// covers both ways of naming a key and a file without a type.
class MakeShare : public ::testing::Test {
  protected:
    MakeShare() {
        built.file("report.pdf", std::nullopt, State::uploaded, 1234);
        built.file("notes").contentId.reset();
        selection = ShareBuilder::selection({pickOf(built, {"report.pdf", "notes"})}, "Q3");
    }

    ShareBuilder::MadeShare make(std::optional<std::string> password, ShareExpiry expiry,
                                 std::optional<std::int64_t> limit) {
        // The same vault serves as the keyring for the file keys and as the owner's vault that
        // seals the box.
        return ShareBuilder::makeShare(selection.title, selection.files, password, expiry, limit,
                                       PersonalKeyring{vault}, vault, testTypes);
    }

    CatalogBuilder built;
    ShareBuilder::Selection selection;
    Vault vault = Vault::generate();
};

TEST_F(MakeShare, TheBodyCarriesSealedPartsAndNoFragment) {
    const auto made = make(std::nullopt, ShareExpiry::month, std::nullopt);
    nlohmann::ordered_json json = made.body;
    const auto text = json.dump();

    // 32 bytes take 43 characters in base64 without padding. The next check rules out the
    // characters that have a special meaning in a URL.
    EXPECT_EQ(made.fragment.size(), 43u);
    EXPECT_EQ(made.fragment.find_first_of("+/="), std::string::npos);
    // The fragment carries the key, and browsers do not send that part of a URL to the server. The
    // body must not give it away either.
    EXPECT_EQ(text.find(made.fragment), std::string::npos);
    EXPECT_FALSE(json["password"].get<bool>());
    // Without a password the salt and the iterations are absent, while a missing download limit is
    // sent as an explicit null.
    EXPECT_FALSE(json.contains("salt"));
    EXPECT_FALSE(json.contains("iterations"));
    // 30 days of 86,400 seconds.
    EXPECT_EQ(json["expiresIn"], 2592000);
    ASSERT_TRUE(json.contains("downloadLimit"));
    EXPECT_TRUE(json["downloadLimit"].is_null());
    // Keyed by the content id, or the file id for an entry without one.
    EXPECT_EQ(json["keys"], (nlohmann::json{"v/" + built.named("report.pdf").contentId->lowercased(),
                                            "v/" + built.named("notes").fileId.lowercased()}));

    // The link's key opens the manifest; the owner's vault opens the box.
    auto key = ShareKey::fromFragment(made.fragment);
    ASSERT_TRUE(key);
    const auto manifest = ShareManifest::open(*base64Decode(made.body.manifest), *key);
    EXPECT_EQ(manifest.title, "Q3");
    ASSERT_EQ(manifest.files.size(), 2u);
    EXPECT_EQ(manifest.files[0].path, "report.pdf");
    EXPECT_EQ(manifest.files[0].size, 1234u);
    EXPECT_EQ(manifest.files[0].type, "application/pdf");
    EXPECT_EQ(manifest.files[1].type, std::nullopt);
    EXPECT_EQ(manifest.files[1].contentId, built.named("notes").fileId.lowercased());
    // The manifest carries the file's own key, as the vault derives it from the content id, so a
    // recipient can read this file without the vault.
    const auto fileKey = vault.fileKey(*built.named("report.pdf").contentId);
    EXPECT_EQ(*base64Decode(manifest.files[0].key), Bytes(fileKey.bytes().begin(), fileKey.bytes().end()));
    const auto box = vault.openMetadata(*base64Decode(made.body.ownerBox), labels::shareOwner);
    // The box keeps the fragment, so the owner can put the full link together again later.
    EXPECT_EQ(nlohmann::json::parse(box.begin(), box.end()).get<ShareOwnerBox>(), (ShareOwnerBox{"Q3", made.fragment}));
    // The label is bound into the sealing: the right vault with another label must fail.
    EXPECT_ANY_THROW(vault.openMetadata(*base64Decode(made.body.ownerBox), labels::share));
}

TEST_F(MakeShare, APasswordAddsItsParametersAndIsNeededToOpen) {
    // An empty password counts as none, so no salt is made.
    nlohmann::ordered_json empty = make(std::string(), ShareExpiry::day, 5).body;
    EXPECT_FALSE(empty["password"].get<bool>());
    EXPECT_FALSE(empty.contains("salt"));
    EXPECT_EQ(empty["downloadLimit"], 5);
    EXPECT_EQ(empty["expiresIn"], 86400);

    const auto made = make(std::string("hunter2"), ShareExpiry::week, std::nullopt);
    nlohmann::ordered_json json = made.body;
    EXPECT_TRUE(json["password"].get<bool>());
    EXPECT_EQ(json["salt"].get<std::string>().size(), 24u);
    // Salt and iterations travel in the body because whoever opens the link needs the same values
    // to derive the key.
    EXPECT_EQ(json["iterations"], 600000);
    const auto sealed = *base64Decode(made.body.manifest);
    const auto salt = base64Decode(*made.body.salt);
    // Once a password is set, the fragment alone must not open the manifest.
    EXPECT_ANY_THROW(ShareManifest::open(sealed, *ShareKey::fromFragment(made.fragment)));
    EXPECT_EQ(ShareManifest::open(sealed, *ShareKey::fromFragment(made.fragment, "hunter2", salt, 600000)).title, "Q3");
}

TEST(ShareBuilder, TheLinkTakesOnlyASafeAddress) {
    // As long as the fragments makeShare() produces.
    const std::string fragment(43, 'A');
    // Plain http is accepted for the loopback address but not for a public host. An address with
    // its own fragment is refused because the key is appended after a "#".
    const std::pair<std::string, bool> cases[] = {
        {"https://tarnu.app/s/abc", true},
        {"http://127.0.0.1:8080/s/abc", true},
        {"http://tarnu.app/s/abc", false},
        {"https://user:pw@tarnu.app/s/abc", false},
        {"https://tarnu.app/s/abc#other", false},
        {"https://tarnu.app/s/a b", false},
        {"javascript:alert(1)", false},
        {"/s/abc", false},
        {"", false},
    };
    for (const auto& [url, accepted] : cases) {
        if (accepted) {
            EXPECT_EQ(ShareBuilder::link(url, fragment), url + "#" + fragment);
        } else {
            // A refused address is reported as a bad reply from the service, and the expected
            // detail does not repeat the address.
            auto error = serviceErrorOf([&] { ShareBuilder::link(url, fragment); });
            EXPECT_EQ(error.detail(), "unexpected reply to /v1/shares") << url;
        }
    }
}

TEST(ShareBuilder, ExpiriesAreTheirSeconds) {
    // 604,800 is 7 times 86,400. An hour is not among the offered expiries, so it gives no value
    // instead of the nearest one.
    EXPECT_EQ(shareExpiryFromRaw(604800), ShareExpiry::week);
    EXPECT_EQ(shareExpiryFromRaw(3600), std::nullopt);
    EXPECT_EQ(allShareExpiries.front(), ShareExpiry::day);
}

}  // namespace
}  // namespace tarnu::test
