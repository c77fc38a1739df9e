/*
 * Holds one account's share links for a list screen, together with the decrypted owner boxes that
 * give them titles and copyable secrets. Listing and turning off run on detached threads that
 * touch only the services and copied values, then post their result to the main thread, where the
 * state changes and changed is emitted. Load numbers and an account epoch decide whether a result
 * may still be applied. Copying works from the boxes in memory and needs no request.
 */
#include "Tarnu/Share/SharedLinksModel.h"

#include <QCoreApplication>
#include <QPointer>
#include <cmath>
#include <thread>

#include "Tarnu/Share/ShareSheetModel.h"
#include "TarnuCore/Service/TarnuService.h"
#include "TarnuCrypto/Base64.h"
#include "TarnuCrypto/PurposeLabels.h"
#include "TarnuCrypto/Vault.h"

namespace tarnu {
namespace {

// Runs on the main thread, also after the model is gone.
void onMainThread(std::function<void()> work) {
    // The work is posted to the application object rather than to the model, so callers have to
    // test their own pointer to the model. Without an application object the work is dropped.
    if (auto* application = QCoreApplication::instance())
        QMetaObject::invokeMethod(application, std::move(work), Qt::QueuedConnection);
}

// Decodes the base64, decrypts it under the share owner label and reads the JSON inside. Text that
// is not base64 gives the same empty result as a failed decryption or malformed JSON.
std::optional<ShareOwnerBox> openBox(const Vault& vault, const std::string& ownerBox) {
    try {
        const auto sealed = base64Decode(ownerBox);
        if (!sealed) return std::nullopt;
        const Bytes plain = vault.openMetadata(*sealed, labels::shareOwner);
        return nlohmann::json::parse(plain.begin(), plain.end()).get<ShareOwnerBox>();
    } catch (const std::exception&) {
        // A box that does not open leaves the link without a title or copy.
        return std::nullopt;
    }
}

// The singular is the whole text and the plural only a suffix with its space: 1 gives "1 view", 0
// gives "0 views".
QString plural(std::int64_t count, const char* one, const char* many) {
    return count == 1 ? QString::fromUtf8(one) : QString::number(count) + QString::fromUtf8(many);
}

}  // namespace

SharedLinksModel::Services SharedLinksModel::Services::standard() {
    // The sheet's key read and clipboard, so both screens treat the key and
    // the link alike.
    const auto sheet = ShareSheetModel::Services::standard();
    Services services;
    services.api = sheet.api;
    services.masterKey = sheet.masterKey;
    services.pasteboard = sheet.pasteboard;
    services.now = [] { return std::chrono::system_clock::now(); };
    return services;
}

// The services are shared and constant, so a worker still running when the model is destroyed
// keeps them alive.
SharedLinksModel::SharedLinksModel(Services services, QObject* parent)
    : QObject(parent), services_(std::make_shared<const Services>(std::move(services))) {}

void SharedLinksModel::setAccount(std::optional<std::string> userId) {
    if (userId == account_) return;
    account_ = std::move(userId);
    // Loads and turn-offs still under way carry the old epoch, so their results are dropped when
    // they arrive. The load numbers and the running count are not reset, because those loads still
    // report back and lower the count.
    ++epoch_;
    // Nothing of the previous person stays on screen.
    shares_.reset();
    boxes_.clear();
    error_.reset();
    copied_.reset();
    turningOff_.reset();
    copyResets_.clear();
    emit changed();
    load();
}

// The first match wins. An error therefore covers a list that was already loaded, until a later
// listing succeeds or the account changes.
SharedLinksModel::Content SharedLinksModel::content() const {
    if (!account_) return Content::signedOut;
    if (error_) return Content::error;
    if (!shares_) return Content::placeholder;
    if (shares_->empty()) return Content::empty;
    return Content::list;
}

std::chrono::system_clock::time_point SharedLinksModel::now() const {
    return services_->now ? services_->now() : std::chrono::system_clock::now();
}

std::vector<Share> SharedLinksModel::liveShares() const {
    std::vector<Share> live;
    // The time is read once, so one call judges its links against the same moment. Before the
    // first listing the result is empty.
    const auto at = now();
    if (shares_)
        for (const auto& share : *shares_)
            if (isLive(share, at)) live.push_back(share);
    return live;
}

std::vector<Share> SharedLinksModel::endedShares() const {
    std::vector<Share> ended;
    const auto at = now();
    if (shares_)
        for (const auto& share : *shares_)
            if (!isLive(share, at)) ended.push_back(share);
    return ended;
}

QString SharedLinksModel::title(const Share& share) const {
    auto found = boxes_.find(share.id);
    return found == boxes_.end() ? QString::fromUtf8(ownerlessTitle) : QString::fromStdString(found->second.title);
}

// Building the link is the test itself, since it may throw for a bad address or secret. After a
// true answer copy can build it again and look up the box without a guard.
bool SharedLinksModel::canCopy(const Share& share) const {
    auto found = boxes_.find(share.id);
    if (found == boxes_.end()) return false;
    try {
        ShareBuilder::link(share.url, found->second.secret);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Runs on a worker and is given only the services. A missing client or a failed request throws,
// while a missing key does not: the links are then listed without boxes.
SharedLinksModel::Listed SharedLinksModel::list(const Services& services) {
    auto api = services.api ? services.api() : nullptr;
    if (!api) throw std::runtime_error("You're signed out.");
    Listed listed;
    listed.shares = TarnuService::listShares(*api);
    // Only a 256-bit key makes a vault; any other is as good as none.
    const auto key = services.masterKey ? services.masterKey() : std::nullopt;
    if (!key || key->size() != SymmetricKey::size) return listed;
    const Vault vault{SymmetricKey(*key)};
    for (const auto& share : listed.shares) {
        // Should an id appear twice, the later entry decides: its box replaces the earlier one, or
        // removes it if it does not open.
        if (auto box = openBox(vault, share.ownerBox))
            listed.boxes[share.id] = std::move(*box);
        else
            listed.boxes.erase(share.id);
    }
    return listed;
}

void SharedLinksModel::load() {
    if (!account_) return;
    const std::uint64_t number = ++nextLoad_;
    newestLoad_ = number;
    ++running_;
    // The worker only carries the pointer to the model. It is tested back on the main thread,
    // where the model may have been destroyed meanwhile.
    std::thread([self = QPointer(this), number, epoch = epoch_, services = services_] {
        std::optional<Listed> listed;
        std::optional<std::string> error;
        try {
            listed = list(*services);
        } catch (const std::exception& failure) {
            error = failure.what();
        }
        onMainThread([self, number, epoch, listed = std::move(listed), error = std::move(error)]() mutable {
            if (self) self->publish(number, epoch, std::move(listed), std::move(error));
        });
    }).detach();
    emit changed();
}

void SharedLinksModel::publish(std::uint64_t load, std::uint64_t epoch, std::optional<Listed> listed,
                               std::optional<std::string> error) {
    // Counted down before the check for outdated results, so that a dropped load does not leave
    // the model looking busy.
    --running_;
    // A listing overtaken by a newer one, by a turn-off or by another
    // person's sign-in would show links as they no longer are.
    if (epoch != epoch_ || load != newestLoad_ || load <= staleThrough_) {
        emit changed();
        return;
    }
    if (error) {
        // The old links and boxes are kept behind the error. On success both are replaced
        // together, so titles match the links shown.
        error_ = std::move(error);
    } else {
        boxes_ = std::move(listed->boxes);
        shares_ = std::move(listed->shares);
        error_.reset();
    }
    emit changed();
}

void SharedLinksModel::copy(const Share& share) {
    if (!canCopy(share)) return;
    if (services_->pasteboard) services_->pasteboard(ShareBuilder::link(share.url, boxes_.at(share.id).secret));
    copied_ = share.id;
    std::erase_if(copyResets_, [](const Delay& delay) { return !delay.pending(); });
    // Each copy waits on its own: copying again does not lengthen the first.
    copyResets_.push_back(ViewClock::shared()->after(services_->copiedFor, this, [this, id = share.id] {
        // Another link may have been copied since. With a two-second delay, A copied at 0 s and B
        // at 1 s, A's reset at 2 s does nothing and B's at 3 s clears the mark.
        if (copied_ != id) return;
        copied_.reset();
        emit changed();
    }));
    emit changed();
}

void SharedLinksModel::askTurnOff(const Share& share) {
    turningOff_ = share;
    emit changed();
}

void SharedLinksModel::confirmTurnOff() {
    // Moving from an optional leaves it holding a value, hence the reset. A second confirmation
    // then finds no share and sends nothing.
    auto share = std::move(turningOff_);
    turningOff_.reset();
    emit changed();
    if (share) turnOff(*share);
}

void SharedLinksModel::cancelTurnOff() {
    turningOff_.reset();
    emit changed();
}

// The link keeps its old state on screen until the service answers, and then its entry is replaced
// by the returned one.
void SharedLinksModel::turnOff(const Share& share) {
    // Listings started before this request may answer with the link still live.
    const std::uint64_t before = nextLoad_;
    std::thread([self = QPointer(this), before, epoch = epoch_, id = share.id, services = services_] {
        std::optional<Share> changedShare;
        std::optional<std::string> error;
        try {
            auto api = services->api ? services->api() : nullptr;
            if (!api) throw std::runtime_error("You're signed out.");
            changedShare = TarnuService::revokeShare(*api, id);
        } catch (const std::exception& failure) {
            error = failure.what();
        }
        onMainThread([self, before, epoch, changedShare = std::move(changedShare), error = std::move(error)] {
            if (!self || epoch != self->epoch_) return;
            if (error) {
                self->error_ = error;
            } else {
                // Turn-offs may finish out of order, so the mark never moves back: 5 followed by 3
                // stays at 5.
                self->staleThrough_ = std::max(self->staleThrough_, before);
                if (self->shares_)
                    for (auto& listed : *self->shares_)
                        if (listed.id == changedShare->id) listed = *changedShare;
            }
            emit self->changed();
        });
    }).detach();
}

// A link the service still calls live counts as ended once its time has passed. An expiry equal to
// now is already over, which agrees with statusText.
bool SharedLinksModel::isLive(const Share& share, std::chrono::system_clock::time_point now) {
    if (share.state != "live") return false;
    if (!share.expiresAt) return true;
    return std::chrono::system_clock::time_point(std::chrono::seconds(*share.expiresAt)) > now;
}

QString SharedLinksModel::statusText(const Share& share, std::chrono::system_clock::time_point now) {
    if (share.state == "revoked") return QStringLiteral("Turned off");
    if (share.state == "limit_reached") return QStringLiteral("Download limit reached");
    if (share.state == "expired") return QStringLiteral("Expired");
    if (!share.expiresAt) return QStringLiteral("Never expires");
    const auto expiry = std::chrono::system_clock::time_point(std::chrono::seconds(*share.expiresAt));
    const double x = std::chrono::duration<double>(expiry - now).count();
    if (x <= 0) return QStringLiteral("Expired");
    // From a full day on, days are rounded: 129600 s is 1.5 days and reads 2 days. Below that,
    // hours are rounded up: 86399 s reads 24 hours, 3601 s reads 2 hours and 3600 s reads "within
    // an hour".
    if (x >= 86400) {
        // Halves away from zero.
        const auto days = std::llround(x / 86400);
        return days == 1 ? QStringLiteral("Expires in 1 day") : QStringLiteral("Expires in %1 days").arg(days);
    }
    const auto hours = static_cast<long long>(std::ceil(x / 3600));
    if (hours <= 1) return QStringLiteral("Expires within an hour");
    return QStringLiteral("Expires in %1 hours").arg(hours);
}

// Three views and one download with a limit of ten give "3 views · 1 download of 10"; the limit
// part is left out when there is none.
QString SharedLinksModel::countsText(const Share& share) {
    QString text = plural(share.views, "1 view", " views") + QStringLiteral(" \u00B7 ") +
                   plural(share.downloads, "1 download", " downloads");
    if (share.downloadLimit) text += QStringLiteral(" of ") + QString::number(*share.downloadLimit);
    return text;
}

}  // namespace tarnu
