#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "TarnuCore/Workspace/DriveList.h"
#include "TarnuCrypto/UUID.h"

namespace tarnu {
struct R2Credentials;
struct Workspace;

// What the root model asks of the upload engine.
class Uploader {
  public:
    using PersonalMounts = std::map<UUID, std::string>;
    using TeamMounts = std::map<UUID, std::pair<std::string, UUID>>;
    using TeamDrives = std::map<UUID, DriveInfo>;

    virtual ~Uploader() = default;
    // Whether object-store credentials of the user's own are stored here.
    virtual bool hasOwnCredentials() = 0;
    // Those credentials, read from the key store now.
    virtual std::optional<R2Credentials> loadR2Credentials() const = 0;
    // Uploads under way now, whole-file and streaming alike.
    virtual std::size_t uploadsUnderWay() const = 0;
    virtual void refreshTeamDrives(const PersonalMounts& personal, const TeamMounts& team, const TeamDrives& drives,
                                   const std::set<UUID>& held) = 0;
    virtual void forgetTeam(const std::string& teamId) = 0;
    // A team workspace the team model opened (again).
    virtual void teamOpened(const Workspace&) {}
    virtual int waitingForKeyCount(const std::string& teamId) = 0;
    // Stores the object-store credentials of a KEY=VALUE file (R2_ACCOUNT_ID,
    // R2_ACCESS_KEY_ID, R2_SECRET_ACCESS_KEY, R2_BUCKET; surrounding quotes
    // trimmed) as the "r2-credentials" item. False with `lastError` set when
    // the file cannot be read, lacks a key, or the item cannot be written.
    virtual bool importR2Credentials(const std::filesystem::path& file) = 0;
    // The object store refused the stored keys.
    virtual bool keysRejected() const { return false; }

    // Called with a team id when a team key is missing.
    std::function<void(const std::string&)> onTeamKeyMissing;
    // The last error sentence of the uploader.
    std::optional<std::string> lastError;
};

}  // namespace tarnu
