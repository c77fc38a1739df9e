/*
 * Gives a ShareSheetModel everything it asks for from state the test controls. The functions made
 * by services() and the test's own helpers meet in one State, locked on each access, so a key or
 * catalogue changed later is seen at the model's next call. A test typically gets a loaded model
 * from sheet(), presses the button with makeAndWait() and reads the links from copies().
 */
#pragma once

// A share sheet's model over in-memory catalogues, a fake service that
// plays the share-link endpoints and a recording clipboard.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include "ShareTest.h"
#include "Tarnu/Share/ShareSheetModel.h"
#include "support/MainThread.h"

namespace tarnu::test {

class SheetTest : public ::testing::Test {
  protected:
    SheetTest() : shares(fixture.service) {
        fixture.signIn();
        api = fixture.makeClient(false);
    }
    // Stops the service before the members go, since shares, which was built on it, is destroyed
    // ahead of fixture.
    ~SheetTest() override { fixture.service.stop(); }

    // Catalogues, key and clipboard as they stand when the model reads them.
    ShareSheetModel::Services services() {
        ShareSheetModel::Services made;
        made.api = [api = api] { return api; };
        // Captures the shared pointer and not the fixture, so State lives as long as any copy of
        // this function.
        made.masterKey = [state = state] {
            std::lock_guard lock(state->mutex);
            return state->key;
        };
        made.catalog = [state = state](const DriveScope& drive) {
            std::lock_guard lock(state->mutex);
            auto found = state->catalogs.find(drive.id);
            // A drive without an entry reads as an empty catalogue.
            return found == state->catalogs.end() ? DriveCatalog{} : found->second;
        };
        made.pasteboard = [state = state](const std::string& link) {
            std::lock_guard lock(state->mutex);
            state->copies.push_back(link);
        };
        made.copiedFor = std::chrono::milliseconds(100);
        return made;
    }

    void setCatalog(const DriveScope& drive, const DriveCatalog& catalog) {
        std::lock_guard lock(state->mutex);
        state->catalogs[drive.id] = catalog;
    }
    void setKey(std::optional<Bytes> key) {
        std::lock_guard lock(state->mutex);
        state->key = std::move(key);
    }
    std::vector<std::string> copies() {
        std::lock_guard lock(state->mutex);
        return state->copies;
    }

    // A sheet for the named files of the personal drive, loaded.
    std::unique_ptr<ShareSheetModel> sheet(const std::vector<std::string>& names,
                                           std::function<bool(const DriveScope&)> isTeamDrive = {}) {
        // Must come before the model is made, as loading reads it. It replaces any catalogue set
        // earlier for the main drive.
        setCatalog(DriveScope::main, built.catalog);
        std::vector<DriveFile> files;
        for (const auto& name : names) files.push_back({DriveScope::main, built.named(name).fileId});
        auto model = std::make_unique<ShareSheetModel>(files, std::nullopt, std::move(isTeamDrive), services());
        // ASSERT_TRUE cannot be used in a function that returns a value, so after a timeout the
        // test is marked failed but still receives the model.
        EXPECT_TRUE(runUntil([&] { return !model->loading(); }));
        return model;
    }

    // Presses the button and waits for the result.
    void makeAndWait(ShareSheetModel& model) {
        model.make();
        EXPECT_TRUE(runUntil([&] { return !model.working(); }));
    }

    struct State {
        std::mutex mutex;
        std::map<UUID, DriveCatalog> catalogs;
        std::optional<Bytes> key = Bytes(32, 7);
        std::vector<std::string> copies;
    };

    ServiceFixture fixture;
    SharesFake shares;
    std::shared_ptr<TarnuAPI> api;
    std::shared_ptr<State> state = std::make_shared<State>();
    CatalogBuilder built;
};

}  // namespace tarnu::test
