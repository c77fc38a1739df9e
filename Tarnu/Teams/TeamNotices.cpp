/*
 * Turns team events into desktop notices and turns clicks on them back into calls of the two open
 * handlers. The public post methods build a notice and hand it to the private post, which drops it
 * in a quiet launch or without a desktop, and otherwise makes sure clicks are listened for before
 * showing it. A click returns through the main queue to route, which picks a handler by the keys
 * stored in the notice. Approvals, owner changes and ownership offers are written to the defaults
 * before they are posted. If that write fails, an approval is still posted, while an owner change
 * or an offer is not.
 */
#include "Tarnu/Teams/TeamNotices.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <nlohmann/json.hpp>
#include <string_view>

#include "Tarnu/Teams/TeamRules.h"
#include "TarnuCore/Catalog/CatalogText.h"
#include "TarnuCore/Platform/SharedDefaults.h"
#include "TarnuCore/Platform/UnifiedLog.h"

namespace tarnu {

namespace {

namespace fs = std::filesystem;

// The first key holds one list for all teams; the two prefixes are followed by a team identifier
// and hold one string per team. With a changed key the earlier memory is no longer found, so known
// approvals and offers would be announced again.
constexpr std::string_view notifiedKey = "notifiedApprovals";
constexpr std::string_view ownerKeyPrefix = "teamOwner.";
constexpr std::string_view offerKeyPrefix = "teamOffer.";

const UnifiedLog& noticesLog() {
    static const UnifiedLog log("teams");
    return log;
}

// Skips the program's path, so {"tarnu", "--x"} is quiet and {"--x"} alone is not. For an empty
// list the minimum is 0, which keeps the start from moving past the end.
bool isQuiet(const std::vector<std::string>& arguments) {
    return std::any_of(arguments.begin() + std::min<std::size_t>(1, arguments.size()), arguments.end(),
                       [](const std::string& argument) { return argument.starts_with("--"); });
}

// The stored list of announced keys, oldest first; anything unreadable in it
// counts as absent.
std::vector<std::string> storedKeys(const std::optional<nlohmann::json>& value) {
    std::vector<std::string> keys;
    if (!value || !value->is_array()) return keys;
    for (const auto& key : *value)
        if (key.is_string()) keys.push_back(key.get<std::string>());
    return keys;
}

// The key has to match the one route looks up, or a click on a team notice would open nothing.
KeyedNotification::UserInfo workspaceInfo(const TeamWorkspace& team) { return {{"workspace", team.id}}; }

}  // namespace

TeamNotices::TeamNotices(std::shared_ptr<DesktopNotifications> desktop, std::optional<fs::path> defaults,
                         const std::vector<std::string>& arguments, QObject* parent)
    : QObject(parent),
      desktop_(std::move(desktop)),
      defaults_(std::move(defaults)),
      quiet_(isQuiet(arguments)),
      main_(this) {}

// The body of a destructor runs before the members are destroyed, so the queue is closed while the
// handlers that route uses still exist.
TeamNotices::~TeamNotices() { main_.close(); }

void TeamNotices::setOnOpen(std::function<void(const std::string&)> handler) {
    onOpen_ = std::move(handler);
    // Clicks on notices shown before the handler came must reach it too.
    if (!quiet_) listen();
}

// Does not start listening by itself; setOnOpen or the first notice posted does that.
void TeamNotices::setOnOpenComments(std::function<void(const DriveFile&)> handler) {
    onOpenComments_ = std::move(handler);
}

// The exchange lets one caller through even when two threads post their first notice together.
// Without a desktop the mark is left unset, because that test comes first.
void TeamNotices::listen() {
    if (!desktop_ || asked_.exchange(true)) return;
    // Clicks arrive on the desktop's thread and may come after this object
    // is gone: they reach it only through its queue, which closes first.
    desktop_->setKeyedClickHandler([post = main_.poster(), self = this](const KeyedNotification::UserInfo& userInfo) {
        // The click's data is copied into the queued call, which may run after the desktop's
        // reference to it has ended.
        post([self, userInfo] { self->route(userInfo); });
    });
}

// Chooses by content: a drive and a file that both parse mean a comment, otherwise a workspace
// entry means a team. A notice without any of these, such as one about a copy, does nothing when
// clicked.
void TeamNotices::route(const KeyedNotification::UserInfo& userInfo) {
    const auto text = [&](const char* key) -> std::optional<std::string> {
        auto found = userInfo.find(key);
        if (found == userInfo.end()) return std::nullopt;
        return found->second;
    };
    const auto drive = text("drive");
    const auto file = text("file");
    const auto driveId = drive ? UUID::parse(*drive) : std::nullopt;
    const auto fileId = file ? UUID::parse(*file) : std::nullopt;
    if (driveId && fileId) {
        // The return below applies even when no comment handler is set, so such a click never
        // falls through to opening a team.
        if (onOpenComments_) onOpenComments_(DriveFile{DriveScope{*driveId}, *fileId});
        return;
    }
    if (auto workspace = text("workspace"); workspace && onOpen_) onOpen_(*workspace);
}

// Listening starts before the notice is shown, so a quick click on the very first one already has
// somewhere to go.
void TeamNotices::post(KeyedNotification notice) {
    if (quiet_ || !desktop_) return;
    listen();
    // The application answers its own notices without sound.
    notice.suppressSound = true;
    desktop_->postKeyed(std::move(notice));
}

// The two identifiers are stored as text under the keys that route parses again. Without a file
// the data stays empty and a click opens nothing.
void TeamNotices::postComment(const std::string& identifier, const std::string& title, const std::string& body,
                              const std::optional<DriveFile>& file) {
    KeyedNotification::UserInfo info;
    if (file) info = {{"drive", file->drive.id.uppercased()}, {"file", file->fileId.uppercased()}};
    post({.identifier = "comment." + identifier,
          .summary = title,
          .body = body,
          .userInfo = std::move(info),
          .privateText = true});
}

// A random identifier keeps two failures apart, so they do not count as one notice under the same
// key.
void TeamNotices::postCopyFailed(const std::string& body) {
    post({.identifier = "copy." + UUID::random().uppercased(), .summary = "Couldn't make the copy", .body = body});
}

void TeamNotices::postCopied(const std::vector<std::string>& names, const std::string& driveName) {
    // One name is spelled out, three become "3 items". The size test also keeps front() from being
    // called on an empty list.
    const std::string what = names.size() == 1 ? names.front() : fmt::format("{} items", names.size());
    post({.identifier = "copy." + UUID::random().uppercased(),
          .summary = "Copied " + what + " to " + driveName,
          .body = "It's yours to change. It uploads with your own key."});
}

// A failed write is logged and not passed on, so postApproval still shows its notice. The price is
// that the approval may be announced again later.
void TeamNotices::rememberNotified(const std::string& key) {
    if (!defaults_) return;
    try {
        fs::create_directories(*defaults_);
        SharedDefaults(*defaults_).update(notifiedKey, [&](const std::optional<nlohmann::json>& stored) {
            auto keys = storedKeys(stored);
            // Most recent last: past the limit the oldest go, so an approval
            // still waiting is not announced again.
            keys.erase(std::remove(keys.begin(), keys.end(), key), keys.end());
            // A key already in the list was removed above and returns at the end, so the list
            // keeps its length and has no duplicates of it.
            keys.push_back(key);
            // With a limit of 200 and 201 keys, the first one is erased. The size test is needed
            // because stepping back 200 places in a shorter list would leave its range.
            if (keys.size() > notifiedLimit) keys.erase(keys.begin(), keys.end() - notifiedLimit);
            return std::optional<nlohmann::json>(keys);
        });
    } catch (const std::exception& error) {
        noticesLog().error(std::string("cannot remember an announced approval: ") + error.what());
    }
}

std::set<std::string> TeamNotices::notified() const {
    if (!defaults_) return {};
    const auto keys = storedKeys(SharedDefaults(*defaults_).getValue(notifiedKey));
    return {keys.begin(), keys.end()};
}

// Does not check whether the approval was announced before; the caller leaves those out with
// notified(). Remembering comes first so that a program ending between the two steps does not
// repeat the notice at the next launch.
void TeamNotices::postApproval(const TeamApproval& approval, const TeamWorkspace& team) {
    const std::string key = TeamRules::notifiedKey(approval);
    rememberNotified(key);
    const auto notice = TeamRules::approvalNotice(approval, team.name);
    post({.identifier = "approval." + key,
          .summary = notice.title,
          .body = notice.body,
          .userInfo = workspaceInfo(team)});
}

// Stores the current owner and takes out the previous one in a single update. With "a" stored and
// "b" now the owner, one notice is posted and "b" is stored, so the next call finds them equal and
// stays silent. An empty owner returns before the write and leaves the remembered one as it was.
void TeamNotices::postOwnerChange(const TeamWorkspace& team, const std::optional<std::string>& me) {
    const std::string& owner = team.ownerEmail;
    if (owner.empty() || !defaults_) return;
    std::optional<std::string> previous;
    try {
        fs::create_directories(*defaults_);
        SharedDefaults(*defaults_)
            .update(std::string(ownerKeyPrefix) + team.id, [&](const std::optional<nlohmann::json>& stored) {
                // A stored value that is no string leaves previous empty, which counts as a first
                // sighting and is silent.
                if (stored && stored->is_string()) previous = stored->get<std::string>();
                return std::optional<nlohmann::json>(owner);
            });
    } catch (const std::exception& error) {
        // Unremembered, the change would be announced on every refresh.
        noticesLog().error(std::string("cannot remember a team's owner: ") + error.what());
        return;
    }
    if (!previous || *previous == owner) return;

    // The new owner is part of the identifier, so a change to "b" and a later one to "c" are
    // separate notices.
    KeyedNotification notice{.identifier = "owner." + team.id + "." + owner, .userInfo = workspaceInfo(team)};
    // The addresses are compared by their match keys, not letter by letter; an unknown person is
    // compared as empty text.
    if (nameMatchKey(owner) == nameMatchKey(me.value_or(""))) {
        notice.summary = "You're now the owner of " + team.name;
        notice.body = *previous + " handed it to you. Its plan and people are yours to manage.";
    } else {
        notice.summary = team.name + "'s owner changed";
        notice.body = owner + " is now the owner of " + team.name + ", instead of " + *previous + ".";
    }
    post(std::move(notice));
}

void TeamNotices::postJoined(const TeamWorkspace& team) {
    post({.identifier = "joined." + team.id,
          .summary = "You're in " + team.name,
          .body = team.role == TeamWorkspace::Role::viewer ? "You can view its drives. Open one from Tarnu's menu."
                                                           : "Its drives are ready. Open one from Tarnu's menu.",
          .userInfo = workspaceInfo(team)});
}

// Goes on only for a hand-over that is still open and addressed to exactly this person. The first
// test guards the ones after it, which read the hand-over.
void TeamNotices::postOwnerOffer(const TeamWorkspace& team, const std::optional<std::string>& me) {
    if (!team.handover || team.handover->accepted || !me || team.handover->to != *me || !defaults_) return;
    // One offer is one hand-over from one owner until it ends: a new offer
    // after a withdrawal ends later, and is announced again.
    const std::string offer = fmt::format(
        "{}|{}|{}", team.handover->from, team.handover->to,
        std::chrono::duration_cast<std::chrono::seconds>(team.handover->expiresAt.time_since_epoch()).count());
    bool announced = false;
    try {
        fs::create_directories(*defaults_);
        SharedDefaults(*defaults_)
            .update(std::string(offerKeyPrefix) + team.id, [&](const std::optional<nlohmann::json>& stored) {
                // The comparison must come before the new text is returned for storing. An offer
                // stored as "u1|u2|1700" and seen again is silent; one between the same people
                // that ends at 1800 differs and is posted.
                announced = stored && stored->is_string() && stored->get<std::string>() == offer;
                return std::optional<nlohmann::json>(offer);
            });
    } catch (const std::exception& error) {
        // Unremembered, the offer would be announced on every refresh.
        noticesLog().error(std::string("cannot remember an ownership offer: ") + error.what());
        return;
    }
    if (announced) return;
    const std::string from = team.ownerEmail.empty() ? std::string("The owner") : team.ownerEmail;
    // The identifier names the team and not the offer, so a later offer in the same team reuses
    // it.
    post({.identifier = "offer." + team.id,
          .summary = from + " wants to make you the owner of " + team.name,
          .body = "Open Settings to accept or decline.",
          .userInfo = workspaceInfo(team)});
}

void TeamNotices::postMemberJoined(const TeamWorkspace& team, const TeamMember& member) {
    // Falls back from the name to the email and then to "Someone", treating an empty name like a
    // missing one.
    const std::string who = member.name && !member.name->empty() ? *member.name : member.email;
    post({.identifier = "member." + team.id + "." + member.id,
          .summary = (who.empty() ? std::string("Someone") : who) + " joined " + team.name,
          .body = "They're in as " + TeamRules::withArticle(member.role) + ".",
          .userInfo = workspaceInfo(team)});
}

void TeamNotices::postDriveOpened(const TeamWorkspace& team, const std::string& driveName, const UUID& drive) {
    // Team and drive together form the identifier, so two drives opened at once give two notices.
    // The click data holds just the team, so a click opens the team and not the drive.
    post({.identifier = "drive." + team.id + "." + drive.uppercased(),
          .summary = "You're on " + driveName,
          .body = driveName + " in " + team.name + " is open to you now. Open it from Tarnu's menu.",
          .userInfo = workspaceInfo(team)});
}

// Carries no workspace entry, so a click does not try to open a team the person has left.
void TeamNotices::postDeparture(const std::string& teamName, const std::string& text) {
    post({.identifier = "departed." + UUID::random().uppercased(),
          .summary = "You're no longer in " + teamName,
          .body = text});
}

void TeamNotices::postJoinEnded(const std::string& teamName, const std::string& text) {
    post({.identifier = "joinEnded." + UUID::random().uppercased(),
          .summary = "You weren't added to " + teamName,
          .body = text});
}

// The names become part of the trust notices' identifiers, so renaming one changes them. The
// switch has no default, which lets the compiler warn about a kind added without a name; the last
// return covers a value outside the enumeration.
std::string_view TeamNotices::trustKindName(TrustKind kind) {
    switch (kind) {
        case TrustKind::serviceTrouble:
            return "serviceTrouble";
        case TrustKind::historiesDiffer:
            return "historiesDiffer";
        case TrustKind::switchOffered:
            return "switchOffered";
        case TrustKind::rejoin:
            return "rejoin";
    }
    return "serviceTrouble";
}

// Nothing is remembered here, so a repeated call posts again. The identifier joins team and kind,
// as in "trust.t1.rejoin": the same trouble reuses it, while another kind in that team gets its
// own.
void TeamNotices::postTrust(TrustKind kind, const std::string& text, const TeamWorkspace& team) {
    std::string title;
    switch (kind) {
        case TrustKind::serviceTrouble:
            title = "Tarnu's service isn't answering correctly for " + team.name;
            break;
        case TrustKind::historiesDiffer:
            title = team.name + "'s history doesn't match";
            break;
        case TrustKind::switchOffered:
            title = team.name + "'s admins kept the other history";
            break;
        case TrustKind::rejoin:
            title = "Your keys for " + team.name + " changed on this computer";
            break;
    }
    post({.identifier = "trust." + team.id + "." + std::string(trustKindName(kind)),
          .summary = std::move(title),
          .body = text,
          .userInfo = workspaceInfo(team)});
}

void TeamNotices::withdrawApproval(const TeamApproval& approval) {
    if (quiet_ || !desktop_) return;
    // Must build the same identifier as postApproval, or the notice would stay on screen.
    desktop_->withdraw("approval." + TeamRules::notifiedKey(approval));
}

}  // namespace tarnu
