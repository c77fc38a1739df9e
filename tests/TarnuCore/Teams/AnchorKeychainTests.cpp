/*
 * Checks the key stores that keep an identity record: one in memory, one in private files, and the
 * system one over files or a Secret Service session. An account can have a synchronised and a
 * local copy; `read` prefers the synchronised one, while `readAll` lists the local one first. A
 * write replaces the copies that exist and makes a new one only for an account that has none. The
 * system tests write through SystemAnchorKeychain and look at the result through a separate
 * SharedKeychain over the same store.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <set>

#include "TarnuCore/Platform/SharedKeychain.h"
#include "TarnuCore/Teams/AnchorKeychain.h"
#include "support/SecretServiceSession.h"
#include "support/TemporaryFolder.h"

namespace tarnu {
namespace {

namespace fs = std::filesystem;
using test::SecretServiceSession;
using test::TemporaryFolder;

const std::string service(SharedKeychain::identityService);
const std::string account = anchorAccount("u1");

// lstat looks at a link itself and not at its target. The mask keeps the setuid, setgid and sticky
// bits, so comparing with 0600 rules those out too. If lstat fails, the zeroed struct gives 0 and
// the test goes on.
mode_t permissions(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// The order matters to callers: results of readAll are compared with the local copy first.
std::vector<Bytes> values(std::initializer_list<const char*> texts) {
    std::vector<Bytes> all;
    for (const char* text : texts) all.push_back(toBytes(text));
    return all;
}

// The account is a fixed prefix and the id as it stands, even when the id is empty or looks like a
// path. Making it fit for a file name is left to the stores. Errors are equal when their status
// is.
TEST(AnchorKeychain, AccountsAndTheUnavailableError) {
    EXPECT_EQ(anchorAccount("u1"), "tarnu-identity-u1");
    EXPECT_EQ(anchorAccount("Ü/../x"), "tarnu-identity-Ü/../x");
    EXPECT_EQ(anchorAccount(""), "tarnu-identity-");
    auto locked = AnchorKeychainError::unavailable(KeychainStatusCode::interactionNotAllowed);
    EXPECT_STREQ(locked.what(), "This computer's key store didn't open (-25308). Unlock it and try again.");
    EXPECT_EQ(locked.status(), -25308);
    EXPECT_EQ(locked, AnchorKeychainError::unavailable(-25308));
    EXPECT_FALSE(locked == AnchorKeychainError::unavailable(-36));
}

TEST(MemoryAnchorKeychain, CopiesFromAnotherComputerAndThisOne) {
    MemoryAnchorKeychain keychain;
    EXPECT_FALSE(keychain.read("a"));
    EXPECT_TRUE(keychain.readAll("a").empty());

    keychain.syncIn(toBytes("b"), "a");
    keychain.writeLocal(toBytes("c"), "a");
    // With both copies present the synchronised one wins, although the local one was written
    // later.
    EXPECT_EQ(keychain.read("a"), toBytes("b"));
    EXPECT_EQ(keychain.readAll("a"), values({"c", "b"}));
    keychain.write(toBytes("d"), "a");
    // The write replaces both copies, so neither keeps an older record.
    EXPECT_EQ(keychain.readAll("a"), values({"d", "d"}));
    keychain.remove("a");
    EXPECT_FALSE(keychain.read("a"));
    EXPECT_TRUE(keychain.readAll("a").empty());

    // A local copy alone is replaced, and no synchronised one appears.
    keychain.writeLocal(toBytes("local"), "l");
    keychain.write(toBytes("new"), "l");
    EXPECT_EQ(keychain.readAll("l"), values({"new"}));
    // A new account's first copy is a synchronised one.
    keychain.write(toBytes("first"), "n");
    keychain.writeLocal(toBytes("here"), "n");
    EXPECT_EQ(keychain.readAll("n"), values({"here", "first"}));
}

TEST(FileAnchorKeychain, EveryAccountIsOnePrivateFileInItsFolder) {
    TemporaryFolder root;
    // Neither `state` nor `anchors` exists yet, so the keychain has to make both. Until then reads
    // find nothing and a remove is quiet.
    const fs::path folder = root.path() / "state" / "anchors";
    FileAnchorKeychain keychain(folder);
    EXPECT_FALSE(keychain.read("a"));
    EXPECT_TRUE(keychain.readAll("a").empty());
    keychain.remove("a");  // nothing there: nothing happens

    const std::vector<std::string> accounts = {
        "../x", "a/b", "", "..", anchorAccount("../x"), anchorAccount("a/b"), anchorAccount(""), anchorAccount("u1")};
    // With the umask at 0 the modes checked below come from the keychain itself; a strict umask in
    // the environment could hide one that is too wide. It is set for the whole process, so it is
    // put back right after the writes.
    auto previous = ::umask(0);
    for (std::size_t i = 0; i < accounts.size(); ++i) keychain.write(toBytes("v" + std::to_string(i)), accounts[i]);
    ::umask(previous);
    // Each account still has its own value after all the writes, so no two of them share a file.
    // "../x" and its prefixed form, for example, keep v0 and v4.
    for (std::size_t i = 0; i < accounts.size(); ++i) {
        EXPECT_EQ(keychain.readAll(accounts[i]), values({("v" + std::to_string(i)).c_str()})) << accounts[i];
        EXPECT_EQ(keychain.fileOf(accounts[i]).parent_path(), folder) << accounts[i];
    }
    EXPECT_EQ(keychain.fileOf(anchorAccount("u1")), folder / "tarnu-identity-u1");

    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        ++files;
        EXPECT_TRUE(entry.is_regular_file()) << entry.path();
        EXPECT_EQ(permissions(entry.path()), 0600) << entry.path();
    }
    EXPECT_EQ(files, accounts.size());  // no temporary file stays behind
    EXPECT_EQ(permissions(folder), 0700);
    EXPECT_EQ(permissions(folder.parent_path()), 0700);
    // Used as a plain path, "../x" would land in `state`, beside `anchors`. One entry at each
    // level shows that nothing was written outside the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(root.path()), fs::directory_iterator()), 1);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.parent_path()), fs::directory_iterator()), 1);

    // One copy: the local one is the same file.
    keychain.writeLocal(toBytes("local"), "a/b");
    EXPECT_EQ(keychain.readAll("a/b"), values({"local"}));
    keychain.remove("a/b");
    EXPECT_FALSE(keychain.read("a/b"));
    // Removing one account leaves the others as they were.
    EXPECT_EQ(keychain.read("../x"), toBytes("v0"));
}

TEST(FileAnchorKeychain, ReadFailuresAreThrown) {
    TemporaryFolder root;
    FileAnchorKeychain keychain(root.path());
    // A missing file means no record, but something that is there and can't be read must not look
    // the same, so both calls throw.
    fs::create_directory(keychain.fileOf("a"));  // a folder where the file should be
    EXPECT_THROW(keychain.read("a"), std::system_error);
    EXPECT_THROW(keychain.write(toBytes("x"), "a"), std::system_error);
}

enum class Store { files, secretService };

// GoogleTest allows only letters, digits and underscores in these names, and they have to differ
// from each other.
std::string storeName(const ::testing::TestParamInfo<Store>& info) {
    return info.param == Store::files ? "Files" : "SecretService";
}

// A key store that refuses to make synchronised copies (and, when told, local
// ones too) with the given status.
class RefusingItems final : public AnchorKeychainItems {
  public:
    RefusingItems(std::shared_ptr<const AnchorKeychainItems> base, bool refuseLocal)
        : base_(std::move(base)), refuseLocal_(refuseLocal) {}
    // Different from the status of a locked store, so a test can tell that this very refusal
    // reached the caller.
    static constexpr KeychainStatus refusal = -34018;

    SharedKeychain::CopiesResult copies(const std::string& account) const override { return base_->copies(account); }
    // Updates pass through: an existing synchronised copy can still be changed, and only making a
    // new one is refused.
    KeychainStatus update(ByteView data, const std::string& account, std::optional<KeychainCopy> only) const override {
        return base_->update(data, account, only);
    }
    KeychainStatus add(ByteView data, const std::string& account, KeychainCopy copy) const override {
        // With refuseLocal_ false a local copy can still be added, which is the way out the
        // fallback test relies on.
        if (copy == KeychainCopy::synchronised || refuseLocal_) return refusal;
        return base_->add(data, account, copy);
    }
    KeychainStatus remove(const std::string& account) const override { return base_->remove(account); }

  private:
    std::shared_ptr<const AnchorKeychainItems> base_;
    bool refuseLocal_;
};

// The user's key store, in the Secret Service of the test's own and in the
// files of the container.
class SystemAnchorKeychainTest : public ::testing::TestWithParam<Store> {
  protected:
    // Without a session the pointer stays null, and shared() then keeps its copies in files under
    // the container.
    SystemAnchorKeychainTest()
        : session(GetParam() == Store::secretService ? std::make_unique<SecretServiceSession>() : nullptr) {}

    // A new object on each call, over the same folder and session. What one of them wrote another
    // can read, so the tests see what is in the store and not what an object remembers.
    SharedKeychain shared() const {
        return SharedKeychain(container.path(), service, session ? session->keychain() : nullptr);
    }
    SystemAnchorKeychain keychain(bool synchronizable = true) const {
        return SystemAnchorKeychain(service, std::nullopt, synchronizable, AnchorKeychainItems::over(shared()));
    }
    // Which copies the store holds, local first.
    std::vector<KeychainCopy> copies(const std::string& of = account) const {
        std::vector<KeychainCopy> kinds;
        for (const auto& [copy, data] : shared().readCopies(of).copies) kinds.push_back(copy);
        return kinds;
    }

    TemporaryFolder container;
    std::unique_ptr<SecretServiceSession> session;
};

// Each TEST_P below runs twice, once for each store.
INSTANTIATE_TEST_SUITE_P(Stores, SystemAnchorKeychainTest, ::testing::Values(Store::files, Store::secretService),
                         storeName);

TEST_P(SystemAnchorKeychainTest, SynchronisedAndLocalCopies) {
    auto store = keychain();
    EXPECT_FALSE(store.read(account));
    EXPECT_TRUE(store.readAll(account).empty());
    // Removing an account that isn't there does nothing.
    store.remove(account);

    store.write(toBytes("first"), account);
    // A new account starts with a synchronised copy alone.
    EXPECT_EQ(copies(), std::vector{KeychainCopy::synchronised});
    // The local copy goes beside the synchronised one, which keeps its bytes.
    store.writeLocal(toBytes("local"), account);
    EXPECT_EQ(copies(), (std::vector{KeychainCopy::local, KeychainCopy::synchronised}));
    EXPECT_EQ(store.readAll(account), values({"local", "first"}));
    EXPECT_EQ(store.read(account), toBytes("first"));
    store.writeLocal(toBytes("local 2"), account);
    EXPECT_EQ(store.readAll(account), values({"local 2", "first"}));
    // A write reaches both copies.
    store.write(toBytes("both"), account);
    EXPECT_EQ(store.readAll(account), values({"both", "both"}));
    // Other accounts are other items.
    EXPECT_TRUE(store.readAll(anchorAccount("u2")).empty());
    // One remove takes both copies.
    store.remove(account);
    EXPECT_TRUE(store.readAll(account).empty());

    // A local copy alone is replaced; no synchronised one is made.
    store.writeLocal(toBytes("only here"), account);
    store.write(toBytes("changed"), account);
    EXPECT_EQ(copies(), std::vector{KeychainCopy::local});
    EXPECT_EQ(store.read(account), toBytes("changed"));

    // Without synchronisation a new record is a local copy.
    auto local = keychain(false);
    // The same store with synchronisation off: here the first write makes the local copy that a
    // synchronising keychain would make only after a refusal.
    local.write(toBytes("x"), anchorAccount("u3"));
    EXPECT_EQ(copies(anchorAccount("u3")), std::vector{KeychainCopy::local});
    // Ids that would leave a folder are items like any other.
    for (const std::string id : {"../x", "a/b", ""}) {
        store.write(toBytes("id " + id), anchorAccount(id));
        EXPECT_EQ(store.readAll(anchorAccount(id)), values({("id " + id).c_str()})) << id;
    }
    // File names can be checked only when there is no session. Dots and slashes of an id are
    // percent-encoded, so "../x" becomes %2E%2E%2Fx, and the suffix tells the kind of copy. There
    // is no u1.sync: the remove took it, and the later writes to u1 kept to the local copy.
    if (!session) {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(container.path() / "keychain" / service))
            names.insert(entry.path().filename().string());
        EXPECT_EQ(names, (std::set<std::string>{"tarnu-identity-u1.local", "tarnu-identity-u3.local",
                                                "tarnu-identity-%2E%2E%2Fx.sync", "tarnu-identity-a%2Fb.sync",
                                                "tarnu-identity-.sync"}));
    }
}

TEST_P(SystemAnchorKeychainTest, AStoreRefusingSynchronisedCopiesKeepsALocalOne) {
    auto items = AnchorKeychainItems::over(shared());
    // This keychain asks for a synchronised copy, is refused, and makes a local one instead
    // without an error.
    SystemAnchorKeychain refusing(service, std::nullopt, true, std::make_shared<RefusingItems>(items, false));
    refusing.write(toBytes("record"), account);
    EXPECT_EQ(copies(), std::vector{KeychainCopy::local});
    EXPECT_EQ(refusing.read(account), toBytes("record"));

    // Only the second refusal reaches the caller.
    SystemAnchorKeychain refusingAll(service, std::nullopt, true, std::make_shared<RefusingItems>(items, true));
    try {
        refusingAll.write(toBytes("record"), anchorAccount("u2"));
        FAIL() << "no error";
    } catch (const AnchorKeychainError& error) {
        EXPECT_EQ(error.status(), RefusingItems::refusal);
    }
    // Without synchronisation nothing is tried twice.
    SystemAnchorKeychain localOnly(service, std::nullopt, false, std::make_shared<RefusingItems>(items, true));
    EXPECT_THROW(localOnly.writeLocal(toBytes("x"), anchorAccount("u2")), AnchorKeychainError);
    // The failed writes left nothing behind for u2.
    EXPECT_TRUE(refusing.readAll(anchorAccount("u2")).empty());
}

TEST(SystemAnchorKeychainSecretService, ALockedCollectionIsUnavailableAndDeletesStayQuiet) {
    SecretServiceSession session;
    TemporaryFolder container;
    SystemAnchorKeychain keychain(
        service, std::nullopt, true,
        AnchorKeychainItems::over(SharedKeychain(container.path(), service, session.keychain())));
    // Both copies are made while the collection is still open, so the failures below come from the
    // lock and not from an absent record.
    keychain.write(toBytes("record"), account);
    keychain.writeLocal(toBytes("local"), account);
    session.lockDefaultCollection();

    const std::string text = "This computer's key store didn't open (-25308). Unlock it and try again.";
    // ADD_FAILURE doesn't leave the function, and `what` names the call, so one run reports every
    // operation that fails to throw.
    auto expectUnavailable = [&](const std::function<void()>& call, const char* what) {
        try {
            call();
            ADD_FAILURE() << what << " did not fail";
        } catch (const AnchorKeychainError& error) {
            EXPECT_EQ(error.status(), KeychainStatusCode::interactionNotAllowed) << what;
            // `text` is a std::string, so this compares the characters and not two pointers.
            EXPECT_EQ(error.what(), text) << what;
        }
    };
    expectUnavailable([&] { keychain.read(account); }, "read");
    expectUnavailable([&] { keychain.readAll(account); }, "readAll");
    expectUnavailable([&] { keychain.write(toBytes("new"), account); }, "write");
    expectUnavailable([&] { keychain.writeLocal(toBytes("new"), account); }, "writeLocal");
    // An account without any copy fails as well; being locked is not taken for being empty.
    expectUnavailable([&] { keychain.write(toBytes("new"), anchorAccount("u2")); }, "write of a new account");
    // Unlike the calls above, remove reports nothing when the store is locked.
    keychain.remove(account);
    // Nothing went to files meanwhile.
    EXPECT_FALSE(fs::exists(container.path() / "keychain"));
}

TEST(SystemAnchorKeychainSecretService, CopiesKeptInFilesMoveIntoTheSecretService) {
    // Written while the session had no Secret Service; found, as the same
    // copies, once it has one.
    TemporaryFolder container;
    // The null session makes this keychain write files, in the same container that the second
    // keychain uses below.
    SystemAnchorKeychain files(service, std::nullopt, true,
                               AnchorKeychainItems::over(SharedKeychain(container.path(), service, nullptr)));
    files.write(toBytes("synchronised"), account);
    files.writeLocal(toBytes("local"), account);
    files.writeLocal(toBytes("only local"), anchorAccount("u2"));

    SecretServiceSession session;
    SharedKeychain shared(container.path(), service, session.keychain());
    SystemAnchorKeychain keychain(service, std::nullopt, true, AnchorKeychainItems::over(shared));
    // Local and synchronised stay apart in the move; read would return the wrong bytes if their
    // kinds were swapped.
    EXPECT_EQ(keychain.readAll(account), values({"local", "synchronised"}));
    EXPECT_EQ(keychain.read(account), toBytes("synchronised"));
    auto u2 = shared.readCopies(anchorAccount("u2")).copies;
    // One copy went in and one comes out: u2 is still local, and the move makes no synchronised
    // copy for it.
    ASSERT_EQ(u2.size(), 1u);
    EXPECT_EQ(u2.front().first, KeychainCopy::local);
    // Both accounts have been read by now and their files are gone, so the copies were moved and
    // not duplicated. The folder itself has to remain, as is_empty throws for a path that doesn't
    // exist.
    EXPECT_TRUE(fs::is_empty(container.path() / "keychain" / service));
}

}  // namespace
}  // namespace tarnu
