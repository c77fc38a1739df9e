#pragma once

#include <QObject>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Tarnu/MainThread/MainQueue.h"
#include "Tarnu/Store/CopyToMyDrive.h"
#include "Tarnu/Store/DriveMounts.h"
#include "TarnuCore/Platform/DesktopNotifications.h"
#include "TarnuCore/Teams/TeamTypes.h"

namespace tarnu {

// The application's desktop notices about team events: comments, copies into
// the person's own drive, people waiting for approval, owner changes, joins
// and trust states, an ownership offer, someone joining a team the person
// manages and a private drive opened to them. A click opens the team or the
// commented file. Three memories in the application's own defaults make an
// approval and an offer announced once and an owner change announced only
// when it happens, across launches.
//
// Lives on the main thread; the copy notices may also be posted from the
// copy's worker thread (they touch only the desktop's queue).
class TeamNotices final : public QObject, public CopyToMyDrive::Notices {
    Q_OBJECT

  public:
    // The kinds of a team's trust banner, by their stored names.
    enum class TrustKind { serviceTrouble, historiesDiffer, switchOffered, rejoin };

    static constexpr std::size_t notifiedLimit = 200;

    // `defaults`: the folder of the application's own defaults file; nothing:
    // no memory is kept. `arguments`: the command line, the program's path
    // first; any later argument that begins with "--" (a developer launch)
    // makes these notices quiet: nothing is posted or withdrawn, while the
    // memories are still kept.
    TeamNotices(std::shared_ptr<DesktopNotifications> desktop, std::optional<std::filesystem::path> defaults,
                const std::vector<std::string>& arguments, QObject* parent = nullptr);
    ~TeamNotices() override;

    bool quiet() const { return quiet_; }

    // The handler a click on a team notice calls with the team identifier;
    // from now on clicks reach this object.
    void setOnOpen(std::function<void(const std::string&)> handler);
    // The handler a click on a comment notice that names a file calls.
    void setOnOpenComments(std::function<void(const DriveFile&)> handler);

    void postComment(const std::string& identifier, const std::string& title, const std::string& body,
                     const std::optional<DriveFile>& file);
    void postCopyFailed(const std::string& body) override;
    void postCopied(const std::vector<std::string>& names, const std::string& driveName) override;
    // Remembers the approval first (also when quiet), then posts it.
    void postApproval(const TeamApproval& approval, const TeamWorkspace& team);
    // Called for every team after every refresh of the team list: posts only
    // when the remembered owner changed; the first sighting is silent.
    void postOwnerChange(const TeamWorkspace& team, const std::optional<std::string>& me);
    void postJoined(const TeamWorkspace& team);
    // Called for every team after every refresh of the team list: posts an
    // ownership offer made to `me` (a user id) and not yet accepted, once
    // per offer, across launches.
    void postOwnerOffer(const TeamWorkspace& team, const std::optional<std::string>& me);
    // Someone the person did not add here is now in a team they manage.
    void postMemberJoined(const TeamWorkspace& team, const TeamMember& member);
    // A private drive that was closed to the person now opens for them.
    void postDriveOpened(const TeamWorkspace& team, const std::string& driveName, const UUID& drive);
    // The person is no longer in a team; `text` says what became of its drives.
    void postDeparture(const std::string& teamName, const std::string& text);
    // A join that waited and will not go through; `text` says why.
    void postJoinEnded(const std::string& teamName, const std::string& text);
    // `text` is the banner's text.
    void postTrust(TrustKind kind, const std::string& text, const TeamWorkspace& team);
    // Closes the approval's notice; it stays remembered, so it is not
    // announced again.
    void withdrawApproval(const TeamApproval& approval);

    // The approval keys already announced, for the poll to leave out.
    std::set<std::string> notified() const;

    static std::string_view trustKindName(TrustKind kind);

  private:
    void post(KeyedNotification notice);
    void listen();
    void rememberNotified(const std::string& key);
    void route(const KeyedNotification::UserInfo& userInfo);

    const std::shared_ptr<DesktopNotifications> desktop_;
    const std::optional<std::filesystem::path> defaults_;
    const bool quiet_;
    // Set by the first post, which may come from a copy's worker thread.
    std::atomic<bool> asked_{false};
    std::function<void(const std::string&)> onOpen_;
    std::function<void(const DriveFile&)> onOpenComments_;
    MainQueue main_;
};

}  // namespace tarnu
