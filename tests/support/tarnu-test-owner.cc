// One more computer of the scope owner, for tests that need two of them to
// change the shared scope list at the same moment. It reads what a signed-in
// computer holds from standard input (never from its arguments), one JSON
// object: {"vault": base64 key, "credentials": store credentials,
// "service": address, "session": service session}. Once set up it prints
// "ready" and waits (at most 120 s) until the file GO exists, then:
//
//   tarnu-test-owner GO label SCOPE TEXT     sets the scope's label
//   tarnu-test-owner GO pair SCOPE SECONDS   pairs the scope, SECONDS the time now
//
// and prints "done". Failures print "error: " and the sentence and exit 1.

#include <chrono>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "TarnuCore/ObjectStore/R2Client.h"
#include "TarnuCore/ScopeBridge/ScopeOperations.h"
#include "TarnuCore/Service/TarnuAPI.h"
#include "TarnuCrypto/Base64.h"

namespace {

using namespace tarnu;

class FixedSession final : public SessionStore {
  public:
    explicit FixedSession(TarnuAPI::Session session) : session_(std::move(session)) {}
    std::optional<TarnuAPI::Session> load() override { return session_; }
    void save(const std::optional<TarnuAPI::Session>&) override {}

  private:
    TarnuAPI::Session session_;
};

int run(const std::filesystem::path& go, const std::string& command, const UUID& scope, const std::string& value) {
    const std::string input(std::istreambuf_iterator<char>(std::cin), {});
    const nlohmann::json held = nlohmann::json::parse(input);
    auto key = base64Decode(held.at("vault").get<std::string>());
    if (!key) throw std::runtime_error("no vault key");
    auto store = std::make_shared<R2Client>(held.at("credentials").get<R2Credentials>());
    Workspace owner(store, Vault(SymmetricKey(*key)));
    TarnuAPI api(held.at("service").get<std::string>(),
                 std::make_shared<FixedSession>(held.at("session").get<TarnuAPI::Session>()), false);

    std::cout << "ready" << std::endl;
    // Bounded, so that a test that never says go leaves no process behind.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!std::filesystem::exists(go)) {
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("never told to go");
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (command == "label") {
        ScopeBridge::updateScopeList(owner, [&](ScopeList& list) {
            if (ScopeRecord* record = list.find(scope)) record->label = value;
        });
    } else if (command == "pair") {
        const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(std::stoll(value)));
        ScopeBridge::pairScope(owner, scope, api, now);
    } else {
        std::cerr << "unknown command " << command << "\n";
        return 2;
    }
    std::cout << "done" << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: tarnu-test-owner GO COMMAND SCOPE VALUE\n";
        return 2;
    }
    try {
        auto scope = UUID::parse(argv[3]);
        if (!scope) throw std::invalid_argument("not a scope id");
        return run(argv[1], argv[2], *scope, argv[4]);
    } catch (const std::exception& error) {
        std::cerr << "error: " << error.what() << std::endl;
        return 1;
    }
}
