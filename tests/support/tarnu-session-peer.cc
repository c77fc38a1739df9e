// Another program of the same user signed in to the same service, for tests
// that need a second process sharing one session: it keeps its session in the
// container's key store and renews under the container's renewal lock, as
// every program of one user does.
//
//   tarnu-session-peer CONTAINER BASEURL renew COUNT   renews COUNT times (each
//       forced), then asks for the account
//   tarnu-session-peer CONTAINER BASEURL me            asks for the account
//
// Exit 0 when the last call was answered, 3 when the session has ended (signed
// out), 1 on any other failure (its message on stderr, never a token).
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "TarnuCore/Service/SessionRenewal.h"
#include "TarnuCore/Service/TarnuService.h"

int main(int argc, char** argv) {
    using namespace tarnu;
    const std::string mode = argc >= 4 ? argv[3] : "";
    if (!((mode == "renew" && argc == 5) || (mode == "me" && argc == 4))) {
        std::fprintf(stderr, "usage: tarnu-session-peer CONTAINER BASEURL renew COUNT | me\n");
        return 2;
    }
    const std::filesystem::path container = argv[1];
    try {
        TarnuAPI client(argv[2], std::make_shared<TarnuService::KeychainSession>(container), true,
                        std::make_shared<CrossProcessLock>(container / "renewal.lock"));
        const int count = mode == "renew" ? std::stoi(argv[4]) : 0;
        for (int i = 0; i < count; ++i) client.refreshIfNeeded(std::chrono::seconds(0), true);
        client.me();
        return 0;
    } catch (const TarnuAPI::ServiceError& error) {
        if (error.errorCase() == TarnuAPI::ServiceError::Case::signedOut) return 3;
        std::fprintf(stderr, "tarnu-session-peer: %s\n", error.what());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tarnu-session-peer: %s\n", error.what());
    }
    return 1;
}
