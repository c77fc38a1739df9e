/*
 * Takes the sign-in view through its three ways in, Apple, Google and a code, with a fake service
 * answering. The view hands the pages it opens to a recorder, and the tests play the rest: Apple's
 * answer comes back as an application link, Google's through a real HTTP client that follows
 * redirects to the view's listener. An "invite_required" answer leaves the attempt pending, and
 * the invite field then joins with it. The fake's routes run beside the test's own thread, which
 * is why they share gates and atomic values with it. Waits run the event loop until the screen has
 * caught up.
 */
#include <gtest/gtest.h>

#include <QKeyEvent>
#include <QLineEdit>
#include <QProcess>
#include <atomic>
#include <condition_variable>
#include <regex>

#include "Tarnu/Account/AccountWidgets.h"
#include "Tarnu/Account/SignInView.h"
#include "Tarnu/Design/Renderer.h"
#include "TarnuAccount/AccountTest.h"
#include "TarnuCore/Teams/TeamInviteLink.h"
#include "support/RecordingClock.h"

namespace tarnu::test {
namespace {

using nlohmann::json;

// A gate a fake route waits at until the test opens it.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    // Guarded by the mutex and never set back, so once the gate is open later requests pass
    // straight through.
    bool open = false;
    void wait() {
        std::unique_lock lock(mutex);
        // The predicate covers a release that came before the wait. The limit keeps a test that
        // fails before opening the gate from blocking the route for good; after ten seconds the
        // route just goes on.
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return open; });
    }
    void release() {
        {
            // The inner block gives the mutex back before notifying, so a woken route can take it
            // at once.
            std::lock_guard lock(mutex);
            open = true;
        }
        changed.notify_all();
    }
};

// Inserts at the cursor and keeps what is there, unlike setText: blanks followed by "CODE-1 "
// become one text with blanks at both ends.
void typeInto(QLineEdit* field, const QString& text) { field->insert(text); }

void pressReturn(QLineEdit* field) {
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    // sendEvent delivers the key before it returns, so its effect can be checked on the next line.
    QCoreApplication::sendEvent(field, &press);
}

class SignInViewTest : public AccountScreenTest {
  protected:
    void TearDown() override {
        // A waiting Apple attempt is not part of the view, and a new attempt takes its place. This
        // one cannot open its page, so the next test does not begin with the last one's attempt.
        AppleSignIn::identityToken(
            "", nullptr, [](const std::string&) { return false; }, &clock());
        view.reset();
        AccountScreenTest::TearDown();
    }

    // The new view replaces the one made before, so references from an earlier call are invalid
    // afterwards. The counters and the opened pages carry on across views.
    SignInView& make() {
        SignInView::Options options;
        options.onSignedIn = [this] { ++signedIn; };
        options.open = [this](const std::string& url) {
            opened.push_back(url);
            return true;
        };
        options.bringForward = [this] { ++broughtForward; };
        options.deviceName = "Test Computer";
        // With the test's clock, the five minutes of an Apple attempt pass by advancing it.
        options.clock = &clock();
        view = std::make_unique<SignInView>(*host, options);
        showOffscreen(view.get());
        return *view;
    }

    // Apple's answer for the page opened last, as the service's redirect
    // hands it to the application.
    void appleAnswers(const std::string& items) {
        ASSERT_FALSE(opened.empty());
        // The state is taken from the page opened last, because an answer with another state is
        // refused. The items are appended as they are and so begin with "&".
        ASSERT_TRUE(AppleSignIn::takeLink("tarnu://auth/apple?state=" + queryValue(opened.back(), "state") + items));
    }

    std::vector<json> appleRequests() const {
        std::vector<json> bodies;
        for (const auto& request : fake.requests("POST", "/v1/auth/apple")) bodies.push_back(json::parse(request.body));
        return bodies;
    }

    std::unique_ptr<SignInView> view;
    std::vector<std::string> opened;
    int signedIn = 0;
    int broughtForward = 0;
};

TEST_F(SignInViewTest, AppleNewUserIsAskedForAnInviteAndJoinsWithTheSameToken) {
    std::atomic<int> calls = 0;
    Gate first;
    fake.on("POST", "/v1/auth/apple", [&](const FakeRequest&) {
        // The first request is held until the test has looked at the screen, then refused; the
        // next one signs in, with a session that has no email address.
        if (calls++ == 0) {
            first.wait();
            return refusal(403, "invite_required", "Tarnu is invite-only.");
        }
        return session(std::nullopt);
    });
    auto& screen = make();
    screen.appleButton()->click();
    ASSERT_EQ(opened.size(), 1u);
    // Apple's page is up: that wait is a sign-in too, so Google waits for it.
    EXPECT_TRUE(screen.working());
    EXPECT_EQ(screen.appleTitle(), "Waiting for Apple\u2026");
    EXPECT_FALSE(screen.googleButton()->isEnabled());
    // While the page is up, Apple's button stays usable so that a person who lost the page can
    // open it again. Once the token has arrived, the request is running and both buttons are
    // locked.
    EXPECT_TRUE(screen.appleButton()->isEnabled());

    appleAnswers("&id_token=apple-token-1");
    EXPECT_TRUE(screen.working());
    EXPECT_EQ(screen.appleTitle(), "Waiting for Apple\u2026");
    EXPECT_EQ(screen.googleTitle(), "Sign in with Google");
    EXPECT_FALSE(screen.appleButton()->isEnabled());
    EXPECT_FALSE(screen.googleButton()->isEnabled());
    first.release();
    ASSERT_TRUE(runUntil([&] { return !screen.working(); }));

    ASSERT_TRUE(screen.pending());
    EXPECT_FALSE(screen.error());
    EXPECT_TRUE(screen.inviteField()->isVisible());
    EXPECT_FALSE(screen.appleButton()->isVisible());
    EXPECT_EQ(screen.joinTitle(), "Join Tarnu");
    // A code of blanks joins neither by the button nor by Return.
    typeInto(screen.inviteField(), " \t ");
    EXPECT_FALSE(screen.joinButton()->isEnabled());
    pressReturn(screen.inviteField());
    // Works off what the key press may have queued, so that the unchanged count means no request
    // was made.
    drain();
    EXPECT_EQ(calls.load(), 1);

    // The blanks are still in the field; the code is sent without them, as "CODE-1".
    typeInto(screen.inviteField(), "CODE-1 ");
    EXPECT_TRUE(screen.joinButton()->isEnabled());
    pressReturn(screen.inviteField());
    EXPECT_EQ(screen.joinTitle(), "Joining\u2026");
    ASSERT_TRUE(runUntil([&] { return signedIn == 1; }));
    EXPECT_FALSE(screen.pending());
    ASSERT_TRUE(host->account());
    EXPECT_FALSE(host->account()->email);

    const auto bodies = appleRequests();
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(opened.size(), 1u);  // Apple's page opened once
    const std::string nonce = bodies[0]["nonce"];
    // The nonce is 64 lower-case hexadecimal digits, which is 32 bytes.
    EXPECT_TRUE(std::regex_match(nonce, std::regex("[0-9a-f]{64}")));
    // The page saw the digest; the service the raw nonce.
    EXPECT_EQ(queryValue(opened[0], "nonce"), AppleSignIn::hashedNonce(nonce));
    EXPECT_EQ(bodies[0]["identityToken"], "apple-token-1");
    EXPECT_EQ(bodies[0]["deviceName"], "Test Computer");
    EXPECT_FALSE(bodies[0].contains("inviteCode"));
    // The join repeats the token and nonce of the refused attempt, which is why Apple's page did
    // not have to open again.
    EXPECT_EQ(bodies[1]["identityToken"], "apple-token-1");
    EXPECT_EQ(bodies[1]["nonce"], nonce);
    EXPECT_EQ(bodies[1]["inviteCode"], "CODE-1");
}

TEST_F(SignInViewTest, RefusalsOfAJoinKeepTheFieldOnlyForABadCode) {
    // Handed out in order, one for each request: the first attempt, the join with the wrong code,
    // and the same join repeated.
    std::vector<FakeResponse> answers = {refusal(403, "invite_required", "Invite needed."),
                                         refusal(403, "invalid_invite", "That invite code isn't valid."),
                                         refusal(403, "account_closed", "This account was closed.")};
    std::atomic<std::size_t> at = 0;
    fake.on("POST", "/v1/auth/apple", [&](const FakeRequest&) { return answers.at(at++); });
    auto& screen = make();
    screen.appleButton()->click();
    appleAnswers("&id_token=tok");
    ASSERT_TRUE(runUntil([&] { return screen.pending().has_value(); }));

    typeInto(screen.inviteField(), "WRONG");
    screen.joinButton()->click();
    ASSERT_TRUE(runUntil([&] { return !screen.working(); }));
    EXPECT_TRUE(screen.pending());
    // A wrong code can be corrected, so the attempt stays pending and the text stays in the field.
    EXPECT_EQ(screen.inviteField()->text(), "WRONG");
    EXPECT_EQ(screen.error(), "That invite code isn't valid.");
    EXPECT_EQ(screen.errorLabel()->textFormat(), Qt::PlainText);

    screen.joinButton()->click();
    ASSERT_TRUE(runUntil([&] { return !screen.working(); }));
    // No other code would help with this refusal, so the attempt is dropped and the provider
    // buttons return.
    EXPECT_FALSE(screen.pending());
    EXPECT_TRUE(screen.appleButton()->isVisible());
    EXPECT_EQ(screen.error(), "This account was closed.");
    EXPECT_EQ(signedIn, 0);
    EXPECT_EQ(host->refreshes, 0);
}

TEST_F(SignInViewTest, AnOpenedTeamLinkIsTheInviteOfAFirstAttempt) {
    fake.on("POST", "/v1/auth/apple", refusal(403, "invalid_invite", "That invite has expired."));
    auto& screen = make();
    const std::string id = "AbCdEfGhIjKlMnOpQrSt_-";
    const std::string secret(43, 'A');
    struct Case {
        std::optional<std::string> link;
        std::optional<std::string> invite;
    };
    // The invite is expected to carry key->access() in base64url, not the fragment as it stands in
    // the link.
    const auto key = InviteKey::fromFragment(secret);
    ASSERT_TRUE(key);
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt},
        {"https://tarnu.app/i/" + id + "#" + secret, "team:" + id + ":" + GoogleSignIn::base64URL(key->access())},
        {"https://tarnu.app/i/" + id, "team:" + id},
        {"https://tarnu.app/i/short", std::nullopt},
    };
    for (const auto& each : cases) {
        // inviteCode() reads the host's link on each call, so one screen serves all cases. A link
        // without a fragment still names the team; one whose identifier is malformed gives no
        // invite.
        host->pendingJoin = each.link;
        EXPECT_EQ(screen.inviteCode(), each.invite) << each.link.value_or("none");
    }

    host->pendingJoin = cases[1].link;
    screen.appleButton()->click();
    appleAnswers("&id_token=tok");
    ASSERT_TRUE(runUntil([&] { return !screen.working() && screen.error(); }));
    EXPECT_EQ(appleRequests().at(0)["inviteCode"], *cases[1].invite);
    // A refused team link leaves the buttons, with the service's words.
    EXPECT_FALSE(screen.pending());
    EXPECT_TRUE(screen.appleButton()->isVisible());
    EXPECT_EQ(screen.error(), "That invite has expired.");
}

TEST_F(SignInViewTest, AppleAnswersThatAreNotATokenStopBeforeTheService) {
    auto& screen = make();
    screen.appleButton()->click();
    // Cancelling is the person's own choice and shows no message, whereas the server error below
    // is reported with its code.
    appleAnswers("&error=user_cancelled_authorize");
    drain();
    EXPECT_FALSE(screen.error());
    EXPECT_TRUE(screen.appleButton()->isEnabled());

    screen.appleButton()->click();
    appleAnswers("&error=server_error");
    drain();
    EXPECT_EQ(screen.error(), "Apple couldn't sign you in (server_error). Try again.");
    // A press clears the message; the browser closed without an answer
    // ends the attempt silently after five minutes.
    screen.appleButton()->click();
    EXPECT_FALSE(screen.error());
    // One past the limit on the test's clock, so the attempt runs out without any real waiting.
    clock().advance(AppleSignIn::timeout + 1);
    EXPECT_FALSE(AppleSignIn::inFlight());
    EXPECT_FALSE(screen.error());
    EXPECT_TRUE(appleRequests().empty());
    EXPECT_EQ(opened.size(), 3u);
}

TEST_F(SignInViewTest, AnotherApplePressEndsTheWaitingAttemptSilently) {
    fake.on("POST", "/v1/auth/apple", [&](const FakeRequest&) { return session(std::nullopt); });
    auto& screen = make();
    screen.appleButton()->click();
    ASSERT_EQ(opened.size(), 1u);
    // Copied, because opened.back() is the second page after the next press.
    const std::string first = opened.back();
    screen.appleButton()->click();
    drain();
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_FALSE(screen.error());
    EXPECT_TRUE(screen.working());
    EXPECT_FALSE(screen.googleButton()->isEnabled());
    // The first page's answer is no longer taken; the second one signs in.
    EXPECT_FALSE(AppleSignIn::takeLink("tarnu://auth/apple?state=" + queryValue(first, "state") + "&id_token=old"));
    appleAnswers("&id_token=apple-token-2");
    ASSERT_TRUE(runUntil([&] { return signedIn == 1; }));
    const auto bodies = appleRequests();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0]["identityToken"], "apple-token-2");
    EXPECT_FALSE(screen.working());
    EXPECT_TRUE(screen.googleButton()->isEnabled());
}

// Google's page, played by the fake: it sends the browser back to the
// loopback listener with the state it was given, or another one.
void serveGooglePage(FakeService& fake, std::function<std::string(const std::string&)> stateFor) {
    // stateFor is captured by value because the route is called long after this function has
    // returned.
    fake.on("GET", "/google/auth", [stateFor](const FakeRequest& request) {
        const std::string redirect = request.query.find("redirect_uri")->second;
        const std::string state = stateFor(request.query.find("state")->second);
        FakeResponse response{302, "", "text/plain", {}};
        // The redirect address is used as the view sent it, so the answer arrives at the port its
        // listener chose.
        response.headers.emplace("Location", redirect + "?state=" + state + "&code=google-code-1");
        return response;
    });
}

// The person's browser: follows the page's redirects.
bool curlBrowser(const std::string& url) {
    // Starts curl and returns at once, leaving the test free to run the event loop while the
    // redirect comes in. -L follows it to the listener, and --max-time ends a request that nobody
    // answers. The result tells whether curl could be started.
    return QProcess::startDetached("curl",
                                   {"-s", "-L", "-o", "/dev/null", "--max-time", "8", QString::fromStdString(url)});
}

TEST_F(SignInViewTest, GoogleSignsInThroughTheLoopbackListener) {
    // Set before the press, since the address of the page is built from it.
    GoogleSignIn::setAuthorizationEndpoint(fake.baseURL() + "/google/auth");
    serveGooglePage(fake, [](const std::string& state) { return state; });
    fake.on("POST", "/v1/auth/google", session());
    auto& screen = make();
    screen.googleButton()->click();
    EXPECT_EQ(screen.googleTitle(), "Waiting for Google\u2026");
    EXPECT_EQ(screen.appleTitle(), "Sign in with Apple");
    // Google's page may open some time after the press, so the test waits for it; Apple's was
    // there as soon as click() returned.
    ASSERT_TRUE(runUntil([&] { return !opened.empty(); }));
    ASSERT_TRUE(curlBrowser(opened.back()));
    ASSERT_TRUE(runUntil([&] { return signedIn == 1; }));
    EXPECT_EQ(broughtForward, 1);
    ASSERT_TRUE(host->account());
    EXPECT_EQ(host->account()->email, "ada@example.com");
    const auto requests = fake.requests("POST", "/v1/auth/google");
    ASSERT_EQ(requests.size(), 1u);
    const auto body = json::parse(requests[0].body);
    EXPECT_EQ(body["code"], "google-code-1");
    // OAuth wants the code exchanged with the same redirect address that the page was given.
    EXPECT_EQ(body["redirectUri"], queryValue(opened.back(), "redirect_uri"));
    EXPECT_FALSE(body.contains("inviteCode"));
}

TEST_F(SignInViewTest, GoogleAsksForAnInviteAndTheJoinOpensTheBrowserAgain) {
    GoogleSignIn::setAuthorizationEndpoint(fake.baseURL() + "/google/auth");
    serveGooglePage(fake, [](const std::string& state) { return state; });
    std::atomic<int> calls = 0;
    fake.on("POST", "/v1/auth/google", [&](const FakeRequest&) {
        // The first exchange asks for an invite, the second one signs in.
        return calls++ == 0 ? refusal(403, "invite_required", "Invite needed.") : session();
    });
    auto& screen = make();
    screen.googleButton()->click();
    ASSERT_TRUE(runUntil([&] { return !opened.empty(); }));
    curlBrowser(opened.back());
    ASSERT_TRUE(runUntil([&] { return screen.pending().has_value(); }));
    EXPECT_EQ(screen.joinTitle(), "Join with Google");
    typeInto(screen.inviteField(), "G-CODE");
    screen.joinButton()->click();
    // Unlike Apple's token, which is sent again, Google's answer is fetched anew for the join, so
    // a second page has to open and be followed.
    ASSERT_TRUE(runUntil([&] { return opened.size() == 2; }));
    curlBrowser(opened.back());
    ASSERT_TRUE(runUntil([&] { return signedIn == 1; }));
    EXPECT_EQ(json::parse(fake.requests("POST", "/v1/auth/google").at(1).body)["inviteCode"], "G-CODE");
}

TEST_F(SignInViewTest, GoogleGivesUpAfterFiveMinutesOnTheClientsClock) {
    auto clock = std::make_shared<RecordingClock>();
    // The client is replaced before the view is made, so that the view's Google attempt waits on
    // the recording clock, not on the fixture's.
    host->client = std::make_shared<TarnuAPI>(fake.baseURL(), std::make_shared<MemorySessionStore>(), false, nullptr,
                                              std::function<void()>{}, std::nullopt, clock);
    auto& screen = make();
    screen.googleButton()->click();
    // No browser ever comes back.
    ASSERT_TRUE(runUntil([&] { return !screen.working(); }));
    EXPECT_EQ(screen.error(), "Google sign-in timed out. Try again.");
    EXPECT_FALSE(screen.pending());
    EXPECT_TRUE(screen.googleButton()->isEnabled());
    const auto waits = clock->durations();
    // Other waits may be recorded as well, so the five minutes are searched for among them.
    EXPECT_NE(std::find(waits.begin(), waits.end(), std::chrono::seconds(300)), waits.end());
    EXPECT_EQ(broughtForward, 0);
    EXPECT_TRUE(fake.requests("POST", "/v1/auth/google").empty());
}

TEST_F(SignInViewTest, ProviderButtonsAreBlackInLightAndWhiteInDark) {
    auto& screen = make();
    // Each entry holds the appearance, the button's fill and the colour of its title, which is the
    // opposite of the fill.
    for (auto [appearance, fill, content] : {std::tuple{Appearance::light, QColor(0, 0, 0), QColor(255, 255, 255)},
                                             std::tuple{Appearance::dark, QColor(255, 255, 255), QColor(0, 0, 0)}}) {
        setAppearance(view.get(), appearance);
        view->resize(320, view->sizeHint().height());
        drain();
        for (auto* button : {screen.appleButton(), screen.googleButton()}) {
            EXPECT_EQ(button->height(), 40);
            const QImage image = grabAlone(button);
            // Row 20 is the middle of the 40 pixel height, and column 6 lies near the left edge,
            // where the fill shows.
            EXPECT_TRUE(near(image.pixelColor(6, 20), fill));
            // The title's strokes are drawn in the content colour.
            bool inked = false;
            // Walks along the middle row until one pixel comes close to the content colour; a
            // title drawn in the fill's colour would leave none.
            for (int x = 0; x < image.width() && !inked; ++x) inked = near(image.pixelColor(x, 20), content, 40);
            EXPECT_TRUE(inked);
        }
    }
}

TEST_F(SignInViewTest, RendersItsStatesInLightAndDark) {
    const char* out = std::getenv("TARNU_RENDER_OUT");
    // The pictures are for looking at and are compared with nothing, so without a folder the test
    // is skipped.
    if (!out) GTEST_SKIP() << "TARNU_RENDER_OUT names the folder for the pictures";
    Gate held;
    fake.on("POST", "/v1/auth/apple", [&](const FakeRequest&) {
        // Holds the answer back so that the first picture shows the screen while it waits.
        held.wait();
        return refusal(403, "invite_required", "Invite needed.");
    });
    for (auto scheme : {ColorScheme::light, ColorScheme::dark}) {
        const QString suffix = scheme == ColorScheme::light ? "light" : "dark";
        auto idle = std::make_unique<SignInView>(*host);
        idle->setFixedWidth(320);
        renderImage(std::move(idle), scheme).save(QString::fromUtf8(out) + "/signin-buttons-" + suffix + ".png");
    }
    auto& screen = make();
    screen.appleButton()->click();
    appleAnswers("&id_token=tok");
    view->setFixedWidth(320);
    // The view is handed over to the renderer, so `screen` must not be used after this line.
    renderImage(std::move(view), ColorScheme::light).save(QString::fromUtf8(out) + "/signin-waiting-light.png");
    // The gate stays open, so the request of the next view is refused without waiting.
    held.release();
    auto& again = make();
    again.appleButton()->click();
    appleAnswers("&id_token=tok");
    ASSERT_TRUE(runUntil([&] { return again.pending().has_value(); }));
    typeInto(again.inviteField(), "CODE");
    view->setFixedWidth(320);
    renderImage(std::move(view), ColorScheme::dark).save(QString::fromUtf8(out) + "/signin-invite-dark.png");
}

// "Sign in with a code" shows the code and what to do with it while the
// approval is awaited, signs in once approved, says why when the code runs
// out, and a view that goes ends its wait.
TEST_F(SignInViewTest, ACodeSignInShowsTheCodeUntilItIsApprovedAndAViewThatGoesEndsItsWait) {
    std::atomic<bool> approved = false;
    std::atomic<bool> expires = false;
    fake.on("POST", "/v1/auth/device", [&](const FakeRequest&) {
        return FakeResponse{
            200,
            json{{"deviceCode", "device-1"}, {"userCode", "WXYZ-2345"}, {"expiresIn", 600}, {"interval", 1}}.dump()};
    });
    fake.on("POST", "/v1/auth/device/token", [&](const FakeRequest&) {
        // Asked before `approved`, so an expired code wins whatever the other flag says.
        // "authorization_pending" keeps the view asking; this refusal ends the wait.
        if (expires) return refusal(400, "expired_token", "That code has expired. Start again.");
        return approved ? session() : refusal(400, "authorization_pending", "Waiting.");
    });
    auto& screen = make();
    EXPECT_TRUE(screen.codeButton()->isVisible());
    EXPECT_FALSE(screen.codeLabel()->isVisible());
    screen.codeButton()->click();
    ASSERT_TRUE(runUntil([&] { return screen.shownCode().has_value(); }));
    EXPECT_EQ(*screen.shownCode(), "WXYZ-2345");
    EXPECT_TRUE(screen.codeLabel()->isVisible());
    EXPECT_EQ(screen.codeLabel()->text().toStdString(),
              "Your sign-in code is WXYZ-2345: to add this computer to your own account, approve it on a computer "
              "of yours that is signed in (Settings → Account); for a new account, the service's owner runs on its "
              "host: tarnu-service approve WXYZ-2345 --email YOUR-ADDRESS --data ~/.local/share/tarnu-service (or "
              "--database URL for a service that keeps its data in PostgreSQL).");
    EXPECT_TRUE(screen.working());
    // Waiting for an approval counts as working, so no other way in can be started beside it.
    EXPECT_FALSE(screen.googleButton()->isEnabled());
    EXPECT_FALSE(screen.codeButton()->isEnabled());
    EXPECT_EQ(signedIn, 0);
    approved = true;
    ASSERT_TRUE(runUntil([&] { return signedIn == 1; }));
    EXPECT_FALSE(screen.shownCode());
    EXPECT_FALSE(screen.working());
    // The token was asked for repeatedly, but always for the one code.
    EXPECT_EQ(fake.requests("POST", "/v1/auth/device").size(), 1u);
    ASSERT_TRUE(api->session());
    EXPECT_EQ(api->session()->user.email, "ada@example.com");

    approved = false;
    // Both flags are set before the new view asks, so its first poll already meets the refusal.
    expires = true;
    auto& again = make();
    again.codeButton()->click();
    ASSERT_TRUE(runUntil([&] { return again.error().has_value(); }));
    EXPECT_NE(again.error()->find("expired"), std::string::npos) << *again.error();
    EXPECT_FALSE(again.shownCode());
    EXPECT_TRUE(again.codeButton()->isEnabled());
    // Still the one sign-in from the first view; an expired code adds none.
    EXPECT_EQ(signedIn, 1);

    // A wait nobody looks at any more ends with its view.
    expires = false;
    auto& gone = make();
    gone.codeButton()->click();
    ASSERT_TRUE(runUntil([&] { return gone.shownCode().has_value(); }));
    const auto before = std::chrono::steady_clock::now();
    // Destroys the view while its code is still waiting for approval.
    view.reset();
    waitForAccountTasks();
    // The code would last 600 seconds, so finishing within 30 shows that the wait ended with the
    // view and not with the code.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(30));
    drain();
    // The callback belongs to a view that is gone, and draining shows that no late answer runs it.
    EXPECT_EQ(signedIn, 1);
}

}  // namespace
}  // namespace tarnu::test
