#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <thread>

#include "AppTest.h"
#include "Tarnu/App/SingleInstance.h"
#include "support/TemporaryFolder.h"

namespace tarnu::test {
namespace {

TEST(SingleInstance, ALaterLaunchHandsItsArgumentsToTheFirst) {
    TemporaryFolder folder;
    const QString path = QString::fromStdString((folder.path() / "tarnu.socket").string());
    SingleInstance first(path);
    ASSERT_TRUE(first.listen());
    QStringList received;
    QObject::connect(&first, &SingleInstance::argumentsReceived, [&](const QStringList& list) { received = list; });

    // The later launch blocks while it hands over, so it runs beside the loop.
    const QStringList arguments{"/usr/bin/tarnu", "tarnu://join/abc#key"};
    bool handedOver = false;
    std::thread later([&] { handedOver = SingleInstance(path).handOver(arguments); });
    ASSERT_TRUE(runUntil([&] { return !received.isEmpty(); }));
    later.join();
    EXPECT_TRUE(handedOver);
    EXPECT_EQ(received, arguments);

    // A second server on the same socket is refused while the first answers,
    // and knows that a copy runs; a look at the socket tells the first nothing.
    SingleInstance second(path);
    EXPECT_FALSE(second.listen());
    EXPECT_TRUE(second.heldElsewhere());
    received.clear();
    EXPECT_TRUE(SingleInstance::isListening(path));
    drain();
    EXPECT_TRUE(received.isEmpty());
}

TEST(SingleInstance, ASocketLeftByACrashedInstanceIsTakenOver) {
    TemporaryFolder folder;
    const auto file = folder.path() / "tarnu.socket";
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", file.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);  // bound, never listening, never removed: as a crash leaves it

    const QString path = QString::fromStdString(file.string());
    EXPECT_FALSE(SingleInstance::isListening(path));
    EXPECT_FALSE(SingleInstance(path).handOver({"tarnu"}, 500));
    SingleInstance next(path);
    EXPECT_TRUE(next.listen());
    EXPECT_FALSE(next.heldElsewhere());
    EXPECT_TRUE(SingleInstance::isListening(path));
}

}  // namespace
}  // namespace tarnu::test
