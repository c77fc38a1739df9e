// Uploads held back on this computer: the record format, the rule for which
// refusals hold an upload back, queuing, listing and the upload entry that
// holds a file back instead of failing it.
//
// The waiting folder is one level per team under the state folder; the team
// id comes from the service, so it is used only when it is one safe folder
// name, and every entry inside is reached relative to the folder's
// descriptor.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

#include "TarnuCore/Drive/DriveClient.h"
#include "TarnuCore/Platform/AtomicFile.h"
#include "TarnuCore/Platform/ISO8601.h"
#include "TarnuCore/Platform/PathSafety.h"
#include "TarnuCore/TeamService/TarnuTeamService.h"

namespace tarnu {

namespace {

constexpr std::int64_t uploadChunkSize = 4'194'304;

std::system_error fileError(int code, const std::string& what) {
    return std::system_error(std::error_code(code, std::generic_category()), what);
}

// Copies the source into `name` inside the folder, 0600 whatever the umask
// and the source's own mode: the copy is the person's plaintext. A partial
// copy is removed again.
void copyPrivately(const std::filesystem::path& source, int directory, const std::string& name) {
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) throw fileError(errno, "cannot open " + source.string());
    UniqueFd input(in);
    std::error_code error;
    UniqueFd output = openAt(directory, name, O_WRONLY | O_CREAT | O_EXCL, 0600, error);
    if (!output) throw std::system_error(error, "cannot create the copy of " + source.filename().string());
    auto fail = [&](int code) {
        output = UniqueFd();
        removeAt(directory, name);
        return fileError(code, "cannot copy " + source.filename().string());
    };
    if (::fchmod(output.get(), 0600) != 0) throw fail(errno);
    std::vector<char> buffer(1 << 20);
    while (true) {
        const ssize_t got = ::read(input.get(), buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            throw fail(errno);
        }
        if (got == 0) break;
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = ::write(output.get(), buffer.data() + done, static_cast<std::size_t>(got - done));
            if (put < 0) {
                if (errno == EINTR) continue;
                throw fail(errno);
            }
            done += put;
        }
    }
    if (::fsync(output.get()) != 0) throw fail(errno);
}

}  // namespace

Bytes WaitingUpload::encoded() const {
    nlohmann::ordered_json json;
    json["id"] = id.uppercased();
    json["workspaceId"] = workspaceId;
    json["driveId"] = driveId.uppercased();
    json["path"] = path;
    json["name"] = name;
    json["size"] = size;
    json["queued"] = wholeSecondISO8601(queued);
    const std::string text = json.dump();
    return Bytes(text.begin(), text.end());
}

std::optional<WaitingUpload> WaitingUpload::decode(ByteView bytes) {
    const auto json = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (!json.is_object()) return std::nullopt;
    auto text = [&](const char* key) -> std::optional<std::string> {
        auto found = json.find(key);
        if (found == json.end() || !found->is_string()) return std::nullopt;
        return found->get<std::string>();
    };
    const auto id = text("id");
    const auto workspaceId = text("workspaceId");
    const auto driveId = text("driveId");
    const auto path = text("path");
    const auto name = text("name");
    const auto queued = text("queued");
    const auto size = json.find("size");
    if (!id || !workspaceId || !driveId || !path || !name || !queued || size == json.end() ||
        !size->is_number_unsigned())
        return std::nullopt;
    const auto parsedId = UUID::parse(*id);
    const auto parsedDrive = UUID::parse(*driveId);
    const auto date = parseWholeSecondISO8601(*queued);
    if (!parsedId || !parsedDrive || !date) return std::nullopt;
    return WaitingUpload{*parsedId, *workspaceId, *parsedDrive, *path, *name, size->get<std::uint64_t>(), *date};
}

bool TarnuTeamService::waits(const TeamError& error) { return error.isKeyWait(); }

bool TarnuTeamService::waits(const std::exception& error) {
    const auto* team = dynamic_cast<const TeamError*>(&error);
    return team && waits(*team);
}

std::optional<std::filesystem::path> TarnuTeamService::waitingFolder(const std::string& team) const {
    return containedJoin(stateDirectory_, "waiting", team);
}

WaitingUpload TarnuTeamService::queueUpload(const std::filesystem::path& file, const std::string& path,
                                            const DriveInfo& drive, const TeamWorkspace& team) {
    const auto folder = waitingFolder(team.id);
    if (!folder) throw fileError(EINVAL, "the team id is not a folder name");
    if (auto error = makePrivateFolders(*folder)) throw std::system_error(error, "cannot make the waiting folder");
    std::error_code error;
    const UniqueFd directory = openDirectory(*folder, error);
    if (!directory) throw std::system_error(error, "cannot open the waiting folder");

    std::error_code sizeError;
    const auto size = std::filesystem::file_size(file, sizeError);
    WaitingUpload upload{UUID::random(),       team.id, drive.id, path, file.filename().string(),
                         sizeError ? 0 : size, now()};
    copyPrivately(file, directory.get(), upload.dataName());
    if (auto written = writeFileAtomicallyAt(directory.get(), upload.recordName(), upload.encoded(), 0600)) {
        // Never listed or sent without its record: only a leftover copy of
        // the person's plaintext.
        removeAt(directory.get(), upload.dataName());
        throw std::system_error(written, "cannot write the waiting record");
    }
    return upload;
}

std::vector<WaitingUpload> TarnuTeamService::waitingUploads(const TeamWorkspace& team) const {
    std::vector<WaitingUpload> uploads;
    const auto folder = waitingFolder(team.id);
    if (!folder) return uploads;
    std::error_code error;
    const UniqueFd directory = openDirectory(*folder, error);
    if (!directory) return uploads;
    for (const auto& name : listNames(directory.get())) {
        if (name.size() <= 5 || !name.ends_with(".json")) continue;
        std::error_code readError;
        const auto bytes = readFileAt(directory.get(), name, readError);
        if (!bytes) continue;
        if (auto upload = WaitingUpload::decode(*bytes)) uploads.push_back(std::move(*upload));
    }
    std::sort(uploads.begin(), uploads.end(), [](const WaitingUpload& a, const WaitingUpload& b) {
        if (a.queued != b.queued) return a.queued < b.queued;
        return a.id.uppercased() < b.id.uppercased();
    });
    return uploads;
}

UploadOutcome TarnuTeamService::upload(const std::filesystem::path& file, const std::string& path,
                                       const DriveInfo& drive, const TeamWorkspace& team,
                                       const std::filesystem::path& uploadState, std::stop_token stop) {
    const TeamContext context = this->context(team, stop);
    const DriveInfo row = context.workspace.current(drive);
    try {
        // The drive client sees only a drive's own wait; a team whose writes
        // wait as a whole must not take new data either.
        if (context.blocked) throw *context.blocked;
        const DriveClient client = context.workspace.client(row, device_);
        return UploadOutcome{
            UploadOutcome::Uploaded{client.upload(file, path, uploadState, uploadChunkSize, {}, stop)}};
    } catch (const TeamError& error) {
        if (!waits(error)) throw;
        return UploadOutcome{UploadOutcome::Waiting{queueUpload(file, path, row, team), error}};
    }
}

}  // namespace tarnu
