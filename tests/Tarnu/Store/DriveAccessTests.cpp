#include <gtest/gtest.h>

#include "Tarnu/Store/DriveAccess.h"
#include "tests/Tarnu/Store/StoreFixture.h"

namespace tarnu {
namespace {

using test::uuid;

const UUID fileId = uuid("6F9619FF-8B86-D011-B42D-00C04FC964FF");

TEST(StoreNames, UploadStateNamesSeparateKeyScopes) {
    struct Case {
        KeyScope scope;
        std::int64_t version;
        const char* name;
    };
    for (auto [scope, version, name] : std::initializer_list<Case>{
             {KeyScope::team, 1, "6f9619ff-8b86-d011-b42d-00c04fc964ff.json"},
             {KeyScope::team, 4, "6f9619ff-8b86-d011-b42d-00c04fc964ff.json"},
             {KeyScope::drive, 1, "6f9619ff-8b86-d011-b42d-00c04fc964ff.drive-v1.json"},
             {KeyScope::drive, 3, "6f9619ff-8b86-d011-b42d-00c04fc964ff.drive-v3.json"},
             {KeyScope::restricted, 2, "6f9619ff-8b86-d011-b42d-00c04fc964ff.restricted-v2.json"},
             {KeyScope::folder, 1, "6f9619ff-8b86-d011-b42d-00c04fc964ff.folder-v1.json"},
         })
        EXPECT_EQ(uploadStateName(fileId, scope, version), name);
}

TEST(StoreNames, PendingDeletionKeys) {
    EXPECT_EQ(unreferencedObjectsKey("t1", std::nullopt), "unreferencedObjects.t1");
    EXPECT_EQ(unreferencedObjectsKey("t1", fileId), "unreferencedObjects.t1.d.6f9619ff-8b86-d011-b42d-00c04fc964ff");
}

}  // namespace
}  // namespace tarnu
