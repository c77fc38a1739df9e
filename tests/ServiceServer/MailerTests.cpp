/*
 * Checks how a mail's text is built and how the outbox mailer stores it. The first test calls the
 * renderer directly with a fixed time; the second makes a mailer over a temporary folder, sends
 * two messages through it, then compares the files on disk with the lines passed to its callback.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "ServiceServer/Server/Mailer.h"
#include "support/TemporaryFolder.h"

namespace tarnu::test {
namespace {

namespace fs = std::filesystem;

TEST(ServiceMail, AMessagesHeadersCannotBeExtendedByItsTexts) {
    MailMessage message{"dee@example.com", "Join Evil\r\nBcc: all@example.com", "Line one\r\n"};
    const std::string text = mailText(message, "tarnu-service@localhost", 0);
    EXPECT_EQ(text.find("\r\nBcc:"), std::string::npos);
    // The CR and the LF each become one space, hence the two spaces before Bcc, which stays part
    // of the subject's value.
    EXPECT_NE(text.find("Subject: Join Evil  Bcc: all@example.com\r\n"), std::string::npos);
    EXPECT_NE(text.find("Date: Thu, 01 Jan 1970 00:00:00 +0000\r\n"), std::string::npos);
    EXPECT_TRUE(text.ends_with("\r\n\r\nLine one\r\n"));
    // A subject beyond ASCII travels encoded.
    const std::string encoded = mailText({"dee@example.com", "Équipe", ""}, "a@b", 0);
    EXPECT_NE(encoded.find("Subject: =?UTF-8?B?w4lxdWlwZQ==?=\r\n"), std::string::npos);
}

TEST(ServiceMail, TheOutboxKeepsOneFileAMessageAndAnnouncesOnlyItsRecipient) {
    TemporaryFolder folder;
    const fs::path outbox = folder.path() / "outbox";
    std::vector<std::string> lines;
    auto mail = outboxMailer(outbox.string(), [&](const std::string& line) { lines.push_back(line); });
    struct stat info {};
    // The folder must exist once the mailer is made, before anything is sent.
    ASSERT_EQ(::stat(outbox.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    mail({"dee@example.com", "Join", "tarnu://join/secret-looking-id\r\n"});
    mail({"eve@example.com", "Join", "tarnu://join/other\r\n"});

    std::vector<std::string> bodies;
    for (const auto& file : fs::directory_iterator(outbox)) {
        ASSERT_EQ(::stat(file.path().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u) << file.path();
        std::ifstream in(file.path());
        bodies.emplace_back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // Directory iteration has no fixed order, so files are only counted. These assertions also
    // guard the lines[0] access below.
    ASSERT_EQ(bodies.size(), 2u);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("dee@example.com"), std::string::npos);
    for (const auto& line : lines) EXPECT_EQ(line.find("tarnu://join"), std::string::npos) << line;
}

}  // namespace
}  // namespace tarnu::test
