/*
 * Tests how invite links are read from a URL or from pasted text, and how the app form is written.
 * The links are put together by hand from the id, key and fragment at file scope. The reading
 * tests hand a parse call to expectParses, which checks either the invite it gives or the one
 * error a refusal may throw. The last test goes the other way and reads back what appURL() writes.
 */
#include <gtest/gtest.h>

#include "TarnuCore/Teams/TeamError.h"
#include "TarnuCore/Teams/TeamInviteLink.h"
#include "TarnuCrypto/Base64.h"

namespace tarnu {
namespace {

const std::string id = "abcdefghijABCDEFGHIJ_-";  // 22 characters of the pattern
// 0xFB bytes make a fragment of "-" and "_", the characters URL-safe base64 swaps in.
const InviteKey key(Bytes(32, 0xFB));
// Globals in one source file are initialised from top to bottom, so this must stay below the key.
// 32 bytes are 256 bits, which at six bits a character make 43 characters without padding.
const std::string fragment = key.fragment();

// What an accepted link must give. Where a link must be refused, the tests pass an empty optional
// instead.
struct Expected {
    std::string id;
    bool hasKey;
};

// Takes the parse as a callable, so that it runs inside the try below and parse and parseText can
// share these checks. The text only labels failures.
void expectParses(const std::optional<Expected>& expected, const std::function<TeamInviteLink()>& parse,
                  const std::string& text) {
    try {
        TeamInviteLink link = parse();
        // Leaves this function at once if a link was accepted that shouldn't be, since the lines
        // below read through the optional.
        ASSERT_TRUE(expected) << "accepted " << text;
        EXPECT_EQ(link.id, expected->id) << text;
        EXPECT_EQ(link.isEmailed(), !expected->hasKey) << text;
        if (expected->hasKey) EXPECT_EQ(link.key, key) << text;
    } catch (const TeamError& error) {
        EXPECT_FALSE(expected) << "refused " << text;
        // A refused link gives the same error whatever was wrong with it. Another exception type
        // isn't caught here and fails the test.
        EXPECT_EQ(error, TeamError::badLink());
    }
}

TEST(TeamInviteLink, BothFormsAndEveryWayALinkIsIncomplete) {
    const std::optional<Expected> keyed = Expected{id, true}, emailed = Expected{id, false}, refused;
    std::string percentEscaped = fragment;
    // 0xFB starts with the bits 111110, which is 62 and so "-". The escape %2D stands for that
    // character only while this holds.
    ASSERT_EQ(percentEscaped.front(), '-');
    percentEscaped.replace(0, 1, "%2D");
    struct Row {
        std::string url;
        std::optional<Expected> expected;
    };
    // Scheme and host ignore letter case and a web link may name another host, but the path must
    // be exactly /i/ and the id. A bare "#" counts as no key, while a damaged key refuses the
    // whole link and doesn't turn it into an emailed one.
    for (const auto& [url, expected] : std::vector<Row>{
             {"tarnu://join/" + id + "#" + fragment, keyed},
             {"TARNU://JOIN/" + id + "#" + fragment, keyed},
             {"tarnu://Join/" + id + "/", emailed},
             {"https://tarnu.example/i/" + id + "#" + fragment, keyed},
             {"HTTPS://Tarnu.Example/i/" + id + "#" + fragment, keyed},
             {"http://anything.test:8080/i/" + id + "#" + fragment, keyed},
             {"https://tarnu.example/I/" + id + "#" + fragment, refused},
             {"https://tarnu.example/x/i/" + id + "#" + fragment, refused},
             {"https://tarnu.example/i/" + id + "/x#" + fragment, refused},
             {"https://tarnu.example/" + id + "#" + fragment, refused},
             {"https://tarnu.example/join/" + id + "#" + fragment, refused},
             {"tarnu://invite/" + id + "#" + fragment, refused},
             {"tarnu://join/x/" + id + "#" + fragment, refused},
             {"tarnu://join#" + fragment, refused},
             {"tarnu:join/" + id, refused},
             {"ftp://tarnu.example/i/" + id, refused},
             {"tarnu://join/" + id.substr(1), refused},
             {"tarnu://join/" + id + "x", refused},
             {"tarnu://join/" + id.substr(1) + "+", refused},
             {"tarnu://join/" + id.substr(1) + "=", refused},
             {"tarnu://join/" + id.substr(0, 10) + "/" + id.substr(11), refused},
             {"tarnu://join/" + id + "#", emailed},
             {"https://tarnu.example/i/" + id, emailed},
             {"tarnu://join/" + id + "#" + fragment.substr(1), refused},  // 42 characters
             {"tarnu://join/" + id + "#" + fragment.substr(1) + "*", refused},
             {"tarnu://join/" + id + "#" + fragment + "AAAA", refused},
             {"tarnu://join/" + id + "#" + percentEscaped, keyed},
             {"tarnu://join/" + id + "#" + base64Encode(key.secret()), keyed},  // the standard alphabet, padded
             {"", refused},
             {"not a link", refused},
         }) {
        expectParses(
            expected, [&] { return TeamInviteLink::parse(url); }, url);
    }
}

TEST(TeamInviteLink, PastedTextLosesWhatSurroundsTheLink) {
    const std::string link = "https://tarnu.example/i/" + id + "#" + fragment;
    // Quotes, angle brackets and white space come off both ends in whatever order they are nested.
    // The last text uses an em space and a no-break space, given as their UTF-8 bytes.
    for (const std::string& text :
         {"<" + link + ">", "\"" + link + "\"", "'" + link + "'", " \n\t<\"" + link + "\">' \n\n", "\n\n" + link + "\n",
          "\xE2\x80\x83" + link + "\xC2\xA0"}) {
        expectParses(
            Expected{id, true}, [&] { return TeamInviteLink::parseText(text); }, text);
    }
    // Only the ends are trimmed. In the second text the final x stops that, so the space and
    // bracket before it stay and spoil the link.
    for (const std::string& text : {std::string(" \n<>\"' "), "<" + link + " >x", "link: " + link}) {
        expectParses(
            std::nullopt, [&] { return TeamInviteLink::parseText(text); }, text);
    }
}

TEST(TeamInviteLink, TheAppFormReadsBackAsTheSameInvite) {
    auto parsed = TeamInviteLink::parse("https://tarnu.example/i/" + id + "#" + fragment);
    // The app form carries only the id and the key, so the host of the web link isn't kept.
    EXPECT_EQ(parsed.appURL(), "tarnu://join/" + id + "#" + fragment);
    auto again = TeamInviteLink::parse(parsed.appURL());
    EXPECT_EQ(again.id, parsed.id);
    EXPECT_EQ(again.key, parsed.key);

    // Without a key the "#" is left out too. The id in the check below still has 22 characters, so
    // its length alone wouldn't show that it is wrong.
    EXPECT_EQ((TeamInviteLink{id, std::nullopt}).appURL(), "tarnu://join/" + id);
    // A value made by hand never writes another text into the link.
    EXPECT_THROW((TeamInviteLink{"../" + id.substr(3), key}).appURL(), TeamError);
}

}  // namespace
}  // namespace tarnu
