/*
 * Runs the DriveDomain model against a scripted file provider manager and reads back its status
 * text, its added flag and its change notices. The manager calls each completion before returning,
 * so a result can be checked on the very next line without waiting. The main test is one long
 * sequence: registrations and scripted errors stay in force until replaced, so its steps depend on
 * their order.
 */
#include <gtest/gtest.h>

#include "Tarnu/Store/DriveDomain.h"

namespace tarnu {
namespace {

// A manager that answers at once as scripted.
class ScriptedManager : public FileProviderManager {
  public:
    std::vector<FileProviderDomain> registered;
    // Empty means success. A test sets one of these to make the matching call fail from then on.
    DomainError listError, addError, evictError;
    bool hasItems = true;

    void add(const FileProviderDomain& domain, std::function<void(DomainError)> completion) override {
        // A failed add leaves the list alone, so a later listing agrees with the error reported.
        if (!addError) registered.push_back(domain);
        completion(addError);
    }
    void remove(const FileProviderDomain& domain, std::function<void(DomainError)> completion) override {
        std::erase(registered, domain);
        completion(std::nullopt);
    }
    void domains(std::function<void(std::vector<FileProviderDomain>, DomainError)> completion) override {
        // An error comes with an empty list, even if domains are registered.
        completion(listError ? std::vector<FileProviderDomain>{} : registered, listError);
    }
    std::shared_ptr<FileProviderItemManager> itemManager(const FileProviderDomain&) override {
        // Stands for a domain without an item manager, which the model has to cope with.
        if (!hasItems) return nullptr;
        struct Items : FileProviderItemManager {
            DomainError error;
            // Points into the manager, which must therefore outlive the items it hands out. The id
            // is recorded before the completion runs, even when the eviction fails.
            std::string* evicted;
            void evict(const std::string& item, std::function<void(DomainError)> completion) override {
                *evicted = item;
                completion(error);
            }
        };
        auto items = std::make_shared<Items>();
        items->error = evictError;
        items->evicted = &evicted;
        return items;
    }
    std::string evicted;
};

TEST(DriveDomainTest, FlagsAddEvictAndRemoveWithTheirStatusTexts) {
    auto manager = std::make_shared<ScriptedManager>();
    DriveDomain model(manager);
    EXPECT_EQ(model.status(), "Checking\u2026");
    int changes = 0;
    model.onChange([&] { ++changes; });

    // The added flag and the status both change here, yet observers are told once.
    model.actOnFlags({"tarnu", "--add-drive"});
    EXPECT_TRUE(model.isAdded());
    EXPECT_EQ(model.status(), "Drive added");
    EXPECT_EQ(changes, 1);
    model.refresh();
    EXPECT_EQ(changes, 1);  // same values, no notice

    model.actOnFlags({"--evict"});
    EXPECT_EQ(manager->evicted, "spike-video");
    EXPECT_EQ(model.status(), "Video evicted");
    manager->evictError = "The item is open.";
    model.evict();
    EXPECT_EQ(model.status(), "Evict failed: The item is open.");

    // Flags match as whole words: "--add-drive=no" does not add the drive again after the removal.
    model.actOnFlags({"--remove-drive", "--add-drive=no"});
    EXPECT_FALSE(model.isAdded());
    EXPECT_EQ(model.status(), "Drive not added");

    manager->hasItems = false;
    // Without an item manager, evicting changes nothing and the old status stays.
    model.evict();
    EXPECT_EQ(model.status(), "Drive not added");

    manager->addError = "Denied.";
    model.actOnFlags({"--add-drive"});
    EXPECT_EQ(model.status(), "Add failed: Denied.");

    model.addFinished(std::nullopt);
    // The domain is in the manager's list, so the false from isAdded() is due to the listing error
    // alone.
    manager->registered = {DriveDomain::domain()};
    manager->listError = "Listing failed.";
    model.refresh();
    EXPECT_EQ(model.status(), "Error: Listing failed.");
    EXPECT_FALSE(model.isAdded());
}

TEST(DriveDomainTest, TheDomainIsTarnu) {
    EXPECT_EQ(DriveDomain::domain().identifier, "tarnu");
    EXPECT_EQ(DriveDomain::domain().displayName, "Tarnu");
}

}  // namespace
}  // namespace tarnu
