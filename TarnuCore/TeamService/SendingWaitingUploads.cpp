// The sending pass of a team's held-back uploads: oldest first, each whose
// drive may be written goes up through a hard link named as the person's file
// (the drive client names the new item after it), and its files go once it
// went through. The first refusal that still holds uploads back ends the pass
// quietly.
//
// One pass per team at a time: a refresh and a trust screen could otherwise
// send one upload twice and pull each other's link away. A second caller waits
// for the running pass and then sends what still waits.
//
// The record's name and id come back from disk: the name must be one safe
// folder entry and the record must be the file its id names, else the upload
// is left alone (it could never be removed and would go up on every pass).

#include <fcntl.h>
#include <unistd.h>

#include <set>
#include <system_error>

#include "TarnuCore/Drive/DriveClient.h"
#include "TarnuCore/Platform/AtomicFile.h"
#include "TarnuCore/Platform/Cancellation.h"
#include "TarnuCore/Platform/PathSafety.h"
#include "TarnuCore/TeamService/TarnuTeamService.h"

namespace tarnu {

namespace {

constexpr std::int64_t uploadChunkSize = 4'194'304;

// The record file its id names holds exactly this upload.
bool recordStands(int directory, const WaitingUpload& upload) {
    std::error_code error;
    const auto bytes = readFileAt(directory, upload.recordName(), error);
    if (!bytes) return false;
    const auto stored = WaitingUpload::decode(*bytes);
    return stored && *stored == upload;
}

}  // namespace

std::vector<WaitingUpload> TarnuTeamService::sendWaiting(const TeamWorkspace& team, std::stop_token stop) {
    if (waitingUploads(team).empty()) return {};
    const TeamContext context = this->context(team, stop);
    return sendWaiting(team, context, stop);
}

std::vector<WaitingUpload> TarnuTeamService::sendWaiting(const TeamWorkspace& team, const TeamContext& context,
                                                         std::stop_token stop) {
    {
        std::unique_lock lock(state_);
        if (!sendDone_.wait(lock, stop, [&] { return !sending_.contains(team.id); })) throw CancellationError();
        sending_.insert(team.id);
    }
    struct Release {
        TarnuTeamService& service;
        const std::string& team;
        ~Release() {
            {
                std::lock_guard lock(service.state_);
                service.sending_.erase(team);
            }
            service.sendDone_.notify_all();
        }
    } release{*this, team.id};

    const auto uploads = waitingUploads(team);
    if (uploads.empty()) return {};
    if (context.blocked || context.role == TeamWorkspace::Role::viewer) return {};
    const DriveList list = context.workspace.list();

    const auto folder = waitingFolder(team.id);
    if (!folder) return {};
    std::error_code error;
    const UniqueFd directory = openDirectory(*folder, error);
    if (!directory) throw std::system_error(error, "cannot open the waiting folder");
    const auto stateFolder = *folder / "state";

    std::vector<WaitingUpload> sent;
    std::set<UUID> seen;
    for (const auto& upload : uploads) {
        throwIfCancelled(stop);
        if (!seen.insert(upload.id).second) continue;
        if (!isSafePathComponent(upload.name) || !recordStands(directory.get(), upload)) continue;
        const DriveInfo* drive = nullptr;
        for (const auto& listed : list.drives)
            if (listed.id == upload.driveId && !listed.deleted) {
                drive = &listed;
                break;
            }
        if (!drive || context.workspace.waitReason(*drive)) continue;

        const std::string sendName = upload.sendFolderName();
        std::error_code ignored;
        const UniqueFd sendFolder = openDirectoryAt(directory.get(), sendName, true, 0700, ignored);
        if (!sendFolder) throw std::system_error(ignored, "cannot make the send folder");
        removeAt(sendFolder.get(), upload.name);
        if (::linkat(directory.get(), upload.dataName().c_str(), sendFolder.get(), upload.name.c_str(), 0) != 0)
            throw std::system_error(std::error_code(errno, std::generic_category()), "cannot link the waiting copy");
        auto clearSendFolder = [&] {
            removeAt(sendFolder.get(), upload.name);
            removeAt(directory.get(), sendName, true);
        };
        try {
            makePrivateFolders(stateFolder);
            const DriveClient client = context.workspace.client(*drive, device_);
            client.upload(*folder / sendName / upload.name, upload.path, stateFolder, uploadChunkSize, {}, stop);
        } catch (const std::exception& failure) {
            clearSendFolder();
            if (waits(failure)) return sent;
            throw;
        }
        removeAt(directory.get(), upload.recordName());
        removeAt(directory.get(), upload.dataName());
        sent.push_back(upload);
        clearSendFolder();
    }
    return sent;
}

}  // namespace tarnu
