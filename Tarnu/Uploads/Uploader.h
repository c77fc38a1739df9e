#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "TarnuCore/Workspace/DriveList.h"
#include "TarnuCrypto/UUID.h"

namespace tarnu {
struct R2Credentials;
struct Workspace;

// The engine's work as the terminal tells it, read on the main thread.
struct UploadActivity {
    struct File {
        UUID id;
        std::string name;
        std::uint64_t total = 0;
        std::uint64_t done = 0;
        double bytesPerSecond = 0;
        // Still being copied into the drive: `total` is what it has reached.
        bool copying = false;
        bool operator==(const File&) const = default;
    };
    struct Failure {
        UUID id;
        std::string name;
        // The sentence a person reads.
        std::string message;
        // The store did not answer: the file waits for it and goes up once
        // it answers again.
        bool storeAway = false;
        bool operator==(const Failure&) const = default;
    };
    // Uploads under way, whole-file and streaming alike.
    std::vector<File> running;
    // Files of the served drives that wait for an upload and are not under
    // way: queued, held for Wi-Fi, waiting for the store or for a retry.
    std::vector<File> waiting;
    // The files whose last upload failed.
    std::vector<Failure> failures;
    // Files uploaded since the engine started.
    int uploaded = 0;
    // Files still being copied into a served drive: neither running nor
    // waiting yet.
    std::vector<File> staged;
    // Uploaded files whose drive's file list has not taken them yet: a
    // merge is due, under way, or failed last.
    bool listing = false;
    // While the store is away, why (its last failure's words, no period).
    std::optional<std::string> storeAway;
    // Set once the file list's writes lost to another writer
    // UploadRules::conflictsBeforeTelling times in a row: the sentence to tell.
    std::optional<std::string> listConflict;
    bool operator==(const UploadActivity&) const = default;
};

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
    // What is uploading, waiting and failing now.
    virtual UploadActivity activity() const { return {}; }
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
    // Called when the files waiting for some team's key change in number.
    std::function<void()> onWaitingForKeyChanged;
    // Called on the main thread with the paths (in their drive) of the
    // conflict copies a sync published: both versions of a file changed on
    // two computers are kept, the other computer's under its name. Each copy
    // is told once.
    std::function<void(const std::vector<std::string>&)> onConflictCopies;
    // The paths of copies another computer's merge made of this computer's
    // versions, told once as they arrive: the file itself now holds the other
    // computer's version.
    std::function<void(const std::vector<std::string>&)> onOwnVersionsSetAside;
    // Called on the main thread when what `activity()` answers may have
    // changed between two looks: an upload ended, or a file list's sync did.
    std::function<void()> onActivityChanged;
    // The last error sentence of the uploader.
    std::optional<std::string> lastError;
};

}  // namespace tarnu
