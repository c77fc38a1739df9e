/*
 * Checks a store purely through the ObjectStore interface, so the same cases can run over unlike
 * implementations. Before each test the fixture takes a store and a key prefix from its
 * ContractStore parameter, and each key a test uses starts with that prefix. The tests of
 * conditions write an object, read its tag back with tagOf and then use that tag as the condition
 * of a later read or write. Where stores may rightly differ, a flag in the parameter picks the
 * expectation.
 */
#pragma once

// The object-store contract that everything above a store relies on, as one
// table of cases run over each store: the memory store of the demo teams and
// the S3 test server. Included by one test file per suite, which
// instantiates it with its stores.

#include <gtest/gtest.h>

#include <functional>
#include <latch>
#include <memory>
#include <string>
#include <thread>

#include "TarnuCore/ObjectStore/ObjectStore.h"

namespace tarnu::test {

// Holds factories rather than a ready store, so each test gets one made just before it runs.
struct ContractStore {
    // Also becomes the end of each test's name, where GoogleTest takes only letters, digits and
    // underscores.
    std::string name;
    std::function<std::shared_ptr<ObjectStore>()> make;
    // A key prefix of this run, so that runs and tests never share keys.
    std::function<std::string()> prefix;
    // S3 stores tag by content, so rewriting equal bytes keeps the tag there;
    // the memory store promises a fresh one.
    bool freshTagForEqualBytes = false;
    // An `ifMatch` write to a missing key is refused everywhere, but S3
    // answers it 404 NoSuchKey rather than 412, which its client passes on
    // as that HTTP error instead of a conflict.
    bool missingKeyMatchConflicts = true;
};

// GoogleTest prints a parameter with this; without it a failure would show the struct's raw bytes.
inline std::ostream& operator<<(std::ostream& out, const ContractStore& store) { return out << store.name; }

class ObjectStoreContract : public ::testing::TestWithParam<ContractStore> {
  protected:
    void SetUp() override {
        store = GetParam().make();
        prefix = GetParam().prefix();
    }

    // Failed expectations do not stop the test, so a missing tag comes back as "" and the caller
    // carries on.
    std::string tagOf(const std::string& key) {
        auto read = store->getObject(key, std::nullopt);
        EXPECT_EQ(read.kind, StoredObject::Kind::found) << key;
        EXPECT_TRUE(read.etag) << key;
        return read.etag.value_or("");
    }
    // Compares kind, bytes and tag in one go, so a rewrite of equal bytes under a new tag is
    // noticed too.
    void expectStored(const std::string& key, const std::string& text, const std::string& tag) {
        auto read = store->getObject(key, std::nullopt);
        EXPECT_EQ(read, StoredObject::found(toBytes(text), tag)) << key;
    }

    std::shared_ptr<ObjectStore> store;
    std::string prefix;
};

TEST_P(ObjectStoreContract, EveryWriteChangesTheTagAndAStaleTagLoses) {
    const std::string key = prefix + "record";
    store->putObject(key, toBytes("one"));
    const std::string first = tagOf(key);
    store->putObject(key, toBytes("two"));
    const std::string second = tagOf(key);
    EXPECT_NE(first, second);

    // `first` was right one write ago; the refused write must leave bytes and tag as they were.
    EXPECT_THROW(store->putObject(key, toBytes("stale"), WriteCondition::ifMatch(first)), WriteConflict);
    expectStored(key, "two", second);

    // With tags made from content, the old tag would match again after equal bytes are written, so
    // these checks would fail there.
    if (GetParam().freshTagForEqualBytes) {
        store->putObject(key, toBytes("two"));
        const std::string third = tagOf(key);
        EXPECT_NE(third, second);
        EXPECT_THROW(store->putObject(key, toBytes("stale"), WriteCondition::ifMatch(second)), WriteConflict);
        EXPECT_TRUE(store->putObject(key, toBytes("two"), WriteCondition::ifMatch(third)));
        EXPECT_NE(tagOf(key), third);
    }
}

TEST_P(ObjectStoreContract, ConditionsHoldOrConflictKeepingBytesAndTag) {
    const std::string taken = prefix + "taken";
    store->putObject(taken, toBytes("kept"));
    const std::string tag = tagOf(taken);

    struct Case {
        const char* name;
        std::string key;
        WriteCondition condition;
        bool writes;
    };
    const Case cases[] = {
        {"create-only on a new key", prefix + "new", WriteCondition::ifNoneExists(), true},
        {"create-only on a taken key", taken, WriteCondition::ifNoneExists(), false},
        {"if-match on a missing key", prefix + "missing", WriteCondition::ifMatch(tag), false},
        {"if-match with another tag", taken, WriteCondition::ifMatch("\"not-the-tag\""), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.writes) {
            EXPECT_TRUE(store->putObject(c.key, toBytes("written"), c.condition));
            // The new tag cannot be known in advance, so it is read back first and this checks the
            // bytes.
            expectStored(c.key, "written", tagOf(c.key));
        } else if (c.key != prefix + "missing" || GetParam().missingKeyMatchConflicts) {
            EXPECT_THROW(store->putObject(c.key, toBytes("lost"), c.condition), WriteConflict);
        } else {
            EXPECT_ANY_THROW(store->putObject(c.key, toBytes("lost"), c.condition));
        }
    }
    // Two refused writes aimed at this key; its tag must still be good for the write below.
    expectStored(taken, "kept", tag);
    EXPECT_EQ(store->headObject(prefix + "missing"), std::nullopt);

    EXPECT_TRUE(store->putObject(taken, toBytes("changed"), WriteCondition::ifMatch(tag)));
    EXPECT_NE(tagOf(taken), tag);
}

TEST_P(ObjectStoreContract, ConditionalReadsAnswerFoundMissingOrUnchanged) {
    const std::string key = prefix + "read";
    store->putObject(key, toBytes("bytes"));
    const std::string tag = tagOf(key);

    EXPECT_EQ(store->getObject(key, tag), StoredObject::unchanged());
    EXPECT_EQ(store->getObject(key, "\"another\""), StoredObject::found(toBytes("bytes"), tag));
    EXPECT_EQ(store->getObject(key, std::nullopt), StoredObject::found(toBytes("bytes"), tag));
    EXPECT_EQ(store->getObject(prefix + "none", std::nullopt), StoredObject::missing());
    // A missing key answers missing even when a tag is sent, not unchanged.
    EXPECT_EQ(store->getObject(prefix + "none", tag), StoredObject::missing());
    EXPECT_EQ(store->headObject(key), 5u);
    EXPECT_EQ(store->headObject(prefix + "none"), std::nullopt);

    store->putObject(prefix + "empty", {});
    // An empty object has size 0, which differs from the nullopt of a missing one.
    EXPECT_EQ(store->headObject(prefix + "empty"), 0u);
}

// S3 stores take parts of at least 5 MiB but the last.
constexpr std::size_t contractPartSize = std::size_t{5} << 20;

TEST_P(ObjectStoreContract, PartsJoinByNumberInWhateverOrderListed) {
    const std::string key = prefix + "joined";
    const Bytes one(contractPartSize, '1'), two(contractPartSize, '2'), three = toBytes("three");
    // Two full parts and the five bytes of "three": 10,485,765 bytes in all.
    const std::string upload = store->createMultipartUpload(key, 2 * contractPartSize + 5, 3);
    // Sent as 2, 1, 3 and listed as 3, 1, 2, so neither order could give the right bytes by
    // chance.
    const std::string tag2 = store->uploadPart(key, upload, 2, two);
    const std::string tag1 = store->uploadPart(key, upload, 1, one);
    const std::string tag3 = store->uploadPart(key, upload, 3, three);
    store->completeMultipartUpload(key, upload, {{3, tag3}, {1, tag1}, {2, tag2}});

    Bytes expected = one;
    expected.insert(expected.end(), two.begin(), two.end());
    expected.insert(expected.end(), three.begin(), three.end());
    auto read = store->getObject(key, std::nullopt);
    ASSERT_EQ(read.kind, StoredObject::Kind::found);
    // A plain bool keeps a failure from printing ten mebibytes of data.
    EXPECT_TRUE(read.data == expected) << "the parts were not joined by number";
}

TEST_P(ObjectStoreContract, ACompletionNamingAPartNeverSentIsRefusedAndStoresNothing) {
    const std::string key = prefix + "short";
    const std::string upload = store->createMultipartUpload(key, contractPartSize + 4, 3);
    const std::string tag1 = store->uploadPart(key, upload, 1, Bytes(contractPartSize, 'a'));
    const std::string tag3 = store->uploadPart(key, upload, 3, toBytes("tail"));

    struct Case {
        const char* name;
        std::vector<CompletedPart> parts;
        const char* code;
    };
    // The tag for part 2 is made up, since no part 2 was sent to give one.
    const Case cases[] = {
        {"part 2 never sent", {{1, tag1}, {2, "\"part-2\""}, {3, tag3}}, "InvalidPart"},
        {"no part at all", {}, "MalformedXML"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            store->completeMultipartUpload(key, upload, c.parts);
            ADD_FAILURE() << "the completion was accepted";
        } catch (const R2Error& error) {
            EXPECT_EQ(error.kind(), R2Error::Kind::http);
            EXPECT_EQ(error.status(), 400);
            EXPECT_EQ(error.code(), c.code);
        }
        EXPECT_EQ(store->headObject(key), std::nullopt);
    }
    // The upload never completes, so its parts are dropped here rather than left in a store that
    // outlives the test.
    store->abortMultipartUpload(key, upload);
}

TEST_P(ObjectStoreContract, OfTwoWritersRacingWithOneTagExactlyOneWins) {
    const std::string key = prefix + "raced";
    // One round may run the writers one after the other; several make a true overlap likelier.
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        store->putObject(key, toBytes("base " + std::to_string(round)));
        const std::string tag = tagOf(key);
        // A latch counts down once, so each round needs its own.
        std::latch start(2);
        bool won[2] = {false, false};
        auto write = [&](int writer) {
            start.arrive_and_wait();
            try {
                // Each writer sets its own element, and a conflict leaves it false. Both threads
                // are joined at the end of their block, before `won` is read.
                won[writer] =
                    store->putObject(key, toBytes("writer " + std::to_string(writer)), WriteCondition::ifMatch(tag));
            } catch (const WriteConflict&) {
            }
        };
        { std::jthread a(write, 0), b(write, 1); }
        ASSERT_NE(won[0], won[1]) << "exactly one writer must win";
        auto read = store->getObject(key, std::nullopt);
        EXPECT_EQ(read.data, toBytes("writer " + std::to_string(won[0] ? 0 : 1)));
    }
}

}  // namespace tarnu::test
