#include <gtest/gtest.h>

#include "TarnuCore/Platform/UnifiedLog.h"
#include "support/LogCapture.h"

namespace tarnu {
namespace {

TEST(UnifiedLog, LinesCarryTheCategory) {
    UnifiedLog log("Mounter");
    {
        test::LogCapture capture;
        log.notice("mounted drive 3");
        UnifiedLog("Vault").error("unlock failed");
        EXPECT_EQ(capture.lines(), (std::vector<std::string>{"[Mounter] mounted drive 3", "[Vault] unlock failed"}));
    }
    // Back on syslog once the capture is gone; this must simply not fail.
    log.debug("after capture");
}

}  // namespace
}  // namespace tarnu
