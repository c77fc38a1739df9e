#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnu {

// The file-provider domain under which the small file-provider program shows
// one remote file, managed on developer flags ("--add-drive", "--evict",
// "--remove-drive"). Linux has no file-provider framework: the manager the
// application gives the model (Tarnu/Mounting's ProviderMountManager) mounts
// the program's folder for the domain instead.
struct FileProviderDomain {
    std::string identifier;
    std::string displayName;
    bool operator==(const FileProviderDomain&) const = default;
};

// An error's description, or nothing for success.
using DomainError = std::optional<std::string>;

// Evicts items of one domain.
class FileProviderItemManager {
  public:
    virtual ~FileProviderItemManager() = default;
    virtual void evict(const std::string& itemIdentifier, std::function<void(DomainError)> completion) = 0;
};

// The platform's file-provider manager. Completions may come on any thread.
class FileProviderManager {
  public:
    virtual ~FileProviderManager() = default;
    virtual void add(const FileProviderDomain& domain, std::function<void(DomainError)> completion) = 0;
    virtual void remove(const FileProviderDomain& domain, std::function<void(DomainError)> completion) = 0;
    virtual void domains(std::function<void(std::vector<FileProviderDomain>, DomainError)> completion) = 0;
    // The manager of one domain's items, or null when there is none.
    virtual std::shared_ptr<FileProviderItemManager> itemManager(const FileProviderDomain& domain) = 0;
};

// The one domain of the application and a one-line account of the last
// operation on it. Its fields change only under its lock; completions may
// arrive on any thread.
class DriveDomain {
  public:
    // The one item the file-provider program serves.
    static constexpr std::string_view servedItem = "spike-video";

    // Identifier "tarnu", display name "Tarnu".
    static const FileProviderDomain& domain();

    explicit DriveDomain(std::shared_ptr<FileProviderManager> manager);

    std::string status() const;
    bool isAdded() const;
    // Called after a field changed to a different value.
    void onChange(std::function<void()> observer);

    void addFinished(DomainError error);
    void removeFinished(DomainError error);
    // Evicts the served item; nothing when the domain has no item manager.
    void evict();
    // Lists the registered domains and updates both fields.
    void refresh();

    // Issues the requests the flags among `arguments` ask for, in the order
    // add, evict, remove. A flag counts when an argument equals it exactly.
    void actOnFlags(const std::vector<std::string>& arguments);

  private:
    void set(std::optional<std::string> status, std::optional<bool> added);

    std::shared_ptr<FileProviderManager> manager_;
    mutable std::mutex lock_;
    std::string status_ = "Checking\u2026";  // guarded by lock_
    bool isAdded_ = false;                   // guarded by lock_
    std::function<void()> observer_;
};

}  // namespace tarnu
