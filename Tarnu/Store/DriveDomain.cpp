/*
 * Keeps a short status text and an added flag for one fixed domain, both brought up to date by
 * answers from the file-provider manager. Requests go out through the manager, and each completion
 * ends in set(), which changes the fields under the lock and tells the observer. Successful adds
 * and removes don't set the flag themselves: they ask the manager for its list again, so the flag
 * follows what is registered.
 */
#include "Tarnu/Store/DriveDomain.h"

#include <algorithm>

namespace tarnu {

const FileProviderDomain& DriveDomain::domain() {
    static const FileProviderDomain instance{"tarnu", "Tarnu"};
    return instance;
}

DriveDomain::DriveDomain(std::shared_ptr<FileProviderManager> manager) : manager_(std::move(manager)) {}

std::string DriveDomain::status() const {
    std::lock_guard guard(lock_);
    return status_;
}

bool DriveDomain::isAdded() const {
    std::lock_guard guard(lock_);
    return isAdded_;
}

void DriveDomain::onChange(std::function<void()> observer) { observer_ = std::move(observer); }

// An absent argument leaves its field alone, so a failed add or remove changes the text but keeps
// the last known flag.
void DriveDomain::set(std::optional<std::string> status, std::optional<bool> added) {
    bool changed = false;
    {
        std::lock_guard guard(lock_);
        if (status && *status != status_) {
            status_ = std::move(*status);
            changed = true;
        }
        if (added && *added != isAdded_) {
            isAdded_ = *added;
            changed = true;
        }
    }
    // Called after the lock is released: an observer that reads status() or isAdded() takes the
    // same non-recursive mutex.
    if (changed && observer_) observer_();
}

void DriveDomain::addFinished(DomainError error) {
    if (error)
        set("Add failed: " + *error, std::nullopt);
    else
        refresh();
}

void DriveDomain::removeFinished(DomainError error) {
    if (error)
        set("Remove failed: " + *error, std::nullopt);
    else
        refresh();
}

void DriveDomain::evict() {
    auto items = manager_->itemManager(domain());
    if (!items) return;
    items->evict(std::string(servedItem), [this](DomainError error) {
        set(error ? "Evict failed: " + *error : std::string("Video evicted"), std::nullopt);
    });
}

void DriveDomain::refresh() {
    manager_->domains([this](std::vector<FileProviderDomain> domains, DomainError error) {
        // A failed listing counts as not added. Domains are matched by identifier alone, so a
        // different display name still matches.
        bool added = !error && std::any_of(domains.begin(), domains.end(),
                                           [](auto& d) { return d.identifier == domain().identifier; });
        if (error)
            set("Error: " + *error, added);
        else
            set(added ? "Drive added" : "Drive not added", added);
    });
}

// Requests are issued without waiting for one another's completion, so with several flags the
// final status depends on which completion comes last.
void DriveDomain::actOnFlags(const std::vector<std::string>& arguments) {
    auto has = [&](std::string_view flag) {
        return std::find(arguments.begin(), arguments.end(), flag) != arguments.end();
    };
    if (has("--add-drive")) manager_->add(domain(), [this](DomainError error) { addFinished(std::move(error)); });
    if (has("--evict")) evict();
    if (has("--remove-drive"))
        manager_->remove(domain(), [this](DomainError error) { removeFinished(std::move(error)); });
}

}  // namespace tarnu
