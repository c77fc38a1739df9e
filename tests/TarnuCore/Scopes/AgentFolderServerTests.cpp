// The agent folder flow as a new user meets it: the owner gives a folder, an
// agent's computer (a process with its own home and key store, no account)
// joins with the token and prints its key, the owner records the join, lets
// it in with that key, rotates and revokes; and two owner computers
// (processes) changing the shared scope list at once.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <thread>

#include "ScopeErrorOf.h"
#include "TarnuCore/ObjectStore/R2Client.h"
#include "TarnuCore/ScopeBridge/ScopeBridgeRound.h"
#include "TarnuCore/ScopeBridge/ScopeOperations.h"
#include "TarnuCore/Service/ServiceObjectStore.h"
#include "TarnuCore/Service/TarnuAPI.h"
#include "TarnuCrypto/Base64.h"
#include "TarnuCrypto/Teams/IdentityKey.h"
#include "support/FakeService.h"
#include "support/FakeTarnuService.h"
#include "support/S3TestServer.h"
#include "support/TemporaryFolder.h"

extern char** environ;

namespace tarnu {
namespace {

using nlohmann::json;
using namespace ScopeBridge;
using test::scopeErrorOf;

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// How long one step of another program (over the store server and the fake
// service) may take on a loaded machine running sanitizer builds.
constexpr std::chrono::seconds patience{120};

// A program started with its standard input from a file and its output
// kept in files, so that several can run at once. One that outlives the
// test's patience is killed, so that a hang fails the test instead of
// holding it.
class Program {
  public:
    Program(const std::filesystem::path& folder, const std::string& program, std::vector<std::string> arguments,
            const std::string& input = {})
        : out_(folder / ("out-" + std::to_string(++count_))), err_(folder / ("err-" + std::to_string(count_))) {
        // The input may carry the owner's vault key: only this user reads
        // it, and it is gone once the program holds it open.
        const auto in = folder / ("in-" + std::to_string(count_));
        const int inFd = ::open(in.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (inFd < 0 || ::write(inFd, input.data(), input.size()) != static_cast<ssize_t>(input.size()))
            throw std::runtime_error("cannot write the input of " + program);
        ::close(inFd);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        arguments.insert(arguments.begin(), program);
        std::vector<char*> argv;
        for (auto& each : arguments) argv.push_back(each.data());
        argv.push_back(nullptr);
        // posix_spawn returns once the child has run its file actions.
        const int started = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        std::filesystem::remove(in);
        if (started != 0) {
            pid_ = -1;
            throw std::runtime_error("cannot start " + program);
        }
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;
    ~Program() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // Waits for the end: the exit status; -1 for a program killed by a
    // signal or, after `patience`, by the test.
    int status() {
        if (pid_ > 0) {
            const auto deadline = std::chrono::steady_clock::now() + patience;
            int raw = 0;
            pid_t ended = 0;
            while ((ended = ::waitpid(pid_, &raw, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (ended == 0) {
                ADD_FAILURE() << "a program did not end within " << patience.count() << " s";
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &raw, 0);
                raw = -1;
            }
            pid_ = -1;
            status_ = ended > 0 && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        }
        return status_;
    }
    // Whether the program printed `line` (a whole line) within `patience`.
    bool says(const std::string& line) const {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (out().find(line + "\n") == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
    std::string out() const { return readFile(out_); }
    std::string err() const { return readFile(err_); }

  private:
    static inline int count_ = 0;
    std::filesystem::path out_, err_;
    pid_t pid_ = -1;
    int status_ = -1;
};

struct Outcome {
    int status;
    std::string out;
    std::string err;
};

// One service, one store bucket, one owner with a drive holding
// "Projects/Site" and the file "Projects/notes.txt", shared by every case.
class AgentFolderServer : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The agent's key store is files in its home, never this session's keyring.
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
        world = new World();
    }
    static void TearDownTestSuite() {
        delete world;
        world = nullptr;
    }

    struct World {
        World() : model(service) {
            credentials = test::S3TestServer::get().presignCredentialsInNewBucket();
            model.serveObjects(credentials);
            model.serveScopes();
            {
                std::lock_guard lock(model.mutex);
                session = model.issueSession(model.clockSeconds, 1'000'000'000).get<TarnuAPI::Session>();
            }
            sessions = std::make_shared<Sessions>(session);
            api = std::make_shared<TarnuAPI>(service.baseURL(), sessions, false);
            owner.emplace(std::make_shared<R2Client>(credentials), vault);
            drive = owner->drive(std::nullopt);
            DriveClient client = owner->client(drive, SyncDevice{"owner", "Owner"});
            client.makeFolder("Projects/Site");
            const std::optional<UUID> projects = client.snapshot().resolve("Projects")->id;
            client.commit([&](SyncItems& live) {
                SyncItem file;
                file.id = UUID::random();
                file.parentId = projects;
                file.name = "notes.txt";
                live[file.id] = file;
            });
        }
        ~World() { service.stop(); }

        struct Sessions final : SessionStore {
            explicit Sessions(TarnuAPI::Session s) : session(std::move(s)) {}
            std::optional<TarnuAPI::Session> load() override { return session; }
            void save(const std::optional<TarnuAPI::Session>&) override {}
            TarnuAPI::Session session;
        };

        test::FakeService service;
        test::FakeTarnuService model;
        R2Credentials credentials;
        TarnuAPI::Session session;
        std::shared_ptr<Sessions> sessions;
        std::shared_ptr<TarnuAPI> api;
        Vault vault = Vault::generate();
        std::optional<Workspace> owner;
        DriveInfo drive;
        test::TemporaryFolder folder;
    };
    static inline World* world = nullptr;

    Workspace& owner() { return *world->owner; }
    Date now() {
        std::lock_guard lock(world->model.mutex);
        return Date(std::chrono::seconds(world->model.clockSeconds));
    }
    MadeScope give(ScopeAccess access = ScopeAccess::write) {
        return createScope(owner(), "Projects/Site", world->drive, access, "Build bot", std::nullopt, *world->api,
                           now());
    }
    ScopeRecord stored(const UUID& id) { return *scopes(owner()).find(id); }

    // The agent's computer, with a home of its own.
    Outcome agent(const std::filesystem::path& home, std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {home.string(), world->service.baseURL()});
        Program program(world->folder.path(), TARNU_TEST_AGENT, arguments);
        int status = program.status();
        return {status, program.out(), program.err()};
    }
    std::filesystem::path newHome() {
        auto home = world->folder.path() / ("agent-" + UUID::random().lowercased());
        std::filesystem::create_directory(home);
        return home;
    }

    // Another computer of the owner, holding the vault, the store and the session.
    Program ownerComputer(const std::filesystem::path& go, const std::string& command, const UUID& scope,
                          const std::string& value) {
        json held{{"vault", base64Encode(world->vault.masterKey().bytes())},
                  {"credentials", world->credentials},
                  {"service", world->service.baseURL()},
                  {"session", world->session}};
        return Program(world->folder.path(), TARNU_TEST_OWNER, {go.string(), command, scope.uppercased(), value},
                       held.dump());
    }

    bool stored(const std::string& key) {
        return std::make_shared<R2Client>(world->credentials)->headObject(key).has_value();
    }
};

TEST_F(AgentFolderServer, AnAgentOnAnotherComputerFromGivingToRevoking) {
    // A path through a file is refused before anything is written.
    EXPECT_THROW(createScope(owner(), "Projects/notes.txt/x", world->drive, ScopeAccess::write, "x", std::nullopt,
                             *world->api, now()),
                 DriveClientError);
    EXPECT_FALSE(stored("scopes.enc"));

    MadeScope made = give();
    const UUID id = made.record.id;
    EXPECT_TRUE(stored("scopes.enc"));
    EXPECT_EQ(world->api->scope(id).agent, std::nullopt);

    const auto home = newHome();
    Outcome joined = agent(home, {"join", made.join.token(), "ci box"});
    ASSERT_EQ(joined.status, 0) << joined.err;
    std::smatch key;
    const std::string printed = joined.out;
    ASSERT_TRUE(std::regex_search(printed, key, std::regex("Key: ([0-9A-F]{4} [0-9A-F]{4} [0-9A-F]{4} [0-9A-F]{4})")))
        << printed;
    // The home holds the key store, and nothing of the token.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home)) {
        if (entry.is_regular_file()) EXPECT_EQ(readFile(entry.path()).find(made.join.token()), std::string::npos);
    }

    // Before it is let in the agent gets no key.
    EXPECT_EQ(agent(home, {"wait", "0"}).status, 3);
    EXPECT_EQ(pairScope(owner(), id, *world->api, now()), std::nullopt);
    ScopeRecord paired = stored(id);
    ASSERT_TRUE(paired.agent);
    EXPECT_EQ(paired.agent->name, "ci box");
    EXPECT_EQ(paired.agent->fingerprint(), key[1].str());

    ScopeRecord letIn = confirmScope(owner(), id, *world->api, paired.agent->publicKey, now());
    EXPECT_EQ(letIn.granted, (std::vector<std::int64_t>{1}));
    Outcome waited = agent(home, {"wait", std::to_string(patience.count())});
    ASSERT_EQ(waited.status, 0) << waited.err;
    EXPECT_EQ(waited.out, "Let in: key 1\n");

    // The agent works in its scope.
    const auto source = world->folder.path() / "report.txt";
    std::ofstream(source) << "the agent's report";
    Outcome put = agent(home, {"put", source.string(), "report.txt"});
    ASSERT_EQ(put.status, 0) << put.err;
    EXPECT_EQ(agent(home, {"ls"}).out, "report.txt\n");
    const auto copy = world->folder.path() / "copy.txt";
    ASSERT_EQ(agent(home, {"get", "report.txt", copy.string()}).status, 0);
    EXPECT_EQ(readFile(copy), "the agent's report");
    EXPECT_TRUE(stored(FolderScope::listKey(id)));

    // Its session reaches the scope's objects and nothing else of the owner's.
    std::string agentToken;
    {
        std::lock_guard lock(world->model.mutex);
        for (const auto& [token, account] : world->model.accountTokens)
            if (account == std::string(test::FakeTarnuService::scopeAccountPrefix) + id.lowercased())
                agentToken = token;
    }
    ASSERT_FALSE(agentToken.empty());
    auto agentSession = world->session;
    agentSession.accessToken = agentToken;
    TarnuAPI agentAPI(world->service.baseURL(), std::make_shared<World::Sessions>(agentSession), false);
    EXPECT_NO_THROW(agentAPI.downloadURL(FolderScope::listKey(id), true));
    for (const std::string other : {"manifest.enc", "scopes.enc", "drives.enc"}) {
        try {
            agentAPI.downloadURL(other, true);
            ADD_FAILURE() << other;
        } catch (const TarnuAPI::ServiceError& error) {
            EXPECT_EQ(error.status(), 403) << other;
        }
    }
    try {
        agentAPI.scopes();
        ADD_FAILURE() << "listed the owner's scopes";
    } catch (const TarnuAPI::ServiceError& error) {
        EXPECT_EQ(error.status(), 403);
    }

    // What the owner exposed it may fetch, never change, and the owner's
    // uploads outside the scope are out of its reach.
    auto raw = std::make_shared<R2Client>(world->credentials);
    const std::string exposed = "exposed-" + id.lowercased();
    raw->putObject(exposed, toBytes("the owner's"));
    world->api->setScopeObjects(id, {exposed}, {});
    ServiceObjectStore agentStore(std::shared_ptr<TarnuAPI>(&agentAPI, [](TarnuAPI*) {}));
    EXPECT_EQ(agentStore.getObject(exposed, std::nullopt).data, toBytes("the owner's"));
    EXPECT_THROW(agentStore.putObject(exposed, toBytes("changed")), std::exception);
    EXPECT_THROW(agentStore.deleteObject(exposed), std::exception);
    EXPECT_EQ(raw->getObject(exposed, std::nullopt).data, toBytes("the owner's"));
    ServiceObjectStore ownerStore(world->api);
    const std::string ownerKey = "upload-" + id.lowercased();
    const std::string upload = ownerStore.createMultipartUpload(ownerKey, 10, 1);
    EXPECT_THROW(agentStore.abortMultipartUpload(ownerKey, upload), TarnuAPI::ServiceError);
    EXPECT_NO_THROW(ownerStore.abortMultipartUpload(ownerKey, upload));

    // Another account reaches none of the owner's scopes.
    {
        std::lock_guard lock(world->model.mutex);
        world->model.accountTokens["someone-else"] = "user-someone-else";
    }
    auto otherSession = world->session;
    otherSession.accessToken = "someone-else";
    TarnuAPI otherAPI(world->service.baseURL(), std::make_shared<World::Sessions>(otherSession), false);
    const std::vector<std::pair<const char*, std::function<void()>>> theirs = {
        {"read", [&] { otherAPI.scope(id); }},
        {"put a key",
         [&] {
             otherAPI.putScopeKey(id, ScopeKeyWrap{9, {1}, {1}});
         }},
        {"expose objects", [&] { otherAPI.setScopeObjects(id, {"manifest.enc"}, {}); }},
        {"revoke", [&] { otherAPI.revokeScope(id); }},
    };
    for (const auto& [what, call] : theirs) {
        try {
            call();
            ADD_FAILURE() << what;
        } catch (const TarnuAPI::ServiceError& error) {
            EXPECT_EQ(error.status(), 404) << what;
        }
    }
    for (const auto& each : otherAPI.scopes()) EXPECT_NE(each.id, id);
    EXPECT_FALSE(world->api->scope(id).revoked);

    // A rotation grants version 2, which the agent opens.
    EXPECT_EQ(rotateScope(owner(), id, *world->api, now()).granted, (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(agent(home, {"wait", std::to_string(patience.count())}).out, "Let in: key 2\n");
    EXPECT_EQ(agent(home, {"ls"}).out, "report.txt\n");

    // Revoking ends it: the agent's next grant is refused, the scope's
    // catalogue and bridge state are gone.
    revokeScope(owner(), id, *world->api, {}, now());
    Outcome refused = agent(home, {"ls"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("error: "), std::string::npos);
    EXPECT_FALSE(stored(FolderScope::listKey(id)));
    EXPECT_FALSE(stored(FolderScope::bridgeKey(id)));
    EXPECT_TRUE(stored(id).revoked);
}

TEST_F(AgentFolderServer, JoinsThatDoNotCheckAreRevoked) {
    struct Case {
        const char* what;
        std::function<void(json& agent)> spoil;
    };
    const std::string otherKey = base64Encode(IdentityKey::generate().publicKey());
    const std::vector<Case> cases = {
        {"a proof over other keys", [&](json& a) { a["publicKey"] = otherKey; }},
        {"a 31-byte signing key", [](json& a) { a["signingKey"] = base64Encode(Bytes(31, 1)); }},
        {"a join dated after the hour", [](json& a) { a["joinedAt"] = a["joinedAt"].get<std::int64_t>() + 3601; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MadeScope made = give();
        ASSERT_EQ(agent(newHome(), {"join", made.join.token(), "ci"}).status, 0);
        {
            std::lock_guard lock(world->model.mutex);
            c.spoil(world->model.scopeStates.at(made.record.id.lowercased()).record["agent"]);
        }
        EXPECT_EQ(scopeErrorOf([&] { pairScope(owner(), made.record.id, *world->api, now()); }), ScopeError::badJoin());
        EXPECT_TRUE(stored(made.record.id).revoked);
        EXPECT_FALSE(stored(made.record.id).agent);
        EXPECT_TRUE(world->api->scope(made.record.id).revoked);
    }

    // The service itself takes no join after the hour.
    MadeScope late = give();
    {
        std::lock_guard lock(world->model.mutex);
        world->model.clockSeconds += 3601;
    }
    Outcome refused = agent(newHome(), {"join", late.join.token(), "ci"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(pairScope(owner(), late.record.id, *world->api, now()), std::nullopt);
}

TEST_F(AgentFolderServer, TwoOwnerComputersAtOnce) {
    // Two records changed at the same moment keep both changes.
    MadeScope first = give();
    MadeScope second = give();
    const auto go = world->folder.path() / ("go-" + UUID::random().lowercased());
    Program a = ownerComputer(go, "label", first.record.id, "from the laptop");
    Program b = ownerComputer(go, "label", second.record.id, "from the desktop");
    // Both are set up before either goes, so that the two change the list at
    // the same moment.
    ASSERT_TRUE(a.says("ready")) << a.err();
    ASSERT_TRUE(b.says("ready")) << b.err();
    std::ofstream(go) << "go";
    EXPECT_EQ(a.status(), 0) << a.err();
    EXPECT_EQ(b.status(), 0) << b.err();
    EXPECT_EQ(stored(first.record.id).label, "from the laptop");
    EXPECT_EQ(stored(second.record.id).label, "from the desktop");

    // Two computers pairing one join at once record one agent.
    MadeScope made = give();
    ASSERT_EQ(agent(newHome(), {"join", made.join.token(), "ci"}).status, 0);
    const auto go2 = world->folder.path() / ("go-" + UUID::random().lowercased());
    const std::string seconds =
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count());
    Program c = ownerComputer(go2, "pair", made.record.id, seconds);
    Program d = ownerComputer(go2, "pair", made.record.id, seconds);
    ASSERT_TRUE(c.says("ready")) << c.err();
    ASSERT_TRUE(d.says("ready")) << d.err();
    std::ofstream(go2) << "go";
    EXPECT_EQ(c.status(), 0) << c.err();
    EXPECT_EQ(d.status(), 0) << d.err();
    ScopeRecord record = stored(made.record.id);
    ASSERT_TRUE(record.agent);
    EXPECT_EQ(record.confirmed, false);
    EXPECT_FALSE(record.joinSecret);
    std::size_t withThatId = 0;
    for (const auto& each : scopes(owner()).scopes) withThatId += each.id == made.record.id;
    EXPECT_EQ(withThatId, 1u);
}

TEST_F(AgentFolderServer, TheOwnersRoundsBringTheAgentsWorkIntoTheDrive) {
    DriveClient client = owner().client(world->drive, SyncDevice{"owner", "Owner"});
    client.makeFolder("Projects/Bridge");
    const auto readme = world->folder.path() / "readme.txt";
    std::ofstream(readme) << "the owner's readme";
    client.upload(readme, "Projects/Bridge/readme.txt", world->folder.path() / "owner-uploads", 1 << 20);
    MadeScope made = createScope(owner(), "Projects/Bridge", world->drive, ScopeAccess::write, "Build bot",
                                 std::nullopt, *world->api, now());
    const UUID id = made.record.id;
    const auto home = newHome();
    ASSERT_EQ(agent(home, {"join", made.join.token(), "ci box"}).status, 0);
    pairScope(owner(), id, *world->api, now());
    confirmScope(owner(), id, *world->api, stored(id).agent->publicKey, now());
    ASSERT_EQ(agent(home, {"wait", std::to_string(patience.count())}).status, 0);

    const auto state = world->folder.path() / ("state-" + id.lowercased());
    const auto round = [&] {
        return bridge(owner(), id, SyncDevice{"owner", "Owner"}, world->api.get(), state, std::nullopt, false, now());
    };
    const auto inDrive = [&](const std::string& path) -> std::optional<SyncItem> {
        try {
            return client.snapshot().resolve("Projects/Bridge/" + path);
        } catch (const DriveClientError&) {
            return std::nullopt;
        }
    };
    const auto driveText = [&](const SyncItem& item) {
        std::string out;
        client.read(item, 0, std::nullopt, 4, 2, [&](ByteView piece) { out.append(piece.begin(), piece.end()); });
        return out;
    };

    // The first round shows the folder; the agent fetches the drive's file
    // through its link and opens it with the key the catalogue carries.
    EXPECT_EQ(round(), (BridgeResult{0, true}));
    const SyncItem shown = *inDrive("readme.txt");
    {
        std::lock_guard lock(world->model.mutex);
        EXPECT_EQ(world->model.scopeStates.at(id.lowercased()).objects,
                  std::set<std::string>{"v/" + shown.contentId->lowercased()});
    }
    EXPECT_EQ(agent(home, {"ls"}).out, "readme.txt\n");
    const auto fetched = world->folder.path() / "fetched.txt";
    ASSERT_EQ(agent(home, {"get", "readme.txt", fetched.string()}).status, 0);
    EXPECT_EQ(readFile(fetched), "the owner's readme");

    // It adds a file.
    const auto added = world->folder.path() / "added.txt";
    std::ofstream(added) << "written by the agent";
    ASSERT_EQ(agent(home, {"put", added.string(), "added.txt"}).status, 0);
    EXPECT_EQ(round(), (BridgeResult{1, true}));
    ASSERT_TRUE(inDrive("added.txt"));
    EXPECT_EQ(driveText(*inDrive("added.txt")), "written by the agent");

    // It changes the owner's file: the drive keeps the old content as a version.
    const auto changed = world->folder.path() / "changed.txt";
    std::ofstream(changed) << "the agent's readme";
    ASSERT_EQ(agent(home, {"put", changed.string(), "readme.txt"}).status, 0);
    EXPECT_EQ(round().up, 1);
    const SyncItem current = *inDrive("readme.txt");
    EXPECT_EQ(driveText(current), "the agent's readme");
    ASSERT_FALSE(current.history.empty());
    EXPECT_EQ(current.history.back().contentId, shown.contentId);

    // It moves one and deletes the other.
    ASSERT_EQ(agent(home, {"mv", "added.txt", "moved.txt"}).status, 0);
    EXPECT_EQ(round().up, 1);
    EXPECT_FALSE(inDrive("added.txt"));
    ASSERT_TRUE(inDrive("moved.txt"));
    ASSERT_EQ(agent(home, {"rm", "readme.txt"}).status, 0);
    EXPECT_EQ(round().up, 1);
    EXPECT_FALSE(inDrive("readme.txt"));
    bool deleted = false;
    for (const auto& item : client.snapshot().manifest.recentlyDeleted()) deleted |= item.id == shown.id;
    EXPECT_TRUE(deleted);
    EXPECT_EQ(agent(home, {"ls"}).out, "moved.txt\n");
    EXPECT_EQ(round(), BridgeResult::unchanged());
}

}  // namespace
}  // namespace tarnu
