#include "TarnuCore/ObjectStore/ConditionalWrites.h"

#include <nlohmann/json.hpp>

#include "TarnuCrypto/UUID.h"

namespace tarnu {

std::string ConditionalWriteSupport::lackingFeature() const {
    if (honoured()) return {};
    if (!ifNoneMatch && !ifMatch) return "conditional writes (If-None-Match: * and If-Match)";
    return ifNoneMatch ? "conditional writes (If-Match)" : "conditional writes (If-None-Match: *)";
}

std::string ConditionalWriteSupport::message() const {
    if (honoured()) return {};
    return "This object store can't keep several computers' changes safe: it ignores " + lackingFeature() +
           ". Catalogue and drive list changes are paused until you import keys for a store that supports them in "
           "Settings → Advanced.";
}

UnsafeStoreError::UnsafeStoreError(ConditionalWriteSupport support)
    : std::runtime_error(support.message()), support_(support) {}

namespace {

// True when the store refused the write's condition.
bool refuses(ObjectStore& store, const std::string& key, const std::string& body, const WriteCondition& condition) {
    try {
        return !store.putObject(key, toBytes(body), condition);
    } catch (const WriteConflict&) {
        return true;
    }
}

}  // namespace

ConditionalWriteSupport probeConditionalWrites(ObjectStore& store, const std::string& probeKey) {
    struct Cleanup {
        ObjectStore& store;
        const std::string& key;
        ~Cleanup() {
            try {
                store.deleteObject(key);
            } catch (...) {
                // A leftover probe object is a few bytes; the trial's answer matters more.
            }
        }
    };
    store.putObject(probeKey, toBytes("first"), WriteCondition::ifNoneExists());
    Cleanup cleanup{store, probeKey};
    auto first = store.getObject(probeKey, std::nullopt);
    if (first.kind != StoredObject::Kind::found)
        throw R2Error::malformedResponse("the store lost an object just written (" + probeKey + ")");
    // Without a tag to go stale, one the store never gave stands in.
    std::string staleTag = first.etag.value_or("\"tarnu-stale-entity-tag\"");
    store.putObject(probeKey, toBytes("second"));

    ConditionalWriteSupport support;
    support.ifNoneMatch = refuses(store, probeKey, "third", WriteCondition::ifNoneExists());
    support.ifMatch = refuses(store, probeKey, "fourth", WriteCondition::ifMatch(staleTag));
    return support;
}

ConditionalWriteGuard::ConditionalWriteGuard(std::shared_ptr<ObjectStore> base, ConditionalWriteSupport support)
    : ForwardingObjectStore(std::move(base)), support_(support) {}

bool ConditionalWriteGuard::putObject(const std::string& key, ByteView data,
                                      const std::optional<WriteCondition>& condition) {
    if (condition) throw UnsafeStoreError(support_);
    return ForwardingObjectStore::putObject(key, data, condition);
}

ConditionalWriteChecks::ConditionalWriteChecks(SharedDefaults defaults) : defaults_(std::move(defaults)) {}

std::string ConditionalWriteChecks::entryName(const R2Credentials& credentials) {
    return credentials.endpoint() + "/" + credentials.bucket;
}

std::optional<ConditionalWriteSupport> ConditionalWriteChecks::remembered(const R2Credentials& credentials) const {
    auto all = defaults_.getValue(defaultsKey);
    if (!all || !all->is_object()) return std::nullopt;
    auto entry = all->find(entryName(credentials));
    if (entry == all->end() || !entry->is_object()) return std::nullopt;
    auto fingerprint = entry->find("keyFingerprint");
    auto ifNoneMatch = entry->find("ifNoneMatch");
    auto ifMatch = entry->find("ifMatch");
    if (fingerprint == entry->end() || !fingerprint->is_string() ||
        fingerprint->get<std::string>() != credentials.keyFingerprint())
        return std::nullopt;
    if (ifNoneMatch == entry->end() || !ifNoneMatch->is_boolean() || ifMatch == entry->end() || !ifMatch->is_boolean())
        return std::nullopt;
    return ConditionalWriteSupport{ifNoneMatch->get<bool>(), ifMatch->get<bool>()};
}

ConditionalWriteSupport ConditionalWriteChecks::check(R2Client& client) {
    const R2Credentials& credentials = client.credentials();
    if (auto known = remembered(credentials)) return *known;
    auto support = probeConditionalWrites(client, "tarnu-checks/conditional-writes-" + UUID::random().lowercased());
    // Read again just before writing, so other stores' answers stay; one lost
    // to a program writing at the very same moment only means another trial.
    auto all = defaults_.getValue(defaultsKey).value_or(nlohmann::json::object());
    if (!all.is_object()) all = nlohmann::json::object();
    all[entryName(credentials)] = {{"keyFingerprint", credentials.keyFingerprint()},
                                   {"ifNoneMatch", support.ifNoneMatch},
                                   {"ifMatch", support.ifMatch}};
    defaults_.setValue(defaultsKey, all);
    return support;
}

std::shared_ptr<ObjectStore> ConditionalWriteChecks::guarded(const std::shared_ptr<R2Client>& client) {
    auto support = check(*client);
    if (support.honoured()) return client;
    return std::make_shared<ConditionalWriteGuard>(client, support);
}

}  // namespace tarnu
