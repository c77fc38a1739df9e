#pragma once

// The main drive as a user has it, for the round-trip flows: a home and a
// container of their own, the vault key and the S3 test server's keys in the
// key store, and the system mounter connecting ~/Tarnu with the real
// tarnu-fs. Skips where mounts are not possible.

#include <gtest/gtest.h>

#include <QObject>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "Tarnu/Mounter/SystemMounter.h"
#include "Tarnu/Store/WorkspaceKeyItems.h"
#include "TarnuCore/Platform/SharedKeychain.h"
#include "support/MainThread.h"
#include "support/S3TestServer.h"
#include "support/TemporaryFolder.h"
#include "support/TestMounts.h"
#include "tests/TarnuMounter/RealMounterSettings.h"

namespace tarnu::test {

class RealMainDrive : public ::testing::Test {
  protected:
    void SetUp() override {
        if (auto why = whyNoMounts(TARNU_FS_PROGRAM)) GTEST_SKIP() << *why;
        std::filesystem::create_directories(home);
        std::filesystem::create_directories(container);
        homeVariable.emplace("HOME", home.string());
        containerVariable.emplace("TARNU_CONTAINER", container.string());

        SharedKeychain keychain(container);
        const auto master = SymmetricKey::generate();
        ASSERT_EQ(keychain.write(Bytes(master.bytes().begin(), master.bytes().end()), personalKeyAccount), 0);
        // A bucket of its own: a drive another test or an earlier run left in
        // a shared one, sealed by another vault, would stop this one's sync.
        credentials = S3TestServer::get().presignCredentialsInNewBucket();
        ASSERT_EQ(keychain.write(asBytes(nlohmann::json(credentials).dump()), "r2-credentials"), 0);
        mounter = std::make_unique<SystemMounter>(&owner, realMounterSettings(TARNU_FS_PROGRAM, folder.path(), home));
    }
    void TearDown() override {
        if (mounter) unmountAndWait({mountPoint});
        mounter.reset();
        QCoreApplication::processEvents();
    }

    // Connects the main drive; true once it is mounted at ~/Tarnu.
    bool connect() {
        bool finished = false;
        mounter->connect([&] { finished = true; });
        return runUntil([&] { return finished; }, std::chrono::seconds(120)) &&
               mounter->state().mountedAt() == mountPoint;
    }
    // Ejects it; on a failure, who holds the volume goes to standard error
    // for the failure's message.
    bool eject() {
        bool finished = false;
        mounter->ejectMain([&] { finished = true; });
        if (runUntil([&] { return finished; }, std::chrono::seconds(120)) && !mounter->isMounted()) return true;
        const std::string point = "'" + mountPoint.string() + "'";
        std::system(
            ("fuser -vm " + point + " 1>&2; ls -l /proc/*/fd 2>/dev/null | grep -F " + point + " 1>&2").c_str());
        return false;
    }

    TemporaryFolder folder;
    // The whole computer on a roomy tmpfs: the chunk cache, write staging and
    // the proxy maker each keep a share of the disk free, so on a full disk
    // these flows would see something else.
    ScopedTmpfs roomy{folder.path(), "size=64g"};
    const std::filesystem::path home = folder.path() / "home";
    const std::filesystem::path container = folder.path() / "container";
    const std::filesystem::path mountPoint = home / "Tarnu";
    std::optional<ScopedEnvironment> homeVariable;
    std::optional<ScopedEnvironment> containerVariable;
    R2Credentials credentials;  // the test's own bucket, set up in SetUp
    QObject owner;
    std::unique_ptr<SystemMounter> mounter;
};

}  // namespace tarnu::test
