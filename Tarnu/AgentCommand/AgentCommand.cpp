#include "Tarnu/AgentCommand/AgentCommand.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <thread>

#include "TarnuCore/Drive/DriveClientError.h"
#include "TarnuCore/Platform/AppGroupContainer.h"
#include "TarnuCore/Platform/PathSafety.h"
#include "TarnuCore/Platform/SharedDefaults.h"
#include "TarnuCore/Platform/SharedKeychain.h"
#include "TarnuCore/ScopeBridge/ScopeOperations.h"
#include "TarnuCore/Scopes/ScopeAgent.h"
#include "TarnuCore/Scopes/ScopeError.h"
#include "TarnuCore/Service/ServiceObjectStore.h"
#include "TarnuCore/Service/TarnuAPI.h"
#include "TarnuCore/Service/TarnuService.h"
#include "TarnuCrypto/Digest.h"
#include "TarnuCrypto/SecureRandom.h"
#include "TarnuCrypto/Teams/IdentityKey.h"

namespace tarnu::AgentCommand {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view usage =
    "usage: tarnu agent join [--service URL] TOKEN\n"
    "       tarnu agent sync FOLDER\n"
    "       tarnu ls [PATH]\n"
    "       tarnu get PATH [DEST]\n"
    "       tarnu put SOURCE PATH\n";

// The key store's service of the agent's items, apart from the person's own
// keys should the same user also run Tarnu.
constexpr const char* keyService = "com.mekorva.Tarnu.agent";
// How long a waiting join and a running sync rest between two looks.
constexpr auto joinPoll = std::chrono::seconds(2);
constexpr auto syncPause = std::chrono::seconds(3);
// The setting that keeps the service a join named, for the commands after
// it; apart from the application's own, which the same user may run.
constexpr std::string_view serviceKey = "agentServiceURL";
// Local names a sync never sends: its own files being written.
constexpr std::string_view partialPrefix = ".tarnu-partial-";

class Usage : public std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

std::string hostName() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || !*name) return "agent";
    return name;
}

// Everything secret the agent keeps lives in its key store: the vault key
// that seals its identity, the sealed identity, the pairing key and the
// service session.
class KeyStore {
  public:
    explicit KeyStore(const fs::path& container) : keychain_(container, keyService) {}

    std::optional<Bytes> read(std::string_view account) const { return keychain_.read(account).data; }
    void write(std::string_view account, ByteView data) const {
        if (keychain_.write(data, account) != KeychainStatusCode::success)
            throw std::runtime_error("Couldn't write this computer's keys.");
    }
    IdentityKey identity() const {
        auto vaultKey = read("vault");
        auto sealed = read("identity");
        if (!vaultKey || !sealed) throw notJoined();
        return IdentityKey::open(*sealed, Vault(SymmetricKey(*vaultKey)));
    }
    // Kept once the service took the join, so that a token that fails
    // leaves an earlier join of this computer as it was.
    void keepJoin(const IdentityKey& identity, const SymmetricKey& pairKey) const {
        Vault vault = Vault::generate();
        write("vault", vault.masterKey().bytes());
        write("identity", identity.seal(vault));
        write("pair", pairKey.bytes());
    }
    static std::runtime_error notJoined() {
        return std::runtime_error("This computer hasn't joined a folder yet: run tarnu agent join TOKEN first.");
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
        return json::parse(*stored).get<TarnuAPI::Session>();
    }
    void save(const std::optional<TarnuAPI::Session>& session) override {
        if (session) keys_.write("session", toBytes(json(*session).dump()));
    }

  private:
    const KeyStore& keys_;
};

struct Scope {
    FolderScope folder;
    DriveClient client;
};

// The folder as the service grants it now: a revoked scope ends here with
// the service's refusal, one not let in yet with ScopeError noKey.
Scope openScope(TarnuAPI& api, const KeyStore& keys) {
    auto pairKey = keys.read("pair");
    if (!pairKey || !keys.read("session")) throw KeyStore::notJoined();
    TarnuAPI::ScopeGrant grant;
    try {
        grant = api.myScope();
    } catch (const TarnuAPI::ServiceError& error) {
        if (error.isRefused(403, "revoked")) throw ScopeError::revoked();
        throw;
    }
    FolderScope folder =
        FolderScope::open(grant.id, grant.access, grant.keys, keys.identity(), SymmetricKey(*pairKey), 0);
    auto store = std::make_shared<ServiceObjectStore>(std::shared_ptr<TarnuAPI>(&api, [](TarnuAPI*) {}));
    Workspace workspace = ScopeBridge::scopeWorkspace(folder, store);
    return {folder, ScopeBridge::scopedClient(workspace, SyncDevice{"agent", hostName()})};
}

// Whether the service answers that this computer's scope was revoked.
bool revokedNow(TarnuAPI& api) {
    try {
        api.myScope();
    } catch (const TarnuAPI::ServiceError& error) {
        return error.isRefused(403, "revoked");
    } catch (const std::exception&) {
    }
    return false;
}

// Sleeps `pause` in short steps; false once `stop` is set.
bool rest(std::chrono::milliseconds pause, const std::atomic<bool>& stop) {
    const auto until = std::chrono::steady_clock::now() + pause;
    while (std::chrono::steady_clock::now() < until) {
        if (stop) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return !stop;
}

// Writes a stored file to `destination` through a partial file beside it,
// so that a failed read leaves the old copy (or nothing) in place.
bool sameBytes(const fs::path& one, const fs::path& other) {
    std::ifstream a(one, std::ios::binary), b(other, std::ios::binary);
    if (!a || !b) return false;
    std::vector<char> x(1 << 16), y(1 << 16);
    for (;;) {
        a.read(x.data(), static_cast<std::streamsize>(x.size()));
        b.read(y.data(), static_cast<std::streamsize>(y.size()));
        if (a.gcount() != b.gcount() || !std::equal(x.begin(), x.begin() + a.gcount(), y.begin())) return false;
        if (!a || !b) return a.eof() && b.eof();
    }
}

// Fetches the item to `destination`, through a partial file renamed over it.
// False, with `destination` untouched, when it already held those very
// bytes: a file this computer sent comes back under a new stored copy once
// the drive's owner brings it in, and that is no news.
bool download(const DriveClient& client, const SyncItem& item, const fs::path& destination) {
    if (destination.has_parent_path()) fs::create_directories(destination.parent_path());
    const fs::path partial =
        destination.parent_path() / (std::string(partialPrefix) + hexLower(SecureRandom::bytes(8)));
    try {
        {
            std::ofstream out(partial, std::ios::binary | std::ios::trunc);
            if (!out) throw std::runtime_error("Couldn't write " + destination.string() + ".");
            client.read(item, 0, std::nullopt, 4, 2, [&](ByteView piece) {
                out.write(reinterpret_cast<const char*>(piece.data()), static_cast<std::streamsize>(piece.size()));
            });
            out.flush();
            if (!out) throw std::runtime_error("Couldn't write " + destination.string() + ".");
        }
        std::error_code error;
        if (fs::is_regular_file(destination, error) && fs::file_size(destination, error) == item.size && !error &&
            sameBytes(partial, destination)) {
            fs::remove(partial, error);
            return false;
        }
        fs::rename(partial, destination);
        return true;
    } catch (...) {
        std::error_code ignored;
        fs::remove(partial, ignored);
        throw;
    }
}

// ---- Keeping a folder in step -----------------------------------------------

// What one side held of a path when the two last agreed.
struct Seen {
    std::string remote;  // content and size of the scope's file
    std::uint64_t size = 0;
    std::int64_t modified = 0;  // of the local file
};

struct LocalFile {
    std::uint64_t size = 0;
    std::int64_t modified = 0;
};

// Names come from a catalogue another computer wrote: one that could climb
// out of the folder ("..", "/") is never written here.
bool safeLocalPath(const std::string& path) {
    std::size_t start = 0;
    while (true) {
        const auto end = path.find('/', start);
        if (!isSafePathComponent(path.substr(start, end == std::string::npos ? std::string::npos : end - start)))
            return false;
        if (end == std::string::npos) return true;
        start = end + 1;
    }
}

std::string remoteMark(const SyncItem& item) {
    return (item.contentId ? item.contentId->lowercased() : std::string()) + ":" + std::to_string(item.size);
}

std::optional<LocalFile> localFile(const fs::path& path) {
    std::error_code error;
    const auto status = fs::symlink_status(path, error);
    if (error || !fs::is_regular_file(status)) return std::nullopt;
    const auto size = fs::file_size(path, error);
    const auto time = fs::last_write_time(path, error);
    if (error) return std::nullopt;
    return LocalFile{size, static_cast<std::int64_t>(time.time_since_epoch().count())};
}

class FolderSync {
  public:
    FolderSync(fs::path folder, const fs::path& container, std::ostream& out) : folder_(std::move(folder)), out_(out) {
        // One record per folder kept in step, named by its path.
        const std::string path = folder_.string();
        const auto digest = sha256(ByteView(reinterpret_cast<const std::uint8_t*>(path.data()), path.size()));
        const fs::path states = container / "agent-sync";
        fs::create_directories(states);
        fs::permissions(states, fs::perms::owner_all, fs::perm_options::replace);
        statePath_ = states / (hexLower(ByteView(digest.data(), 16)) + ".json");
        uploads_ = container / "agent-uploads";
        load();
    }

    // One round: what changed on one side only goes to the other; a file
    // changed on both sides keeps the folder's copy and keeps this
    // computer's beside it under another name, sent in the next round.
    void round(const Scope& scope) {
        const DriveSnapshot snapshot = scope.client.snapshot();
        std::map<std::string, SyncItem> remote;
        std::set<std::string> remoteFolders;
        for (const SyncItem& item : snapshot.descendants(std::nullopt)) {
            const std::string path = snapshot.path(item);
            if (!safeLocalPath(path)) continue;
            if (item.folder)
                remoteFolders.insert(path);
            else
                remote.emplace(path, item);
        }
        std::map<std::string, LocalFile> local;
        for (auto it = fs::recursive_directory_iterator(folder_); it != fs::recursive_directory_iterator(); ++it) {
            if (it->is_symlink()) {
                it.disable_recursion_pending();
                continue;
            }
            if (it->path().filename().string().starts_with(partialPrefix)) continue;
            if (!it->is_regular_file()) continue;
            if (auto file = localFile(it->path()))
                local.emplace(fs::relative(it->path(), folder_).generic_string(), *file);
        }
        for (const auto& path : remoteFolders) fs::create_directories(folder_ / path);

        std::set<std::string> paths;
        for (const auto& [path, item] : remote) paths.insert(path);
        for (const auto& [path, file] : local) paths.insert(path);
        for (const auto& [path, seen] : seen_) paths.insert(path);
        const bool writes = scope.folder.canWrite();
        for (const std::string& path : paths) {
            const auto r = remote.find(path);
            const auto l = local.find(path);
            const auto s = seen_.find(path);
            const bool hasRemote = r != remote.end(), hasLocal = l != local.end();
            const bool remoteChanged =
                s == seen_.end() ? hasRemote : (!hasRemote || remoteMark(r->second) != s->second.remote);
            const bool localChanged = s == seen_.end() ? hasLocal
                                                       : (!hasLocal || l->second.size != s->second.size ||
                                                          l->second.modified != s->second.modified);
            if (!remoteChanged && !localChanged) continue;
            if (remoteChanged && localChanged && hasRemote && hasLocal) {
                // Both changed: neither copy is lost.
                const fs::path mine = keptName(path);
                fs::rename(folder_ / path, mine);
                out_ << "Kept this computer's copy of " << path << " as "
                     << fs::relative(mine, folder_).generic_string() << std::endl;
                pull(scope, path, r->second);
                continue;
            }
            if (remoteChanged && hasRemote) {
                pull(scope, path, r->second);
            } else if (remoteChanged && !hasRemote && !localChanged) {
                std::error_code ignored;
                fs::remove(folder_ / path, ignored);
                seen_.erase(path);
                out_ << "Removed " << path << std::endl;
            } else if (!hasLocal && !hasRemote) {
                seen_.erase(path);
            } else if (!writes) {
                // A read-only folder takes nothing from this computer; what
                // was changed here stays here.
                continue;
            } else if (hasLocal) {
                push(scope, path);
            } else {
                scope.client.remove(path, false);
                seen_.erase(path);
                out_ << "Removed " << path << " from the folder" << std::endl;
            }
            save();
        }
        save();
    }

  private:
    void pull(const Scope& scope, const std::string& path, const SyncItem& item) {
        const bool changed = download(scope.client, item, folder_ / path);
        const auto file = localFile(folder_ / path);
        seen_[path] = Seen{remoteMark(item), file ? file->size : 0, file ? file->modified : 0};
        if (changed) out_ << "Got " << path << std::endl;
        save();
    }
    void push(const Scope& scope, const std::string& path) {
        const fs::path source = folder_ / path;
        const auto before = localFile(source);
        if (!before) return;
        const auto parent = fs::path(path).parent_path().generic_string();
        if (!parent.empty()) scope.client.makeFolder(parent);
        fs::create_directories(uploads_);
        const auto entry = scope.client.upload(source, path, uploads_, 1 << 20);
        // A file that changed while it went up is sent again next round.
        seen_[path] = Seen{remoteMark(entry.item), before->size, before->modified};
        out_ << "Sent " << path << std::endl;
        save();
    }
    fs::path keptName(const std::string& path) const {
        const fs::path original = folder_ / path;
        const std::string stem = original.stem().string(), extension = original.extension().string();
        for (int n = 1;; ++n) {
            const std::string suffix =
                n == 1 ? " (this computer's copy)" : " (this computer's copy " + std::to_string(n) + ")";
            const fs::path candidate = original.parent_path() / (stem + suffix + extension);
            if (!fs::exists(candidate)) return candidate;
        }
    }

    void load() {
        std::ifstream in(statePath_);
        if (!in) return;
        const json state = json::parse(in, nullptr, false);
        if (!state.is_object() || !state.contains("files")) return;
        for (const auto& [path, value] : state["files"].items())
            seen_[path] = Seen{value.value("remote", ""), value.value("size", std::uint64_t{0}),
                               value.value("modified", std::int64_t{0})};
    }
    void save() const {
        json files = json::object();
        for (const auto& [path, seen] : seen_)
            files[path] = {{"remote", seen.remote}, {"size", seen.size}, {"modified", seen.modified}};
        const fs::path partial = statePath_.string() + ".partial";
        {
            std::ofstream out(partial, std::ios::trunc);
            out << json{{"folder", folder_.string()}, {"files", files}}.dump();
            if (!out) throw std::runtime_error("Couldn't save what the sync saw.");
        }
        fs::rename(partial, statePath_);
    }

    fs::path folder_;
    std::ostream& out_;
    fs::path statePath_;
    fs::path uploads_;
    std::map<std::string, Seen> seen_;
};

// Refusals after which no later round can do better.
bool ends(const std::exception& error) {
    if (const auto* scope = dynamic_cast<const ScopeError*>(&error))
        return scope->kind() == ScopeError::Case::revoked || scope->kind() == ScopeError::Case::noKey;
    if (const auto* service = dynamic_cast<const TarnuAPI::ServiceError*>(&error))
        return service->status() == 401 || service->status() == 403;
    return false;
}

// "agent join [--service URL] TOKEN" (the service may follow the token too):
// the arguments without the service, and the service.
std::pair<std::vector<std::string>, std::optional<std::string>> takeService(std::vector<std::string> args) {
    std::optional<std::string> service;
    if (args.size() < 2 || args[0] != "agent" || args[1] != "join") return {std::move(args), service};
    for (std::size_t i = 2; i < args.size(); ++i) {
        if (args[i] != "--service") continue;
        if (i + 1 >= args.size()) throw Usage("--service needs the service's address, such as https://HOST:PORT");
        service = args[i + 1];
        args.erase(args.begin() + static_cast<std::ptrdiff_t>(i), args.begin() + static_cast<std::ptrdiff_t>(i + 2));
        break;
    }
    if (service && !TarnuAPI::isAcceptableBaseURL(*service))
        throw Usage("The service's address must be https://HOST:PORT (http only on this computer).");
    return {std::move(args), service};
}

int runChecked(const std::vector<std::string>& given, std::ostream& out, std::ostream& err,
               const std::atomic<bool>& stop) {
    const auto container = sharedContainerURL();
    if (!container) throw std::runtime_error("Tarnu's folder isn't available (set HOME or TARNU_CONTAINER).");
    auto [args, service] = takeService(given);
    // The service a join named, then the one this computer's Tarnu uses.
    SharedDefaults defaults(*container);
    if (!service) service = defaults.getString(serviceKey);
    KeyStore keys(*container);
    auto sessions = std::make_shared<KeyStoreSessions>(keys);
    TarnuAPI api(service.value_or(TarnuService::baseURL(container)), sessions, true);
    const std::string& command = args.at(0);

    if (command == "agent") {
        if (args.size() != 3) throw Usage("agent needs join TOKEN or sync FOLDER");
        if (args[1] == "join") {
            IdentityKey identity = IdentityKey::generate();
            auto [request, pairKey] = ScopeAgent::joinRequest(args[2], identity);
            api.joinScope(request, hostName());
            keys.keepJoin(identity, pairKey);
            // Taken by the service: the later commands go to it too.
            if (service) defaults.setString(serviceKey, *service);
            out << "This computer's key: " << identity.fingerprint() << std::endl;
            out << ScopeError::notLetIn().what() << std::endl;
            while (true) {
                try {
                    Scope scope = openScope(api, keys);
                    out << "Let in. This computer can " << (scope.folder.canWrite() ? "read and change" : "read")
                        << " the folder." << std::endl;
                    return 0;
                } catch (const ScopeError& error) {
                    if (error.kind() != ScopeError::Case::noKey) throw;
                }
                if (!rest(joinPoll, stop)) return 0;
            }
        }
        if (args[1] == "sync") {
            const fs::path folder = fs::absolute(args[2]).lexically_normal();
            if (!fs::is_directory(folder)) throw std::runtime_error(args[2] + " isn't a folder.");
            FolderSync sync(folder, *container, out);
            while (!stop) {
                try {
                    sync.round(openScope(api, keys));
                } catch (const std::exception& error) {
                    // A revocation that lands while a round is under way is
                    // refused by whichever object route the round was on, in
                    // the service's words; the grant says it was revoked.
                    if (ends(error) && dynamic_cast<const TarnuAPI::ServiceError*>(&error) && revokedNow(api))
                        throw ScopeError::revoked();
                    if (ends(error)) throw;
                    // The network or the service may be back next round.
                    err << "tarnu: " << error.what() << std::endl;
                }
                if (!rest(syncPause, stop)) break;
            }
            return 0;
        }
        throw Usage("unknown agent command " + args[1]);
    }

    const Scope scope = openScope(api, keys);
    if (command == "ls") {
        if (args.size() > 2) throw Usage("ls takes at most one path");
        const DriveSnapshot snapshot = scope.client.snapshot();
        std::optional<UUID> parent;
        if (args.size() == 2 && !args[1].empty() && args[1] != "/") {
            auto folder = snapshot.resolve(args[1]);
            if (!folder) throw DriveClientError::notFound(args[1]);
            if (!folder->folder) {
                out << folder->name << "\n";
                return 0;
            }
            parent = folder->id;
        }
        for (const SyncItem& item : snapshot.children(parent)) out << item.name << (item.folder ? "/" : "") << "\n";
        return 0;
    }
    if (command == "get") {
        if (args.size() < 2 || args.size() > 3) throw Usage("get needs PATH and may take DEST");
        auto item = scope.client.snapshot().resolve(args[1]);
        if (!item) throw DriveClientError::notFound(args[1]);
        if (item->folder) throw DriveClientError::isAFolder(args[1]);
        // The name comes from another computer's catalogue: it joins no path of ours unchecked.
        if (!isSafePathComponent(item->name)) throw DriveClientError::badPath(item->name);
        fs::path destination = args.size() == 3 ? fs::path(args[2]) : fs::path(item->name);
        if (fs::is_directory(destination)) destination /= item->name;
        download(scope.client, *item, destination);
        return 0;
    }
    if (command == "put") {
        if (args.size() != 3) throw Usage("put needs SOURCE and PATH");
        if (!scope.folder.canWrite()) throw ScopeError::readOnly();
        fs::create_directories(*container / "agent-uploads");
        scope.client.upload(args[1], args[2], *container / "agent-uploads", 1 << 20);
        return 0;
    }
    throw Usage("unknown command " + command);
}

std::atomic<bool> stopped{false};

}  // namespace

bool handles(std::string_view first) {
    return first == "agent" || first == "ls" || first == "get" || first == "put" || first == "s3" || first == "serve" ||
           first == "scope";
}

int run(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err,
        const std::atomic<bool>& stop) {
    try {
        if (arguments.empty()) throw Usage("no command");
        // The Agents pane names an S3 endpoint of the agent's folder beside
        // the commands above. It is not in this build: say so rather than
        // start the whole application with the words taken for links.
        if (arguments[0] == "s3" || arguments[0] == "serve") {
            err << "tarnu: this build of Tarnu has no S3 endpoint for agents; use tarnu ls, tarnu get and tarnu put, "
                   "or keep a folder in step with tarnu agent sync FOLDER\n";
            return 2;
        }
        // Older words of a waiting join named an owner's `tarnu scope pair`.
        // It is not in this build: the owner lets a computer in from the pane.
        if (arguments[0] == "scope") {
            err << "tarnu: this build of Tarnu has no scope commands; the folder's owner lets a computer in from "
                   "Settings \u2192 Agents in Tarnu\n";
            return 2;
        }
        return runChecked(arguments, out, err, stop);
    } catch (const Usage& error) {
        err << "tarnu: " << error.what() << "\n" << usage;
        return 2;
    } catch (const std::exception& error) {
        err << "tarnu: " << error.what() << std::endl;
        return 1;
    }
}

int main(const std::vector<std::string>& arguments) {
    struct sigaction action {};
    action.sa_handler = [](int) { stopped = true; };
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    return run(arguments, std::cout, std::cerr, stopped);
}

}  // namespace tarnu::AgentCommand
