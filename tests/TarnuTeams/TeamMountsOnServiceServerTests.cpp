// People running a team on the real tarnu-service, each on a computer of
// their own: a second copy of this program with its own home, container and
// session, and the application's pieces over the production team service
// (the team model, the upload engine, a real tarnu-fs mount of the team's
// main drive). The test types its commands on the computer's standard input
// and reads one answer a command on descriptor 3; what a person does in a
// mount it does with ordinary file calls from here.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <thread>

#include "Tarnu/Share/ShareSheetModel.h"
#include "Tarnu/Store/DriveCatalog.h"
#include "Tarnu/Store/DriveScope.h"
#include "Tarnu/Store/WorkspaceKeyItems.h"
#include "Tarnu/Teams/TeamRules.h"
#include "Tarnu/Teams/TeamsModel.h"
#include "Tarnu/Uploads/UploadEngine.h"
#include "TarnuCollaboration/CommentThreadFakes.h"
#include "TarnuCore/Platform/ContinuousClock.h"
#include "TarnuCore/Platform/SharedDefaults.h"
#include "TarnuCore/Platform/SharedKeychain.h"
#include "TarnuCore/Service/ServiceObjectStore.h"
#include "TarnuCore/Service/TarnuService.h"
#include "TarnuCore/TeamService/TarnuTeamService.h"
#include "TarnuCrypto/SecureRandom.h"
#include "TarnuTeams/DriveFakes.h"
#include "support/ChildProcess.h"
#include "support/LiveTarnuService.h"
#include "support/MainThread.h"
#include "support/ServiceFixture.h"
#include "support/TemporaryFolder.h"
#include "support/TestMounts.h"

namespace tarnu::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* serviceVariable = "TARNU_TEAM_COMPUTER_SERVICE";

std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string word; in >> word;) out.push_back(word);
    return out;
}

// ---- On a person's computer ---------------------------------------------------

class PersonsComputer {
  public:
    PersonsComputer()
        : container_(std::getenv("TARNU_CONTAINER")),
          point_(std::getenv("TARNU_TEAM_COMPUTER_MOUNT")),
          device_{std::getenv("TARNU_TEAM_COMPUTER_DEVICE"), "Computer", std::nullopt},
          session_(json::parse(std::getenv("TARNU_TEAM_COMPUTER_SESSION")).get<TarnuAPI::Session>()),
          mounter_(container_ / "source") {
        fs::create_directories(container_ / "source");
        auto sessions = std::make_shared<MemorySessionStore>();
        sessions->put(session_);
        api_ = std::make_shared<TarnuAPI>(std::getenv(serviceVariable), sessions, false);
        auto brokered = std::make_shared<ServiceObjectStore>(api_);
        // The vault is the account's; one of this person's own stands in for it.
        teams_ = std::make_shared<TarnuTeamService>(
            api_, brokered, std::make_shared<const Vault>(SymmetricKey(SecureRandom::bytes(32))), device_, std::nullopt,
            nullptr, false, nullptr, nullptr, nullptr);
        teams_->identityKey(true);
        SharedKeychain(container_).write(SecureRandom::bytes(32), personalKeyAccount);
        TeamsModel::Places places;
        places.defaults = container_;
        places.keychain = SharedKeychain(container_, std::string(SharedKeychain::fileKeysService), nullptr);
        // As the application takes the links of the service it speaks to.
        places.hosts = TeamRules::serviceHostsOf(std::getenv(serviceVariable));
        model_ = std::make_unique<TeamsModel>(mounter_, teams_, std::move(places));
        model_->setMe(TeamsModel::Me{session_.user.id, session_.user.email.value_or("")});
        // The poll runs on this clock, which "poll" moves on.
        model_->setClock([this] { return steady_; });
        model_->onDeparted = [this](const std::string& sentence) { departed_ = sentence; };
        // The person's own drive: a plain folder stands in for its mount.
        fs::create_directories(container_ / "own drive");
        mounter_.state().setMountedAt(container_ / "own drive");
        // Ejecting the team drive unmounts the real volume, as the system's
        // mounter does: detached at once, its program ending on its own.
        mounter_.onEject = [this](const UUID& drive) {
            if (drive == mounted_) unmountLazily(point_);
        };

        UploadEngine::Environment environment;
        environment.container = container_;
        environment.clock = clock_;
        environment.clocks = false;
        environment.deviceName = "Computer";
        environment.serviceStore = [brokered] { return brokered; };
        environment.mountOf = [this](const UUID& drive) -> std::optional<fs::path> {
            if (mounted_ == drive) return point_;
            return std::nullopt;
        };
        environment.syncSleep = [](std::chrono::milliseconds wait, std::stop_token) {
            std::this_thread::sleep_for(wait);
            return true;
        };
        engine_ = std::make_shared<UploadEngine>(std::move(environment));
        model_->onOpen = [weak = std::weak_ptr<UploadEngine>(engine_)](const Workspace& workspace) {
            if (auto engine = weak.lock()) engine->teamOpened(workspace);
        };
        model_->onForget = [weak = std::weak_ptr<UploadEngine>(engine_)](const std::string& team) {
            if (auto engine = weak.lock()) engine->forgetTeam(team);
        };
    }

    ~PersonsComputer() {
        runUntil([&] { return !engine_->busyWorkers(); }, 60s);
        unmountAndWait({point_});
        engine_.reset();
        QCoreApplication::processEvents();
    }

    // One command: its answer.
    std::string run(const std::vector<std::string>& command) {
        const std::string& verb = command.at(0);
        if (verb == "create") return teams_->create(command.at(1)).id;
        if (verb == "invite") {  // TEAM link|email EMAIL
            const auto kind = command.at(2) == "link" ? InviteKind::link : InviteKind::email;
            return teams_->invite(command.at(3), TeamWorkspace::Role::member, team(command.at(1)), kind)
                .link.value_or("sent");
        }
        if (verb == "accept") {
            const TeamJoin joined = teams_->accept(command.at(1));
            return std::holds_alternative<TeamJoin::Joined>(joined.outcome) ? "joined" : "waiting";
        }
        if (verb == "code") return teams_->emailCode(command.at(1)).code;  // the joiner reads it out
        if (verb == "approve") {  // TEAM [CODE]: the admin's side of the exchange
            const TeamWorkspace workspace = team(command.at(1));
            const auto approvals = teams_->approvals(workspace);
            if (approvals.size() != 1) return "approvals " + std::to_string(approvals.size());
            if (command.size() == 2)
                return teams_->codeState(approvals[0], workspace).step.kind == EmailCodeStep::Kind::waitingForJoiner
                           ? "waiting for the joiner"
                           : "another step";
            if (teams_->codeStep(approvals[0], workspace).kind != EmailCodeStep::Kind::typeCode)
                return "no code to type";
            return teams_->approveWithCode(approvals[0], command.at(2), workspace).email;
        }
        if (verb == "remove") {  // TEAM EMAIL
            for (const auto& member : teams_->members(team(command.at(1))))
                if (member.email == command.at(2)) {
                    teams_->remove(member, team(command.at(1)));
                    return "removed";
                }
            return "no such member";
        }
        if (verb == "compare") {  // the person compares the team code with the others' and says so
            const TeamWorkspace workspace = team(command.at(1));
            const std::string code = teams_->trustStatus(workspace).teamCode.hex();
            teams_->checkedTeamCode(workspace);
            return code;
        }
        if (verb == "teams") return std::to_string(teams_->workspaces().size());
        if (verb == "decline") {  // TEAM: the admin's Decline on the one waiting card
            const TeamWorkspace workspace = team(command.at(1));
            const auto approvals = teams_->approvals(workspace);
            if (approvals.size() != 1) return "approvals " + std::to_string(approvals.size());
            answerOf<bool>([&](auto done) { model_->decline(approvals[0], workspace, done); });
            return "declined";
        }
        if (verb == "check") {  // the poll's retry of the joins that wait
            bool checked = false;
            model_->setLastError(std::nullopt);
            model_->checkWaitingJoins([&] { checked = true; });
            if (!runUntil([&] { return checked; }, 120s)) return "not checked";
            return model_->lastError().value_or("waiting " + std::to_string(model_->waitingJoins().size()));
        }
        if (verb == "poll") {  // [SECONDS] the team poll, once it is due: what the person is told
            // A poll the mount's tick started may still run: this one follows it.
            if (!runUntil([&] { return !model_->polling(); }, 120s)) return "still polling";
            departed_.reset();
            steady_ += 31s;
            model_->pollIfDue();
            if (!model_->polling()) return "no poll due";
            if (!runUntil([&] { return !model_->polling(); }, 120s)) return "still polling";
            const auto wait = command.size() > 1 ? std::chrono::seconds(std::stoi(command[1])) : 120s;
            runUntil([&] { return departed_.has_value(); }, wait);
            return departed_.value_or("nothing said");
        }
        // What the windows run: the New team sheet's Create, the invite
        // sheet's link, a link opened with Tarnu, the comments panel and the
        // share sheet.
        if (verb == "new") return answerOf<TeamWorkspace>([&](auto done) { model_->create(command.at(1), done); }).id;
        if (verb == "invite-link")  // TEAM EMAIL
            return answerOf<std::string>([&](auto done) {
                model_->inviteByLink(command.at(2), TeamWorkspace::Role::member, team(command.at(1)), done);
            });
        if (verb == "join") {
            const auto link = TeamRules::inviteLinkIn(command.at(1), model_->hosts());
            if (!link) return "not an invite link";
            const TeamJoin joined = answerOf<TeamJoin>([&](auto done) { model_->join(*link, done); });
            return std::holds_alternative<TeamJoin::Joined>(joined.outcome) ? "joined" : "waiting";
        }
        if (verb == "comment") return comment(command.at(1), command.at(2), rest(command, 3));
        if (verb == "thread") return comment(command.at(1), command.at(2), std::nullopt);
        if (verb == "share") return share(command.at(1), rest(command, 2));
        if (verb == "mount") return mount(command.at(1));
        if (verb == "sync") return sync();
        return "unknown command";
    }

  private:
    static std::string rest(const std::vector<std::string>& command, std::size_t from) {
        std::string text;
        for (std::size_t i = from; i < command.size(); ++i) text += (text.empty() ? "" : " ") + command[i];
        return text;
    }

    // Runs one of the model's actions to its answer; its error otherwise.
    template <typename T>
    T answerOf(const std::function<void(TeamsModel::Result<T>)>& action) {
        std::optional<T> answer;
        bool answered = false;
        action([&](std::optional<T> given) {
            answer = std::move(given);
            answered = true;
        });
        if (!runUntil([&] { return answered; }, 120s)) throw std::runtime_error("no answer");
        if (!answer) throw std::runtime_error(model_->lastError().value_or("failed"));
        return std::move(*answer);
    }

    // The comments panel's thread of `name` on the team's mounted main
    // drive: `text` sent when given; the thread's comments as
    // "author: text" lines joined by " | ".
    std::string comment(const std::string& id, const std::string& name, const std::optional<std::string>& text) {
        if (!mounted_) return "nothing mounted";
        const auto catalog = DriveCatalog::load(DriveScope{*mounted_});
        if (!catalog) return "no catalogue";
        const auto entry = std::find_if(catalog->entries.begin(), catalog->entries.end(),
                                        [&](const DriveEntry& e) { return e.name == name; });
        if (entry == catalog->entries.end()) return "no such file";
        const TeamWorkspace workspace = team(id);
        auto mounts = std::make_shared<FolderMounts>(container_ / "thread" / "source");
        mounts->connect(*mounted_, workspace.id, drive_);
        ThreadApp app(container_ / "thread", container_, mounter_, teams_, mounts,
                      TeamsModel::Me{session_.user.id, session_.user.email.value_or("")});
        auto thread = app.load(DriveFile{DriveScope{*mounted_}, entry->fileId});
        if (thread->refusal()) return "refused: " + *thread->refusal();
        if (text) {
            thread->setDraft(*text);
            bool sent = false;
            thread->send([&] { sent = true; });
            if (!runUntil([&] { return sent; }, 120s)) return "not answered";
            if (thread->error()) return "error " + *thread->error();
        }
        std::string shown;
        for (const auto& each : thread->comments())
            shown += (shown.empty() ? "" : " | ") + thread->nameOf(each.author) + ": " + each.text;
        return shown;
    }

    // A file of the personal drive, stored sealed as the engine stores it,
    // shared through the share sheet's model: the link it makes.
    std::string share(const std::string& name, const std::string& text) {
        const auto key = SharedKeychain(container_).read(personalKeyAccount).data;
        if (!key) return "no vault key";
        const Vault vault{SymmetricKey(*key)};
        DriveEntry entry;
        entry.fileId = UUID::random();
        entry.contentId = UUID::random();
        entry.name = name;
        entry.size = text.size();
        entry.chunkSize = 4096;
        entry.state = DriveEntry::State::uploaded;
        const auto cipher = vault.cipher(entry.contentIdentifier(), entry.size, entry.chunkSize);
        Bytes sealed;
        for (std::uint64_t chunk = 0; chunk < cipher.layout().chunkCount(); ++chunk) {
            const auto offset = chunk * static_cast<std::uint64_t>(entry.chunkSize);
            append(sealed, cipher.seal(asBytes(text).subspan(offset, cipher.layout().plaintextLength(chunk)), chunk));
        }
        ServiceObjectStore(api_).putObject("v/" + entry.contentIdentifier().lowercased(), sealed);

        ShareSheetModel::Services services;
        services.api = [api = api_] { return api; };
        services.masterKey = [key] { return key; };
        services.catalog = [entry](const DriveScope& drive) {
            DriveCatalog catalog;
            if (drive == DriveScope::main) catalog.entries = {entry};
            return catalog;
        };
        services.pasteboard = [](const std::string&) {};
        services.typeOf = [](std::string_view) -> std::optional<std::string> { return "text/plain"; };
        ShareSheetModel sheet(
            {{DriveScope::main, entry.fileId}}, std::nullopt, [](const DriveScope&) { return false; }, services);
        if (!runUntil([&] { return sheet.selection() || sheet.refusal(); }, 60s)) return "no selection";
        if (sheet.refusal()) return "refused: " + *sheet.refusal();
        sheet.make();
        if (!runUntil([&] { return sheet.made() || sheet.error(); }, 120s)) return "not made";
        if (sheet.error()) return "error " + *sheet.error();
        return sheet.made()->link;
    }

    TeamWorkspace team(const std::string& id) {
        for (const auto& each : teams_->workspaces())
            if (each.id == id) return each;
        throw std::runtime_error("not listed");
    }

    // The team opened as the application opens it, its main drive connected,
    // handed to the engine and mounted for real.
    std::string mount(const std::string& id) {
        bool listed = false;
        model_->refresh([&] { listed = true; });
        if (!runUntil([&] { return listed; }, 60s)) return "not listed";
        std::optional<TeamWorkspace> workspace;
        for (const auto& each : model_->workspaces())
            if (each.id == id) workspace = each;
        if (!workspace) return "not listed";
        const MountedDrive drive = model_->drives(*workspace).mountedDrive(DriveInfo::main("Tarnu"));
        bool connected = false;
        mounter_.connectDrive(drive, [&](std::optional<std::string>) { connected = true; });
        model_->tick();
        if (!connected ||
            !runUntil([&] { return model_->openedVersion().count(id) && model_->opening().empty(); }, 120s))
            return "not opened: " + model_->lastError().value_or("");
        const auto drives = model_->drives(*workspace).drives();
        const auto info =
            std::find_if(drives.begin(), drives.end(), [&](const DriveInfo& d) { return d.id == *drive.driveId; });
        if (info == drives.end()) return "no main drive";
        mounted_ = drive.id;
        drive_ = drive.driveId;
        engine_->refreshTeamDrives({}, {{drive.id, {*drive.workspaceId, *drive.driveId}}}, {{drive.id, *info}}, {});
        TarnuService::KeychainSession(container_).save(session_);
        SharedDefaults(container_).setString(TarnuService::baseURLKey, std::getenv(serviceVariable));
        // Spawned, not forked: this process runs the engine's and the
        // service's threads, and a forked copy could stop on a lock one of
        // them held.
        Child volume(TARNU_FS_PROGRAM, {mounter_.state().driveSource(drive.id).string(), point_.string()},
                     {{"TARNU_CONTAINER", container_.string()}});
        const auto status = volume.exitStatus(120s);
        if (status == 0) return "mounted";
        return "tarnu-fs: " + (status ? std::to_string(*status) : std::string("no answer")) + " " + volume.output();
    }

    // Passes, each due on the engine's clock, until the drive's catalogue
    // stays the same over a pass with nothing waiting and the volume took
    // everything the engine left it.
    std::string sync() {
        if (!mounted_) return "nothing mounted";
        const DriveScope scope{*mounted_};
        // The volume took every result and remote change.
        auto caughtUp = [&] {
            std::error_code error;
            const auto results = scope.resultsFolder();
            if (results && fs::exists(*results, error) && !fs::is_empty(*results, error)) return false;
            return !fs::exists(*scope.remoteChangesURL(), error);
        };
        auto settled = [&](std::string& before) {
            auto catalog = DriveCatalog::load(scope);
            std::string now;
            bool waiting = false;
            for (const auto& entry : catalog ? catalog->entries : std::vector<DriveEntry>{}) {
                now += entry.fileId.lowercased() + entry.contentIdentifier().lowercased() + entry.name +
                       std::string(rawValue(entry.state)) + "\n";
                waiting = waiting || entry.state == DriveEntry::State::writing ||
                          entry.state == DriveEntry::State::pending || entry.state == DriveEntry::State::deleting;
            }
            const bool same = now == before;
            before = now;
            return same && !waiting && caughtUp();
        };
        // As the application's timer does: the teams listed again, and one
        // whose key changed opened again at its new version.
        bool checked = false;
        model_->checkKeyVersions([&] { checked = true; });
        if (!runUntil([&] { return checked && model_->opening().empty(); }, 120s)) return "still opening";
        engine_->lastError.reset();
        // What the mount holds when a sync is asked for is what its passes
        // must take.
        runUntil(caughtUp, 20s);
        std::string before = "-";
        for (int pass = 0; pass < 40; ++pass) {
            clock_->advance(31s);
            engine_->tick();
            // An upload's outcome is taken on this thread after its worker ends.
            runUntil([&] { return !engine_->busyWorkers() && engine_->uploadsUnderWay() == 0; }, 120s);
            // The volume takes results and remote changes once a second.
            runUntil(caughtUp, 20s);
            if (settled(before)) return engine_->lastError ? "error " + *engine_->lastError : "synced";
        }
        return "not settled: " + engine_->lastError.value_or(engine_->failures().empty()
                                                                 ? std::string("no error")
                                                                 : engine_->failures().front().message);
    }

    fs::path container_, point_;
    SyncDevice device_;
    TarnuAPI::Session session_;
    RecordingMounter mounter_;
    std::shared_ptr<TarnuAPI> api_;
    std::shared_ptr<TarnuTeamService> teams_;
    std::unique_ptr<TeamsModel> model_;
    std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>(std::chrono::system_clock::now());
    std::shared_ptr<UploadEngine> engine_;
    std::optional<UUID> mounted_;
    std::optional<UUID> drive_;
    std::chrono::steady_clock::time_point steady_ = std::chrono::steady_clock::now();
    std::optional<std::string> departed_;
};

TEST(TeamMountsOnServiceComputer, Run) {
    if (!std::getenv(serviceVariable)) GTEST_SKIP() << "runs as one computer of the team mounts test";
    PersonsComputer computer;
    for (std::string line; std::getline(std::cin, line);) {
        std::string answer;
        try {
            answer = computer.run(words(line));
        } catch (const std::exception& error) {
            answer = std::string("error ") + error.what();
        }
        for (char& c : answer)
            if (c == '\n') c = ' ';
        answer += "\n";
        if (::write(3, answer.data(), answer.size()) < 0) break;
    }
}

// ---- In the test ------------------------------------------------------------------

// A person: their account signed in on the host, and their computer, started
// on first use with a home, container and mount point of its own.
class Person {
  public:
    Person(const std::string& who, const fs::path& folder)
        : email(LiveTarnuService::uniqueEmail(who)),
          root_(folder / who),
          session(LiveTarnuService::signInOnHost(email, who, LiveTarnuService::ownAddress())) {
        for (const char* sub : {"home", "container", "mnt"}) fs::create_directories(root_ / sub);
    }
    ~Person() {
        if (pid_ > 0) {
            ::close(commands_);  // the computer ends at the end of its input, unmounting
            int status = 0;
            ::waitpid(pid_, &status, 0);
            std::fclose(answers_);
        }
        unmountAndWait({mount()});
    }

    fs::path mount() const { return root_ / "mnt"; }
    // The folder standing in for the person's own drive.
    fs::path ownDrive() const { return root_ / "container" / "own drive"; }

    // Types one command on the computer; its answer.
    std::string operator()(const std::string& command) {
        if (pid_ <= 0) start();
        const std::string line = command + "\n";
        if (::write(commands_, line.data(), line.size()) != ssize_t(line.size())) return "the computer ended";
        pollfd ready{::fileno(answers_), POLLIN, 0};
        if (::poll(&ready, 1, 300'000) <= 0) return "no answer to " + command;
        char answer[4096];
        if (!std::fgets(answer, sizeof answer, answers_)) return "the computer ended";
        std::string text = answer;
        if (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }

    std::string email;

  private:
    void start() {
        int commands[2], answers[2];
        ASSERT_EQ(::pipe2(commands, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(answers, O_CLOEXEC), 0);
        // The computer's arguments and environment are made before it is
        // spawned, and it is spawned rather than forked, since this process
        // has threads of its own.
        Command command("/proc/self/exe", {"--gtest_filter=TeamMountsOnServiceComputer.Run"},
                        {{"HOME", (root_ / "home").string()},
                         {"TARNU_CONTAINER", (root_ / "container").string()},
                         {"TARNU_TEAM_COMPUTER_MOUNT", mount().string()},
                         {"TARNU_TEAM_COMPUTER_DEVICE", UUID::random().lowercased()},
                         {"TARNU_TEAM_COMPUTER_SESSION", session.dump()},
                         {serviceVariable, LiveTarnuService::get().baseURL}});
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, commands[0], 0);
        posix_spawn_file_actions_adddup2(&actions, answers[1], 3);
        const int spawned =
            ::posix_spawn(&pid_, "/proc/self/exe", &actions, nullptr, command.argv.data(), command.envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ASSERT_EQ(spawned, 0);
        ::close(commands[0]);
        ::close(answers[1]);
        commands_ = commands[1];
        answers_ = ::fdopen(answers[0], "r");
    }

    fs::path root_;
    pid_t pid_ = -1;
    int commands_ = -1;
    FILE* answers_ = nullptr;

  public:
    json session;
};

// The invitation the service mailed to `email`, read from its outbox.
std::optional<std::string> mailedLink(const std::string& email) {
    const fs::path outbox = fs::path(LiveTarnuService::get().data) / "outbox";
    std::error_code error;
    for (const auto& file : fs::directory_iterator(outbox, error)) {
        std::ifstream in(file.path());
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (text.find("To: " + email + "\r\n") == std::string::npos) continue;
        const auto at = text.find("tarnu://join/");
        if (at != std::string::npos) return text.substr(at, text.find_first_of("\r\n", at) - at);
    }
    return std::nullopt;
}

// Whether the mount table lists `point`.
bool mountedAt(const fs::path& point) {
    std::ifstream table("/proc/self/mountinfo");
    for (std::string line; std::getline(table, line);)
        if (line.find(" " + point.string() + " ") != std::string::npos) return true;
    return false;
}

std::string readAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(TeamMountsOnService, TwoPeopleShareATeamDriveInTheirMountsAndAThirdRemovedFetchesNothing) {
    if (!LiveTarnuService::available()) GTEST_SKIP() << "runs against the real tarnu-service";
    if (auto why = whyNoMounts(TARNU_FS_PROGRAM)) GTEST_SKIP() << *why;
    TemporaryFolder folder;
    Person ada("ada", folder.path());
    Person bo("bo", folder.path());
    Person cy("cy", folder.path());

    const std::string team = ada("create Mounts");
    ASSERT_EQ(team.find(' '), std::string::npos) << team;

    // bo joins by the e-mailed invitation and the six-digit code he reads out.
    ASSERT_EQ(ada("invite " + team + " email " + bo.email), "sent");
    const auto mailed = mailedLink(bo.email);
    ASSERT_TRUE(mailed) << "no message in the outbox";
    ASSERT_EQ(bo("accept " + *mailed), "waiting");
    ASSERT_EQ(ada("approve " + team), "waiting for the joiner");
    const std::string code = bo("code " + *mailed);
    ASSERT_EQ(code.size(), 6u) << code;
    ASSERT_EQ(ada("approve " + team + " " + code), bo.email);
    // Each computer shows the team code; the people compare them before
    // they go on, as they are asked to.
    auto compared = [&](std::vector<Person*> people) {
        const std::string first = (*people[0])("compare " + team);
        for (Person* person : people) EXPECT_EQ((*person)("compare " + team), first) << person->email;
    };
    compared({&ada, &bo});
    // dee waits on an e-mailed invitation that ada declines: dee's computer
    // says so once and stops asking, so no card comes back to ada.
    Person dee("dee", folder.path());
    ASSERT_EQ(ada("invite " + team + " email " + dee.email), "sent");
    const auto forDee = mailedLink(dee.email);
    ASSERT_TRUE(forDee) << "no message in the outbox";
    ASSERT_EQ(dee("join " + *forDee), "waiting");
    ASSERT_EQ(ada("decline " + team), "declined");
    EXPECT_EQ(dee("check"),
              "An admin of Mounts declined your request to join. Ask them for a new invite if that was a mistake.");
    EXPECT_EQ(dee("check"), "waiting 0");
    EXPECT_EQ(ada("approve " + team), "approvals 0");
    // cy joins by a link.
    const std::string link = ada("invite " + team + " link " + cy.email);
    ASSERT_TRUE(link.starts_with("http") || link.starts_with("tarnu:")) << link;
    ASSERT_EQ(cy("accept " + link), "joined");
    compared({&ada, &bo, &cy});

    ASSERT_EQ(ada("mount " + team), "mounted");
    ASSERT_EQ(bo("mount " + team), "mounted");
    ASSERT_EQ(ada("sync"), "synced");
    ASSERT_EQ(bo("sync"), "synced");

    // Written in one mount, read in the other, and back.
    { std::ofstream(ada.mount() / "plan.txt") << "Quarterly plan, from ada"; }
    ASSERT_EQ(ada("sync"), "synced");
    ASSERT_EQ(bo("sync"), "synced");
    EXPECT_EQ(readAll(bo.mount() / "plan.txt"), "Quarterly plan, from ada");
    { std::ofstream(bo.mount() / "reply.txt") << "Agreed, from bo"; }
    ASSERT_EQ(bo("sync"), "synced");
    ASSERT_EQ(ada("sync"), "synced");
    EXPECT_EQ(readAll(ada.mount() / "reply.txt"), "Agreed, from bo");

    // cy writes a file into the team's drive that never reaches the store.
    ASSERT_EQ(cy("mount " + team), "mounted");
    { std::ofstream(cy.mount() / "draft.txt") << "Notes cy never sent"; }

    // cy reached the team's files while a member, and nothing once removed.
    // Each look is a client of its own, so no link cy was given earlier is
    // taken from its cache (a presigned link already handed out lasts its
    // lifetime; what it reaches is sealed with the key rotated away).
    auto cys = [&] {
        auto sessions = std::make_shared<MemorySessionStore>();
        sessions->put(cy.session.get<TarnuAPI::Session>());
        return std::make_unique<TarnuAPI>(LiveTarnuService::get().baseURL, sessions, false);
    };
    const std::vector<std::string> files{"workspaces/" + team + "/drives.enc"};
    EXPECT_NO_THROW(cys()->prefetchLinks(files));
    EXPECT_NO_THROW(cys()->teamKeys(team));
    ASSERT_EQ(ada("remove " + team + " " + cy.email), "removed");
    EXPECT_EQ(cy("teams"), "0");
    const std::vector<std::pair<const char*, std::function<void(TarnuAPI&)>>> looks{
        {"log", [&](TarnuAPI& api) { api.teamLog(team, 0); }},
        {"links", [&](TarnuAPI& api) { api.prefetchLinks(files); }},
        {"members", [&](TarnuAPI& api) { api.teamMembers(team); }},
        {"keys", [&](TarnuAPI& api) { api.teamKeys(team); }},
        {"drives", [&](TarnuAPI& api) { api.driveKeys(team); }},
    };
    for (const auto& [what, look] : looks)
        EXPECT_TRUE(serviceErrorOf([&, &look = look] { look(*cys()); }).isRefused(403, "forbidden")) << what;
    // cy's computer learns it at its next poll: it says so, the drive is
    // ejected and the file not stored is kept in cy's own drive.
    EXPECT_EQ(cy("poll"),
              "You're no longer a member of Mounts, so Tarnu ejected its drives. 1 file written there and not stored "
              "is kept in your own drive, in the folder \u201cFrom Mounts\u201d.");
    EXPECT_EQ(readAll(cy.ownDrive() / "From Mounts" / "draft.txt"), "Notes cy never sent");
    EXPECT_FALSE(mountedAt(cy.mount())) << "the team drive is still mounted";
    EXPECT_EQ(cy("poll 3"), "nothing said");
    // The others go on sharing once the key has been rotated.
    { std::ofstream(ada.mount() / "after.txt") << "Without cy, from ada"; }
    ASSERT_EQ(ada("sync"), "synced");
    ASSERT_EQ(bo("sync"), "synced");
    EXPECT_EQ(readAll(bo.mount() / "after.txt"), "Without cy, from ada");
    EXPECT_EQ(readAll(bo.mount() / "plan.txt"), "Quarterly plan, from ada");
}

// The walk the README gives two people: one makes a team and invites the
// other by a link, which the other opens with Tarnu to join; both mount the
// team's drive and read what the other wrote; a comment on a file reaches
// the other's comments panel; a file shared by a link downloads in a
// browser that holds nothing but the link.
TEST(TeamMountsOnService, ReadmeWalkTwoPeopleShareATeamDriveACommentAndALink) {
    if (!LiveTarnuService::available()) GTEST_SKIP() << "runs against the real tarnu-service";
    if (auto why = whyNoMounts(TARNU_FS_PROGRAM)) GTEST_SKIP() << *why;
    TemporaryFolder folder;
    Person ada("ada", folder.path());
    Person bo("bo", folder.path());

    const std::string team = ada("new Studio");
    ASSERT_EQ(team.find(' '), std::string::npos) << team;
    const std::string link = ada("invite-link " + team + " " + bo.email);
    const auto path = link.find("/i/");
    ASSERT_TRUE(link.starts_with(LiveTarnuService::get().baseURL) && path != std::string::npos &&
                link.find('#') != std::string::npos)
        << link;
    // Pasted as it was copied; a link of another service would be refused.
    EXPECT_EQ(bo("join https://elsewhere.example" + link.substr(path)), "not an invite link");
    ASSERT_EQ(bo("join " + link), "joined");
    const std::string code = ada("compare " + team);
    EXPECT_EQ(bo("compare " + team), code);

    ASSERT_EQ(ada("mount " + team), "mounted");
    ASSERT_EQ(bo("mount " + team), "mounted");
    { std::ofstream(ada.mount() / "plan.txt") << "Quarterly plan, from ada"; }
    ASSERT_EQ(ada("sync"), "synced");
    ASSERT_EQ(bo("sync"), "synced");
    EXPECT_EQ(readAll(bo.mount() / "plan.txt"), "Quarterly plan, from ada");
    { std::ofstream(bo.mount() / "reply.txt") << "Agreed, from bo"; }
    ASSERT_EQ(bo("sync"), "synced");
    ASSERT_EQ(ada("sync"), "synced");
    EXPECT_EQ(readAll(ada.mount() / "reply.txt"), "Agreed, from bo");

    // Each panel names the author as its reader knows them.
    ASSERT_EQ(ada("comment " + team + " plan.txt Could you check the totals?"), "You: Could you check the totals?");
    const std::string read = bo("thread " + team + " plan.txt");
    EXPECT_TRUE(read.starts_with("Ada ") && read.ends_with(": Could you check the totals?")) << read;

    const std::string text = "Notes for anyone with the link";
    const std::string shared = ada("share notes.txt " + text);
    ASSERT_TRUE(shared.starts_with(LiveTarnuService::get().baseURL + "/s/") && shared.find('#') != std::string::npos)
        << shared;
#ifdef TARNU_SHARE_PAGE_SCRIPT
    const fs::path expected = folder.path() / "expected.txt";
    { std::ofstream(expected) << text; }
    Child browser("/bin/sh",
                  {"-c", "exec \"$@\" 1>&2", "sh", TARNU_PYTHON_PROGRAM, TARNU_SHARE_PAGE_SCRIPT, "--open", shared,
                   "notes.txt", expected.string()},
                  {});
    EXPECT_EQ(browser.exitStatus(300s), 0) << browser.output();
#endif
}

}  // namespace
}  // namespace tarnu::test
