/*
 * Lets a test change the computer that the drop controller sees while the controller runs. The
 * fixture and the fake host share one DropWorld, and the host reads it at each call, so a table
 * edited after make() shows in the next answer the controller asks for. Log lines and the count of
 * connects come back to the test through the same struct. make() has to run before rows(), trail()
 * or rowIndex(), which read the controller it creates.
 */
#pragma once

// The drop controller over a host of the test's own: drives, catalogues,
// set-up and mounts as a table says, on the manual view clock.

#include <gtest/gtest.h>

#include <QTimer>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Tarnu/Mover/MenuBarDrop.h"
#include "Tarnu/Store/DriveScope.h"
#include "TarnuDesign/DesignTest.h"
#include "support/TemporaryFolder.h"

namespace tarnu::test {

struct DropWorld {
    std::vector<DropHost::Drive> personal;
    std::vector<DropHost::Drive> team;
    bool onboarded = true;
    // Read through mountURL alone. The root inside a listed Drive is a separate value, so a drive
    // can be listed as connected and still have no mount here.
    std::map<UUID, std::filesystem::path> mounts;
    std::vector<std::string> recentUploads;
    std::map<UUID, DriveCatalog> catalogs;
    std::filesystem::path defaults;
    std::vector<std::string> logged;
    int connects = 0;
    // What connecting the main drive does; the answer comes on the next turn.
    std::optional<std::filesystem::path> mainAfterConnect;
};

class FakeDropHost final : public DropHost {
  public:
    explicit FakeDropHost(std::shared_ptr<DropWorld> world) : world_(std::move(world)) {}
    std::vector<Drive> personalDrives() override { return world_->personal; }
    std::vector<Drive> teamDrives() override { return world_->team; }
    bool onboarded() override { return world_->onboarded; }
    std::optional<std::filesystem::path> mountURL(const UUID& drive) override {
        auto found = world_->mounts.find(drive);
        if (found == world_->mounts.end()) return std::nullopt;
        return found->second;
    }
    void connectMain(std::function<void()> done) override {
        ++world_->connects;
        // The mount is entered before done is queued, so the callback already finds it through
        // mountURL. With nothing set, done still runs and the mounts stay as they were, which is
        // how a failed connection looks.
        if (world_->mainAfterConnect) world_->mounts[DriveScope::main.id] = *world_->mainAfterConnect;
        // A Qt timer, not the manual clock: done runs once the event loop turns, so tests wait for
        // it with runUntil.
        QTimer::singleShot(0, std::move(done));
    }
    std::vector<std::string> recentUploadPaths() override { return world_->recentUploads; }
    std::optional<DriveCatalog> catalog(const UUID& drive) override {
        auto found = world_->catalogs.find(drive);
        if (found == world_->catalogs.end()) return std::nullopt;
        return found->second;
    }
    std::filesystem::path ownDefaults() override { return world_->defaults; }
    void log(std::string_view line) override { world_->logged.emplace_back(line); }

  private:
    std::shared_ptr<DropWorld> world_;
};

// A catalogue of folders given as paths ("Trips/Rome"), each folder made once.
inline DriveCatalog folderCatalog(const std::vector<std::string>& paths) {
    DriveCatalog catalog;
    std::map<std::string, UUID> made;
    for (const auto& path : paths) {
        std::string prefix;
        std::optional<UUID> parent;
        std::size_t from = 0;
        // For "Trips/Rome" the first turn finds the slash at 5, makes Trips and moves on to 6; the
        // second finds no slash, makes Rome with Trips as parent and ends.
        while (from <= path.size()) {
            const auto slash = path.find('/', from);
            const std::string name = path.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
            prefix += (prefix.empty() ? "" : "/") + name;
            // Keyed by the whole path so far, so "A/X" and "B/X" get two folders while
            // "Trips/Rome" and "Trips/Paris" share one Trips.
            auto found = made.find(prefix);
            if (found == made.end()) {
                DriveEntry entry;
                entry.fileId = UUID::random();
                entry.name = name;
                entry.parentId = parent;
                entry.state = DriveEntry::State::folder;
                catalog.entries.push_back(entry);
                found = made.emplace(prefix, entry.fileId).first;
            }
            parent = found->second;
            if (slash == std::string::npos) break;
            from = slash + 1;
        }
    }
    return catalog;
}

class MenuBarDropTest : public DesignTest {
  protected:
    void SetUp() override {
        DesignTest::SetUp();
        world->defaults = folder.path() / "defaults";
        std::filesystem::create_directories(world->defaults);
    }
    void TearDown() override {
        // Members die only after TearDown returns, so without this the controller would outlive
        // what the base class takes down.
        drop.reset();
        DesignTest::TearDown();
    }

    // Each call replaces the controller, so a reference from an earlier call is dead afterwards.
    // The world is kept.
    MenuBarDrop& make() {
        drop = std::make_unique<MenuBarDrop>(std::make_unique<FakeDropHost>(world));
        return *drop;
    }
    // Names of the rows now listed.
    std::vector<std::string> rows() const {
        std::vector<std::string> out;
        for (const auto& row : drop->state().folders) out.push_back(row.name);
        return out;
    }
    std::vector<std::string> trail() const {
        std::vector<std::string> out;
        for (const auto& row : drop->state().trail) out.push_back(row.name);
        return out;
    }
    // The first match wins: where a recent folder is listed above its ordinary row, this gives the
    // recent one.
    std::optional<std::size_t> rowIndex(const std::string& name) const {
        const auto& rows = drop->state().folders;
        for (std::size_t i = 0; i < rows.size(); ++i)
            if (rows[i].name == name) return i;
        return std::nullopt;
    }

    TemporaryFolder folder;
    std::shared_ptr<DropWorld> world = std::make_shared<DropWorld>();
    std::unique_ptr<MenuBarDrop> drop;
    const UUID mainId = DriveScope::main.id;
};

}  // namespace tarnu::test
