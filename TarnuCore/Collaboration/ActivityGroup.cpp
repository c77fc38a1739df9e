/*
 * Sorts activity entries newest first, folds runs of like neighbours into groups and words each
 * group as one English sentence. group() orders pointers to the entries and walks them once,
 * asking joins() whether the next entry belongs to the group made last. The accessors and
 * sentence() then let the front entry speak for the group, which works because joins() demands the
 * same kind, person, drive and folder. Only id(), count() and trust() accept a group without
 * entries.
 */
#include "TarnuCore/Collaboration/ActivityGroup.h"

#include <algorithm>
#include <cmath>
#include <string_view>

namespace tarnu {

namespace {

using Kind = ActivityEvent::Kind;

// ActivityEvent::folderPath without a copy: grouping compares it for every entry.
std::string_view folderOf(const ActivityEvent& event) {
    // The view points into the event's own path, so the result holds only while the event lives
    // and its path is unchanged.
    const std::string_view path = event.path;
    const auto slash = path.rfind('/');
    // "Docs/Old/a.txt" gives "Docs/Old"; "a.txt" has no slash and gives an empty view, which
    // equals that of any other item at the top.
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// Expects `previous` to be the later of the two, as the sort in group() arranges; the gap is then
// zero or positive.
bool joins(const ActivityEntry& previous, const ActivityEntry& entry, double window) {
    const ActivityEvent& p = previous.event;
    const ActivityEvent& e = entry.event;
    if (standsAlone(e.kind) || p.kind != e.kind || p.by != e.by || p.driveId != e.driveId) return false;
    // Verified entries share a group only with verified ones, so one weaker entry cannot pull down
    // the trust shown for them. The other levels may mix, and trust() then reports the weakest.
    if ((previous.trust == Trust::verified) != (entry.trust == Trust::verified)) return false;
    if (folderOf(p) != folderOf(e)) return false;
    // With a window of 300, entries at 1000, 800 and 600 seconds form one group: each gap is 200,
    // though the ends lie 400 apart.
    const double apart = std::chrono::duration<double>(p.at - e.at).count();
    // A NaN window or gap fails this comparison, as it should.
    return apart <= window;
}

// Missing details and an unset flag both count as a file.
bool isFolder(const ActivityEntry& entry) {
    const auto& details = entry.event.details;
    return details && details->folder.value_or(false);
}

// The text after the last "/" once trailing ones are set aside.
std::string lastComponent(std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    // "Docs/Old/" is trimmed to "Docs/Old" and gives "Old"; a path of slashes alone gives "".
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

bool standsAlone(Kind kind) {
    // There is no default label, so a compiler that warns about unhandled enumerators points here
    // when a kind is added.
    switch (kind) {
        case Kind::versionRestore:
        case Kind::fork:
        case Kind::driveCreate:
        case Kind::driveDelete:
        case Kind::join:
        case Kind::leave:
        case Kind::role:
            return true;
        case Kind::add:
        case Kind::edit:
        case Kind::move:
        case Kind::rename:
        case Kind::remove:
        case Kind::restore:
            break;
    }
    return false;
}

std::string ActivityGroup::id() const { return entries.empty() ? std::string() : entries.front().id; }
ActivityEvent::Kind ActivityGroup::kind() const { return entries.front().event.kind; }
const std::string& ActivityGroup::by() const { return entries.front().event.by; }
std::chrono::system_clock::time_point ActivityGroup::at() const { return entries.front().event.at; }
const std::optional<UUID>& ActivityGroup::driveId() const { return entries.front().event.driveId; }
std::string ActivityGroup::folderPath() const { return entries.front().event.folderPath(); }

Trust ActivityGroup::trust() const {
    if (entries.empty()) return Trust::verified;
    bool unconfirmed = false, verified = false;
    for (const auto& entry : entries) {
        // Nothing ranks below unreadable, so the first such entry settles the answer; the other
        // levels need the whole loop.
        if (entry.trust == Trust::unreadable) return Trust::unreadable;
        unconfirmed = unconfirmed || entry.trust == Trust::unconfirmed;
        verified = verified || entry.trust == Trust::verified;
    }
    if (unconfirmed) return Trust::unconfirmed;
    // A mix of verified and service entries reads as verified; service is the answer only when
    // none of the other three levels occurs.
    return verified ? Trust::verified : Trust::service;
}

std::vector<ActivityGroup> ActivityGroup::group(const std::vector<ActivityEntry>& entries, double window) {
    // Newest first, equal times by the greater id first. Sorting (time,
    // pointer) pairs keeps the comparisons in one compact array; the entries
    // themselves are touched once, when copied.
    std::vector<std::pair<std::chrono::system_clock::time_point, const ActivityEntry*>> order;
    order.reserve(entries.size());
    // The pointers lead into the caller's vector, which must stay unchanged until the groups are
    // built.
    for (const auto& entry : entries) order.emplace_back(entry.event.at, &entry);
    // Stable, so entries with the same time and the same id keep the order they were given in.
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first > b.first;
        return a.second->id > b.second->id;
    });

    std::vector<ActivityGroup> groups;
    for (const auto& [at, entry] : order) {
        // The back entry is the oldest in its group so far, hence the nearest in time to the next
        // one. Comparing with the front instead would limit the whole group to one window.
        if (!groups.empty() && joins(groups.back().entries.back(), *entry, window))
            groups.back().entries.push_back(*entry);
        else
            groups.push_back(ActivityGroup{{*entry}});
    }
    return groups;
}

std::string ActivityGroup::sentence(const std::function<std::string(const std::string&)>& name) const {
    const ActivityEvent& e = entries.front().event;
    const std::size_t n = entries.size();
    const std::string who = name(e.by);

    std::string what;
    // A single entry is told by its name, several by their number, so the branches below word the
    // place differently for n == 1.
    if (n == 1) {
        what = e.name;
    } else {
        // Of three entries, three folders read "3 folders", none "3 files", and one or two "3
        // items".
        const auto folders = static_cast<std::size_t>(std::count_if(entries.begin(), entries.end(), isFolder));
        const char* noun = folders == n ? "folders" : folders == 0 ? "files" : "items";
        what = std::to_string(n) + " " + noun;
    }
    // The front entry's folder holds for the whole group, since joins() compares folders.
    const std::string folder = e.folderPath();
    const std::string where = folder.empty() ? std::string() : " in " + folder;
    const auto& details = e.details;

    switch (e.kind) {
        case Kind::add:
            if (n == 1) return who + " added " + what;
            if (!folder.empty()) return who + " added " + what + " to " + folder;
            // Several items at the top of a drive have no folder to name, so the drive's name
            // stands in, or "the drive" when the details lack it.
            if (details && details->drive) return who + " added " + what + " to " + *details->drive;
            return who + " added " + what + " to the drive";
        case Kind::edit:
            return who + " edited " + what + (n == 1 ? std::string() : where);
        case Kind::move:
            return who + " moved " + what + " to " + (folder.empty() ? std::string("the top of the drive") : folder);
        case Kind::rename:
            if (n > 1) return who + " renamed " + what + where;
            // `from` is a whole path, and only its last part is told: "Docs/a.txt" renamed to
            // "b.txt" reads "renamed a.txt to b.txt".
            return who + " renamed " +
                   (details && details->from ? lastComponent(*details->from) : std::string("a file")) + " to " + e.name;
        case Kind::remove:
            return who + " deleted " + what + (n == 1 ? std::string() : where);
        case Kind::restore:
            return who + " brought back " + what + (n == 1 ? std::string() : where);
        case Kind::versionRestore:
            return who + " restored " + e.name + " to an earlier version";
        case Kind::fork:
            return who + " forked " + (details && details->source ? *details->source : std::string("a drive")) +
                   " as " + e.name;
        case Kind::driveCreate:
            return who + " made the drive " + e.name;
        case Kind::driveDelete:
            return who + " deleted the drive " + e.name;
        case Kind::join:
            return who + " joined";
        case Kind::leave:
            // With an actor the sentence turns round: `by` is the person who left, and the actor
            // is the one who removed them.
            if (details && details->actor) return name(*details->actor) + " removed " + who;
            return who + " left";
        case Kind::role:
            if (!details || !details->role) return who + " is now in another role";
            if (*details->role == "admin") return who + " is now an admin";
            if (*details->role == "owner") return who + " is now the owner";
            return who + " is now a " + *details->role;
    }
    // Reached only by a value outside the enumerators, as each case above returns.
    return who;
}

}  // namespace tarnu
