#pragma once

// Links the system hands to the application: a later `tarnu <link>` (from
// the browser through the tarnu: link handler, or from anywhere else) gives
// its arguments to the running copy, or to the copy it starts when none
// runs. A sign-in callback goes to the Apple
// attempt in flight that carries exactly its state; every other text is
// read as a team invite link, which becomes the pending join and brings up
// the window that carries the join on. Anything else is dropped without a
// word. Links are never logged: their fragments hold invite secrets and
// callbacks identity tokens.

#include <QStringList>
#include <string>
#include <string_view>

namespace tarnu {

class JoinLinksHost {
  public:
    virtual ~JoinLinksHost() = default;
    // Reads `text` as a team invite link (the team rules' grammar, on the
    // service's web hosts, a setting) and, when it is one, makes it the
    // pending join in its canonical https form. False for any other text,
    // which changes nothing.
    virtual bool setPendingJoin(std::string_view text) = 0;
    virtual void setShowingJoin(bool showing) = 0;
    // The "onboarded" flag of the shared defaults.
    virtual bool onboarded() const = 0;
    virtual bool needsSignIn() const = 0;
    // Brings the application forward.
    virtual void activate() = 0;
    virtual void openOnboarding() = 0;
    // Brings the settings window forward; it shows the join sheet while
    // the join is showing.
    virtual void showSettings() = 0;
    // Selects the team of `id` and shows the team pane; false when the
    // person is not in such a team (any more).
    virtual bool selectTeam(const std::string& id) = 0;
};

class JoinLinks {
  public:
    explicit JoinLinks(JoinLinksHost& host) : host_(host) {}

    // Takes up a team invite link: true when `text` was one.
    bool open(std::string_view text);

    // The arguments of another launch (the program path first): each one
    // that is not a flag goes to the Apple attempt in flight when it
    // carries its state, else to `open`. Answers how many were taken.
    int handOver(const QStringList& arguments);

    // A click on a team notice: that team's pane in the settings window. A
    // notice of a team since left does nothing.
    void openTeam(const std::string& id);

  private:
    JoinLinksHost& host_;
};

}  // namespace tarnu
