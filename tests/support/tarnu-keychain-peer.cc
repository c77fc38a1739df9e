// Another program of the same user using the key store, for tests that need a
// second process: it keeps its keys wherever its own session says.
//
//   tarnu-keychain-peer CONTAINER ACCOUNT write COUNT   replaces the item COUNT
//       times with "peer-1" ... "peer-COUNT"; exit 1 on the first failure
//   tarnu-keychain-peer CONTAINER ACCOUNT read COUNT    reads the item COUNT
//       times; exit 1 when any read found it missing or empty
#include <cstdio>
#include <string>

#include "TarnuCore/Platform/SharedKeychain.h"

int main(int argc, char** argv) {
    using namespace tarnu;
    if (argc != 5) {
        std::fprintf(stderr, "usage: tarnu-keychain-peer CONTAINER ACCOUNT write|read COUNT\n");
        return 2;
    }
    SharedKeychain keychain{std::filesystem::path(argv[1])};
    const std::string account = argv[2], mode = argv[3];
    const int count = std::stoi(argv[4]);
    int misses = 0;
    for (int i = 1; i <= count; ++i) {
        if (mode == "write") {
            auto value = "peer-" + std::to_string(i);
            if (auto status = keychain.write(toBytes(value), account)) {
                std::fprintf(stderr, "write %d: %s\n", i, SharedKeychain::describe(status).c_str());
                return 1;
            }
        } else {
            auto result = keychain.read(account);
            if (result.status != KeychainStatusCode::success || !result.data || result.data->empty()) {
                if (!misses) std::fprintf(stderr, "read %d: %s\n", i, SharedKeychain::describe(result.status).c_str());
                ++misses;
            }
        }
    }
    return misses ? 1 : 0;
}
