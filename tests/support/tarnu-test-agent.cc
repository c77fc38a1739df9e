// An agent's computer as the tests play it: a process with a temporary home
// of its own and its own key store there, and no account. It joins a scope
// with a join token, waits to be let in and works on the scope's files
// through the service, as the agent's tool would.
//
//   tarnu-test-agent HOME SERVICE join TOKEN NAME   prints "Key: <fingerprint>"
//   tarnu-test-agent HOME SERVICE wait SECONDS      prints "Let in: key <n>"
//   tarnu-test-agent HOME SERVICE ls [PATH]         one name a line, folders end in "/"
//   tarnu-test-agent HOME SERVICE get PATH DEST
//   tarnu-test-agent HOME SERVICE put SOURCE PATH
//   tarnu-test-agent HOME SERVICE mv FROM TO
//   tarnu-test-agent HOME SERVICE rm PATH
//
// Failures print "error: " and the sentence on standard error and exit 1;
// `wait` exits 3 when it was not let in in time.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TarnuCore/Platform/SharedKeychain.h"
#include "TarnuCore/ScopeBridge/ScopeOperations.h"
#include "TarnuCore/Scopes/ScopeAgent.h"
#include "TarnuCore/Service/ServiceObjectStore.h"
#include "TarnuCore/Service/TarnuAPI.h"
#include "TarnuCrypto/Teams/IdentityKey.h"

namespace {

using namespace tarnu;

// Everything secret the agent keeps lives in its key store.
class KeyStore {
  public:
    explicit KeyStore(const std::filesystem::path& home) : keychain_(home, "com.mekorva.Tarnu.test-agent", nullptr) {}

    std::optional<Bytes> read(std::string_view account) const { return keychain_.read(account).data; }
    void write(std::string_view account, ByteView data) const {
        if (keychain_.write(data, account) != KeychainStatusCode::success)
            throw std::runtime_error("cannot write the key store");
    }

    IdentityKey identity() const {
        auto vaultKey = read("vault");
        auto sealed = read("identity");
        if (!vaultKey || !sealed) throw std::runtime_error("this computer has not joined");
        return IdentityKey::open(*sealed, Vault(SymmetricKey(*vaultKey)));
    }
    IdentityKey makeIdentity() const {
        Vault vault = Vault::generate();
        IdentityKey identity = IdentityKey::generate();
        write("vault", vault.masterKey().bytes());
        write("identity", identity.seal(vault));
        return identity;
    }

  private:
    SharedKeychain keychain_;
};

class KeyStoreSessions final : public SessionStore {
  public:
    explicit KeyStoreSessions(const KeyStore& keys) : keys_(keys) {}
    std::optional<TarnuAPI::Session> load() override {
        auto stored = keys_.read("session");
        if (!stored) return std::nullopt;
        return nlohmann::json::parse(*stored).get<TarnuAPI::Session>();
    }
    void save(const std::optional<TarnuAPI::Session>& session) override {
        if (session) keys_.write("session", toBytes(nlohmann::json(*session).dump()));
    }

  private:
    const KeyStore& keys_;
};

struct Scope {
    FolderScope folder;
    DriveClient client;
};

Scope openScope(TarnuAPI& api, const KeyStore& keys) {
    TarnuAPI::ScopeGrant grant = api.myScope();
    auto pairKey = keys.read("pair");
    if (!pairKey) throw std::runtime_error("this computer has not joined");
    FolderScope folder =
        FolderScope::open(grant.id, grant.access, grant.keys, keys.identity(), SymmetricKey(*pairKey), 0);
    auto store = std::make_shared<ServiceObjectStore>(std::shared_ptr<TarnuAPI>(&api, [](TarnuAPI*) {}));
    Workspace workspace = ScopeBridge::scopeWorkspace(folder, store);
    return {folder, ScopeBridge::scopedClient(workspace, SyncDevice{"test-agent", "Test agent"})};
}

int run(const std::filesystem::path& home, const std::string& serviceURL, const std::vector<std::string>& args) {
    KeyStore keys(home);
    auto sessions = std::make_shared<KeyStoreSessions>(keys);
    TarnuAPI api(serviceURL, sessions, false);
    const std::string& command = args.at(0);

    if (command == "join") {
        IdentityKey identity = keys.makeIdentity();
        auto [request, pairKey] = ScopeAgent::joinRequest(args.at(1), identity);
        keys.write("pair", pairKey.bytes());
        api.joinScope(request, args.at(2));
        std::cout << "Key: " << identity.fingerprint() << std::endl;
        return 0;
    }
    if (command == "wait") {
        // Asks at least once, also with no time to wait.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::stoi(args.at(1)));
        while (true) {
            try {
                Scope scope = openScope(api, keys);
                std::cout << "Let in: key " << scope.folder.newest()->first << std::endl;
                return 0;
            } catch (const ScopeError& error) {
                if (error.kind() != ScopeError::Case::noKey) throw;
            }
            if (std::chrono::steady_clock::now() >= deadline) return 3;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    Scope scope = openScope(api, keys);
    if (command == "ls") {
        DriveSnapshot snapshot = scope.client.snapshot();
        std::optional<UUID> parent;
        if (args.size() > 1) {
            auto folder = snapshot.resolve(args[1]);
            if (folder) parent = folder->id;
        }
        for (const SyncItem& item : snapshot.children(parent))
            std::cout << item.name << (item.folder ? "/" : "") << "\n";
        return 0;
    }
    if (command == "get") {
        auto item = scope.client.snapshot().resolve(args.at(1));
        if (!item) throw DriveClientError::isAFolder(args.at(1));
        std::ofstream out(args.at(2), std::ios::binary | std::ios::trunc);
        scope.client.read(*item, 0, std::nullopt, 4, 2, [&](ByteView piece) {
            out.write(reinterpret_cast<const char*>(piece.data()), static_cast<std::streamsize>(piece.size()));
        });
        return out.good() ? 0 : 1;
    }
    if (command == "put") {
        scope.client.upload(args.at(1), args.at(2), home / "uploads", 1 << 20);
        return 0;
    }
    if (command == "mv") {
        scope.client.move(args.at(1), args.at(2));
        return 0;
    }
    if (command == "rm") {
        scope.client.remove(args.at(1), true);
        return 0;
    }
    std::cerr << "unknown command " << command << "\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::cerr << "usage: tarnu-test-agent HOME SERVICE COMMAND [ARGUMENTS]\n";
        return 2;
    }
    try {
        return run(argv[1], argv[2], std::vector<std::string>(argv + 3, argv + argc));
    } catch (const std::exception& error) {
        std::cerr << "error: " << error.what() << std::endl;
        return 1;
    }
}
