/*
 * Gives each drive set-up test a container, a cache and a log of its own, and helpers that put
 * keys, credentials or a session into the container. A test stores what it needs, calls setup() to
 * wire these parts into a DriveSetup, and then looks at its answers or at the log. What is set for
 * the whole process is put back in TearDown().
 */
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "FileSystemExtension/DriveSetup.h"
#include "FileSystemExtension/R2Signer.h"
#include "FileSystemExtension/ServedDrive.h"
#include "Tarnu/Store/WorkspaceKeyItems.h"
#include "TarnuCore/Reader/DiskChunkCache.h"
#include "TarnuCore/Reader/LineLimit.h"
#include "TarnuCore/Service/TarnuService.h"
#include "support/TemporaryFolder.h"

namespace tarnu::test {

inline constexpr std::int64_t MiB = 1'048'576;

// A drive set-up whose key store, service session, chunk cache and defaults
// live in a temporary container, with its range log beside them.
class DriveSetupFixture : public ::testing::Test {
  protected:
    TemporaryFolder folder;
    // Built from the folder above and used by the keychain below, so the three members must stay
    // in this order.
    std::filesystem::path container = folder.path() / "container";
    SharedKeychain keychain{container};
    SymmetricKey master = SymmetricKey::generate();
    std::shared_ptr<DiskChunkCache> cache;
    std::shared_ptr<RangeLog> log;

    void SetUp() override {
        ::setenv("TARNU_CONTAINER", container.c_str(), 1);
        std::filesystem::create_directories(container);
        cache = std::make_shared<DiskChunkCache>(folder.path() / "chunks", CacheLimits{256 * MiB, 64 * MiB});
        log = std::make_shared<RangeLog>(folder.path() / "ranges.log");
    }
    void TearDown() override {
        // Closed while its folder still exists; the folder member goes only after TearDown().
        cache->close();
        // The line limit and the served drive are shared by the whole process, so a later test
        // would inherit them.
        LineLimit::shared().setRate({});
        ServedDrive::set(MountedDrive{DriveScope::main.id, "Tarnu"});
        ::unsetenv("TARNU_CONTAINER");
    }

    std::shared_ptr<DriveSetup> setup() {
        DriveSetup::Services services;
        services.keychain = keychain;
        // One service per set-up, held by the function that hands it out, so the signer and the
        // set-up work with the same one.
        auto service = TarnuService::make(container, false);
        services.service = [service] { return service; };
        services.signer = std::make_shared<R2Signer>(keychain, services.service);
        // Reads the member at each call, so a test may replace the cache. It holds a plain pointer
        // to the fixture, which therefore has to outlive the set-up.
        services.cache = [this] { return cache; };
        services.defaults = std::make_shared<SharedDefaults>(container);
        return DriveSetup::make(log, std::move(services));
    }

    void storeCredentials() {
        R2Credentials credentials{"account", "AKID", "secret", "bucket"};
        auto text = nlohmann::json(credentials).dump();
        keychain.write(Bytes(text.begin(), text.end()), R2Signer::credentialsAccount);
    }
    void signIn() {
        TarnuAPI::Session session;
        session.accessToken = "access";
        session.refreshToken = "refresh";
        session.accessTokenExpiresAt = 4'000'000'000;
        session.user.id = "user-1";
        TarnuService::KeychainSession(container).save(session);
    }
    void storeMasterKey() { keychain.write(Bytes(master.bytes().begin(), master.bytes().end()), personalKeyAccount); }

    // An entry as it stands after an upload, but without a link; tests that need one set it. The
    // random content id keeps entries apart.
    static DriveEntry uploaded(std::string name, std::uint64_t size, std::int64_t chunkSize) {
        auto entry =
            DriveEntry::newFile(UUID::random(), std::move(name), std::nullopt, std::chrono::system_clock::now());
        entry.state = DriveEntry::State::uploaded;
        entry.size = size;
        entry.chunkSize = chunkSize;
        entry.contentId = UUID::random();
        return entry;
    }

    std::vector<std::string> logLines() const {
        std::ifstream file(folder.path() / "ranges.log");
        std::vector<std::string> lines;
        // Cuts the time and the two spaces after it, so that tests can compare whole messages.
        for (std::string line; std::getline(file, line);) lines.push_back(line.substr(line.find("  ") + 2));
        return lines;
    }
};

}  // namespace tarnu::test
