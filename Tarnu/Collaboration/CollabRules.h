#pragma once

// The text rules of the comments and activity screens: activity feed lines
// (bursts of like changes grouped into one sentence), places, days and
// relative times, people's names, "@" mentions while typing and when shown,
// and the one-line texts of comments and notifications. Pure functions of
// their arguments: every day and time is counted on the calendar (zone and
// locale) the caller gives, never on this computer's settings behind its
// back. Characters are what people see as one (extended grapheme clusters).
// No Qt here, so any layer can word these texts.

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "TarnuCore/Collaboration/ActivityEvent.h"
#include "TarnuCore/Collaboration/Comment.h"
#include "TarnuCore/Collaboration/TeamNotification.h"
#include "TarnuCore/Collaboration/Trust.h"
#include "TarnuCore/Platform/ContinuousClock.h"
#include "TarnuCore/Teams/TeamTypes.h"
#include "TarnuCrypto/UUID.h"

namespace tarnu::CollabRules {

// Where days are counted and times shown: an ICU zone id ("Europe/London")
// and the locale of the short time style ("en_GB").
struct Calendar {
    std::string zone;
    std::string locale;
    // This computer's zone and locale.
    static Calendar current();
    bool operator==(const Calendar&) const = default;
};

struct ActivityLine {
    std::string id;  // the newest entry's
    std::string text;
    Date at;
    std::string by;
    ActivityEvent::Kind kind = ActivityEvent::Kind::add;
    int count = 1;
    Trust trust = Trust::verified;
    std::optional<UUID> itemId;  // only for a line of one entry
    std::optional<UUID> driveId;
    bool operator==(const ActivityLine&) const = default;
};

// One completion offered while a mention is typed: a member, or everyone.
struct Suggestion {
    enum class Kind { person, team };
    Kind kind = Kind::person;
    TeamMember member;  // for person only
    static Suggestion person(TeamMember member) { return {Kind::person, std::move(member)}; }
    static Suggestion team() { return {Kind::team, {}}; }
    bool operator==(const Suggestion&) const = default;
};

using Former = std::map<std::string, std::string>;  // user id -> e-mail address
using DriveNames = std::map<UUID, std::string>;
using Line = std::pair<std::string, std::string>;  // title, body

// The kinds whose entries may share one line.
const std::set<ActivityEvent::Kind>& groupedKinds();

std::string name(const std::string& email);
std::string handle(const std::string& email);
// The member's name when it has one (even an empty one), else the name made
// from the address.
std::string displayName(const TeamMember& member);
std::string actorName(const std::string& id, const std::vector<TeamMember>& members,
                      const std::optional<std::string>& me, const Former& former, const ActivityEvent& event);

// Newest first.
std::vector<ActivityLine> lines(const std::vector<ActivityEntry>& entries, const std::vector<TeamMember>& members,
                                const std::optional<std::string>& me, const DriveNames& drives, const Former& former,
                                Date now, const Calendar& calendar);
// `events` is not empty.
std::string sentence(const std::vector<ActivityEvent>& events, const std::optional<std::string>& drive,
                     const std::vector<TeamMember>& members, const std::optional<std::string>& me, const Former& former,
                     Date now, const Calendar& calendar);
std::string place(const std::string& folder, const std::optional<std::string>& drive);
std::vector<ActivityEntry> filter(const std::vector<ActivityEntry>& entries, const std::optional<std::string>& person,
                                  const std::optional<UUID>& drive);
bool opensItem(ActivityEvent::Kind kind);

std::string dayText(Date date, Date now, const Calendar& calendar);
// The same time of day `days` whole calendar days before `now`; `now` when
// the calendar gives none.
Date daysBefore(Date now, int days, const Calendar& calendar);
std::string ago(Date date, Date now, const Calendar& calendar);
std::string timeText(Date date, Date now, const Calendar& calendar);
std::string commentMeta(const Comment& comment, Date now, const Calendar& calendar);

// dayText and timeText of many dates against one `now`, for long lists: each
// distinct day is worded once and one time formatter serves every date. The
// answers are those of the free functions. Not thread-safe.
class DayTexts {
  public:
    DayTexts(Date now, Calendar calendar);
    ~DayTexts();
    DayTexts(const DayTexts&) = delete;
    DayTexts& operator=(const DayTexts&) = delete;
    Date now() const { return now_; }
    std::string dayText(Date date);
    std::string timeText(Date date);

  private:
    struct Span {
        Date from, to;  // [from, to)
        std::string title;
    };
    // The instants that share the date's wording: its calendar day, on the
    // same side of the six-day line; none when the calendar gives none.
    std::optional<Span> spanOf(Date date, std::string title);
    struct Icu;
    Date now_;
    Calendar calendar_;
    std::unique_ptr<Icu> icu_;
    std::optional<Span> day_, today_;
};

std::optional<std::string> activeMention(const std::string& draft);
// At most 6.
std::vector<Suggestion> suggestions(const std::string& partial, const std::vector<TeamMember>& members,
                                    const std::optional<std::string>& me, TeamWorkspace::Role role);
std::string mentionText(const Suggestion& suggestion, const std::vector<TeamMember>& members);
std::string insert(const Suggestion& suggestion, const std::string& draft, const std::vector<TeamMember>& members);
std::string displayText(const std::string& text, const std::vector<TeamMember>& members);

std::string commentLine(const std::optional<Comment>& comment, const std::vector<TeamMember>& members,
                        const std::optional<std::string>& me, const Former& former);
bool canChange(const Comment& comment, const std::optional<std::string>& me);
std::string notificationText(const TeamNotification& notification, const std::optional<Line>& line);

// The number of characters as people count them, and the first `count` of them.
std::size_t characterCount(const std::string& text);
std::string firstCharacters(const std::string& text, std::size_t count);

}  // namespace tarnu::CollabRules
