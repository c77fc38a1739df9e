#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "ObjectServer/Server/DiskPool.h"
#include "support/TemporaryFolder.h"

namespace tarnu {
namespace {

// True once the reading end of a pipe sees its writer gone.
bool readerSeesEnd(int fd) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 10000) != 1) return false;
    char byte;
    return ::read(fd, &byte, 1) == 0;
}

// Returns once a pool of one thread has done all that was queued before:
// it takes its work in order.
void drain(DiskPool& pool) {
    int marker[2];
    ASSERT_EQ(::pipe2(marker, O_CLOEXEC), 0);
    UniqueFd reader(marker[0]);
    pool.release(UniqueFd(marker[1]));
    ASSERT_TRUE(readerSeesEnd(reader.get()));
}

// The early syncs of a body's file: a failure of any of them is told by
// `finish` (here a pipe, which cannot be synced), a file that syncs tells
// none, asks after `finish` do nothing, and a body let go with syncs still
// queued behind a busy thread harms nothing (the address sanitizer watches).
TEST(DiskPool, AFailedEarlySyncIsToldByFinishAndOneLetGoHarmsNone) {
    auto pool = std::make_shared<DiskPool>(1);
    test::TemporaryFolder folder;
    UniqueFd file(::open((folder.path() / "body").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(file);
    int pipeEnds[2];
    ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
    UniqueFd readEnd(pipeEnds[0]), writeEnd(pipeEnds[1]);

    struct Case {
        const char* name;
        int fd;
        int expected;
    };
    for (const Case& c : {Case{"file", file.get(), 0}, Case{"pipe", readEnd.get(), EINVAL}}) {
        SCOPED_TRACE(c.name);
        DiskPool::EarlySync syncs(pool, c.fd);
        for (int i = 0; i < 5; ++i) {
            ASSERT_EQ(::pwrite(file.get(), "bytes", 5, i * 5), 5);
            syncs.ask();
        }
        drain(*pool);
        EXPECT_EQ(syncs.finish(), c.expected);
        syncs.ask();
        EXPECT_EQ(syncs.finish(), c.expected);
    }
    for (int i = 0; i < 20; ++i) {
        DiskPool::EarlySync dropped(pool, file.get());
        dropped.ask();
        dropped.ask();
    }
    DiskPool::EarlySync last(pool, file.get());
    last.ask();
    EXPECT_EQ(last.finish(), 0);
    drain(*pool);
}

// A released descriptor is closed by the pool, not by the caller: the
// pipe's reader sees its end once the pool has let go of the writer's, and
// a pool that goes closes what it still holds.
TEST(DiskPool, ReleasedDescriptorsAreClosedByThePool) {
    int first[2], second[2];
    ASSERT_EQ(::pipe2(first, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(second, O_CLOEXEC), 0);
    UniqueFd firstReader(first[0]), secondReader(second[0]);
    {
        DiskPool pool(2);
        pool.release(UniqueFd(first[1]));
        pool.release(UniqueFd());  // nothing to close
        EXPECT_TRUE(readerSeesEnd(firstReader.get()));
        pool.release(UniqueFd(second[1]));
    }
    EXPECT_TRUE(readerSeesEnd(secondReader.get()));
}

}  // namespace
}  // namespace tarnu
