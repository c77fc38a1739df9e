/*
 * Checks the fixed two-item tree the provider presents, a root folder and one configured file, and
 * the MIME lookup that gives the file its content type. Most checks use a small table parsed from
 * text, so they do not depend on the machine; one test consults the installed database. Lookups
 * and listings are given the configuration as an optional, and the file exists only when it is
 * set. Errors are checked both as ProviderError and as the errno value they map to.
 */
#include <gtest/gtest.h>

#include "FileProviderExtension/ProviderItems.h"

namespace tarnu {
namespace {

// A few lines in the shared MIME database's globs2 form.
const MimeTypes types = MimeTypes::fromGlobs(
    "# comment\n"
    "50:video/quicktime:*.mov\n"
    "50:video/mp4:*.mp4\n"
    "60:text/x-c++src:*.C:cs\n"
    "50:text/x-csrc:*.c\n"
    "40:application/x-low:*.dat\n"
    "55:application/x-high:*.dat\n"
    "50:inode/x-node:*.node\n"
    "50:application/x-gzip-tar:*.tar.gz\n"
    "broken line\n");

// Falls back to video/mp4 where no usable type is found. For x.dat two globs match, and weight 55
// beats 40. For a.tar.gz only gz is looked up; the table has no *.gz, and the *.tar.gz entry does
// not count. The malformed last line of the table must not spoil the entries before it.
TEST(ProviderItemsTest, ContentTypeComesFromTheExtensionOrIsAVideo) {
    struct Case {
        const char* name;
        const char* type;
    };
    const Case cases[] = {
        {"clip.mov", "video/quicktime"}, {"CLIP.MOV", "video/quicktime"},  // case folded
        {"main.C", "text/x-c++src"},                                       // case-sensitive glob wins
        {"main.c", "text/x-csrc"},       {"x.dat", "application/x-high"},  // highest weight
        {"x.node", "video/mp4"},                                           // not a data type
        {"noextension", "video/mp4"},    {".hidden", "video/mp4"},
        {"a.unknownext", "video/mp4"},   {"a.tar.gz", "video/mp4"},  // only the last extension counts
    };
    for (const auto& c : cases) EXPECT_EQ(types.forFileName(c.name), c.type) << c.name;
}

TEST(ProviderItemsTest, TheSystemDatabaseKnowsCommonTypes) {
    auto system = MimeTypes::system();
    // The extension is given without its dot. GTEST_SKIP also leaves the test, so the checks below
    // run only where a database was found.
    if (!system.forExtension("mov")) GTEST_SKIP() << "no shared MIME database here";
    EXPECT_EQ(system.forFileName("clip.mov"), "video/quicktime");
    EXPECT_EQ(system.forFileName("notes.txt"), "text/plain");
}

TEST(ProviderItemsTest, ItemsAnswerAsTheFrameworkExpects) {
    const SpikeConfig config{"clip.mov", 1234, "https://h/x"};
    auto root = ProviderItems::root();
    EXPECT_EQ(root.identifier, ProviderItems::rootIdentifier);
    // The root is its own parent, so walking up the parents has to stop when the two identifiers
    // are equal.
    EXPECT_EQ(root.parentIdentifier, ProviderItems::rootIdentifier);
    EXPECT_EQ(root.filename, "Tarnu");
    EXPECT_EQ(root.contentType, "inode/directory");
    // A folder has no size at all, which is different from a size of 0.
    EXPECT_EQ(root.documentSize, std::nullopt);
    EXPECT_TRUE(root.isFolder);

    auto file = ProviderItems::file(config, types);
    EXPECT_EQ(file.identifier, "spike-video");
    EXPECT_EQ(file.parentIdentifier, ProviderItems::rootIdentifier);
    EXPECT_EQ(file.filename, "clip.mov");
    EXPECT_EQ(file.contentType, "video/quicktime");
    EXPECT_EQ(file.documentSize, 1234);
    for (const auto& item : {root, file}) {
        EXPECT_EQ(item.capabilities, 1);
        EXPECT_EQ(item.contentVersion, "v1");
        EXPECT_EQ(item.metadataVersion, "v1");
    }

    struct Case {
        std::string_view identifier;
        bool withConfig;
        ProviderError error;
    };
    // The root resolves with or without a configuration, while the file's identifier is unknown
    // until one is given.
    const Case lookups[] = {
        {ProviderItems::rootIdentifier, true, ProviderError::none},
        {ProviderItems::rootIdentifier, false, ProviderError::none},
        {"spike-video", true, ProviderError::none},
        {"spike-video", false, ProviderError::noSuchItem},
        {"other", true, ProviderError::noSuchItem},
    };
    for (const auto& c : lookups) {
        auto found = ProviderItems::item(c.identifier, c.withConfig ? std::optional(config) : std::nullopt, types);
        EXPECT_EQ(found.error, c.error) << c.identifier;
        // An item comes back exactly when there is no error, so a caller may test either.
        EXPECT_EQ(found.item.has_value(), c.error == ProviderError::none) << c.identifier;
    }

    EXPECT_EQ(ProviderItems::list(ProviderItems::rootIdentifier, config, types).items, std::vector{file});
    EXPECT_TRUE(ProviderItems::list(ProviderItems::rootIdentifier, std::nullopt, types).items.empty());
    // The working set is a valid container that is simply empty, so listing it gives no error. The
    // file's identifier is not a container, and listing it fails.
    auto workingSet = ProviderItems::list(ProviderItems::workingSetIdentifier, config, types);
    EXPECT_TRUE(workingSet.items.empty());
    EXPECT_EQ(workingSet.error, ProviderError::none);
    EXPECT_EQ(ProviderItems::list("spike-video", config, types).error, ProviderError::noSuchItem);
    EXPECT_EQ(ProviderItems::syncAnchor, "1");
    // Changes are answered as on a read-only file system.
    EXPECT_EQ(errnoOf(ProviderItems::change()), EROFS);
    EXPECT_EQ(errnoOf(ProviderError::noSuchItem), ENOENT);
    // Has no errno of its own and surfaces as a plain I/O error, the same value KeptContent::read
    // returns when the version changes.
    EXPECT_EQ(errnoOf(ProviderError::contentChanged), EIO);
}

}  // namespace
}  // namespace tarnu
