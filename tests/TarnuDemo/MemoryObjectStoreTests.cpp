/*
 * Runs the shared store contract over the memory store, then pins down what the contract leaves
 * open: the form of tags and upload ids, what becomes of an upload once it is closed, the order of
 * keys and the form of links. Each test works on a store of its own, so a key such as "k" can be
 * used again in the next one.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ObjectStoreContract.h"
#include "TarnuCore/Demo/MemoryObjectStore.h"

namespace tarnu {
namespace {

using test::ObjectStoreContract;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// `make` gives each test a new store, so one fixed prefix is enough. The fresh-tag flag turns on
// the contract's checks for rewriting equal bytes.
INSTANTIATE_TEST_SUITE_P(Memory, ObjectStoreContract,
                         ::testing::Values(test::ContractStore{
                             .name = "memory",
                             .make = [] { return std::make_shared<MemoryObjectStore>(); },
                             .prefix = [] { return std::string("t/"); },
                             .freshTagForEqualBytes = true,
                         }),
                         [](const auto& info) { return info.param.name; });

TEST(MemoryObjectStore, TagsAreFreshQuotedUUIDsAndPartTagsNameTheirNumber) {
    MemoryObjectStore store;
    store.putObject("a", toBytes("x"));
    auto tag = store.getObject("a", std::nullopt).etag.value();
    // A version 4 UUID in capitals: the third group opens with 4 and the fourth with 8, 9, A or B.
    // The quotes belong to the tag; an upload id has none.
    EXPECT_THAT(tag, MatchesRegex("\"[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\""));

    std::string upload = store.createMultipartUpload("b", 0, 1);
    EXPECT_THAT(upload, MatchesRegex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}"));
    EXPECT_EQ(store.uploadPart("b", upload, 12, toBytes("p")), "\"part-12\"");
    EXPECT_NE(store.createMultipartUpload("b", 0, 1), upload);
}

TEST(MemoryObjectStore, AClosedUploadIsGoneAndAPartForItStartsAfresh) {
    MemoryObjectStore store;
    std::string upload = store.createMultipartUpload("k", 0, 2);
    store.uploadPart("k", upload, 1, toBytes("old"));
    store.completeMultipartUpload("k", upload, {{1, "\"part-1\""}});
    EXPECT_EQ(store.data("k"), toBytes("old"));

    // The parts of the completed upload are not there to be joined again.
    store.uploadPart("k", upload, 2, toBytes("new"));
    // The late part opened the upload again with part 2 alone, so part 1 is unknown. The refusal
    // leaves it open, and the next call completes it.
    EXPECT_THROW(store.completeMultipartUpload("k", upload, {{1, "\"part-1\""}, {2, "\"part-2\""}}), R2Error);
    store.completeMultipartUpload("k", upload, {{2, "\"part-2\""}});
    // The new object replaces the old one: "new", not "oldnew".
    EXPECT_EQ(store.data("k"), toBytes("new"));

    std::string aborted = store.createMultipartUpload("k", 0, 1);
    store.uploadPart("k", aborted, 1, toBytes("dropped"));
    store.abortMultipartUpload("k", aborted);
    // Aborting an id that was never given out must not throw.
    store.abortMultipartUpload("k", "never-made");
    try {
        store.completeMultipartUpload("k", aborted, {{1, "\"part-1\""}});
        ADD_FAILURE() << "an aborted upload was completed";
    } catch (const R2Error& error) {
        EXPECT_EQ(error.status(), 404);
        EXPECT_EQ(error.code(), "NoSuchUpload");
    }
    EXPECT_EQ(store.data("k"), toBytes("new"));
}

TEST(MemoryObjectStore, ACompletionNamingAPartTwiceIsRefusedAndStoresNothing) {
    MemoryObjectStore store;
    std::string upload = store.createMultipartUpload("k", 0, 2);
    store.uploadPart("k", upload, 1, toBytes("one"));
    store.uploadPart("k", upload, 2, toBytes("two"));
    try {
        // The repeat is what is refused: the contract lets parts be listed out of order.
        store.completeMultipartUpload("k", upload, {{1, "\"part-1\""}, {2, "\"part-2\""}, {1, "\"part-1\""}});
        ADD_FAILURE() << "a part listed twice was joined";
    } catch (const R2Error& error) {
        EXPECT_EQ(error.status(), 400);
        EXPECT_EQ(error.code(), "InvalidPartOrder");
    }
    EXPECT_EQ(store.headObject("k"), std::nullopt);
    // The upload is still open: a right list completes it.
    store.completeMultipartUpload("k", upload, {{1, "\"part-1\""}, {2, "\"part-2\""}});
    EXPECT_EQ(store.data("k"), toBytes("onetwo"));
}

TEST(MemoryObjectStore, KeysAreListedOnceInByteOrderAndDeletesNeedNoObject) {
    MemoryObjectStore store;
    for (const char* key : {"b", "a/b", "a", "a/b", "B", "\xC3\xA9"}) store.putObject(key, toBytes(key));
    store.deleteObject("B");
    store.deleteObject("never");
    // Bytes compare as unsigned, so 0xC3 sorts after "b" (0x62); "a/b" was written twice and
    // appears once.
    EXPECT_THAT(store.keys(), ElementsAre("a", "a/b", "b", "\xC3\xA9"));
    EXPECT_EQ(store.data("a/b"), toBytes("a/b"));
    EXPECT_EQ(store.data("B"), std::nullopt);
}

TEST(MemoryObjectStore, LinksNameTheKeyUnderTheMemoryScheme) {
    MemoryObjectStore store;
    EXPECT_EQ(store.downloadURL("workspaces/T/d/v/0a-B_c.~", 60), "memory:///workspaces/T/d/v/0a-B_c.~");
    // The lifetime does not show in a memory link.
    EXPECT_EQ(store.downloadURL("workspaces/T/d/v/0a-B_c.~", 3600), store.downloadURL("workspaces/T/d/v/0a-B_c.~", 1));
    // Slashes in a key stay as they are, while other special bytes are escaped one by one, so the
    // two-byte character becomes %C3%A9.
    EXPECT_EQ(store.downloadURL("with space#and?\xC3\xA9", 60), "memory:///with%20space%23and%3F%C3%A9");
}

}  // namespace
}  // namespace tarnu
