/*
 * Exercises the three steps that carry a drive folder to an agent and its edits back. project
 * turns the folder's part of a drive manifest into a manifest of its own, changes compares two
 * manifests and yields puts and removals, and apply carries such changes into the drive's items.
 * The builders at the top make small items with fixed sizes and times, so a test sets only what it
 * is about. The apply tests share a fixture holding a small drive, the manifest the agent was
 * shown and the table of re-encrypted content. They check the drive's items after apply has edited
 * them in place.
 */
#include <gtest/gtest.h>

#include "ScopeErrorOf.h"
#include "TarnuCore/Scopes/ScopeProjection.h"

namespace tarnu {
namespace {

using namespace ScopeProjection;
using test::scopeErrorOf;

// The parse result is dereferenced unchecked, so the text has to be a well-formed UUID.
UUID id(const char* text) { return *UUID::parse(text); }

const UUID F = id("F0000000-0000-4000-8000-000000000000");  // the scope's folder
const UUID O = id("0E000000-0000-4000-8000-000000000000");  // a folder outside it
// Items from the builders carry t0. The later t1 is the time handed to apply, and also an edited
// modification time that changes must ignore.
const CatalogTime t0 =
    CatalogClock::fromSys(std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)));
const CatalogTime t1 = t0 + std::chrono::seconds(60);

// Also the base for file(), which overrides the folder flag and adds the content fields. A parent
// of nullopt puts the item at the top level.
SyncItem folder(const UUID& itemId, std::optional<UUID> parent, std::string name) {
    SyncItem item;
    item.id = itemId;
    item.parentId = parent;
    item.name = std::move(name);
    item.folder = true;
    item.modified = t0;
    item.device = "owner";
    return item;
}

// The key version is left at its default, which a later test relies on being 1. Size 10 and chunk
// size 4 differ from the 5 and 2 of agentFile, so an assertion can tell whose values were kept.
SyncItem file(const UUID& itemId, std::optional<UUID> parent, std::string name, std::optional<UUID> content,
              KeyScope scope = KeyScope::team, std::uint64_t size = 10) {
    SyncItem item = folder(itemId, parent, std::move(name));
    item.folder = false;
    item.contentId = content;
    item.size = size;
    item.chunkSize = 4;
    item.keyScope = scope;
    return item;
}

// Keys the map by the item's own id, so a repeated id in the list leaves only the last item.
SyncItems itemsOf(std::initializer_list<SyncItem> list) {
    SyncItems items;
    for (const auto& item : list) items[item.id] = item;
    return items;
}

SyncManifest manifestOf(std::initializer_list<SyncItem> list) { return SyncManifest{itemsOf(list), std::nullopt}; }

const SymmetricKey someKey(Bytes(32, 7));

// Of the seven items only a and g come through. F is the root itself, b has no content, c has no
// key, d is deleted, and the outsider does not lie under F.
TEST(ScopeProjection, ProjectsTheFolderWithFileKeysAndLeavesOutWhatTheAgentCannotRead) {
    const UUID a = UUID::random(), b = UUID::random(), c = UUID::random(), g = UUID::random(), d = UUID::random(),
               outsider = UUID::random();
    const UUID aContent = UUID::random(), cContent = UUID::random();
    SyncItem withHistory = file(a, F, "a.txt", aContent);
    // History and author are filled in so that the checks for their absence below prove they were
    // dropped.
    withHistory.history.push_back(SyncVersion{UUID::random()});
    withHistory.by = "someone";
    SyncItem deleted = file(d, g, "d.txt", UUID::random());
    deleted.deleted = true;
    const SyncManifest drive = manifestOf({folder(F, std::nullopt, "F"), withHistory, file(b, F, "b.txt", std::nullopt),
                                           file(c, F, "c.txt", cContent), folder(g, F, "G"), deleted,
                                           file(outsider, std::nullopt, "top.txt", UUID::random())});
    const auto projected = project(drive, F, [&](const SyncItem& item) -> std::optional<SymmetricKey> {
        // Only c is refused a key. b would be given one, so its absence from the result comes from
        // its missing content id, not from this lookup.
        if (item.contentId == cContent) return std::nullopt;
        return someKey;
    });
    ASSERT_TRUE(projected);
    EXPECT_EQ(projected->items.size(), 2u);
    const SyncItem& shownA = projected->items.at(a);
    // Direct children of F become top-level items in the projection: the parent F is replaced by
    // nullopt, because F itself is not in the manifest.
    EXPECT_EQ(shownA.parentId, std::nullopt);
    EXPECT_EQ(shownA.fileKey, Bytes(32, 7));
    EXPECT_EQ(shownA.device, "tarnu-bridge");
    EXPECT_EQ(shownA.deviceName, "Tarnu");
    EXPECT_TRUE(shownA.history.empty());
    EXPECT_EQ(shownA.by, std::nullopt);
    EXPECT_EQ(shownA.contentId, aContent);
    // A folder has no content to decrypt, so it is shown without a key instead of being left out.
    EXPECT_EQ(projected->items.at(g).fileKey, std::nullopt);
    EXPECT_EQ(projected->items.at(g).parentId, std::nullopt);

    // A folder id that names a file, a deleted folder or nothing projects nothing.
    SyncItem gone = folder(g, F, "G");
    gone.deleted = true;
    const auto anyKey = [&](const SyncItem&) { return std::optional<SymmetricKey>(someKey); };
    // The drive is otherwise valid in these three calls, and the key lookup would answer for any
    // item, so the empty result can only come from the folder id.
    EXPECT_EQ(project(drive, a, anyKey), std::nullopt);
    EXPECT_EQ(project(manifestOf({folder(F, std::nullopt, "F"), gone}), g, anyKey), std::nullopt);
    EXPECT_EQ(project(drive, UUID::random(), anyKey), std::nullopt);
}

// One item is edited in one respect at a time, and the result is either no change or a single put
// of the edited item. The second half checks the order of a mixed result.
TEST(ScopeProjection, ChangesCompareOnlyWhatTheAgentCanChange) {
    // A fixed id, so that the removed item can be told from the one with a random id at the end.
    const UUID x = id("9F000000-0000-4000-8000-000000000000");
    // The name uses the single code point U+00E9. One case below spells it as e followed by
    // U+0301, which has different bytes but must compare as the same name.
    const SyncItem base = file(x, std::nullopt, "caf\u00e9.txt", UUID::random());
    const SyncManifest older = manifestOf({base});
    // put says whether the edit must be reported. If it is false, the expected list of changes is
    // empty.
    struct Case {
        const char* what;
        std::function<void(SyncItem&)> edit;
        bool put;
    };
    const std::vector<Case> cases = {
        {"nothing", [](SyncItem&) {}, false},
        {"time, device and file key",
         [](SyncItem& i) {
             i.modified = t1;
             i.device = "x";
             i.fileKey = Bytes(32);
         },
         false},
        {"decomposed name", [](SyncItem& i) { i.name = "cafe\u0301.txt"; }, false},
        {"size", [](SyncItem& i) { i.size = 11; }, true},
        {"name", [](SyncItem& i) { i.name = "other.txt"; }, true},
        {"key version", [](SyncItem& i) { i.keyVersion = 2; }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts from a fresh copy of base, so one case's edit does not carry over into the next.
        SyncItem edited = base;
        c.edit(edited);
        const auto found = changes(older, manifestOf({edited}));
        EXPECT_EQ(found, c.put ? std::vector<ScopeChange>{ScopeChange::put(edited)} : std::vector<ScopeChange>{});
    }

    // Puts by id text, then deletions; a deleted item counts as gone.
    const UUID low = id("0A000000-0000-4000-8000-000000000000"), high = id("A0000000-0000-4000-8000-000000000000");
    SyncItem marked = base;
    marked.deleted = true;
    // The high id is listed before the low one, so the expected order does not simply follow this
    // list.
    const SyncManifest gone =
        manifestOf({file(high, std::nullopt, "h", std::nullopt), marked, file(low, std::nullopt, "l", std::nullopt)});
    const auto ordered = changes(manifestOf({base, file(UUID::random(), std::nullopt, "z", std::nullopt)}), gone);
    // Two puts for the new ids low and high, and two removals: base, which is now marked deleted,
    // and z, which is absent from the newer manifest.
    ASSERT_EQ(ordered.size(), 4u);
    EXPECT_EQ(ordered[0].id, low);
    EXPECT_EQ(ordered[1].id, high);
    EXPECT_EQ(ordered[2].kind, ScopeChange::Kind::remove);
    EXPECT_EQ(ordered[3].kind, ScopeChange::Kind::remove);
    // z has a random id, so either removal may come first. The index picks the slot that holds x,
    // or the last one, which then has to hold it.
    EXPECT_EQ(ordered[ordered[2].id == x ? 2 : 3].id, x);
}

// A drive with the folder F (holding report.pdf and the folder Notes) and,
// outside it, the folder O holding secret.txt.
class ApplyChanges : public ::testing::Test {
  protected:
    // These ids must stay declared above items and shown: members are initialised in declaration
    // order, and both initialisers read them.
    const UUID report = UUID::random(), notes = UUID::random(), secret = UUID::random();
    const UUID reportContent = UUID::random(), secretContent = UUID::random();
    SyncItems items =
        itemsOf({folder(F, std::nullopt, "F"), file(report, F, "report.pdf", reportContent), folder(notes, F, "Notes"),
                 folder(O, std::nullopt, "O"), file(secret, O, "secret.txt", secretContent)});
    // What the agent was shown: F's items, as the projection gives them.
    SyncManifest shown =
        manifestOf({file(report, std::nullopt, "report.pdf", reportContent), folder(notes, std::nullopt, "Notes")});
    // Maps the content id the agent used to the content id and key that replace it in the drive.
    // An agent's content id with no entry here counts as not brought up.
    std::map<UUID, Reencrypted> reencrypted;

    // Changes items in place, so several runs in one test build on each other.
    void run(const std::vector<ScopeChange>& changes) { apply(changes, items, F, reencrypted, shown, t1); }
    // The agent's new file with content it stored under the scope key, brought up.
    SyncItem agentFile(const UUID& itemId, std::optional<UUID> parent, std::string name) {
        // Besides building the item, this registers its content in reencrypted. The returned item
        // still names the agent's content id and folder scope, and apply has to swap in the
        // registered id and the team key of version 3.
        const UUID content = UUID::random();
        reencrypted[content] = Reencrypted{UUID::random(), ContentKey{KeyScope::team, 3}};
        SyncItem item = file(itemId, parent, std::move(name), content, KeyScope::folder, 5);
        item.chunkSize = 2;
        return item;
    }
};

// Covers both ways a name can arrive, with a new file and with the rename of an existing one. A
// refused name drops the whole put, and apply does not throw.
TEST_F(ApplyChanges, NamesThatAreNoSingleEntryChangeNothing) {
    const SyncItems before = items;
    for (const char* name : {"..", ".", "", "../x", "a/b", "/etc"}) {
        SCOPED_TRACE(name);
        run({ScopeChange::put(agentFile(UUID::random(), std::nullopt, name))});
        SyncItem renamed = file(report, std::nullopt, name, reportContent);
        run({ScopeChange::put(renamed)});
        EXPECT_EQ(items, before);
    }
    // The explicit length 5 keeps the embedded null and the x after it. Without it the string
    // would end at "nul", which is an ordinary name.
    run({ScopeChange::put(agentFile(UUID::random(), std::nullopt, std::string("nul\0x", 5)))});
    EXPECT_EQ(items, before);
}

// Puts aimed outside the folder are not dropped but land inside it, while removals aimed outside
// have no effect.
TEST_F(ApplyChanges, NothingOutsideTheFolderIsReachedAndOutsideIdsGetDerivedOnes) {
    const SyncItems before = items;
    // Overwriting the outside file, moving into the outside folder, the
    // folder's own id, and deleting outside or the folder itself.
    SyncItem overwrite = agentFile(secret, std::nullopt, "secret.txt");
    SyncItem intoOutside = agentFile(UUID::random(), O, "smuggled.txt");
    SyncItem asRoot = folder(F, std::nullopt, "Root");
    run({ScopeChange::put(overwrite), ScopeChange::put(intoOutside), ScopeChange::put(asRoot),
         ScopeChange::remove(secret), ScopeChange::remove(O), ScopeChange::remove(F)});
    // Compares whole items, so a changed parent, name or content of an existing item would fail
    // here too. Items that were added are checked separately below.
    for (const auto& [itemId, item] : before) EXPECT_EQ(items.at(itemId), item) << item.name;

    // The derived id depends only on the folder and the outside id, which is why the test can
    // compute it and why a repeated put finds the same item again.
    const UUID derived = derivedId(F, secret);
    ASSERT_TRUE(items.count(derived));
    EXPECT_EQ(items.at(derived).parentId, F);
    // This id was new to the drive, so it is kept. Only the parent O is replaced by F.
    EXPECT_EQ(items.at(intoOutside.id).parentId, F);
    // A put under F's own id does not rename F. It becomes a separate folder with an id derived
    // from F twice.
    EXPECT_EQ(items.at(derivedId(F, F)).name, "Root");
    // The same put next round updates the derived item instead of making another.
    const std::size_t count = items.size();
    overwrite.name = "again.txt";
    run({ScopeChange::put(overwrite)});
    EXPECT_EQ(items.size(), count);
    EXPECT_EQ(items.at(derived).name, "again.txt");
}

TEST_F(ApplyChanges, NewFoldersKeepWhatThePutsPlaceInThemWhateverTheirOrder) {
    // Puts run in id order: a new folder going in before the items under it
    // is the case that once lost their place.
    for (const bool folderFirst : {true, false}) {
        // With folderFirst the ids run out, deeper, x.csv as 1, 2, 3. Otherwise they run 3, 2, 1,
        // so the file is handled before the folders meant to hold it.
        SCOPED_TRACE(folderFirst);
        const UUID low =
            UUID::parse(folderFirst ? "10000000-0000-4000-8000-000000000000" : "30000000-0000-4000-8000-000000000000")
                .value();
        const UUID mid = id("20000000-0000-4000-8000-000000000000");
        const UUID high =
            UUID::parse(folderFirst ? "30000000-0000-4000-8000-000000000000" : "10000000-0000-4000-8000-000000000000")
                .value();
        // out (low) holds deeper (mid), which holds x.csv (high); and a file put into Notes.
        const SyncItem inNotes = agentFile(id("40000000-0000-4000-8000-000000000000"), notes, "n.txt");
        run({ScopeChange::put(folder(low, std::nullopt, "out")), ScopeChange::put(folder(mid, low, "deeper")),
             ScopeChange::put(agentFile(high, mid, "x.csv")), ScopeChange::put(inNotes)});
        EXPECT_EQ(items.at(low).parentId, F);
        EXPECT_EQ(items.at(mid).parentId, low);
        EXPECT_EQ(items.at(high).parentId, mid);
        EXPECT_EQ(items.at(inNotes.id).parentId, notes);
        // The second pass uses the same ids with low and high swapped, so the items of the first
        // must be gone or they would count as existing ones.
        for (const UUID& each : {low, mid, high, inNotes.id}) items.erase(each);
    }
}

TEST_F(ApplyChanges, ContentIsTakenOnlyWhenBroughtUpOrShown) {
    // New files: brought up, not brought up, shown drive content (under a
    // wrong version, size and chunk size), content never shown.
    SyncItem brought = agentFile(UUID::random(), std::nullopt, "new.bin");
    SyncItem notBrought = file(UUID::random(), std::nullopt, "lost.bin", UUID::random(), KeyScope::folder);
    // Its content id is among those shown, so the copy is accepted, but the facts about the
    // content come from the shown file: size 999 becomes 10, key version 9 becomes 1 and chunk
    // size 1 becomes 4.
    SyncItem copy = file(UUID::random(), notes, "copy.pdf", reportContent, KeyScope::team, 999);
    copy.keyVersion = 9;
    copy.chunkSize = 1;
    // This content does exist in the drive, yet under O and not in shown. Knowing its id is not
    // enough to get a file that refers to it.
    SyncItem stolen = file(UUID::random(), std::nullopt, "stolen.txt", secretContent);
    run({ScopeChange::put(brought), ScopeChange::put(notBrought), ScopeChange::put(copy), ScopeChange::put(stolen)});

    const SyncItem& in = items.at(brought.id);
    // The drive item refers to the re-encrypted content, not to the id the agent sent. Size 5 and
    // chunk size 2 are taken from the agent's item.
    EXPECT_EQ(in.contentId, reencrypted.at(*brought.contentId).contentId);
    EXPECT_EQ(in.contentKey(), (ContentKey{KeyScope::team, 3}));
    EXPECT_EQ(std::pair(in.size, in.chunkSize), std::pair(std::uint64_t{5}, std::int64_t{2}));
    EXPECT_EQ(in.parentId, F);
    EXPECT_FALSE(items.count(notBrought.id));
    EXPECT_FALSE(items.count(stolen.id));
    const SyncItem& copied = items.at(copy.id);
    EXPECT_EQ(copied.contentId, reportContent);
    EXPECT_EQ(copied.contentKey(), (ContentKey{KeyScope::team, 1}));
    EXPECT_EQ(std::pair(copied.size, copied.chunkSize), std::pair(std::uint64_t{10}, std::int64_t{4}));

    // An existing file whose new content cannot be taken is moved and
    // renamed, its content kept.
    SyncItem moved = file(report, notes, "moved.pdf", UUID::random(), KeyScope::folder, 1);
    run({ScopeChange::put(moved)});
    EXPECT_EQ(items.at(report).contentId, reportContent);
    // The put claimed size 1. Size belongs to the content, so it stays at 10 along with the old
    // content id.
    EXPECT_EQ(items.at(report).size, 10u);
    EXPECT_EQ(items.at(report).parentId, notes);
    EXPECT_EQ(items.at(report).name, "moved.pdf");
}

TEST_F(ApplyChanges, TakenNamesGetTheAgentsMarkAndLoopsEndUnderTheFolder) {
    const UUID p = UUID::random(), q = UUID::random();
    SyncItem samePdf = agentFile(UUID::random(), std::nullopt, "report.pdf");
    SyncItem sameFolder = folder(UUID::random(), std::nullopt, "Notes");
    // Two folders that name each other as parents.
    run({ScopeChange::put(samePdf), ScopeChange::put(sameFolder), ScopeChange::put(folder(p, q, "P")),
         ScopeChange::put(folder(q, p, "Q"))});
    // The mark goes before a file's extension but at the end of a folder's name. The item that
    // already held the name keeps it.
    EXPECT_EQ(items.at(samePdf.id).name, "report (agent).pdf");
    EXPECT_EQ(items.at(sameFolder.id).name, "Notes (agent)");
    EXPECT_EQ(items.at(report).name, "report.pdf");
    // The ids are random, so the test leaves open which of the two folders is moved to F. One of
    // them must be, or neither could be reached from it.
    EXPECT_TRUE(items.at(p).parentId == F || items.at(q).parentId == F);

    // A put that finds only itself under its name keeps it.
    SyncItem self = file(report, std::nullopt, "report.pdf", reportContent);
    self.size = 10;
    // Were the item compared with itself, this unchanged put would turn the name into "report
    // (agent).pdf".
    run({ScopeChange::put(self)});
    EXPECT_EQ(items.at(report).name, "report.pdf");
}

// The drive's Notes gets a file and a subfolder that the agent saw, and inside that subfolder a
// file that it did not.
TEST_F(ApplyChanges, DeletingAFolderKeepsWhatTheAgentWasNeverShown) {
    const UUID inner = UUID::random(), sub = UUID::random(), ownerFile = UUID::random();
    items[inner] = file(inner, notes, "shown.txt", UUID::random());
    items[sub] = folder(sub, notes, "Sub");
    items[ownerFile] = file(ownerFile, sub, "owner-added.txt", UUID::random());
    // shown receives inner and sub but not ownerFile. That difference alone decides what survives
    // the removal.
    shown.items[inner] = file(inner, notes, "shown.txt", items[inner].contentId);
    shown.items[sub] = folder(sub, notes, "Sub");

    // Removing Notes takes inner with it. ownerFile stays, and so do sub and Notes, which lead to
    // it. The removal of an unknown id is ignored.
    run({ScopeChange::remove(notes), ScopeChange::remove(UUID::random())});
    EXPECT_FALSE(items.count(inner));
    EXPECT_TRUE(items.count(ownerFile));
    EXPECT_TRUE(items.count(sub));
    EXPECT_TRUE(items.count(notes));

    // A shown file with nothing to protect is erased from the map, not merely marked deleted.
    run({ScopeChange::remove(report)});
    EXPECT_FALSE(items.count(report));
}

TEST_F(ApplyChanges, AFolderThatIsGoneThrowsAndChangesNothing) {
    // The folder counts as gone in three cases: its entry is missing, it is marked deleted, or it
    // is no longer a folder.
    for (auto spoil : std::vector<std::function<void(SyncItems&)>>{[](SyncItems& i) { i.erase(F); },
                                                                   [](SyncItems& i) { i[F].deleted = true; },
                                                                   [](SyncItems& i) { i[F].folder = false; }}) {
        SyncItems spoiled = items;
        spoil(spoiled);
        const SyncItems before = spoiled;
        EXPECT_EQ(scopeErrorOf([&] {
                      apply({ScopeChange::put(agentFile(UUID::random(), std::nullopt, "x"))}, spoiled, F, reencrypted,
                            shown, t1);
                  }),
                  ScopeError::folderGone());
        // The check for the folder must come before the first edit, or the put could leave a
        // half-changed drive behind the exception.
        EXPECT_EQ(spoiled, before);
    }
}

}  // namespace
}  // namespace tarnu
