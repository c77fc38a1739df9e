/*
 * Gives the joining tests their scripted service, key presses, sample links and a fixture that
 * signs a person in. The fixture makes the service and hands it to the model; a test holds on to
 * the same object, sets its switches and reads what was asked. Calls may come from another thread,
 * so the service's state is guarded by one mutex, and a gate can hold an invite look-up until the
 * test lets it go.
 */
#pragma once

// The workspace and joining screens over a real team model whose service
// answers by the test's script: its team list, renames (checked as the
// service checks names), invite look-ups, acceptances and the joiner's code.
// Every link the service is asked about is recorded.

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>

#include "TarnuCore/Teams/TeamNames.h"
#include "TarnuCrypto/Teams/InviteKey.h"
#include "TeamScreensTest.h"

namespace tarnu::test {

// The script's fields are public and not guarded by themselves: hold the lock to change one while
// a call may be running. What isn't overridden here is left to UnaskedTeamService.
class JoinService final : public UnaskedTeamService {
  public:
    std::vector<TeamWorkspace> workspaces() override {
        std::lock_guard guard(lock);
        return teams;
    }
    std::vector<TeamMember> members(const TeamWorkspace& of) override {
        std::lock_guard guard(lock);
        // An id without an entry gives an empty list, as operator[] adds one.
        return people[of.id];
    }
    std::vector<TeamInvite> invites(const TeamWorkspace&) override { return {}; }
    std::vector<TeamApproval> approvals(const TeamWorkspace&) override { return {}; }
    void rename(const TeamWorkspace& team, const std::string& name) override {
        // The name kept is the one the check returns, not the text given. An id that isn't in the
        // list renames nothing.
        const std::string checked = TeamNames::check(name);
        std::lock_guard guard(lock);
        for (auto& each : teams)
            if (each.id == team.id) each.name = checked;
    }
    InviteInfo inviteInfo(const std::string& link) override {
        std::unique_lock guard(lock);
        // Recorded before the wait, so a test can see a look-up that has not been answered yet.
        asked.push_back("info " + link);
        // Waiting gives the mutex back, so release and askedNow can still get in. With the gate
        // open it passes straight through.
        gate.wait(guard, [&] { return open; });
        // Read after the gate, so it can still be set while a look-up is held.
        if (refuseInfo) throw TeamError::notFound("that invite");
        return info;
    }
    TeamJoin accept(const std::string& link) override {
        std::lock_guard guard(lock);
        // Recorded before the switches are looked at, so refused acceptances are counted too. A
        // refusal comes before joinAtOnce when both are set.
        asked.push_back("accept " + link);
        if (refuseAccept) throw TeamError::badLink();
        if (joinAtOnce) {
            TeamJoin made;
            // The team also goes into the service's list, once per id, so accepting again adds no
            // second entry.
            made.outcome = TeamJoin::Joined{joined};
            if (std::none_of(teams.begin(), teams.end(), [&](const TeamWorkspace& t) { return t.id == joined.id; }))
                teams.push_back(joined);
            return made;
        }
        TeamJoin made;
        made.outcome = TeamJoin::Waiting{info.workspace, info.invitedBy};
        return made;
    }
    EmailCodeStep emailCode(const std::string& link) override {
        std::lock_guard guard(lock);
        asked.push_back("code " + link);
        // Without a code the step goes back as it is by default.
        EmailCodeStep step;
        if (code) {
            step.kind = EmailCodeStep::Kind::code;
            step.code = *code;
        }
        return step;
    }
    void release() {
        {
            // The flag changes under the lock, so a look-up between testing it and falling asleep
            // can't miss the wake-up. The gate stays open until a test shuts it again.
            std::lock_guard guard(lock);
            open = true;
        }
        gate.notify_all();
    }
    // Returns a copy, so the caller can go through it while further calls are recorded.
    std::vector<std::string> askedNow() {
        std::lock_guard guard(lock);
        return asked;
    }

    std::mutex lock;
    std::condition_variable gate;
    bool open = true;
    std::vector<TeamWorkspace> teams;
    std::map<std::string, std::vector<TeamMember>> people;
    std::vector<std::string> asked;
    InviteInfo info{"Northwind", "ada@example.com", Date(std::chrono::seconds(1741089600))};
    bool refuseInfo = false;
    bool refuseAccept = false;
    bool joinAtOnce = false;
    TeamWorkspace joined;
    std::optional<std::string> code;
};

// Keys as a person presses them, each with its text.
inline void typeInto(QWidget* widget, const QString& text) {
    for (const QChar c : text) {
        // The key code is 0 and only the text is set, which is what a text field inserts.
        // sendEvent delivers at once, without the widget needing the focus.
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
        QApplication::sendEvent(widget, &press);
    }
}
inline void pressReturn(QWidget* widget) {
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, "\r");
    QApplication::sendEvent(widget, &press);
}

// 22 characters, the length the link tests rely on when they make it one shorter and one longer.
inline const std::string inviteID = "AbCdEfGhIjKlMnOpQrStUv";

// A link invite's link, its key in the fragment.
inline std::string keyedLink() { return "https://tarnu.app/i/" + inviteID + "#" + InviteKey::generate().fragment(); }
// An e-mailed invite's link: no key.
inline std::string emailedLink() { return "https://tarnu.app/i/" + inviteID; }

class JoinTest : public TeamScreensTest {
  protected:
    void SetUp() override {
        // Names DesignTest's SetUp directly, then makes the model over the scripted service.
        DesignTest::SetUp();
        makeModel(join);
    }
    void signIn(std::optional<std::string> email = "bo@example.com") {
        Account user;
        user.id = "bo";
        user.email = email;
        user.quotaBytes = 2'000'000'000;
        user.usedBytes = 500'000'000;
        // Set before setMe, because telling the model who signed in can start a look-up at once.
        signedIn = user;
        model->setMe(TeamsModel::Me{"bo", email.value_or("")});
    }
    std::shared_ptr<JoinService> join = std::make_shared<JoinService>();
};

}  // namespace tarnu::test
