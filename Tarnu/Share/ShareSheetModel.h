#pragma once

#include <QObject>
#include <QPointer>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Tarnu/Share/ShareBuilder.h"
#include "Tarnu/Store/DriveMounts.h"
#include "TarnuCore/Service/TarnuAPI.h"

namespace tarnu {

// The share sheet's state and its operations, on the main thread. Catalogue
// and key-store reads, the share making and the create request run on a
// worker; every field changes on the main thread. A link being made when the
// sheet closes is still made and copied.
class ShareSheetModel : public QObject {
    Q_OBJECT

  public:
    using Expiry = ShareExpiry;

    struct Options {
        Expiry expiry = Expiry::week;
        // When the switch is on, also when empty.
        std::optional<std::string> password;
        std::optional<std::int64_t> limit;
        bool operator==(const Options&) const = default;
    };
    struct Made {
        Options options;
        std::string link;
        bool operator==(const Made&) const = default;
    };

    // What the model reaches outside itself. `standard()` is the
    // application's: the shared service client, the shared key store, the
    // drives' catalogues in the container, the clipboard (the link marked
    // secret for clipboard managers) and the shared MIME database.
    struct Services {
        std::function<std::shared_ptr<TarnuAPI>()> api;
        // The vault master key's item; nothing when there is none.
        std::function<std::optional<Bytes>()> masterKey;
        // A drive's catalogue; empty when missing or unreadable.
        std::function<DriveCatalog(const DriveScope&)> catalog;
        std::function<void(const std::string&)> pasteboard;
        ShareBuilder::TypeOf typeOf;
        // How long `copied` stays on after a copy.
        std::chrono::milliseconds copiedFor{2000};

        static Services standard();
    };

    enum class Field {
        selection,
        refusal,
        expiry,
        usePassword,
        password,
        useLimit,
        limit,
        working,
        copied,
        error,
        made
    };

    static constexpr const char* teamDriveRefusal = "Share links for team drives are coming in a later update.";
    static constexpr const char* vaultLockedError = "Your vault is locked. Unlock it in Settings, under Encryption.";

    ShareSheetModel(std::vector<DriveFile> files, std::optional<std::string> title,
                    std::function<bool(const DriveScope&)> isTeamDrive, Services services = Services::standard(),
                    QObject* parent = nullptr);

    const std::vector<DriveFile>& files() const { return files_; }
    const std::optional<ShareBuilder::Selection>& selection() const { return selection_; }
    const std::optional<std::string>& refusal() const { return refusal_; }
    Expiry expiry() const { return expiry_; }
    bool usePassword() const { return usePassword_; }
    const std::string& password() const { return password_; }
    bool useLimit() const { return useLimit_; }
    std::int64_t limit() const { return limit_; }
    bool working() const { return working_; }
    bool copied() const { return copied_; }
    const std::optional<std::string>& error() const { return error_; }
    const std::optional<Made>& made() const { return made_; }
    const std::optional<std::string>& title() const { return title_; }
    // True while the catalogues are being read for a selection.
    bool loading() const { return loading_; }

    void setExpiry(Expiry expiry);
    void setUsePassword(bool on);
    void setPassword(std::string password);
    void setUseLimit(bool on);
    void setLimit(std::int64_t limit);

    Options options() const;
    bool canMake() const;

    // Builds `selection` or `refusal` from `files` (team drives refused at once).
    void load();
    // One pick per drive, in the order the drives first appear; runs on any
    // thread.
    static std::vector<ShareBuilder::Pick> picks(const std::vector<DriveFile>& files,
                                                 const std::function<DriveCatalog(const DriveScope&)>& catalog);
    static ShareBuilder::Pick pick(const DriveScope& drive, const std::vector<UUID>& files,
                                   const std::function<DriveCatalog(const DriveScope&)>& catalog);

    // The make-link action: copies the last link again when the options are
    // unchanged, else makes a new one.
    void make();
    void copy(const std::string& link);

  signals:
    void changed(ShareSheetModel::Field field);

  private:
    template <class T>
    void set(T& field, T value, Field which);
    bool teamRefusal();
    void applyLoad(std::uint64_t generation, std::optional<ShareBuilder::Selection> selection,
                   std::optional<std::string> refusal);

    std::vector<DriveFile> files_;
    std::optional<ShareBuilder::Selection> selection_;
    std::optional<std::string> refusal_;
    Expiry expiry_ = Expiry::week;
    bool usePassword_ = false;
    std::string password_;
    bool useLimit_ = false;
    std::int64_t limit_ = 10;
    bool working_ = false;
    bool copied_ = false;
    std::optional<std::string> error_;
    std::optional<Made> made_;
    std::optional<std::string> title_;
    std::function<bool(const DriveScope&)> isTeamDrive_;
    std::shared_ptr<const Services> services_;
    bool loading_ = false;
    std::uint64_t loadGeneration_ = 0;
};

}  // namespace tarnu
