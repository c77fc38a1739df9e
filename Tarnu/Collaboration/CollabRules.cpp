/*
 * Words the feed in one pass: `lines` sorts entries, gathers bursts into groups and hands each
 * group to `sentence`, which draws on `actorName`, `place` and `dayText`. While a mention is
 * typed, `activeMention` finds the partial word, `suggestions` offers completions and `insert`
 * writes the chosen one into the draft; `displayText` later turns such mentions into names for
 * `commentLine`. Days and clock times go through ICU calendars and formatters built from the
 * caller's zone, and when ICU fails the answer is a plainer wording or an empty string, not an
 * exception. `DayTexts` is the one part that keeps state between calls: a fixed `now`, its
 * calendar, a time formatter and the last day worded.
 */
#include "Tarnu/Collaboration/CollabRules.h"

#include <unicode/brkiter.h>
#include <unicode/calendar.h>
#include <unicode/coll.h>
#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "Tarnu/Teams/TeamRules.h"
#include "TarnuCore/Catalog/CatalogText.h"

namespace tarnu::CollabRules {

namespace {

using Kind = ActivityEvent::Kind;

// Ill-formed UTF-8 bytes become U+FFFD here, so a round trip through `utf8` can change such text.
icu::UnicodeString unicode(const std::string& text) { return icu::UnicodeString::fromUTF8(text); }

std::string utf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

std::string lowercased(const std::string& text) {
    icu::UnicodeString string = unicode(text);
    string.toLower(icu::Locale::getRoot());
    return utf8(string);
}

// Each byte of `separators` is a separator of its own, so they must be ASCII to leave multi-byte
// characters whole. With `keepEmpty`, "a  b" split at spaces gives "a", "" and "b", and an empty
// text gives one empty piece; without it, both drop the empty pieces.
std::vector<std::string> split(const std::string& text, const std::string& separators, bool keepEmpty) {
    std::vector<std::string> pieces;
    std::string current;
    for (char c : text) {
        if (separators.find(c) != std::string::npos) {
            if (keepEmpty || !current.empty()) pieces.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    if (keepEmpty || !current.empty()) pieces.push_back(current);
    return pieces;
}

std::string replacingLineFeeds(std::string text) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

bool isWhiteSpace(UChar32 c) { return u_isUWhiteSpace(c) || c == 0x85; }

// The pointer leads into `members` and lasts only as long as that vector stays unchanged.
const TeamMember* memberWithId(const std::vector<TeamMember>& members, const std::string& id) {
    for (const auto& member : members)
        if (member.id == id) return &member;
    return nullptr;
}

// A path's last component as path functions take it.
std::string lastPathComponent(std::string path) {
    // Trailing slashes don't count: "Docs/a/" gives "a". A path of slashes alone gives "/", and an
    // empty path stays empty.
    if (path.empty()) return path;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path == "/") return path;
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The calendar is Gregorian whatever locale the caller names, as the locale only styles the clock
// time. `createInstance` takes ownership of the zone, hence the `release`. Null means ICU failed,
// and callers must check for it.
std::unique_ptr<icu::Calendar> makeCalendar(const Calendar& calendar) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(unicode(calendar.zone)));
    std::unique_ptr<icu::Calendar> result(
        icu::Calendar::createInstance(zone.release(), icu::Locale::createFromName("en_GB@calendar=gregorian"), status));
    if (U_FAILURE(status)) return nullptr;
    return result;
}

// ICU counts in milliseconds, so anything finer in `date` is cut off here. `daysBefore` has to
// work around that loss.
UDate udate(Date date) {
    return static_cast<UDate>(std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count());
}

// The era is part of the comparison because ICU's year number starts again in each era. The month
// is ICU's zero-based one, which does no harm as days are only compared with each other.
struct Day {
    std::int32_t era, year, month, day;
    bool operator==(const Day&) const = default;
};

// Leaves the calendar set to `at`, so a caller that goes on to do arithmetic must set its own time
// again first.
std::optional<Day> dayOf(icu::Calendar& calendar, UDate at) {
    UErrorCode status = U_ZERO_ERROR;
    calendar.setTime(at, status);
    Day day{calendar.get(UCAL_ERA, status), calendar.get(UCAL_YEAR, status), calendar.get(UCAL_MONTH, status),
            calendar.get(UCAL_DATE, status)};
    // ICU calls do nothing once `status` holds a failure, so one check after the whole chain is
    // enough.
    if (U_FAILURE(status)) return std::nullopt;
    return day;
}

// Weekday and month names are English whatever `calendar.locale` says, to fit the English
// sentences around them; only the zone comes from the caller.
std::string format(const std::string& pattern, Date date, const Calendar& calendar) {
    UErrorCode status = U_ZERO_ERROR;
    icu::SimpleDateFormat formatter(unicode(pattern), icu::Locale("en_GB"), status);
    if (U_FAILURE(status)) return {};
    formatter.adoptTimeZone(icu::TimeZone::createTimeZone(unicode(calendar.zone)));
    icu::UnicodeString out;
    formatter.format(udate(date), out);
    return utf8(out);
}

// Three events give "3 folders" when all are folders, "3 items" when only some are and "3 files"
// when none is. There is no singular form, as `sentence` uses the name itself for a single event.
std::string countLabel(const std::vector<ActivityEvent>& events) {
    std::size_t folders = 0;
    for (const auto& event : events)
        if (event.details && event.details->folder.value_or(false)) ++folders;
    const std::string unit = folders == events.size() ? " folders" : folders > 0 ? " items" : " files";
    return std::to_string(events.size()) + unit;
}

std::string rolePhrase(const ActivityEvent& event) {
    if (event.details && event.details->role)
        if (auto role = teamRoleFromRawValue(*event.details->role)) return TeamRules::withArticle(*role);
    // Also reached when the stored role is one `teamRoleFromRawValue` doesn't know, so the
    // sentence still reads "is now in a new role".
    return "in a new role";
}

// "@" and the address matched without regard to case, at every place in
// `text`, replaced by "@" and `name`.
icu::UnicodeString replacingAddress(const icu::UnicodeString& text, const icu::UnicodeString& needle,
                                    const icu::UnicodeString& replacement) {
    // An empty needle would match everywhere without moving `i` forward, and the loop below would
    // never end.
    if (needle.length() == 0) return text;
    icu::UnicodeString out;
    std::int32_t i = 0;
    while (i < text.length()) {
        // The window compared has the needle's length in UTF-16 units. After a match the scan goes
        // on behind it, so the replacement itself is never searched again.
        if (i + needle.length() <= text.length() &&
            text.caseCompare(i, needle.length(), needle, U_FOLD_CASE_DEFAULT) == 0) {
            out.append(replacement);
            i += needle.length();
        } else {
            // Copying single units keeps surrogate pairs whole, since both halves are appended in
            // order.
            out.append(text.charAt(i));
            ++i;
        }
    }
    return out;
}

}  // namespace

Calendar Calendar::current() {
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createDefault());
    icu::UnicodeString id;
    zone->getID(id);
    return {utf8(id), icu::Locale::getDefault().getName()};
}

// Kinds outside this set, such as renames and joins, get a line each, because their sentences tell
// details of one event that a count would lose.
const std::set<Kind>& groupedKinds() {
    static const std::set<Kind> kinds{Kind::add, Kind::edit, Kind::remove, Kind::move, Kind::restore};
    return kinds;
}

// Relies on `graphemeBoundaries` listing the start and the end of the text as well as the breaks
// between: "abc" has 4 marks and so 3 characters. An empty list would make the subtraction wrap
// around.
std::size_t characterCount(const std::string& text) { return graphemeBoundaries(text).size() - 1; }

std::string firstCharacters(const std::string& text, std::size_t count) {
    const auto marks = graphemeBoundaries(text);
    // With "abc" and its 4 marks, a count of 3 returns the whole text, while a count of 2 cuts at
    // `marks[2]`. The test also keeps the index within the list.
    if (count + 1 >= marks.size()) return text;
    return text.substr(0, marks[count]);
}

// ---- Names ---------------------------------------------------------------------

std::string name(const std::string& email) {
    // The part before "@" is broken at ".-_+" and each word gets a capital: "jane.doe" becomes
    // "Jane Doe". Letters after the first keep their case. An address that yields no words is
    // returned as it is.
    const auto pieces = split(email, "@", false);
    const std::string local = pieces.empty() ? email : pieces.front();
    std::string joined;
    for (const auto& word : split(local, ".-_+", false)) {
        // `split` drops empty words here, so each word has at least one character and `marks[1]`
        // exists. Upper-casing that whole character keeps a letter together with its combining
        // accents.
        const auto marks = graphemeBoundaries(word);
        icu::UnicodeString first = unicode(word.substr(0, marks[1]));
        first.toUpper(icu::Locale::getRoot());
        if (!joined.empty()) joined += ' ';
        joined += utf8(first) + word.substr(marks[1]);
    }
    return joined.empty() ? email : joined;
}

// Lower case, so that handles can be compared and used as map keys directly. Empty only when the
// address is empty or nothing but "@" signs.
std::string handle(const std::string& email) {
    const auto pieces = split(email, "@", false);
    return pieces.empty() ? std::string() : lowercased(pieces.front());
}

std::string displayName(const TeamMember& member) { return member.name ? *member.name : name(member.email); }

std::string actorName(const std::string& id, const std::vector<TeamMember>& members,
                      const std::optional<std::string>& me, const Former& former, const ActivityEvent& event) {
    // The order matters: "You" wins over the member list, and a current member's name wins over a
    // former one's address.
    if (me && *me == id) return "You";
    if (const TeamMember* member = memberWithId(members, id)) return displayName(*member);
    if (auto it = former.find(id); it != former.end()) return name(it->second);
    // For these kinds `event.name` is taken as the address of the person the event is about. The
    // check on `event.by` is needed because `sentence` also asks for the remover in a leave event,
    // who would otherwise be given the removed person's name.
    if ((event.kind == Kind::join || event.kind == Kind::leave || event.kind == Kind::role) && event.by == id)
        return name(event.name);
    return "Someone";
}

// ---- Activity lines ------------------------------------------------------------

std::vector<ActivityLine> lines(const std::vector<ActivityEntry>& entries, const std::vector<TeamMember>& members,
                                const std::optional<std::string>& me, const DriveNames& drives, const Former& former,
                                Date now, const Calendar& calendar) {
    std::vector<const ActivityEntry*> sorted;
    sorted.reserve(entries.size());
    for (const auto& entry : entries) sorted.push_back(&entry);
    // Entries of the same instant are ordered by id, so the feed doesn't depend on the order they
    // came in. The grouping below relies on newest first.
    std::sort(sorted.begin(), sorted.end(), [](const ActivityEntry* a, const ActivityEntry* b) {
        if (a->event.at != b->event.at) return a->event.at > b->event.at;
        return a->id > b->id;
    });

    std::vector<std::vector<const ActivityEntry*>> groups;
    // Holds, for each key, the index of its newest-opened group. An index stays valid when
    // `groups` grows, where a pointer might not.
    std::map<std::string, std::size_t> latest;
    for (const ActivityEntry* entry : sorted) {
        const ActivityEvent& event = entry->event;
        // Entries may share a line only when person, kind, drive, folder and verified state all
        // match. Verified entries thus never mix with others, so one doubtful entry can't lower
        // the trust shown for verified ones.
        std::string key = event.by;
        key += '|';
        key += rawValue(event.kind);
        key += '|';
        if (event.driveId) key += event.driveId->uppercased();
        key += '|';
        key += event.folderPath();
        key += entry->trust == Trust::verified ? "|true" : "|false";
        // The gap is measured from the last entry added, not the first, so a burst can run on:
        // entries at 12:00:00, 11:59:10 and 11:58:20 lie 50 seconds apart and share a line though
        // 100 seconds lie between the ends. Entries with other keys in between don't break a
        // group.
        auto found = latest.find(key);
        if (groupedKinds().count(event.kind) && found != latest.end() &&
            groups[found->second].back()->event.at - event.at <= std::chrono::seconds(60)) {
            groups[found->second].push_back(entry);
            continue;
        }
        groups.push_back({entry});
        // Later, older entries with this key are now measured against the new group. As groups are
        // opened in sorted order, the result is newest first without another sort.
        latest[key] = groups.size() - 1;
    }

    std::vector<ActivityLine> result;
    result.reserve(groups.size());
    for (const auto& group : groups) {
        const ActivityEvent& first = group.front()->event;
        ActivityLine line;
        line.id = group.front()->id;
        line.at = first.at;
        line.by = first.by;
        line.kind = first.kind;
        line.driveId = first.driveId;
        line.count = static_cast<int>(group.size());
        if (group.size() == 1) line.itemId = first.itemId;
        auto any = [&](Trust trust) {
            return std::any_of(group.begin(), group.end(), [&](const ActivityEntry* e) { return e->trust == trust; });
        };
        // The group shows its most doubtful entry: unreadable outranks unconfirmed, and `service`
        // remains only when no entry has any of the other three.
        line.trust = any(Trust::unreadable)    ? Trust::unreadable
                     : any(Trust::unconfirmed) ? Trust::unconfirmed
                     : any(Trust::verified)    ? Trust::verified
                                               : Trust::service;
        // The name in `drives` comes before the one recorded in the event, so a drive listed there
        // appears under the name the caller gives now.
        std::optional<std::string> drive;
        if (first.driveId)
            if (auto it = drives.find(*first.driveId); it != drives.end()) drive = it->second;
        if (!drive && first.details && first.details->drive) drive = first.details->drive;
        std::vector<ActivityEvent> events;
        events.reserve(group.size());
        for (const ActivityEntry* entry : group) events.push_back(entry->event);
        // `sentence` reads person, kind and place from the first event, which here is the newest
        // of the group.
        line.text = sentence(events, drive, members, me, former, now, calendar);
        result.push_back(std::move(line));
    }
    return result;
}

std::string sentence(const std::vector<ActivityEvent>& events, const std::optional<std::string>& drive,
                     const std::vector<TeamMember>& members, const std::optional<std::string>& me, const Former& former,
                     Date now, const Calendar& calendar) {
    // Two added files in folder "Photos" of drive "Home" by the viewer give "You added 2 files to
    // Home/Photos". A single event names the item instead and mostly leaves the place out.
    if (events.empty()) return {};
    const ActivityEvent& e = events.front();
    const bool one = events.size() == 1;
    const std::string actor = actorName(e.by, members, me, former, e);
    const std::string subject = one ? e.name : countLabel(events);
    const std::string where = place(e.folderPath(), drive);
    const auto details = e.details;
    switch (e.kind) {
        case Kind::add:
            return one ? actor + " added " + subject : actor + " added " + subject + " to " + where;
        case Kind::edit:
            return one ? actor + " edited " + subject : actor + " edited " + subject + " in " + where;
        case Kind::move:
            // A move names its destination even for one item, since the destination is the news.
            return actor + " moved " + subject + " to " + where;
        case Kind::remove:
            return one ? actor + " deleted " + subject : actor + " deleted " + subject + " from " + where;
        case Kind::restore:
            return one ? actor + " brought back " + subject + " from Recently deleted"
                       : actor + " brought back " + subject + " in " + where;
        case Kind::rename:
            // `from` may be a whole path, and only its last part is shown: "Docs/a.txt" reads as
            // "a.txt".
            if (details && details->from)
                return actor + " renamed " + lastPathComponent(*details->from) + " to " + e.name;
            return actor + " renamed " + e.name;
        case Kind::versionRestore:
            if (details && details->versionSaved)
                return actor + " restored " + e.name + " to " + dayText(*details->versionSaved, now, calendar) +
                       "'s version";
            return actor + " restored an earlier version of " + e.name;
        case Kind::fork:
            if (details && details->source) return actor + " forked " + *details->source + " as " + e.name;
            return actor + " made the fork " + e.name;
        case Kind::driveCreate:
            return actor + " made the drive " + e.name;
        case Kind::driveDelete:
            return actor + " deleted the drive " + e.name;
        case Kind::join:
            return actor + " joined";
        case Kind::leave:
            // With `actor` in the details, someone else ended the membership: `e.by` is then the
            // person removed and `details->actor` the one who did it. "You" goes to lower case in
            // mid-sentence, as in "Jane removed you".
            if (details && details->actor) {
                const std::string remover = actorName(*details->actor, members, me, former, e);
                return remover + " removed " + (actor == "You" ? std::string("you") : actor);
            }
            return actor + " left";
        case Kind::role:
            if (actor == "You") return "You're now " + rolePhrase(e);
            return actor + " is now " + rolePhrase(e);
    }
    // Reached only when `e.kind` is none of the kinds above.
    return {};
}

std::string place(const std::string& folder, const std::optional<std::string>& drive) {
    // An empty drive name counts as none. Drive "Home" alone gives "Home", folder "Photos" alone
    // gives "Photos", and neither gives "the drive".
    if (!drive || drive->empty()) return folder.empty() ? "the drive" : folder;
    return folder.empty() ? *drive : *drive + "/" + folder;
}

std::vector<ActivityEntry> filter(const std::vector<ActivityEntry>& entries, const std::optional<std::string>& person,
                                  const std::optional<UUID>& drive) {
    // A missing `person` or `drive` lets everything through, and the order is kept. When a drive
    // is asked for, entries without one are left out.
    std::vector<ActivityEntry> kept;
    for (const auto& entry : entries)
        if ((!person || entry.event.by == *person) && (!drive || entry.event.driveId == drive)) kept.push_back(entry);
    return kept;
}

bool opensItem(Kind kind) {
    switch (kind) {
        case Kind::add:
        case Kind::edit:
        case Kind::move:
        case Kind::rename:
        case Kind::restore:
        case Kind::versionRestore:
            return true;
        // Kinds not listed above open nothing, among them deletions, forks and membership changes;
        // a new kind has to be added there to open its item.
        default:
            return false;
    }
}

// ---- Days and times ------------------------------------------------------------

std::string dayText(Date date, Date now, const Calendar& calendar) {
    // Today and yesterday go by calendar day, not by elapsed hours: at 00:30, something an hour
    // old is "yesterday". After them comes the weekday, then day and month.
    auto cal = makeCalendar(calendar);
    if (cal) {
        const auto nowDay = dayOf(*cal, udate(now));
        const auto dateDay = dayOf(*cal, udate(date));
        if (nowDay && dateDay && *nowDay == *dateDay) return "today";
        UErrorCode status = U_ZERO_ERROR;
        // `dayOf` left the calendar at `date`, so it must go back to `now` first. `add` steps one
        // calendar day, which stays right when a clock change makes the day 23 or 25 hours long.
        cal->setTime(udate(now), status);
        cal->add(UCAL_DATE, -1, status);
        if (U_SUCCESS(status)) {
            const UDate before = cal->getTime(status);
            const auto beforeDay = dayOf(*cal, before);
            if (U_SUCCESS(status) && beforeDay && dateDay && *beforeDay == *dateDay) return "yesterday";
        }
    }
    // 518,400 seconds are six days of 24 hours, short enough that a past weekday isn't mistaken
    // for today's. A date after today has a negative difference and also gets a weekday. Without a
    // calendar the wording starts here.
    const bool withinSixDays = now - date < std::chrono::seconds(518'400);
    return format(withinSixDays ? "EEEE" : "d MMM", date, calendar);
}

// Defined here so that the header needs no ICU types.
struct DayTexts::Icu {
    std::unique_ptr<icu::Calendar> calendar;
    std::unique_ptr<icu::DateFormat> time;
};

DayTexts::DayTexts(Date now, Calendar calendar)
    : now_(now), calendar_(std::move(calendar)), icu_(std::make_unique<Icu>()) {
    // Must come before `spanOf`, which reads this calendar. It is built from `calendar_` because
    // the parameter has been moved from.
    icu_->calendar = makeCalendar(calendar_);
    // If this fails, `today_` stays empty and `timeText` falls back to the free function. Only the
    // bounds of this span are read, not its title.
    if (auto span = spanOf(now_, "today")) today_ = span;
}

// Stands here because `unique_ptr` needs the full `Icu` type to delete it.
DayTexts::~DayTexts() = default;

std::optional<DayTexts::Span> DayTexts::spanOf(Date date, std::string title) {
    if (!icu_->calendar) return std::nullopt;
    icu::Calendar& cal = *icu_->calendar;
    UErrorCode status = U_ZERO_ERROR;
    cal.setTime(udate(date), status);
    cal.set(UCAL_HOUR_OF_DAY, 0);
    cal.set(UCAL_MINUTE, 0);
    cal.set(UCAL_SECOND, 0);
    cal.set(UCAL_MILLISECOND, 0);
    const UDate from = cal.getTime(status);
    // Adding a calendar day to midnight, rather than 24 hours, puts the end at the next midnight
    // on days with a clock change too.
    cal.add(UCAL_DATE, 1, status);
    const UDate to = cal.getTime(status);
    if (U_FAILURE(status)) return std::nullopt;
    auto dateOf = [](UDate at) {
        return Date(std::chrono::duration_cast<Date::duration>(std::chrono::milliseconds(std::int64_t(at))));
    };
    Span span{dateOf(from), dateOf(to), std::move(title)};
    // The weekday gives way to day and month six days back, within a day.
    const Date line = now_ - std::chrono::seconds(518'400);
    // With `now_` on Wednesday at 15:00, the line is the Thursday before at 15:00. Thursday 10:00
    // gets the span from midnight to 15:00, and Thursday 16:00 the one from 15:00 to the next
    // midnight.
    if (date < line)
        span.to = std::min(span.to, line);
    else
        span.from = std::max(span.from, line);
    // A span that doesn't hold its own date is dropped, so it can't lend its wording to other
    // dates.
    if (!(span.from <= date && date < span.to)) return std::nullopt;
    return span;
}

std::string DayTexts::dayText(Date date) {
    // Only the last span is kept, so the saving comes when dates of one day follow each other, as
    // in a sorted list. If `spanOf` gives none, the next call words its date anew.
    if (day_ && day_->from <= date && date < day_->to) return day_->title;
    std::string title = CollabRules::dayText(date, now_, calendar_);
    day_ = spanOf(date, title);
    return title;
}

std::string DayTexts::timeText(Date date) {
    if (today_ && today_->from <= date && date < today_->to) return ago(date, now_, calendar_);
    if (!today_) return CollabRules::timeText(date, now_, calendar_);
    // Made on first need, so a list with only today's dates never builds a formatter. If ICU can't
    // make one, the text is empty and the next call tries again.
    if (!icu_->time) {
        icu_->time.reset(
            icu::DateFormat::createTimeInstance(icu::DateFormat::kShort, icu::Locale(calendar_.locale.c_str())));
        if (!icu_->time) return {};
        icu_->time->adoptTimeZone(icu::TimeZone::createTimeZone(unicode(calendar_.zone)));
    }
    icu::UnicodeString out;
    icu_->time->format(udate(date), out);
    return utf8(out);
}

Date daysBefore(Date now, int days, const Calendar& calendar) {
    auto cal = makeCalendar(calendar);
    if (!cal) return now;
    UErrorCode status = U_ZERO_ERROR;
    cal->setTime(udate(now), status);
    // The step goes by calendar days, so the time of day holds across a clock change and the shift
    // may be an hour more or less than `days` times 24.
    cal->add(UCAL_DATE, -days, status);
    const UDate back = cal->getTime(status);
    if (U_FAILURE(status)) return now;
    // Whole milliseconds back, keeping what lies below them.
    const auto shift = std::chrono::milliseconds(static_cast<std::int64_t>(udate(now) - back));
    return now - std::chrono::duration_cast<Date::duration>(shift);
}

std::string ago(Date date, Date now, const Calendar& calendar) {
    // Numbers are cut, not rounded: 7,100 seconds give "1 h ago". A date after `now` gives a
    // negative value and so "just now", which also covers clocks that differ a little.
    const double s = std::chrono::duration<double>(now - date).count();
    if (s < 60) return "just now";
    if (s < 3'600) return std::to_string(static_cast<long long>(s / 60)) + " min ago";
    if (s < 86'400) return std::to_string(static_cast<long long>(s / 3'600)) + " h ago";
    return dayText(date, now, calendar);
}

std::string timeText(Date date, Date now, const Calendar& calendar) {
    // Relative wording is for the same calendar day only. At 00:10, something from 23:50 shows its
    // clock time, not "20 min ago". The clock time carries no day, so a caller that needs one must
    // add it.
    if (auto cal = makeCalendar(calendar)) {
        const auto a = dayOf(*cal, udate(date));
        const auto b = dayOf(*cal, udate(now));
        if (a && b && *a == *b) return ago(date, now, calendar);
    }
    std::unique_ptr<icu::DateFormat> formatter(
        icu::DateFormat::createTimeInstance(icu::DateFormat::kShort, icu::Locale(calendar.locale.c_str())));
    if (!formatter) return {};
    formatter->adoptTimeZone(icu::TimeZone::createTimeZone(unicode(calendar.zone)));
    icu::UnicodeString out;
    formatter->format(udate(date), out);
    return utf8(out);
}

std::string commentMeta(const Comment& comment, Date now, const Calendar& calendar) {
    // Through `ago`, comments a day old or more show a day in place of elapsed time.
    std::string text = ago(comment.created, now, calendar);
    if (comment.isEdited()) text += " \u00B7 edited";
    return text;
}

// ---- Mentions ------------------------------------------------------------------

std::optional<std::string> activeMention(const std::string& draft) {
    // "hi @ja" gives "ja" and "hi @" gives an empty string, which still means a mention is being
    // typed; only `nullopt` means there is none.
    const auto at = draft.rfind('@');
    if (at == std::string::npos) return std::nullopt;
    if (at > 0) {
        std::int32_t i = static_cast<std::int32_t>(at);
        UChar32 before = 0;
        // Steps back one whole code point from the "@", since white space may take several bytes.
        // Anything else before it, as in an e-mail address, means no mention. Ill-formed bytes
        // give a negative value, which isn't white space.
        U8_PREV(reinterpret_cast<const std::uint8_t*>(draft.data()), 0, i, before);
        if (!isWhiteSpace(before)) return std::nullopt;
    }
    const std::string rest = draft.substr(at + 1);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(rest.data());
    const auto length = static_cast<std::int32_t>(rest.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        // White space ends a mention, so "@jane hi" has none active. Ill-formed bytes are passed
        // over and stay in the result.
        if (c >= 0 && isWhiteSpace(c)) return std::nullopt;
    }
    return rest;
}

std::vector<Suggestion> suggestions(const std::string& partial, const std::vector<TeamMember>& members,
                                    const std::optional<std::string>& me, TeamWorkspace::Role role) {
    const std::string q = lowercased(partial);
    std::vector<TeamMember> kept;
    for (const auto& member : members) {
        if (me && member.id == *me) continue;
        // A member matches by the start of the address or of any word of the shown name, so "do"
        // finds "Jane Doe". An empty query keeps everyone but the viewer.
        bool keep = q.empty() || lowercased(member.email).starts_with(q);
        for (const auto& word : split(lowercased(displayName(member)), " ", false)) keep = keep || word.starts_with(q);
        if (keep) kept.push_back(member);
    }
    UErrorCode status = U_ZERO_ERROR;
    // The POSIX locale's collation is code point order, upper case first; a
    // person without a language setting still gets a case-blind order.
    icu::Locale locale = icu::Locale::getDefault();
    if (std::string_view(locale.getName()) == "en_US_POSIX") locale = icu::Locale::getRoot();
    std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(locale, status));
    // Without a collator, the sort below falls back to comparing lower-cased names.
    if (U_FAILURE(status)) collator.reset();
    // Secondary strength ignores case but still tells accented letters apart.
    if (collator) collator->setStrength(icu::Collator::SECONDARY);
    std::stable_sort(kept.begin(), kept.end(), [&](const TeamMember& a, const TeamMember& b) {
        const std::string x = displayName(a), y = displayName(b);
        if (!collator) return lowercased(x) < lowercased(y);
        UErrorCode error = U_ZERO_ERROR;
        return collator->compareUTF8(x, y, error) == UCOL_LESS;
    });
    std::vector<Suggestion> result;
    // Goes in first, so the cut to 6 below can't drop it. Only roles that pass `canManage` are
    // offered it.
    if (canManage(role) && (q.empty() || std::string("team").starts_with(q))) result.push_back(Suggestion::team());
    for (auto& member : kept) result.push_back(Suggestion::person(std::move(member)));
    if (result.size() > 6) result.resize(6);
    return result;
}

std::string mentionText(const Suggestion& suggestion, const std::vector<TeamMember>& members) {
    if (suggestion.kind == Suggestion::Kind::team) return "@team";
    const TeamMember& m = suggestion.member;
    const std::string h = handle(m.email);
    // Two members with the same part before the "@" make the handle ambiguous, so the full address
    // is written. `displayText` applies the same rule when it resolves a handle.
    const bool shared = std::any_of(members.begin(), members.end(), [&](const TeamMember& other) {
        return other.id != m.id && handle(other.email) == h;
    });
    return "@" + (h.empty() || shared ? m.email : h);
}

std::string insert(const Suggestion& suggestion, const std::string& draft, const std::vector<TeamMember>& members) {
    const std::string t = mentionText(suggestion, members);
    // Everything from the last "@" is replaced: "hi @ja" becomes "hi @jane ". The space at the end
    // closes the mention, so `activeMention` finds none in the new draft.
    if (activeMention(draft)) return draft.substr(0, draft.rfind('@')) + t + " ";
    return draft + t + " ";
}

std::string displayText(const std::string& text, const std::vector<TeamMember>& members) {
    std::vector<const TeamMember*> byLength;
    for (const auto& member : members) byLength.push_back(&member);
    // Longer addresses go first because one may begin another: replacing an address in ".co"
    // before a like one in ".com" would leave a stray "m" behind the name.
    std::stable_sort(byLength.begin(), byLength.end(), [](const TeamMember* a, const TeamMember* b) {
        return characterCount(a->email) > characterCount(b->email);
    });
    icu::UnicodeString shown = unicode(text);
    for (const TeamMember* member : byLength)
        shown = replacingAddress(shown, unicode("@" + member->email), unicode("@" + displayName(*member)));

    // Members are gathered by handle so that a shared handle shows up as a list longer than one
    // and is left unresolved.
    std::map<std::string, std::vector<const TeamMember*>> byHandle;
    for (const auto& member : members) byHandle[handle(member.email)].push_back(&member);

    std::string result;
    // A flag rather than `result.empty()`, because a text that starts with a space has an empty
    // first piece and would lose that space.
    bool firstPiece = true;
    for (const auto& piece : split(utf8(shown), " ", true)) {
        if (!firstPiece) result += ' ';
        firstPiece = false;
        if (piece.empty() || piece.front() != '@') {
            result += piece;
            continue;
        }
        const std::string rest = piece.substr(1);
        // Cuts punctuation off the handle: "@jane, " is looked up as "jane" and the comma put back
        // after the name. Dots go only from the end, since a handle like "jane.doe" holds them
        // inside.
        std::string candidate = rest.substr(0, rest.find_first_of(",;:!?)"));
        while (!candidate.empty() && candidate.back() == '.') candidate.pop_back();
        auto found = byHandle.find(lowercased(candidate));
        // An unknown or shared handle leaves the piece as it was typed.
        if (found != byHandle.end() && found->second.size() == 1)
            result += "@" + displayName(*found->second.front()) + rest.substr(candidate.size());
        else
            result += piece;
    }
    return result;
}

// ---- Comment and notification lines --------------------------------------------

std::string commentLine(const std::optional<Comment>& comment, const std::vector<TeamMember>& members,
                        const std::optional<std::string>& me, const Former& former) {
    if (!comment) return "A comment that's gone";
    if (comment->deleted) return "Comment deleted";
    // Mentions are turned into names before the length is measured, so the limit applies to the
    // text people see.
    std::string text = replacingLineFeeds(displayText(comment->text, members));
    // Up to 60 characters stay whole; from 61 on, 59 and the ellipsis make 60. The author's name
    // is not counted.
    if (characterCount(text) >= 61) text = firstCharacters(text, 59) + "\u2026";
    std::string author = "Someone";
    if (me && *me == comment->author)
        author = "You";
    else if (const TeamMember* member = memberWithId(members, comment->author))
        author = displayName(*member);
    else if (auto it = former.find(comment->author); it != former.end())
        author = name(it->second);
    return author + ": " + text;
}

bool canChange(const Comment& comment, const std::optional<std::string>& me) {
    // Only the author may change a comment, and not once it is deleted or when it can't be read.
    // Without a signed-in id the answer is no, and testing `me` first guards the dereference.
    return !comment.deleted && me && comment.author == *me && comment.trust != Trust::unreadable;
}

std::string notificationText(const TeamNotification& notification, const std::optional<Line>& line) {
    std::string text;
    // A given line replaces the wording by kind altogether.
    if (line) {
        text = line->first + ": " + line->second;
    } else {
        switch (notification.kind) {
            case TeamNotification::Kind::mention:
                text = "mentioned you";
                break;
            case TeamNotification::Kind::reply:
                text = "replied to you";
                break;
            case TeamNotification::Kind::comment:
                text = "commented on your file";
                break;
            case TeamNotification::Kind::team:
                text = "mentioned everyone";
                break;
            case TeamNotification::Kind::inviteAccepted:
                text = "accepted your invite";
                break;
            case TeamNotification::Kind::added:
                text = "added you";
                break;
        }
    }
    // 72 characters is the limit: from 73 on, 71 and the ellipsis remain. The mark for unread is
    // added afterwards, so an unread text can reach 74.
    if (characterCount(text) >= 73) text = firstCharacters(text, 71) + "\u2026";
    return notification.read ? text : "\u25CF " + text;
}

}  // namespace tarnu::CollabRules
