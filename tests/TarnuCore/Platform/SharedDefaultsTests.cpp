/*
 * Exercises SharedDefaults against a real file in a temporary folder, mostly through several
 * objects opened on the same container. One object writes and another reads, so a value counts as
 * stored only once it has gone through the file. The later tests add competing processes and
 * threads and then count what survived, which holds only if each change is one undivided
 * read-modify-write across objects, threads and processes alike.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "TarnuCore/Platform/SharedDefaults.h"
#include "support/TemporaryFolder.h"

namespace tarnu {
namespace {

using test::TemporaryFolder;

TEST(SharedDefaults, TypedValuesRoundTripThroughTheFile) {
    TemporaryFolder container;
    SharedDefaults writer(container.path());
    writer.setString("apiBaseURL", "https://api.example.test");
    writer.setBool("launcherEnabled", true);
    writer.setInteger("cacheLimit", 5'000'000'000);
    writer.setDouble("ratio", 0.25);
    writer.setValue("pins", nlohmann::json::array({"a", "b"}));
    // The same key is overwritten for each length and read back by a new object. Length 0 matters
    // most: an empty blob must come back as present and empty, because a missing value would not
    // compare equal to it.
    for (std::size_t size : {0, 1, 2, 3, 4, 255}) {
        Bytes data(size);
        for (std::size_t i = 0; i < size; ++i) data[i] = std::uint8_t(i * 37 + size);
        writer.setData("blob", data);
        EXPECT_EQ(SharedDefaults(container.path()).getData("blob"), data) << size;
    }

    // A second object, as another program would, reads what the first wrote.
    SharedDefaults reader(container.path());
    EXPECT_EQ(reader.getString("apiBaseURL"), "https://api.example.test");
    EXPECT_EQ(reader.getBool("launcherEnabled"), true);
    EXPECT_EQ(reader.getInteger("cacheLimit"), 5'000'000'000);
    EXPECT_EQ(reader.getDouble("ratio"), 0.25);
    // A stored integer may be read as a double, but not the reverse: 0.25 read as an integer below
    // gives nothing instead of 0.
    EXPECT_EQ(reader.getDouble("cacheLimit"), 5e9);
    EXPECT_EQ(reader.getValue("pins"), nlohmann::json::array({"a", "b"}));

    // Missing keys and other types give nothing rather than a guess.
    EXPECT_FALSE(reader.getString("absent"));
    EXPECT_FALSE(reader.getInteger("apiBaseURL"));
    EXPECT_FALSE(reader.getInteger("ratio"));
    EXPECT_FALSE(reader.getBool("cacheLimit"));
    EXPECT_FALSE(reader.getData("apiBaseURL"));

    writer.remove("apiBaseURL");
    writer.remove("never-set");
    // The reader was created before the removal and has already returned this key, so it must
    // notice changes made to the file by another object.
    EXPECT_FALSE(reader.getString("apiBaseURL"));
    EXPECT_EQ(reader.getBool("launcherEnabled"), true);

    struct stat info {};
    ASSERT_EQ(::stat(writer.file().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600);
}

TEST(SharedDefaults, UnreadableFileIsKeptAsideNotOverwritten) {
    TemporaryFolder container;
    SharedDefaults defaults(container.path());
    // The temporary stream is closed at the end of this statement, so the broken text is in the
    // file before the next read.
    std::ofstream(defaults.file()) << "{ not json";
    EXPECT_FALSE(defaults.getString("a"));
    defaults.setString("a", "b");
    EXPECT_EQ(defaults.getString("a"), "b");
    std::ifstream aside(container.path() / "defaults.json.corrupt");
    std::string kept((std::istreambuf_iterator<char>(aside)), {});
    EXPECT_EQ(kept, "{ not json");
}

// Each writer runs in its own process and changes only its own keys; with a
// read-modify-write that is not serialised one of them would undo the other's
// recent keys.
TEST(SharedDefaults, ConcurrentProcessesLoseNoKeys) {
    TemporaryFolder container;
    constexpr int writes = 60;
    std::vector<pid_t> children;
    for (char writer : {'a', 'b', 'c'}) {
        // The children are forked before the threads below start, since a fork copies only the
        // calling thread and could leave a lock held by another one locked for good in the child.
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child leaves through _exit, which runs no destructors, neither for this object
            // nor for the container it shares with the parent. Each setInteger must therefore have
            // reached the file by the time it returns.
            SharedDefaults defaults(container.path());
            for (int i = 0; i < writes; ++i) defaults.setInteger(std::string(1, writer) + std::to_string(i), i);
            ::_exit(0);
        }
        children.push_back(child);
    }
    // This process writes too, from two threads.
    auto local = [&](std::string prefix) {
        SharedDefaults defaults(container.path());
        for (int i = 0; i < writes; ++i) defaults.setInteger(prefix + std::to_string(i), i);
    };
    std::thread t1(local, "t"), t2(local, "u");
    t1.join();
    t2.join();
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    auto all = SharedDefaults(container.path()).snapshot();
    // Three children and two threads with 60 keys each make 300.
    EXPECT_EQ(all.size(), 5u * writes);
    for (char writer : {'a', 'b', 'c', 't', 'u'})
        for (int i = 0; i < writes; ++i)
            EXPECT_EQ(all.value(std::string(1, writer) + std::to_string(i), -1), i) << writer << i;
}

TEST(SharedDefaults, UpdatesOfOneKeyFromManyThreadsLoseNothing) {
    TemporaryFolder container;
    constexpr int adds = 40;
    auto adder = [&](int base) {
        SharedDefaults defaults(container.path());
        for (int i = 0; i < adds; ++i)
            defaults.update("list", [&](const std::optional<nlohmann::json>& current) {
                // The first update finds no value and starts an empty array. The bases 0, 1000 and
                // 2000 keep the added numbers distinct, and a lost update would leave fewer than 3
                // * 40 = 120 entries.
                auto list = current.value_or(nlohmann::json::array());
                list.push_back(base + i);
                return std::optional<nlohmann::json>(list);
            });
    };
    std::thread t1(adder, 0), t2(adder, 1000), t3(adder, 2000);
    t1.join();
    t2.join();
    t3.join();
    SharedDefaults defaults(container.path());
    EXPECT_EQ(defaults.getValue("list")->size(), 3u * adds);

    // Answering nothing removes the key.
    defaults.update("list", [](const auto&) { return std::optional<nlohmann::json>(); });
    EXPECT_FALSE(defaults.getValue("list"));
}

}  // namespace
}  // namespace tarnu
