#include "Tarnu/App/AppEngines.h"

#include "Tarnu/Store/FinderRequest.h"
#include "TarnuCore/ObjectStore/R2Client.h"
#include "TarnuCore/Platform/AtomicFile.h"
#include "TarnuCore/Platform/SharedKeychain.h"

namespace tarnu {

namespace fs = std::filesystem;

namespace {

class CredentialsUploader final : public Uploader {
  public:
    explicit CredentialsUploader(std::optional<fs::path> container) : keychain_(std::move(container)) {}

    bool hasOwnCredentials() override {
        auto item = keychain_.read("r2-credentials");
        if (!item.data) return false;
        try {
            R2Credentials credentials;
            nlohmann::json::parse(item.data->begin(), item.data->end()).get_to(credentials);
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }
    // Live synchronisation of connected drives belongs to the upload engine.
    void refreshTeamDrives(const PersonalMounts&, const TeamMounts&, const TeamDrives&,
                           const std::set<UUID>&) override {}
    void forgetTeam(const std::string&) override {}
    int waitingForKeyCount(const std::string&) override { return 0; }

    bool importR2Credentials(const fs::path& file) override {
        std::error_code error;
        auto bytes = readFile(file, error);
        if (!bytes) {
            lastError = "Couldn't read that file.";
            return false;
        }
        auto values = keyValues(std::string(bytes->begin(), bytes->end()));
        auto take = [&](const char* key) {
            auto found = values.find(key);
            return found == values.end() ? std::string() : found->second;
        };
        R2Credentials credentials{take("R2_ACCOUNT_ID"), take("R2_ACCESS_KEY_ID"), take("R2_SECRET_ACCESS_KEY"),
                                  take("R2_BUCKET"), std::nullopt};
        if (credentials.accountId.empty() || credentials.accessKeyId.empty() || credentials.secretAccessKey.empty() ||
            credentials.bucket.empty()) {
            lastError = "That file is missing R2_ACCOUNT_ID, R2_ACCESS_KEY_ID, R2_SECRET_ACCESS_KEY or R2_BUCKET.";
            return false;
        }
        std::string text = nlohmann::json(credentials).dump();
        if (keychain_.write(asBytes(text), "r2-credentials") != KeychainStatusCode::success) {
            lastError = "Couldn't save to the Keychain.";
            return false;
        }
        return true;
    }

  private:
    // KEY=VALUE lines; spaces around both and one pair of surrounding quotes
    // are dropped, and later lines win.
    static std::map<std::string, std::string> keyValues(const std::string& text) {
        auto trim = [](std::string value) {
            const char* space = " \t\r";
            value.erase(0, value.find_first_not_of(space));
            value.erase(value.find_last_not_of(space) + 1);
            return value;
        };
        std::map<std::string, std::string> values;
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = std::min(text.find('\n', start), text.size());
            std::string line = text.substr(start, end - start);
            start = end + 1;
            auto eq = line.find('=');
            if (eq == std::string::npos) continue;
            std::string value = trim(line.substr(eq + 1));
            if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
                value = value.substr(1, value.size() - 2);
            values[trim(line.substr(0, eq))] = value;
        }
        return values;
    }

    SharedKeychain keychain_;
};

// The models below are made by their own subsystems later; until then the
// root model drives these, which hold nothing and finish at once.
class NoDrives final : public WorkspaceDrives {
  public:
    std::vector<DriveInfo> drives() const override { return {}; }
    std::map<UUID, UUID> restrictedSeen() const override { return {}; }
    bool isRestrictionPending(const DriveInfo&) const override { return false; }
    void refreshIfStale() override {}
    void refresh(Completion done) override { done(); }
    void remountAtLogin(Completion done) override { done(); }
};

class NoTeams final : public TeamsModel {
  public:
    void setMe(const std::optional<TeamMe>&) override {}
    void refresh(Completion done) override { done(); }
    void tick() override {}
    std::vector<std::string> workspaceIds() const override { return {}; }
    WorkspaceDrives* drives(const std::string&) override { return nullptr; }
    void remountTeamDrivesAtLogin(Completion done) override { done(); }
};

class NoCollab final : public CollabModel {
  public:
    void tick(Mounter&) override {}
};
class NoAgents final : public AgentsModel {
  public:
    void tick() override {}
};
class NoProxyOffers final : public ProxyOfferWatcher {
  public:
    void start() override {}
};
// Keep and free-up requests are carried out here; the share sheet, the
// versions and comments panels and copying into the own drive have no screens
// yet, so those requests are consumed without effect.
class ContainerFinderRequests final : public FinderRequests {
  public:
    void processRequests() override { FinderRequestProcessing::processRequests({}); }
};
class NoLauncher final : public LauncherPanel {
  public:
    void hide() override {}
};

}  // namespace

std::shared_ptr<Uploader> makeCredentialsUploader(std::optional<fs::path> container) {
    return std::make_shared<CredentialsUploader>(std::move(container));
}

AppEngines AppEngines::standard(std::optional<fs::path> container) {
    AppEngines engines;
    engines.mounter = makeSystemMounter;
    engines.uploader = [container] { return makeCredentialsUploader(container); };
    engines.proxyOffer = [] { return std::make_unique<NoProxyOffers>(); };
    engines.finderRequests = [] { return std::make_unique<ContainerFinderRequests>(); };
    engines.launcher = [] { return std::make_unique<NoLauncher>(); };
    engines.drives = [](Mounter&) { return std::make_unique<NoDrives>(); };
    engines.teams = [](Mounter&, bool) { return std::make_shared<NoTeams>(); };
    engines.collab = [](TeamsModel&, Uploader&) { return std::make_unique<NoCollab>(); };
    engines.agents = [] { return std::make_unique<NoAgents>(); };
    return engines;
}

}  // namespace tarnu
