#pragma once

#include <QObject>
#include <QString>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Tarnu/Design/ViewClock.h"
#include "Tarnu/Share/ShareBuilder.h"
#include "TarnuCore/Service/ShareRecords.h"
#include "TarnuCore/Service/TarnuAPI.h"

namespace tarnu {

// The state of the shared links pane, on the main thread: the signed-in
// person's links as last listed, their opened owner boxes, the last error,
// the link copied last and the link waiting for its turn-off confirmation.
// Listings and turn-offs run on a worker; only the newest listing of the
// current person publishes.
class SharedLinksModel : public QObject {
    Q_OBJECT

  public:
    // What the model reaches outside itself. `standard()` is the
    // application's: the shared service client, the shared key store, the
    // clipboard (marked secret) and the wall clock.
    struct Services {
        std::function<std::shared_ptr<TarnuAPI>()> api;
        // The vault master key's item; nothing when there is none.
        std::function<std::optional<Bytes>()> masterKey;
        std::function<void(const std::string&)> pasteboard;
        std::function<std::chrono::system_clock::time_point()> now;
        // How long `copied` stays on after a copy, on the view clock.
        double copiedFor = 2;

        static Services standard();
    };

    // What the pane shows; the first that fits.
    enum class Content { signedOut, error, placeholder, empty, list };

    static constexpr const char* ownerlessTitle = "Shared link";

    explicit SharedLinksModel(Services services = Services::standard(), QObject* parent = nullptr);

    // The signed-in user's id, or nothing when signed out. A change of id
    // discards every listing and turn-off still running and lists anew.
    void setAccount(std::optional<std::string> userId);
    const std::optional<std::string>& account() const { return account_; }

    const std::optional<std::vector<Share>>& shares() const { return shares_; }
    const std::optional<std::string>& error() const { return error_; }
    const std::map<std::string, ShareOwnerBox>& boxes() const { return boxes_; }
    const std::optional<std::string>& copied() const { return copied_; }
    const std::optional<Share>& turningOff() const { return turningOff_; }
    // True while a listing is running.
    bool loading() const { return running_ > 0; }

    Content content() const;
    std::chrono::system_clock::time_point now() const;
    // The service's order kept within each list.
    std::vector<Share> liveShares() const;
    std::vector<Share> endedShares() const;
    // The box's title, or "Shared link".
    QString title(const Share& share) const;
    // A box is open for the link and its address may be handed out.
    bool canCopy(const Share& share) const;

    // Lists the links, opens their boxes and publishes the result.
    void load();
    // Puts the link's address, "#" and its secret on the clipboard.
    void copy(const Share& share);
    // The confirmation: ask, then confirm or cancel.
    void askTurnOff(const Share& share);
    void confirmTurnOff();
    void cancelTurnOff();
    void turnOff(const Share& share);

    static bool isLive(const Share& share, std::chrono::system_clock::time_point now);
    static QString statusText(const Share& share, std::chrono::system_clock::time_point now);
    static QString countsText(const Share& share);

  signals:
    void changed();

  private:
    struct Listed {
        std::vector<Share> shares;
        std::map<std::string, ShareOwnerBox> boxes;
    };
    static Listed list(const Services& services);
    void publish(std::uint64_t load, std::uint64_t epoch, std::optional<Listed> listed,
                 std::optional<std::string> error);

    std::shared_ptr<const Services> services_;
    std::optional<std::string> account_;
    std::optional<std::vector<Share>> shares_;
    std::optional<std::string> error_;
    std::map<std::string, ShareOwnerBox> boxes_;
    std::optional<std::string> copied_;
    std::optional<Share> turningOff_;
    std::vector<Delay> copyResets_;
    // Every listing has a number; only the newest one may publish. A change
    // of account or a landed turn-off makes every earlier one stale.
    std::uint64_t nextLoad_ = 0;
    std::uint64_t newestLoad_ = 0;
    std::uint64_t staleThrough_ = 0;
    // Changes with the account, so that nothing of another person lands.
    std::uint64_t epoch_ = 0;
    int running_ = 0;
};

}  // namespace tarnu
