/*
 * Checks the desktop entry that starts the program for tarnu links: first the text built for
 * various program paths, then the file written from it. The write goes to a temporary folder and
 * is compared with the text, repeated, and finally refused for a relative path.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "Tarnu/Account/DesktopEntry.h"
#include "support/TemporaryFolder.h"

namespace tarnu::test {
namespace {

// Gives the first Exec line without its newline, or an empty string if there is none.
std::string execLine(const std::string& text) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("Exec=", 0) == 0) return line;
    return {};
}

TEST(DesktopEntry, NamesTheProgramSoNoPathCanAddArguments) {
    struct Case {
        std::string program;
        // No value means the path is refused and no text is produced.
        std::optional<std::string> exec;
    };
    // A percent sign starts a field code in Exec, so one in the path is doubled, while the closing
    // %u stays single and outside the quotes. A newline is refused because the rest of the path
    // would become a line of its own.
    const std::vector<Case> cases = {
        {"/usr/bin/tarnu", "Exec=/usr/bin/tarnu %u"},
        {"/opt/100%/tarnu", "Exec=/opt/100%%/tarnu %u"},
        {"/home/ada/My Apps/tarnu", "Exec=\"/home/ada/My Apps/tarnu\" %u"},
        // Inside quotes '$' and '"' are escaped, then the backslashes once more.
        {"/tmp/a$b\"c/tarnu", "Exec=\"/tmp/a\\\\$b\\\\\"c/tarnu\" %u"},
        {"tarnu", std::nullopt},
        {"/tmp/a\nExec=/bin/sh", std::nullopt},
    };
    for (const auto& each : cases) {
        const auto text = DesktopEntry::text(each.program);
        EXPECT_EQ(text ? std::optional(execLine(*text)) : std::nullopt, each.exec) << each.program;
    }
    const auto text = DesktopEntry::text("/usr/bin/tarnu");
    ASSERT_TRUE(text);
    // The newlines on both sides make this match a whole line.
    EXPECT_NE(text->find("\nMimeType=x-scheme-handler/tarnu;\n"), std::string::npos);

    TemporaryFolder folder;
    // The applications folder does not exist yet, so write() has to create it.
    ASSERT_TRUE(DesktopEntry::write(folder.path() / "applications", "/usr/bin/tarnu"));
    std::ifstream written(folder.path() / "applications" / "tarnu.desktop");
    std::stringstream read;
    read << written.rdbuf();
    EXPECT_EQ(read.str(), *text);
    // Written again over the old one, readable by all, nothing left beside it.
    ASSERT_TRUE(DesktopEntry::write(folder.path() / "applications", "/usr/bin/tarnu"));
    const auto entry = folder.path() / "applications" / "tarnu.desktop";
    EXPECT_EQ(std::filesystem::status(entry).permissions() & std::filesystem::perms::mask,
              std::filesystem::perms(0644));
    std::vector<std::string> names;
    for (const auto& each : std::filesystem::directory_iterator(folder.path() / "applications"))
        names.push_back(each.path().filename().string());
    // Comparing the full listing also catches a leftover temporary file.
    EXPECT_EQ(names, std::vector<std::string>{"tarnu.desktop"});
    EXPECT_FALSE(DesktopEntry::write(folder.path() / "applications", "relative/tarnu"));
}

}  // namespace
}  // namespace tarnu::test
