/*
 * Runs the metadata sync for two simulated computers against one in-memory object store and checks
 * what ends up in the store and in each computer's own files. A computer is just a container
 * folder: its methods first point the process's environment at that folder, then load, save or
 * sync, so whichever was used last is the current one. The fixture gives both computers the same
 * vault, and it opens the sealed objects straight from memory to see what was stored. Races are
 * staged by a hook on the store wrapper that edits files or syncs the other computer in the middle
 * of a call.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "Tarnu/Uploads/MetadataSync.h"
#include "TarnuCore/ObjectStore/R2Error.h"
#include "TarnuCrypto/PurposeLabels.h"
#include "support/InMemoryObjectStore.h"
#include "support/TemporaryFolder.h"

namespace tarnu {
namespace {

using namespace std::chrono_literals;
using Entry = DriveLabels::Entry;

// Only the last byte carries n, so ids repeat beyond 255. Byte 6 holds the version nibble of a
// UUID, here 4.
UUID u(int n) {
    UUID id;
    id.bytes[15] = std::uint8_t(n);
    id.bytes[6] = 0x40;
    return id;
}

// Id and query both follow from n: two searches with the same n are one search to the merge and
// differ only in title and dates.
Collections::Item search(int n, std::string title, StoreDate created, std::optional<StoreDate> modified = {}) {
    return {u(n), std::move(title), "", "query " + std::to_string(n), created, modified};
}

// One computer: its own container folder. Its files are read and written
// while its container is the process's.
class Computer {
  public:
    // The variable belongs to the whole process and is overwritten here, so using one computer
    // takes the container away from the other until its own next use().
    void use() const { ::setenv("TARNU_CONTAINER", folder_.path().c_str(), 1); }

    DriveLabels labels() const {
        use();
        return DriveLabels::load();
    }
    void setLabels(const DriveLabels& labels) const {
        use();
        labels.save();
    }
    Collections::Saved collections() const {
        use();
        return Collections::load();
    }
    void setCollections(const Collections::Saved& saved) const {
        use();
        Collections::write(saved.items, saved.deleted);
    }
    bool hasFiles() const {
        use();
        return std::filesystem::exists(*DriveLabels::url()) || std::filesystem::exists(*Collections::url());
    }
    // Without a live set nothing is pruned. Log lines pile up over calls, so a test that looks at
    // one sync clears them first. The last callback returns true at once, so no real time is spent
    // waiting in it.
    void sync(ObjectStore& store, const Vault& vault, const std::optional<std::set<UUID>>& live = std::nullopt) {
        use();
        MetadataSync::run(
            store, vault, live, [this](const std::string& line) { log.push_back(line); }, {},
            [](std::chrono::milliseconds, std::stop_token) { return true; });
    }

    std::vector<std::string> log;

  private:
    test::TemporaryFolder folder_;
};

class MetadataSyncTest : public ::testing::Test {
  protected:
    void TearDown() override { ::unsetenv("TARNU_CONTAINER"); }

    // Reads behind the fault-injecting store, so the look neither shows up in store.calls() nor
    // sets off beforeCall. A missing object comes back as empty labels, just like a stored empty
    // one.
    DriveLabels stored() const {
        auto sealed = memory->contents("labels.enc");
        if (!sealed) return {};
        auto plain = vault.openMetadata(*sealed, labels::contentLabels);
        return nlohmann::json::parse(plain.begin(), plain.end()).get<DriveLabels>();
    }
    Collections::Saved storedCollections() const {
        auto sealed = memory->contents("collections.enc");
        if (!sealed) return {};
        auto plain = vault.openMetadata(*sealed, labels::collections);
        return nlohmann::json::parse(plain.begin(), plain.end()).get<Collections::Saved>();
    }

    std::shared_ptr<test::InMemoryObjectStore> memory = std::make_shared<test::InMemoryObjectStore>();
    // Must be declared after memory, which it wraps: members are initialised in the order of
    // declaration.
    test::FaultyObjectStore store{memory};
    Vault vault{SymmetricKey(Bytes(32, 5))};
    Computer a, b;
    StoreDate day = StoreDate(std::chrono::seconds(1'800'000'000));
};

TEST_F(MetadataSyncTest, NothingAnywhereWritesTwoEmptyObjectsAndNoLocalFiles) {
    a.sync(store, vault);
    EXPECT_EQ(a.log,
              (std::vector<std::string>{"labels.enc updated: 0 files", "collections.enc updated: 0 collections"}));
    // These two would also hold with no objects at all; the log lines above are what show that
    // both were written.
    EXPECT_EQ(stored(), DriveLabels{});
    EXPECT_EQ(storedCollections(), Collections::Saved{});
    EXPECT_FALSE(a.hasFiles());

    // Nothing changed: no write and no line.
    a.log.clear();
    a.sync(store, vault);
    EXPECT_TRUE(a.log.empty());
}

TEST_F(MetadataSyncTest, TwoComputersMergeLabelsAndSearches) {
    a.setLabels({{{u(1).lowercased(), Entry{{"cat"}, std::nullopt}}, {u(2).lowercased(), Entry{{"dog"}, "woof"}}}});
    b.setLabels({{{u(1).lowercased(), Entry{{"kitten"}, std::nullopt}}, {u(3).lowercased(), Entry{{"tree"}, {}}}}});
    // One search edited on both: the later change wins everywhere; one
    // deleted on B stays deleted; each side's new search reaches the other.
    a.setCollections({{search(1, "A's edit", day, day + 20s), search(2, "old", day), search(3, "A's new", day)}, {}});
    b.setCollections({{search(1, "B's edit", day, day + 10s), search(4, "B's new", day + 1s)}, {u(2)}});

    // A goes twice: its first sync uploads, B's merges that with its own, and only then can A
    // fetch what B added.
    a.sync(store, vault);
    b.sync(store, vault);
    a.sync(store, vault);

    // Each keeps its own entry for a content labelled on both.
    EXPECT_EQ(a.labels().entries.at(u(1).lowercased()).labels, std::vector<std::string>{"cat"});
    EXPECT_EQ(b.labels().entries.at(u(1).lowercased()).labels, std::vector<std::string>{"kitten"});
    for (auto* computer : {&a, &b}) {
        EXPECT_EQ(computer->labels().entries.size(), 3u);
        auto saved = computer->collections();
        std::vector<std::string> titles;
        for (auto& item : saved.items) titles.push_back(item.title);
        // Newest creation first: search 4, made at day + 1s, leads although search 1 was modified
        // at day + 20s.
        EXPECT_EQ(titles, (std::vector<std::string>{"B's new", "A's edit", "A's new"}));
        EXPECT_EQ(saved.deleted, std::set<UUID>{u(2)});
    }
    // The store holds the entry of the computer that synced last.
    EXPECT_EQ(stored().entries.at(u(1).lowercased()).labels, std::vector<std::string>{"cat"});
    EXPECT_EQ(storedCollections(), b.collections());
}

TEST_F(MetadataSyncTest, AWriteThatLosesTheRaceMergesTheOtherComputersChange) {
    a.setLabels({{{u(1).lowercased(), Entry{{"cat"}, {}}}}});
    a.setCollections({{search(1, "A's", day)}, {}});
    b.setLabels({{{u(2).lowercased(), Entry{{"dog"}, {}}}}});
    b.setCollections({{search(2, "B's", day)}, {}});
    test::FaultyObjectStore bStore(memory);
    // Just before A's first conditional write of each object, B changes its
    // searches and syncs both objects.
    std::set<std::string> raced;
    // The call is already recorded when the hook runs, so back() is the one about to happen. The
    // set lets each object's first write be raced and its retry pass. B syncs through its own
    // wrapper, which keeps its calls out of this hook and out of the counts below.
    store.beforeCall = [&](int, const std::string&) {
        const auto call = store.calls().back();
        if (!call.starts_with("conditionalPut") || !raced.insert(call).second) return;
        auto saved = b.collections();
        saved.items.push_back(search(int(10 + raced.size()), "B's later", day));
        b.setCollections(saved);
        b.sync(bStore, vault);
        // B's calls left the process in B's container; A's sync, still under way, must find its
        // own files again.
        a.use();
    };
    a.sync(store, vault);
    store.beforeCall = nullptr;

    EXPECT_EQ(stored().entries.size(), 2u);
    // Searches 1 and 2 from the start, plus 11 and 12, which B added in the two races.
    EXPECT_EQ(storedCollections().items.size(), 4u);
    EXPECT_EQ(a.labels(), stored());
    EXPECT_EQ(a.collections(), storedCollections());
    // Each object's first write lost; the second, on fresh bytes, won.
    auto calls = store.calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "conditionalPut labels.enc"), 2);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "conditionalPut collections.enc"), 2);
}

TEST_F(MetadataSyncTest, ChangesMadeHereDuringTheSyncAreKept) {
    a.setLabels({{{u(1).lowercased(), Entry{{"cat"}, {}}}, {u(2).lowercased(), Entry{{"dog"}, {}}}}});
    a.setCollections({{search(1, "one", day), search(2, "two", day)}, {}});
    b.setLabels({{{u(3).lowercased(), Entry{{"tree"}, {}}}}});
    b.sync(store, vault);
    // While A waits on the store, the backfill labels u(4), a sweep drops
    // u(1), and the launcher deletes search 2 and saves search 3.
    store.beforeCall = [&](int, const std::string&) {
        const auto call = store.calls().back();
        if (call == "conditionalPut labels.enc") {
            auto labels = a.labels();
            labels.entries.erase(u(1).lowercased());
            labels.entries[u(4).lowercased()] = Entry{{"boat"}, {}};
            a.setLabels(labels);
        } else if (call == "conditionalPut collections.enc") {
            a.setCollections({{search(3, "three", day + 1s), search(1, "one", day)}, {u(2)}});
        }
    };
    a.sync(store, vault);
    store.beforeCall = nullptr;

    std::set<std::string> keys;
    for (auto& [key, entry] : a.labels().entries) keys.insert(key);
    // u(3) came from B through the merge, u(4) was added during the write, and u(1) stays removed
    // although the merge had started with it.
    EXPECT_EQ(keys, (std::set<std::string>{u(2).lowercased(), u(3).lowercased(), u(4).lowercased()}));
    auto saved = a.collections();
    ASSERT_EQ(saved.items.size(), 2u);
    EXPECT_EQ(saved.items[0].title, "three");
    EXPECT_EQ(saved.deleted, std::set<UUID>{u(2)});
    // The next sync carries them to the store; a label removed here comes
    // back from the store's copy unless the sync prunes to live content.
    a.sync(store, vault, std::set<UUID>{u(2), u(3), u(4)});
    EXPECT_EQ(stored().entries.size(), 3u);
    EXPECT_EQ(storedCollections().deleted, std::set<UUID>{u(2)});
}

TEST_F(MetadataSyncTest, ALiveSetPrunesLabelsEverywhere) {
    a.setLabels({{{u(1).lowercased(), Entry{{"cat"}, {}}}, {u(2).lowercased(), Entry{{"dog"}, {}}}}});
    a.sync(store, vault);
    // u(1) is missing from the live set, so it goes from the stored object and from A's file
    // alike.
    a.sync(store, vault, std::set<UUID>{u(2)});
    EXPECT_EQ(stored().entries.size(), 1u);
    EXPECT_EQ(a.labels().entries.size(), 1u);
    EXPECT_TRUE(a.labels().entries.contains(u(2).lowercased()));
}

TEST_F(MetadataSyncTest, AnObjectOfAnotherVaultIsLeftAloneAndStopsTheSync) {
    const Vault other(SymmetricKey(Bytes(32, 9)));
    // Valid JSON under the right purpose label, so the key alone makes it unreadable here.
    const auto foreign = other.sealMetadata(toBytes(R"({"entries":{}})"), labels::contentLabels);
    memory->putObject("labels.enc", foreign);
    a.setLabels({{{u(1).lowercased(), Entry{{"cat"}, {}}}}});
    try {
        a.sync(store, vault);
        FAIL() << "no error";
    } catch (const MetadataError& error) {
        EXPECT_EQ(error.name(), "labels.enc");
        EXPECT_STREQ(error.what(), "labels.enc was made with a different vault; not updating it.");
    }
    EXPECT_EQ(memory->contents("labels.enc"), foreign);
    // Labels are synced first, and their error ends the run before collections are even fetched.
    for (const auto& call : store.calls()) EXPECT_EQ(call.find("collections.enc"), std::string::npos) << call;

    // Not JSON of labels under the right vault is the same.
    memory->putObject("labels.enc", vault.sealMetadata(toBytes("[1]"), labels::contentLabels));
    EXPECT_THROW(a.sync(store, vault), MetadataError);
}

TEST_F(MetadataSyncTest, AStoreFailureOfLabelsSkipsCollections) {
    // Calls count from 1, so this fails the very first one, the fetch of the labels.
    store.failCall(1, std::make_exception_ptr(R2Error::http(500, "InternalError")));
    EXPECT_THROW(a.sync(store, vault), R2Error);
    // A single call also shows that this error was passed on without another try.
    EXPECT_EQ(store.calls(), std::vector<std::string>{"get labels.enc"});
}

TEST(MetadataSignature, FollowsTheTwoFiles) {
    test::TemporaryFolder folder;
    ::setenv("TARNU_CONTAINER", folder.path().c_str(), 1);
    // One half for each file, labels before collections, with a dash where the file doesn't exist.
    EXPECT_EQ(MetadataSync::signatureNow(), "-|-");
    DriveLabels{{{u(1).lowercased(), Entry{{"cat"}, {}}}}}.save();
    const auto labelled = MetadataSync::signatureNow();
    EXPECT_TRUE(labelled.ends_with("|-")) << labelled;
    EXPECT_NE(labelled.substr(0, 1), "-");
    ::unsetenv("TARNU_CONTAINER");
}

}  // namespace
}  // namespace tarnu
