// Editing proxies as a person meets them: the main drive mounted at ~/Tarnu
// with the real tarnu-fs, the upload engine running its passes against the
// S3 test server, proxies turned on for the drive (proxyIdleSeconds 1). A
// 4K camera clip copied into the volume gets its 1080p proxy in a hidden
// Proxy folder beside it, which the engine then uploads. The clip is
// two seconds long: the steps are the same as for a long one.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <cstdlib>
#include <fstream>

#include "Tarnu/Proxies/Proxier.h"
#include "Tarnu/Store/DriveCatalog.h"
#include "Tarnu/Store/ProxyLedgerFile.h"
#include "Tarnu/Uploads/UploadEngine.h"
#include "TarnuCore/Drive/ProxyRules.h"
#include "TarnuCore/Platform/SharedDefaults.h"
#include "TarnuCore/Service/ProxyUploads.h"

#ifdef TARNU_FS_PROGRAM
#include "tests/TarnuUploads/RealMainDrive.h"

namespace tarnu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readText(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::optional<DriveEntry> entryAt(const std::string& path) {
    auto catalog = DriveCatalog::load(DriveScope::main);
    if (!catalog) return std::nullopt;
    for (const auto& entry : catalog->entries)
        if (DriveCatalog::path(entry, catalog->entries) == path) return entry;
    return std::nullopt;
}

std::string linesWith(const fs::path& log, std::string_view word) {
    std::ifstream in(log);
    std::string text, line;
    while (std::getline(in, line))
        if (line.find(word) != std::string::npos) text += line + "\n";
    return text;
}

class ProxyMount : public test::RealMainDrive {
  protected:
    bool runPassesUntil(UploadEngine& engine, const std::function<bool()>& done, std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            if (!engine.busyWorkers() && engine.runningCount() == 0) engine.tick();
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        return true;
    }
};

TEST_F(ProxyMount, ACopiedIn4KClipGetsAHiddenUploadedProxyBesideIt) {
    const fs::path clip = folder.path() / "a.mov";
    ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i testsrc2=size=3840x2160:rate=24:duration=2 "
                           "-f lavfi -i sine=duration=2 -c:v libx264 -preset ultrafast -b:v 100M -minrate 100M "
                           "-maxrate 100M -bufsize 4M -x264-params nal-hrd=cbr -c:a aac " +
                           clip.string())
                              .c_str()),
              0);
    ASSERT_GE(fs::file_size(clip), ProxyRules::minSize);
    SharedDefaults(container).setInteger("proxyIdleSeconds", 1);

    ASSERT_TRUE(connect()) << mounter->state().lastOutput();
    fs::create_directories(mountPoint / "Clips");
    fs::copy_file(clip, mountPoint / "Clips/a.mov");

    UploadEngine::Environment environment;
    environment.container = container;
    environment.clocks = false;
    UploadEngine engine(std::move(environment));
    engine.proxier()->setEnabled(DriveScope::main.id, true);

    const fs::path log = *sharedDriveFolder() / "uploader.log";
    auto uploaded = [](const std::string& path) {
        auto entry = entryAt(path);
        return entry && entry->state == DriveEntry::State::uploaded;
    };
    // The clip is uploaded, the pass waits out the settle time of its
    // claim, makes the proxy, and the engine uploads that in turn.
    ASSERT_TRUE(runPassesUntil(
        engine, [&] { return uploaded("Clips/Proxy/a.mov") || linesWith(log, "proxy: failed") != ""; }, 300s))
        << linesWith(log, "proxy: ");
    ASSERT_EQ(linesWith(log, "proxy: failed"), "");

    EXPECT_NE(linesWith(log, "proxy: made Clips/Proxy/a.mov"), "");
    EXPECT_EQ(readText(mountPoint / "Clips/.hidden"), "Proxy\n");
    const auto marker = decodeProxyMarker(readText(mountPoint / "Clips/Proxy/.a.mov.tarnu"));
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->state, ProxyMarker::State::made);
    const auto record = engine.proxier()->ledger().record(DriveScope::main.id, entryAt("Clips/a.mov")->fileId);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->outcome, ProxyLedger::Outcome::made);
    // Uploaded like any file written to the volume.
    const auto proxy = entryAt("Clips/Proxy/a.mov");
    ASSERT_TRUE(proxy);
    const std::string key = "v/" + proxy->contentIdentifier().lowercased();
    EXPECT_NE(linesWith(log, "uploaded " + key), "");
    // ... and flagged as a proxy to the service that hands out its upload
    // links, where the engine marks it (a std::string key picks that mark
    // list, the one the service store reads).
    EXPECT_EQ(ProxyUploads::flag(key), std::optional<bool>(true));
    EXPECT_EQ(ProxyUploads::flag("v/" + entryAt("Clips/a.mov")->contentIdentifier().lowercased()), std::nullopt);
    // The proxy reads back through the volume as a QuickTime movie.
    {
        std::ifstream in(mountPoint / "Clips/Proxy/a.mov", std::ios::binary);
        char head[8] = {};
        in.read(head, sizeof head);
        EXPECT_EQ(std::string(head + 4, 4), "ftyp");
    }

    ASSERT_TRUE(eject()) << mounter->state().lastOutput();
}

// The suite's application object is made in RechunkMountServerTests.cpp.

}  // namespace
}  // namespace tarnu

#endif
