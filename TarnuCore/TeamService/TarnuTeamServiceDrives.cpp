// Restricted drives as the team context meets them: a drive key made on this
// computer is kept, sealed with the account vault, from before its drive's
// genesis entry until the service holds it wrapped for everyone on the
// drive, and every later pass over the team hands kept keys over again. A
// fork is never recorded in a drive log it cannot write.

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "TarnuCore/Platform/AtomicFile.h"
#include "TarnuCore/Platform/Cancellation.h"
#include "TarnuCore/Platform/PathSafety.h"
#include "TarnuCore/TeamService/TarnuTeamService.h"
#include "TarnuCrypto/DriveKey.h"
#include "TarnuCrypto/PurposeLabels.h"

namespace tarnu {

namespace {

constexpr const char* keptFolderName = "drive-keys";

// A kept-key file name split at its last full stop (a UUID text has none), so
// a team id holding full stops still names its own files: the team id and
// the drive, or nothing.
std::optional<std::pair<std::string, UUID>> keptName(const std::string& name) {
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    auto drive = UUID::parse(std::string_view(name).substr(dot + 1));
    if (!drive) return std::nullopt;
    return std::pair<std::string, UUID>(name.substr(0, dot), *drive);
}

std::optional<SymmetricKey> openKept(const Vault& vault, const std::filesystem::path& file) noexcept {
    try {
        std::error_code error;
        auto sealed = readFile(file, error);
        // 12-byte nonce, 32 bytes, 16-byte tag: anything else is not ours.
        if (!sealed || sealed->size() != 60) return std::nullopt;
        Bytes key = vault.openMetadata(*sealed, labels::keptDriveKey);
        if (key.size() != SymmetricKey::size) return std::nullopt;
        return SymmetricKey(key);
    } catch (...) {
        return std::nullopt;
    }
}

void removeQuietly(const std::filesystem::path& file) noexcept {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
}

}  // namespace

std::optional<std::filesystem::path> TarnuTeamService::keptDriveKeyURL(const std::string& team,
                                                                       const UUID& drive) const {
    // The team id comes from the service: it names one file inside the
    // folder or none at all.
    const std::string name = team + "." + drive.lowercased();
    if (!isSafePathComponent(team) || !isSafePathComponent(name)) return std::nullopt;
    return containedJoin(stateDirectory_ / keptFolderName, name);
}

void TarnuTeamService::keepDriveKey(const SymmetricKey& key, const std::string& team, const UUID& drive) const {
    auto file = keptDriveKeyURL(team, drive);
    if (!file) throw std::invalid_argument("The team id \"" + team + "\" cannot name a kept drive key file.");
    if (auto error = makePrivateFolders(file->parent_path()))
        throw std::system_error(error, "cannot make the folder of kept drive keys");
    const Bytes sealed = vault_->sealMetadata(key.bytes(), labels::keptDriveKey);
    if (auto error = writeFileAtomically(*file, sealed, 0600))
        throw std::system_error(error, "cannot keep the drive key");
}

std::optional<SymmetricKey> TarnuTeamService::keptDriveKey(const std::string& team, const UUID& drive) const noexcept {
    try {
        auto file = keptDriveKeyURL(team, drive);
        if (!file) return std::nullopt;
        return openKept(*vault_, *file);
    } catch (...) {
        return std::nullopt;
    }
}

void TarnuTeamService::forgetKeptDriveKey(const std::string& team, const UUID& drive) const noexcept {
    try {
        if (auto file = keptDriveKeyURL(team, drive)) removeQuietly(*file);
    } catch (...) {
    }
}

bool TarnuTeamService::sendKeptDriveKeys(const TeamContext& context, std::stop_token stop) {
    if (!context.view) return false;
    const TeamLog& teamLog = context.view->log;
    // A view without a verified state cannot say which keys are usable;
    // deleting on its word could lose the only copy of a key.
    (void)context.view->headState(context.team.name);
    const auto states = static_cast<std::int64_t>(teamLog.states().size());

    std::vector<std::filesystem::path> files;
    {
        std::error_code error;
        std::filesystem::directory_iterator entries(stateDirectory_ / keptFolderName, error);
        for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error))
            files.push_back(entries->path());
    }
    std::sort(files.begin(), files.end());

    bool sent = false;
    for (const auto& file : files) {
        throwIfCancelled(stop);
        auto name = keptName(file.filename().string());
        if (!name || name->first != context.team.id) continue;
        const UUID& drive = name->second;
        auto key = openKept(*vault_, file);
        if (!key) continue;
        auto view = context.drives.find(drive);
        if (view == context.drives.end() || view->second.log.entries().empty()) continue;

        const DriveLogEntry& first = view->second.log.entries().front().content;
        const auto* genesis = std::get_if<DriveOp::Genesis>(&first.op.payload);
        const auto hash = DriveKeyGrant::keyHash(*key);
        const bool matches = genesis && first.by == context.me.id && genesis->d == Bytes(hash.begin(), hash.end()) &&
                             first.teamRef.seq >= 1 && first.teamRef.seq <= states;
        // A key the log does not commit to can never be needed.
        if (!matches) {
            removeQuietly(file);
            continue;
        }
        if (auto held = context.workspace.driveVaults.find(drive);
            held != context.workspace.driveVaults.end() && held->second.contains(1)) {
            removeQuietly(file);
            continue;
        }

        const TeamState& then = teamLog.states()[static_cast<std::size_t>(first.teamRef.seq - 1)];
        std::vector<api::DriveKey> keys;
        for (const auto& person : genesis->people) {
            const TeamState::Member* member = then.members.find(person.userId);
            if (!member) continue;
            keys.emplace_back(person.userId, 1, DriveKey::wrap(*key, context.team.id, drive, 1, member->x25519));
        }
        api_->putDriveKeys(context.team.id, drive, keys, stop);
        removeQuietly(file);
        sent = true;
    }
    return sent;
}

}  // namespace tarnu
