/*
 * Finds out by trial whether an object store honours conditional writes, remembers the answer per
 * store, and blocks such writes where it doesn't. ConditionalWriteChecks::guarded is where the
 * steps meet: it takes a remembered answer or runs the trial, hands the entity tag form to the
 * client, and returns either the client itself or a ConditionalWriteGuard around it. Remembered
 * answers live in the shared defaults as one JSON object, tied to the key that was in use when the
 * trial ran.
 */
#include "TarnuCore/ObjectStore/ConditionalWrites.h"

#include <nlohmann/json.hpp>

#include "TarnuCrypto/UUID.h"

namespace tarnu {

namespace {

// Empty when both conditions are honoured; the callers rely on that to leave this part out of
// their text.
std::string ignoredFeature(const ConditionalWriteSupport& support) {
    if (!support.ifNoneMatch && !support.ifMatch) return "conditional writes (If-None-Match: * and If-Match)";
    if (!support.ifNoneMatch) return "conditional writes (If-None-Match: *)";
    if (!support.ifMatch) return "conditional writes (If-Match)";
    return {};
}

}  // namespace

// Joins up to two separate findings: conditions the store ignores, and a refusal of the tag that
// is in fact current. The result is empty when neither applies.
std::string ConditionalWriteSupport::lackingFeature() const {
    std::string ignored = ignoredFeature(*this);
    if (ifMatchCurrent) return ignored;
    const std::string current = "conditional writes (If-Match with the current entity tag)";
    return ignored.empty() ? current : ignored + " and " + current;
}

std::string ConditionalWriteSupport::message() const {
    if (honoured()) return {};
    std::string fault;
    if (std::string ignored = ignoredFeature(*this); !ignored.empty()) fault = "ignores " + ignored;
    // The " and " appears only after an earlier finding, so the sentence reads properly with one
    // fault or with both.
    if (!ifMatchCurrent)
        fault += std::string(fault.empty() ? "" : " and ") +
                 "refuses every write whose If-Match names the object's current entity tag, with its quotes or "
                 "without";
    return "This object store can't keep several computers' changes safe: it " + fault +
           ". Catalogue and drive list changes are paused until you import keys for a store that supports them in "
           "Settings → Advanced.";
}

UnsafeStoreError::UnsafeStoreError(ConditionalWriteSupport support)
    : std::runtime_error(support.message()), support_(support) {}

namespace {

// True when the store refused the write's condition.
bool refuses(ObjectStore& store, const std::string& key, const std::string& body, const WriteCondition& condition) {
    // A refusal may arrive as a false result or as a WriteConflict, and both count. Other
    // exceptions pass through, so a failed connection ends the trial instead of being recorded as
    // an answer about the store.
    try {
        return !store.putObject(key, toBytes(body), condition);
    } catch (const WriteConflict&) {
        return true;
    }
}

}  // namespace

// Writes a scratch object twice to obtain an outdated and a current entity tag, then attempts
// three conditional writes and notes which are refused. Each body differs from the others. A
// transport or store failure throws, and no partial answer is returned.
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
    // The key must not be in use yet, as this write is made on the condition that no object exists
    // there. The later "third" write repeats the condition when the object does exist.
    store.putObject(probeKey, toBytes("first"), WriteCondition::ifNoneExists());
    // Created only after the first write went through, so from here on the object is deleted on
    // each way out, including the throws below.
    Cleanup cleanup{store, probeKey};
    auto first = store.getObject(probeKey, std::nullopt);
    if (first.kind != StoredObject::Kind::found)
        throw R2Error::malformedResponse("the store lost an object just written (" + probeKey + ")");
    // Without a tag to go stale, one the store never gave stands in.
    std::string staleTag = first.etag.value_or("\"tarnu-stale-entity-tag\"");
    // Unconditional and with other bytes, so that a tag derived from the content changes and the
    // first one becomes outdated.
    store.putObject(probeKey, toBytes("second"));
    auto second = store.getObject(probeKey, std::nullopt);
    if (second.kind != StoredObject::Kind::found)
        throw R2Error::malformedResponse("the store lost an object just written (" + probeKey + ")");

    ConditionalWriteSupport support;
    support.ifNoneMatch = refuses(store, probeKey, "third", WriteCondition::ifNoneExists());
    // The current tag first: a store that refused it would refuse the stale
    // one too and so look safe.
    support.ifMatchCurrent = second.etag && !refuses(store, probeKey, "fourth", WriteCondition::ifMatch(*second.etag));
    support.ifMatch = refuses(store, probeKey, "fifth", WriteCondition::ifMatch(staleTag));
    // Read after the If-Match attempts, since those are what can teach the client the form. Other
    // kinds of store keep the default form.
    if (auto* client = dynamic_cast<R2Client*>(&store)) support.tagForm = client->entityTagForm();
    return support;
}

ConditionalWriteGuard::ConditionalWriteGuard(std::shared_ptr<ObjectStore> base, ConditionalWriteSupport support)
    : ForwardingObjectStore(std::move(base)), support_(support) {}

bool ConditionalWriteGuard::putObject(const std::string& key, ByteView data,
                                      const std::optional<WriteCondition>& condition) {
    // Thrown before the base store is contacted, so a write that depends on its condition can't go
    // through unchecked. Writes without a condition, reads and the rest are forwarded.
    if (condition) throw UnsafeStoreError(support_);
    return ForwardingObjectStore::putObject(key, data, condition);
}

ConditionalWriteChecks::ConditionalWriteChecks(SharedDefaults defaults) : defaults_(std::move(defaults)) {}

// The key isn't part of the name, so a store and bucket have one entry; a trial made with another
// key replaces it.
std::string ConditionalWriteChecks::entryName(const R2Credentials& credentials) {
    return credentials.endpoint() + "/" + credentials.bucket;
}

namespace {

// Entries kept before the current tag was tried say nothing of it: the
// client learns the form at its first refused write.
ConditionalWriteSupport supportOf(const nlohmann::json& entry) {
    // Both fields must be present as booleans, or the JSON library throws; remembered() tests for
    // that before calling.
    ConditionalWriteSupport support{entry.at("ifNoneMatch").get<bool>(), entry.at("ifMatch").get<bool>()};
    if (auto current = entry.find("ifMatchCurrent"); current != entry.end() && current->is_boolean())
        support.ifMatchCurrent = current->get<bool>();
    // A form name that isn't recognised falls back to quoted rather than discarding the whole
    // entry.
    if (auto form = entry.find("ifMatchForm"); form != entry.end() && form->is_string())
        support.tagForm = entityTagFormNamed(form->get<std::string>()).value_or(EntityTagForm::quoted);
    return support;
}

}  // namespace

// An absent or damaged entry, or one made with another key, counts as no answer, which makes
// check() run the trial again.
std::optional<ConditionalWriteSupport> ConditionalWriteChecks::remembered(const R2Credentials& credentials) const {
    auto all = defaults_.getValue(defaultsKey);
    if (!all || !all->is_object()) return std::nullopt;
    auto entry = all->find(entryName(credentials));
    if (entry == all->end() || !entry->is_object()) return std::nullopt;
    auto fingerprint = entry->find("keyFingerprint");
    auto ifNoneMatch = entry->find("ifNoneMatch");
    auto ifMatch = entry->find("ifMatch");
    // The type is tested before the value is read, because get<std::string>() throws on anything
    // but a string.
    if (fingerprint == entry->end() || !fingerprint->is_string() ||
        fingerprint->get<std::string>() != credentials.keyFingerprint())
        return std::nullopt;
    if (ifNoneMatch == entry->end() || !ifNoneMatch->is_boolean() || ifMatch == entry->end() || !ifMatch->is_boolean())
        return std::nullopt;
    return supportOf(*entry);
}

// Contacts the store only when nothing usable is remembered. If the trial throws, nothing is kept
// and the next call tries again.
ConditionalWriteSupport ConditionalWriteChecks::check(R2Client& client) {
    const R2Credentials& credentials = client.credentials();
    if (auto known = remembered(credentials)) return *known;
    // A random name for each trial keeps computers that test the same bucket at once from
    // disturbing each other's object.
    auto support = probeConditionalWrites(client, "tarnu-checks/conditional-writes-" + UUID::random().lowercased());
    keep(credentials, support);
    return support;
}

void ConditionalWriteChecks::keep(const R2Credentials& credentials, const ConditionalWriteSupport& support) {
    // Read again just before writing, so other stores' answers stay; one lost
    // to a program writing at the very same moment only means another trial.
    auto all = defaults_.getValue(defaultsKey).value_or(nlohmann::json::object());
    if (!all.is_object()) all = nlohmann::json::object();
    // Replaces this store's entry as a whole, so its answers and key fingerprint come from the
    // same trial.
    all[entryName(credentials)] = {{"keyFingerprint", credentials.keyFingerprint()},
                                   {"ifNoneMatch", support.ifNoneMatch},
                                   {"ifMatch", support.ifMatch},
                                   {"ifMatchCurrent", support.ifMatchCurrent},
                                   {"ifMatchForm", entityTagFormName(support.tagForm)}};
    defaults_.setValue(defaultsKey, all);
}

void ConditionalWriteChecks::adopt(R2Client& client, const ConditionalWriteSupport& support) const {
    client.setEntityTagForm(support.tagForm);
    // The callback owns copies of this object and of the credentials, so it can run after both
    // originals are gone. It is mutable because keep() isn't const.
    client.onTagFormLearned([checks = *this, credentials = client.credentials()](EntityTagForm form) mutable {
        // Read anew, so that only the tag form changes in what is stored now. If the entry has
        // vanished or belongs to another key, nothing is written.
        auto known = checks.remembered(credentials);
        if (!known || known->tagForm == form) return;
        known->tagForm = form;
        checks.keep(credentials, *known);
    });
}

std::shared_ptr<ObjectStore> ConditionalWriteChecks::guarded(const std::shared_ptr<R2Client>& client) {
    auto support = check(*client);
    // Done before the choice below, so the client has its tag form and its callback whether or not
    // it ends up behind the guard.
    adopt(*client, support);
    if (support.honoured()) return client;
    return std::make_shared<ConditionalWriteGuard>(client, support);
}

}  // namespace tarnu
