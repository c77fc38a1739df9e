/*
 * Checks Apple's browser sign-in from both ends: the address that is opened and the link that
 * comes back. The nonce and callback tests call plain functions, while the attempt tests go
 * through identityToken(), which opens an address holding a fresh state, and takeLink(), which
 * ends the attempt when a link carries that state. The attempt in flight is shared by the whole
 * process, so the fixture has to end it after each test, and its five-minute limit runs on the
 * test clock.
 */
#include <gtest/gtest.h>

#include <regex>

#include "Tarnu/Account/AppleSignIn.h"
#include "TarnuAccount/AccountTest.h"
#include "TarnuCore/Service/GoogleSignIn.h"
#include "TarnuCore/Service/TarnuAPI.h"
#include "TarnuDesign/DesignTest.h"

namespace tarnu::test {
namespace {

using AppleSignIn::Outcome;

// Turns the way a call ends into text, so that tables can compare plain strings. The two results
// in parentheses stand for a cancel and for a normal return; any other text is the exception's own
// message.
std::string sentenceOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const AppleSignIn::Cancelled&) {
        return "(cancelled)";
    } catch (const std::exception& error) {
        return error.what();
    }
    return "(no error)";
}

TEST(AppleNonce, IsFreshHexAndOnlyItsDigestGoesToApple) {
    const std::string nonce = AppleSignIn::randomNonce();
    // 64 hex digits are 32 bytes.
    EXPECT_TRUE(std::regex_match(nonce, std::regex("[0-9a-f]{64}")));
    EXPECT_NE(nonce, AppleSignIn::randomNonce());
    // This is the published SHA-256 test value for "abc", written in lower-case hex.
    EXPECT_EQ(AppleSignIn::hashedNonce("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    const std::string digest = AppleSignIn::hashedNonce(nonce);
    const std::string url = AppleSignIn::authorizationURL("STATE-1", digest);
    std::vector<std::string> names;
    for (const auto& [name, value] : GoogleSignIn::queryItems(url)) names.push_back(name);
    // Compares names and order at once, so an extra, missing or moved query item fails here.
    EXPECT_EQ(names, (std::vector<std::string>{"client_id", "redirect_uri", "response_type", "response_mode", "scope",
                                               "state", "nonce"}));
    // rfind() with position 0 can match at the very start alone, which makes this a prefix test.
    EXPECT_EQ(url.rfind("https://appleid.apple.com/auth/authorize?", 0), 0u) << url;
    EXPECT_EQ(queryValue(url, "nonce"), digest);
    // The raw nonce must not appear anywhere in the address, not even inside another item.
    EXPECT_EQ(url.find(nonce), std::string::npos);
    EXPECT_EQ(queryValue(url, "client_id"), "com.mekorva.Tarnu.signin");
    EXPECT_EQ(queryValue(url, "response_type"), "code id_token");
    EXPECT_EQ(queryValue(url, "response_mode"), "form_post");
    EXPECT_EQ(queryValue(url, "scope"), "email");
    EXPECT_EQ(queryValue(url, "state"), "STATE-1");
    std::string base = TarnuAPI::defaultBaseURL();
    // The default base may come with or without its final slash; the redirect address has exactly
    // one at the join.
    if (base.back() != '/') base += '/';
    EXPECT_EQ(queryValue(url, "redirect_uri"), base + "v1/auth/apple/web");
}

// The state is compared first, then an error is reported, and the token is read last. The third
// case shows it: with the right state, an error and a token all present, the error wins.
TEST(AppleCallback, IsReadInItsOrder) {
    const std::string state = "7F3C1A52-0D4B-4C55-9E2A-6B1D2F3E4A5B";
    struct Case {
        std::string link;
        std::string outcome;
    };
    const std::string mismatch = "That sign-in didn't come from this window. Try again.";
    const std::vector<Case> cases = {
        {"tarnu://auth/apple?id_token=tok", mismatch},
        {"tarnu://auth/apple?state=OTHER&id_token=tok", mismatch},
        {"tarnu://auth/apple?state=" + state + "&error=invalid_request&id_token=tok",
         "Apple couldn't sign you in (invalid_request). Try again."},
        {"tarnu://auth/apple?state=" + state + "&error=user_cancelled_authorize", "(cancelled)"},
        {"tarnu://auth/apple?state=" + state + "&id_token=", "Apple didn't return a sign-in token. Try again."},
        {"tarnu://auth/apple?state=" + state, "Apple didn't return a sign-in token. Try again."},
        // The first item of a name counts; host and path are not read.
        {"tarnu:x?state=" + state + "&id_token=first&id_token=second", "(no error)"},
    };
    // Each link is printed on failure, since the cases share this one line.
    for (const auto& each : cases)
        EXPECT_EQ(sentenceOf([&] { AppleSignIn::readCallback(each.link, state); }), each.outcome) << each.link;
    EXPECT_EQ(AppleSignIn::readCallback("tarnu:x?state=" + state + "&id_token=first&id_token=second", state), "first");
}

class AppleAttemptTest : public DesignTest {
  protected:
    // A new attempt ends the one before it, and an opener that returns false ends the new one at
    // once, so nothing stays in flight. The outcome callback is null because no test is listening
    // any more.
    void TearDown() override {
        // No attempt of one test reaches the next.
        AppleSignIn::identityToken(
            "", nullptr, [](const std::string&) { return false; }, &clock());
        DesignTest::TearDown();
    }
    // Begins an attempt whose browser seems to open, so it stays in flight until a link, another
    // attempt or the clock ends it. The callbacks keep `this`, which is why TearDown() must end
    // the attempt before the fixture goes.
    void start() {
        AppleSignIn::identityToken(
            "digest", [this](Outcome outcome) { outcomes.push_back(std::move(outcome)); },
            [this](const std::string& url) {
                opened.push_back(url);
                return true;
            },
            &clock());
    }
    // Reads the state of the latest attempt from the address it opened. Call start() first: back()
    // on an empty vector is undefined.
    std::string state() const { return queryValue(opened.back(), "state"); }
    std::string outcomeText(std::size_t at) const {
        // An outcome holds either the token or an exception, and the exception is thrown again so
        // that sentenceOf() can tell a cancel from an error.
        if (auto* token = std::get_if<std::string>(&outcomes.at(at))) return "token " + *token;
        return sentenceOf([&] { std::rethrow_exception(std::get<std::exception_ptr>(outcomes.at(at))); });
    }

    std::vector<std::string> opened;
    std::vector<Outcome> outcomes;
};

TEST_F(AppleAttemptTest, OnlyTheLinkWithTheAttemptsStateIsTaken) {
    // With no attempt in flight, even a well-formed callback is refused.
    EXPECT_FALSE(AppleSignIn::takeLink("tarnu://auth/apple?state=ANY&id_token=tok"));
    start();
    ASSERT_EQ(opened.size(), 1u);
    // The state is an upper-case UUID.
    EXPECT_TRUE(std::regex_match(state(), std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")));
    for (const std::string other : {"tarnu://auth/apple?state=ANY&id_token=tok", "tarnu://auth/apple?id_token=tok",
                                    "tarnu://join/AAAAAAAAAAAAAAAAAAAAAA"})
        EXPECT_FALSE(AppleSignIn::takeLink(other)) << other;
    // Refused links leave the attempt open, so a stray link can't end a sign-in that is still
    // under way.
    EXPECT_TRUE(outcomes.empty());
    EXPECT_TRUE(AppleSignIn::inFlight());

    const std::string link = "tarnu://auth/apple?state=" + state() + "&id_token=tok-1";
    EXPECT_TRUE(AppleSignIn::takeLink(link));
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomeText(0), "token tok-1");
    // Used once: the same link again is no sign-in.
    EXPECT_FALSE(AppleSignIn::inFlight());
    EXPECT_FALSE(AppleSignIn::takeLink(link));
    EXPECT_EQ(outcomes.size(), 1u);
}

TEST_F(AppleAttemptTest, EndsSilentlyAtTheNextPressOrAfterFiveMinutes) {
    start();
    const std::string first = state();
    start();
    // The second press reports the first attempt as cancelled before its own has any outcome.
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomeText(0), "(cancelled)");
    EXPECT_NE(state(), first);
    // The first attempt's callback no longer signs in.
    EXPECT_FALSE(AppleSignIn::takeLink("tarnu://auth/apple?state=" + first + "&id_token=tok"));

    // The limit is 300 seconds from the second start: at 299 the attempt is still open, and two
    // more seconds make 301, which is past it.
    clock().advance(299);
    EXPECT_TRUE(AppleSignIn::inFlight());
    clock().advance(2);
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(outcomeText(1), "(cancelled)");
    EXPECT_FALSE(AppleSignIn::inFlight());
}

TEST_F(AppleAttemptTest, ABrowserThatCannotStartSaysSo) {
    AppleSignIn::identityToken(
        "digest", [this](Outcome outcome) { outcomes.push_back(std::move(outcome)); },
        [](const std::string&) { return false; }, &clock());
    // The failure is reported before identityToken() returns, so no wait is needed here.
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomeText(0), "Couldn't open Apple's sign-in page. Try again.");
    EXPECT_FALSE(AppleSignIn::inFlight());
}

}  // namespace
}  // namespace tarnu::test
