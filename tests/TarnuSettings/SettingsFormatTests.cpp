/*
 * Pins down the sentences that the settings screens make from numbers, times, paths and sign-in
 * methods. The formatters are called directly, without widgets, and where the time matters the
 * test passes in its own now, so nothing depends on the clock moving on. The fixture holds ICU's
 * default locale at en_US for each test, since the expected texts are English. Many cases sit at
 * an edge, where rounding, a plural or a unit changes.
 */
#include <gtest/gtest.h>
#include <unicode/locid.h>

#include <fstream>

#include "Tarnu/Settings/Kit/SettingsFormat.h"
#include "support/TemporaryFolder.h"

namespace tarnu::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// The default locale belongs to the whole process, so the earlier one is remembered and put back
// after each test.
class SettingsFormatTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // ICU calls do nothing when handed a status that already holds a failure, so it must start
        // at U_ZERO_ERROR.
        UErrorCode status = U_ZERO_ERROR;
        // Read before the new default is set; afterwards the old one could no longer be found.
        saved_ = icu::Locale::getDefault();
        icu::Locale::setDefault(icu::Locale("en_US"), status);
    }
    void TearDown() override {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(saved_, status);
    }

  private:
    icu::Locale saved_;
};

TEST_F(SettingsFormatTest, BytesAndRelativeTimes) {
    EXPECT_EQ(byteCountText(0), "0 bytes");
    EXPECT_EQ(byteCountText(1), "1 byte");
    EXPECT_EQ(byteCountText(1'500'000), "1.5 MB");
    // The screens' figures past a gigabyte and at a unit's edge.
    EXPECT_EQ(byteCountText(999'999), "1 MB");
    // Units step by 1000 and not 1024. The case above, 999'999 bytes, is rounded up into the next
    // unit instead of being shown as 1000 of the smaller one.
    EXPECT_EQ(byteCountText(1'000'000'000'000), "1 TB");
    EXPECT_EQ(byteCountText(2'000'000'000'000), "2 TB");

    const auto now = Clock::now();
    // 59.9s is a floating-point duration and needs the explicit cast. Parts of a unit are dropped,
    // so 150 s is 2 minutes, and a time one minute ahead counts as "just now" instead of turning
    // negative.
    const std::pair<Clock::duration, std::string> cases[] = {
        {std::chrono::duration_cast<Clock::duration>(59.9s), "just now"},
        {-1min, "just now"},
        {60s, "1 minute ago"},
        {150s, "2 minutes ago"},
        {2h, "2 hours ago"},
        {25h, "yesterday"},
        {3 * 24h, "3 days ago"},
        {8 * 24h, "last week"},
    };
    for (const auto& [ago, text] : cases) EXPECT_EQ(relativeTimeText(now - ago, now), text);
}

TEST_F(SettingsFormatTest, MountLocations) {
    // A trailing slash is dropped, on the location as well as on the home folder two lines down.
    // The root keeps its slash, as it would otherwise be empty.
    EXPECT_EQ(mountLocationText("/media/tarnu/Tarnu/", "/home/ada"), "/media/tarnu/Tarnu");
    EXPECT_EQ(mountLocationText("/home/ada/Tarnu", "/home/ada"), "~/Tarnu");
    EXPECT_EQ(mountLocationText("/home/ada/Tarnu Drives/Work/", "/home/ada/"), "~/Tarnu Drives/Work");
    EXPECT_EQ(mountLocationText("/", "/home/ada"), "/");
    // A folder whose name only starts like the home folder is not inside it.
    EXPECT_EQ(mountLocationText("/home/adam/Tarnu", "/home/ada"), "/home/adam/Tarnu");
}

TEST_F(SettingsFormatTest, UploadProgressAndRetryLines) {
    auto job = [](std::uint64_t done, std::uint64_t total, double rate) {
        UploadEngine::Job made;
        made.done = done;
        made.total = total;
        made.bytesPerSecond = rate;
        return made;
    };
    // A rate of 0 leaves out both speed and time. A rate of 0.5 is enough to show the speed, even
    // though it prints as 0 bytes.
    EXPECT_EQ(uploadProgressText(job(0, 0, 0)), "0 bytes of 0 bytes");
    EXPECT_EQ(uploadProgressText(job(0, 0, 0.5)), "0 bytes of 0 bytes · 0 bytes/s");
    // More done than the total leaves 0 s, not a huge number from an unsigned difference.
    EXPECT_EQ(uploadProgressText(job(20'000'000, 10'000'000, 2'000'000)), "20 MB of 10 MB · 2 MB/s · 0s left");
    // 200 MB at 1 MB/s is 200 s, or 3m 20s. The next case is 3900 s, 1h 5m, where seconds are no
    // longer given.
    EXPECT_EQ(uploadProgressText(job(0, 200'000'000, 1'000'000)), "0 bytes of 200 MB · 1 MB/s · 3m 20s left");
    EXPECT_EQ(uploadProgressText(job(0, 3'900'000'000, 1'000'000)), "0 bytes of 3.9 GB · 1 MB/s · 1h 5m left");

    const auto now = Clock::now();
    auto retry = [&](Clock::duration until) {
        UploadEngine::Failure failure;
        failure.retryAt = now + until;
        return retryText(failure, now);
    };
    // Part of a second is rounded up, so the line never promises "0 s"; once the moment is reached
    // or past, the count disappears. Minutes are rounded down instead: 119 s is 1 min.
    EXPECT_EQ(retry(std::chrono::duration_cast<Clock::duration>(0.2s)), "Trying again in 1 s.");
    EXPECT_EQ(retry(0s), "Trying again…");
    EXPECT_EQ(retry(-5s), "Trying again…");
    EXPECT_EQ(retry(59s), "Trying again in 59 s.");
    EXPECT_EQ(retry(119s), "Trying again in 1 min.");
    EXPECT_EQ(retry(120s), "Trying again in 2 min.");
}

TEST_F(SettingsFormatTest, SignInMethodsAndTheFileManagerExtension) {
    using Method = TarnuAPI::Me::Method;
    EXPECT_EQ(signInMethodName(Method{"apple", "a@x"}),
              (std::pair<std::string, std::optional<std::string>>{"Apple", "a@x"}));
    // Method names are matched with exact case: "Apple" is not "apple" and falls through to the
    // same name as a password.
    EXPECT_EQ(signInMethodName(Method{"google", std::nullopt}).first, "Google");
    EXPECT_EQ(signInMethodName(Method{"Apple", std::nullopt}).first, "Email and password");
    EXPECT_EQ(signInMethodName(Method{"password", "b@x"}).second, "b@x");
    EXPECT_EQ(signInMethodName(Method{"code", "c@x"}),
              (std::pair<std::string, std::optional<std::string>>{"Sign-in code", "c@x"}));

    TemporaryFolder folder;
    EXPECT_FALSE(finderExtensionEnabled(std::vector<std::filesystem::path>{folder.path()}));
    std::filesystem::create_directories(folder.path() / fileManagerExtensionName);  // a folder is no module
    EXPECT_FALSE(finderExtensionEnabled(std::vector<std::filesystem::path>{folder.path()}));
    // The folder has to go first, because the next step creates a regular file under the same
    // name.
    std::filesystem::remove(folder.path() / fileManagerExtensionName);
    { std::ofstream(folder.path() / fileManagerExtensionName) << "module"; }
    // A folder that does not exist is passed over, and one hit anywhere in the list is enough.
    EXPECT_TRUE(finderExtensionEnabled(std::vector<std::filesystem::path>{"/nonexistent", folder.path()}));
}

}  // namespace
}  // namespace tarnu::test
