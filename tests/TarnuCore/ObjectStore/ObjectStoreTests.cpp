/*
 * These tests run ObjectStore's shared logic without a network: error classification, XML value
 * extraction, the read-change-write loop of update, the read-only wrapper and the in-memory store
 * itself. Most of them wrap an InMemoryObjectStore in a FaultyObjectStore, which numbers and
 * records the calls made through it and can run a hook before a call or make a chosen call fail.
 * Hooks write straight to the inner store, so another writer's change lands between two steps
 * without taking a call number. The expected call numbers follow from update's order of work:
 * read, conditional write, read back. Back-off goes through an injected sleeper, so wait lengths
 * are checked without waiting.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "TarnuCore/ObjectStore/ObjectStore.h"
#include "TarnuCore/Platform/Cancellation.h"
#include "TarnuCore/Teams/ReadOnlyObjectStore.h"
#include "support/InMemoryObjectStore.h"

namespace tarnu {
namespace {

using test::FaultyObjectStore;
using test::InMemoryObjectStore;

TEST(R2Error, TextAndRetryability) {
    struct Case {
        R2Error error;
        // As a std::string this makes EXPECT_EQ compare characters; two C string pointers would be
        // compared by address.
        std::string text;
        bool retryable;
    };
    // The text is the status, then the code if there is one, then a colon and the detail if there
    // is one. Either the status or the code can make an error retryable: 503 does so with no code,
    // and InternalError does so even under status 200, while a plain 403 or 404 stays final.
    std::vector<Case> cases = {
        {R2Error::http(404), "R2 HTTP 404", false},
        {R2Error::http(500, "InternalError", "GET a/b"), "R2 HTTP 500 InternalError: GET a/b", true},
        {R2Error::http(503), "R2 HTTP 503", true},
        {R2Error::http(403, "AccessDenied"), "R2 HTTP 403 AccessDenied", false},
        {R2Error::http(403, std::nullopt, "denied"), "R2 HTTP 403: denied", false},
        {R2Error::http(200, "InternalError"), "R2 HTTP 200 InternalError", true},
        {R2Error::http(429, "SlowDown"), "R2 HTTP 429 SlowDown", true},
        {R2Error::http(400, "ServiceUnavailable"), "R2 HTTP 400 ServiceUnavailable", true},
        {R2Error::malformedResponse("not HTTP"), "R2 response malformed: not HTTP", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.what(), c.text);
        EXPECT_EQ(c.error.isRetryable(), c.retryable) << c.text;
    }
    EXPECT_EQ(R2Error::malformedResponse("x").code(), std::nullopt);
    EXPECT_EQ(R2Error::http(500, "A"), R2Error::http(500, "A"));
    EXPECT_NE(R2Error::http(500, "A"), R2Error::http(500, "B"));
}

TEST(XMLElementValue, PlainTextMatchingWithEntitiesDecodedOnce) {
    auto value = [](std::string_view body, std::string_view name = "Code") {
        // The name is passed without angle brackets, and the result is an optional: nullopt means
        // no match, which is different from an element that is present but empty.
        return xmlElementValue(name, asBytes(body));
    };
    EXPECT_EQ(value("<Error><Code>NoSuchKey</Code></Error>"), "NoSuchKey");
    // A second decoding pass would turn this result into a bare "<". One pass turns "&amp;" into
    // "&" and leaves the following "lt;" as text.
    EXPECT_EQ(value("<Code>&amp;lt;</Code>"), "&lt;");
    EXPECT_EQ(value("<Code>&quot;&apos;&lt;&gt;&amp;</Code>"), "\"'<>&");
    EXPECT_EQ(value("<Code>first</Code><Code>second</Code>"), "first");
    // Only the exact opening tag counts, so an element with attributes is treated as absent.
    EXPECT_EQ(value("<Code a=\"1\">x</Code>"), std::nullopt);
    EXPECT_EQ(value("<Code>unterminated"), std::nullopt);
    EXPECT_EQ(value("<Code></Code>"), "");
    // 0xFF can't occur in UTF-8. It comes back as the three bytes of the replacement character
    // U+FFFD, so the result is still valid text.
    EXPECT_EQ(xmlElementValue("Code", Bytes{'<', 'C', 'o', 'd', 'e', '>', 0xFF, '<', '/', 'C', 'o', 'd', 'e', '>'}),
              "\xEF\xBF\xBD");
}

TEST(StoredObject, Equality) {
    EXPECT_EQ(StoredObject::missing(), StoredObject::missing());
    EXPECT_EQ(StoredObject::found({1}, std::nullopt), StoredObject::found({1}, std::nullopt));
    // Equality covers the tag as well as the bytes: the same contents with and without a tag are
    // different answers.
    EXPECT_NE(StoredObject::found({1}, std::nullopt), StoredObject::found({1}, "\"t\""));
    EXPECT_NE(StoredObject::found({1}, "\"t\""), StoredObject::found({2}, "\"t\""));
    EXPECT_NE(StoredObject::unchanged(), StoredObject::missing());
}

// Records the back-off waits instead of sleeping.
struct Waits {
    std::vector<std::chrono::milliseconds> seen;
    ObjectStore::Sleeper sleeper() {
        // The lambda keeps a pointer to this Waits, so the Waits must outlive the update call that
        // uses the sleeper. Returning true reports a completed wait and lets update go on to its
        // next attempt.
        return [this](std::chrono::milliseconds wait, std::stop_token) {
            seen.push_back(wait);
            return true;
        };
    }
};

ObjectStore::UpdateBody appending(std::string_view suffix) {
    // The suffix is copied into the closure because the view passed in may be gone by the time
    // update runs the body. A missing object counts as empty, so "a" creates "a", and "b" on top
    // of that gives "ab". The body works only from the bytes it is handed, so it can be run again
    // on each retry.
    return [suffix = std::string(suffix)](const std::optional<Bytes>& current) {
        Bytes next = current.value_or(Bytes{});
        append(next, suffix);
        return std::optional<Bytes>(next);
    };
}

TEST(Update, MissingKeyIsCreatedAndExistingOneChangedUnderItsTag) {
    auto memory = std::make_shared<InMemoryObjectStore>();
    auto store = std::make_shared<FaultyObjectStore>(memory);
    Waits waits;
    auto tag = store->update("k", 5, appending("a"), {}, waits.sleeper());
    EXPECT_EQ(memory->contents("k"), toBytes("a"));
    EXPECT_EQ(tag, InMemoryObjectStore::etagOf(toBytes("a")));
    tag = store->update("k", 5, appending("b"), {}, waits.sleeper());
    EXPECT_EQ(memory->contents("k"), toBytes("ab"));
    EXPECT_EQ(tag, InMemoryObjectStore::etagOf(toBytes("ab")));
    EXPECT_TRUE(waits.seen.empty());
    // Each update costs three calls when nothing interferes: the read that feeds the body, the
    // conditional write, and a read after it. The recorded list spans both updates.
    EXPECT_EQ(store->calls(),
              (std::vector<std::string>{"get k", "conditionalPut k", "get k", "get k", "conditionalPut k", "get k"}));
}

TEST(Update, ALostCreateRetriesWithTheOtherWritersBytes) {
    auto memory = std::make_shared<InMemoryObjectStore>();
    auto store = std::make_shared<FaultyObjectStore>(memory);
    store->beforeCall = [&](int call, const std::string& operation) {
        // Call 1 is update's read, which finds no object, and call 2 is its create. Writing to
        // memory here makes the create's condition fail, though the body has already run on
        // nullopt.
        if (call == 2) memory->putObject("k", toBytes("other|"));  // lands between our read and our write
    };
    std::vector<std::optional<Bytes>> given;
    Waits waits;
    store->update(
        "k", 5,
        [&](const std::optional<Bytes>& current) {
            given.push_back(current);
            // The body is rebuilt from whatever it is given this time. Reusing the result of the
            // first run would drop the "other|" bytes.
            return appending("mine")(current);
        },
        {}, waits.sleeper());
    ASSERT_EQ(given.size(), 2u);
    EXPECT_EQ(given[0], std::nullopt);
    EXPECT_EQ(given[1], toBytes("other|"));
    EXPECT_EQ(memory->contents("k"), toBytes("other|mine"));
    ASSERT_EQ(waits.seen.size(), 1u);
    // The first wait is 200 ms plus a random extra of up to 299 ms, hence the range 200 to 499.
    EXPECT_GE(waits.seen[0].count(), 200);
    EXPECT_LE(waits.seen[0].count(), 499);
}

TEST(Update, BodyAnsweringNothingWritesNothing) {
    auto memory = std::make_shared<InMemoryObjectStore>();
    auto store = std::make_shared<FaultyObjectStore>(memory);
    // An empty optional from the body means "leave the object as it is". That is different from an
    // optional holding empty Bytes, which would be contents to store.
    auto nothing = [](const std::optional<Bytes>&) { return std::optional<Bytes>(); };
    EXPECT_EQ(store->update("k", 5, nothing), std::nullopt);
    memory->putObject("k", toBytes("x"));
    // With no write made, update answers with the tag it read; for the missing key above that was
    // nullopt.
    EXPECT_EQ(store->update("k", 5, nothing), InMemoryObjectStore::etagOf(toBytes("x")));
    // One read per update, with no write and no read back.
    EXPECT_EQ(store->calls(), (std::vector<std::string>{"get k", "get k"}));
}

TEST(Update, FiveLostAttemptsEndInConflictAfterFourGrowingWaits) {
    auto memory = std::make_shared<InMemoryObjectStore>();
    auto store = std::make_shared<FaultyObjectStore>(memory);
    memory->putObject("k", toBytes("0"));
    int writes = 0;
    store->beforeCall = [&](int, const std::string& operation) {
        // The counter gives each intruding write new bytes. Tags here are computed from contents,
        // so writing the same bytes twice would leave the tag unchanged and the next conditional
        // write would succeed.
        if (operation == "conditionalPut") memory->putObject("k", toBytes("other" + std::to_string(++writes)));
    };
    Waits waits;
    EXPECT_THROW(store->update("k", 5, appending("x"), {}, waits.sleeper()), WriteConflict);
    // Waits come only between attempts, so five attempts give four; the last failure is reported
    // without another pause.
    ASSERT_EQ(waits.seen.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        // The base grows by 200 ms per attempt under the same random extra: 200 to 499 for the
        // first wait, 800 to 1099 for the fourth.
        EXPECT_GE(waits.seen[i].count(), 200 * (i + 1));
        EXPECT_LE(waits.seen[i].count(), 200 * (i + 1) + 299);
    }
    EXPECT_EQ(writes, 5);
}

TEST(Update, OtherFailuresEndAtOnceAndCancellationStopsTheWait) {
    auto memory = std::make_shared<InMemoryObjectStore>();
    auto store = std::make_shared<FaultyObjectStore>(memory);
    memory->putObject("k", toBytes("0"));
    // Calls 1-2 lose (another writer), call 4 (second attempt's write) fails hard.
    store->beforeCall = [&](int call, const std::string&) {
        if (call == 2) memory->putObject("k", toBytes("changed"));
    };
    // A lost conditional write is followed by a wait and a fresh read, not a read back, so the
    // second attempt is calls 3 and 4. A 403 is not retryable and has to leave update at once,
    // which is why just one wait is recorded below.
    store->failCall(4, std::make_exception_ptr(R2Error::http(403, "AccessDenied")));
    Waits waits;
    EXPECT_THROW(store->update("k", 5, appending("x"), {}, waits.sleeper()), R2Error);
    EXPECT_EQ(waits.seen.size(), 1u);

    std::stop_source stop;
    store->beforeCall = [&](int, const std::string& operation) {
        if (operation == "conditionalPut") memory->putObject("k", toBytes("again"));
    };
    auto stopping = [&](std::chrono::milliseconds, std::stop_token) {
        stop.request_stop();
        // False tells update that the wait was cut short. It then ends with CancellationError and
        // does not start another attempt.
        return false;
    };
    // The call list keeps growing over the life of the store, so the calls of this update are
    // counted from here.
    auto before = store->calls().size();
    EXPECT_THROW(store->update("k", 5, appending("x"), stop.get_token(), stopping), CancellationError);
    EXPECT_EQ(store->calls().size() - before, 2u);  // read and the lost write; nothing after the wait

    // Zero attempts could never read or write anything, so the count is refused as an argument
    // error.
    EXPECT_THROW(store->update("k", 0, appending("x")), std::invalid_argument);
}

// A store may answer 500 to the loser of two overlapping writes: the object
// may have changed, or the write may have landed after all. Either is read
// and settled at once, with only the short pause between attempts.
TEST(Update, AServerErrorOnTheWriteIsReadAgainAndMerged) {
    const auto serverError = std::make_exception_ptr(R2Error::http(500, "InternalError"));
    struct Case {
        std::string name;
        std::string otherWriter;  // written during the failing call
        std::string stored;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"another writer's change",
         "0y",
         "0yx",
         {"get k", "conditionalPut k", "get k", "get k", "conditionalPut k", "get k"}},
        {"the write landed after all", "0x", "0x", {"get k", "conditionalPut k", "get k"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto memory = std::make_shared<InMemoryObjectStore>();
        auto store = std::make_shared<FaultyObjectStore>(memory);
        memory->putObject("k", toBytes("0"));
        store->beforeCall = [&](int call, const std::string&) {
            // The body turns "0" into "0x". In the first case the read after the failure finds
            // "0y", so the change is made again on top of it, giving "0yx". In the second it finds
            // exactly the bytes update meant to write, which settles the update as done after
            // three calls.
            if (call == 2) memory->putObject("k", toBytes(c.otherWriter));
        };
        store->failCall(2, serverError);
        Waits waits;
        auto tag = store->update("k", 5, appending("x"), {}, waits.sleeper());
        EXPECT_EQ(memory->contents("k"), toBytes(c.stored));
        EXPECT_EQ(tag, InMemoryObjectStore::etagOf(toBytes(c.stored)));
        EXPECT_EQ(store->calls(), c.calls);
        // 499 ms is the longest first wait, so a longer one would mean extra back-off for server
        // errors. With no waits recorded the loop checks nothing.
        for (auto wait : waits.seen) EXPECT_LT(wait.count(), 500);
    }

    // A store that fails every write is away: its own error, not a conflict.
    auto memory = std::make_shared<InMemoryObjectStore>();
    auto store = std::make_shared<FaultyObjectStore>(memory);
    // With each write failing, an attempt is a read, the failed write and the read that checks it.
    // The writes of three attempts are therefore calls 2, 5 and 8.
    for (int call : {2, 5, 8}) store->failCall(call, serverError);
    Waits waits;
    try {
        store->update("k", 3, appending("x"), {}, waits.sleeper());
        ADD_FAILURE() << "no error";
    } catch (const R2Error& error) {
        EXPECT_EQ(error.status(), 500);
    }
    EXPECT_EQ(waits.seen.size(), 2u);
}

TEST(Update, UnvouchedWriteIsCheckedByReadingBack) {
    auto memory = std::make_shared<InMemoryObjectStore>();
    // The store now gives no assurance that it honoured the write's condition, so update has to
    // compare what it reads back with what it wrote.
    memory->vouchForConditions = false;
    auto store = std::make_shared<FaultyObjectStore>(memory);
    Waits waits;
    EXPECT_EQ(store->update("k", 5, appending("a"), {}, waits.sleeper()), InMemoryObjectStore::etagOf(toBytes("a")));
    // The read-back finds someone else's bytes: lost, then retried.
    store->beforeCall = [&](int call, const std::string& operation) {
        // The first update used calls 1 to 3, so the second reads at 4, writes "ab" at 5 and reads
        // back at 6. Finding "theirs" there counts as a lost attempt, and the retry appends to
        // those bytes.
        if (call == 6) memory->putObject("k", toBytes("theirs"));
    };
    store->update("k", 5, appending("b"), {}, waits.sleeper());
    EXPECT_EQ(memory->contents("k"), toBytes("theirsb"));
    EXPECT_EQ(waits.seen.size(), 1u);
}

TEST(Update, ObjectWithoutTagIsNeverOverwrittenBlindly) {
    auto memory = std::make_shared<InMemoryObjectStore>();
    memory->putObject("k", toBytes("kept"));
    // Without a tag there is nothing to put in an If-Match condition, so update can't tell whether
    // the object changes under it. It gives up each attempt after the read and ends in a conflict.
    memory->giveETags = false;
    auto store = std::make_shared<FaultyObjectStore>(memory);
    Waits waits;
    EXPECT_THROW(store->update("k", 3, appending("x"), {}, waits.sleeper()), WriteConflict);
    EXPECT_EQ(memory->contents("k"), toBytes("kept"));
    EXPECT_EQ(waits.seen.size(), 2u);
    for (const auto& call : store->calls()) EXPECT_EQ(call, "get k");
}

TEST(ReadOnlyObjectStore, RefusesEveryWriteWithTheReasonAndPassesReadsThrough) {
    auto memory = std::make_shared<InMemoryObjectStore>();
    memory->putObject("k", toBytes("data"));
    auto spy = std::make_shared<FaultyObjectStore>(memory);
    ReadOnlyObjectStore store(spy, "Atlas");
    const std::string text = "You can view Atlas but not change it. Ask an admin to make you a member.";
    EXPECT_EQ(store.reason().what(), text);

    // The list covers the plain put, both forms with a condition argument, and the multipart and
    // delete calls, since each is a separate way to change the store.
    std::vector<std::function<void()>> writes = {
        [&] { store.putObject("k", toBytes("x")); },
        [&] { store.putObject("k", toBytes("x"), WriteCondition::ifNoneExists()); },
        [&] { store.putObject("k", toBytes("x"), std::nullopt); },
        [&] { store.createMultipartUpload("k", 10, 1); },
        [&] { store.uploadPart("k", "u", 1, toBytes("x")); },
        [&] {
            store.completeMultipartUpload("k", "u", {{1, "e"}});
        },
        [&] { store.abortMultipartUpload("k", "u"); },
        [&] { store.deleteObject("k"); },
    };
    for (auto& write : writes) {
        try {
            write();
            ADD_FAILURE() << "a write went through";
        } catch (const TeamError& error) {
            EXPECT_EQ(error, store.reason());
            EXPECT_EQ(error.what(), text);
        }
    }
    // The refusals happen in the wrapper itself: nothing reached the store beneath.
    EXPECT_TRUE(spy->calls().empty());

    EXPECT_EQ(store.headObject("k"), 4u);
    EXPECT_EQ(store.getObject("k", std::nullopt),
              StoredObject::found(toBytes("data"), InMemoryObjectStore::etagOf(toBytes("data"))));
    EXPECT_EQ(store.downloadURL("k", 60), "memory:///k");

    // The read inside update is allowed, and the refusal comes when it tries to write. The next
    // call therefore succeeds, as its body asks for no write and update just returns the current
    // tag.
    EXPECT_THROW(store.update("k", 5, appending("x")), TeamError);
    EXPECT_EQ(store.update("k", 5, [](const std::optional<Bytes>&) { return std::optional<Bytes>(); }),
              InMemoryObjectStore::etagOf(toBytes("data")));
    EXPECT_EQ(memory->contents("k"), toBytes("data"));
}

TEST(InMemoryObjectStore, MultipartAssemblesPartsInNumberOrder) {
    InMemoryObjectStore store;
    auto id = store.createMultipartUpload("big", 6, 3);
    auto e2 = store.uploadPart("big", id, 2, toBytes("cd"));
    auto e1 = store.uploadPart("big", id, 1, toBytes("ab"));
    auto e3 = store.uploadPart("big", id, 3, toBytes("ef"));
    // Parts were sent as 2, 1, 3 and are listed as 3, 1, 2; the part numbers alone decide the
    // result. The tag of an assembled object ends in the number of parts, here "-3" inside the
    // quotes.
    store.completeMultipartUpload("big", id, {{3, e3}, {1, e1}, {2, e2}});
    EXPECT_EQ(store.contents("big"), toBytes("abcdef"));
    auto stored = store.getObject("big", std::nullopt);
    EXPECT_THAT(stored.etag.value_or(""), ::testing::EndsWith("-3\""));
    EXPECT_EQ(store.getObject("big", stored.etag), StoredObject::unchanged());
    EXPECT_EQ(store.openUploads(), 0u);
}

}  // namespace
}  // namespace tarnu
