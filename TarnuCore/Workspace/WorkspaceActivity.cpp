// The workspace's team activity: writing a member's batches, reading and
// checking everyone's, and moving a restricted drive's events out of the
// team's batches.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <iterator>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "TarnuCore/Collaboration/ReencryptionIncomplete.h"
#include "TarnuCore/Platform/Cancellation.h"
#include "TarnuCore/Platform/InOrderWorkers.h"
#include "TarnuCore/Workspace/Workspace.h"
#include "TarnuCore/Workspace/WrittenEnvelope.h"
#include "TarnuCrypto/Base64.h"
#include "TarnuCrypto/PurposeLabels.h"
#include "TarnuCrypto/Signatures.h"

namespace tarnu {

std::optional<SignedEnvelope> writtenEnvelope(ByteView opened) {
    const std::string_view text(reinterpret_cast<const char*>(opened.data()), opened.size());
    constexpr std::string_view head = R"({"body":")", middle = R"(","sig":")", tail = R"(","v":1})";
    if (text.size() < head.size() + middle.size() + tail.size() || !text.starts_with(head) || !text.ends_with(tail))
        return std::nullopt;
    const std::string_view inner = text.substr(head.size(), text.size() - head.size() - tail.size());
    const auto split = inner.find('"');
    if (split == std::string_view::npos || inner.substr(split, middle.size()) != middle) return std::nullopt;
    const std::string_view body = inner.substr(0, split), sig = inner.substr(split + middle.size());
    // The decoder refuses any character outside the alphabet, an escape
    // among them, so such a text takes the envelope's own reading below.
    auto bodyBytes = base64Decode(body), sigBytes = base64Decode(sig);
    if (!bodyBytes || !sigBytes) return std::nullopt;
    return SignedEnvelope{std::move(*bodyBytes), std::move(*sigBytes)};
}

namespace {

// Attempts of one batch's create-only write, each under a new seq.
constexpr int batchAttempts = 3;
// Attempts of one source batch's conditional rewrite while re-sealing.
constexpr int resealAttempts = 5;

struct OpenedBatch {
    ActivityBatch batch;
    SignedEnvelope envelope;
};

// Opens and decodes a stored batch under its key's context; nothing when it
// is larger than any writer makes, no vault opens it or it does not decode.
std::optional<OpenedBatch> openBatch(const Workspace& workspace, ByteView sealed,
                                     const std::vector<std::string>& context) {
    if (sealed.size() > ActivityBatch::maxBytes) return std::nullopt;
    try {
        auto envelope = workspace.openWithVaults<SignedEnvelope>([&](const Vault& vault) {
            auto opened = vault.openMetadata(sealed, labels::activity, context);
            if (auto written = writtenEnvelope(opened)) return std::move(*written);
            // Any other text takes the envelope's own reading, and its errors.
            return SignedEnvelope::open(sealed, labels::activity, context, vault);
        });
        auto batch = ActivityBatch::decode(envelope.body);
        return OpenedBatch{std::move(batch), std::move(envelope)};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The batch is the one its key names, read through this workspace.
bool matchesKey(const ActivityBatch& batch, const std::string& workspace, const ActivityKeyParts& parts) {
    return batch.workspaceId == workspace && batch.userId == parts.user && batch.day == parts.day &&
           batch.seq == parts.seq && batch.accessId == parts.access;
}

// Who signed it: the re-sealer when there is one, else the key's author.
const std::string& signerOf(const ActivityBatch& batch, const ActivityKeyParts& parts) {
    return batch.rewrittenBy ? *batch.rewrittenBy : parts.user;
}

bool verifies(const OpenedBatch& opened, const ActivityKeyParts& parts, const std::vector<std::string>& context,
              const std::optional<MemberList>& members) {
    if (!members) return false;
    auto key = members->signingKey(signerOf(opened.batch, parts));
    return key && opened.envelope.verify(labels::activity, context, *key);
}

// The signing keys of a member list by user, resolved once for a whole read
// rather than searched and decoded again for every batch: what
// MemberList::signingKey answers, a current entry before a former one.
class SigningKeys {
  public:
    explicit SigningKeys(const std::optional<MemberList>& members) : known_(members.has_value()) {
        if (!members) return;
        for (const auto& each : members->members) keys_.emplace(each.userId, each.signingKeyData());
        if (members->former)
            for (const auto& each : *members->former) keys_.emplace(each.userId, each.signingKeyData());
    }
    bool verifies(const OpenedBatch& opened, const ActivityKeyParts& parts,
                  const std::vector<std::string>& context) const {
        if (!known_) return false;
        auto key = keys_.find(signerOf(opened.batch, parts));
        return key != keys_.end() && key->second && opened.envelope.verify(labels::activity, context, *key->second);
    }

  private:
    bool known_;
    std::map<std::string, std::optional<Bytes>> keys_;
};

// A reader takes an event of a relayed batch, or one by the key's author.
bool accepted(const ActivityBatch& batch, const ActivityKeyParts& parts, const ActivityEvent& event) {
    return batch.relayed.value_or(false) || event.by == parts.user;
}

// Writes the batch create-only under a fresh seq, up to batchAttempts times;
// the key written.
std::string writeBatch(ActivityBatch batch, std::chrono::system_clock::time_point now, const TeamSigner& signer,
                       const Vault& vault, ObjectStore& store) {
    for (int attempt = 1;; ++attempt) {
        batch.seq = ActivityKeys::nextSeq(now);
        auto sealed = SignedEnvelope::seal(batch.encode(), labels::activity, batch.signingContext(),
                                           signer.identity.signingKey, vault);
        auto key =
            ActivityKeys::key(batch.workspaceId, batch.day, batch.userId, batch.device, batch.seq, batch.accessId);
        try {
            store.putObject(key, sealed, WriteCondition::ifNoneExists());
            return key;
        } catch (const WriteConflict&) {
            if (attempt >= batchAttempts) throw;
        }
    }
}

// Removes from `events` one equal event for each of `already`: what a redo
// of a source must not carry into a second new batch.
void dropCarried(std::vector<ActivityEvent>& events, std::vector<ActivityEvent> already) {
    std::vector<ActivityEvent> rest;
    for (auto& event : events) {
        auto found = std::find(already.begin(), already.end(), event);
        if (found != already.end()) {
            already.erase(found);
            continue;
        }
        rest.push_back(std::move(event));
    }
    events = std::move(rest);
}

}  // namespace

// ---- Recording ---------------------------------------------------------------------------

std::vector<std::string> Workspace::recordActivity(const std::vector<ActivityEvent>& events,
                                                   const std::optional<SyncDevice>& device, Date now) const {
    if (isPersonal() || !signer || events.empty()) return {};
    std::vector<ActivityEvent> own;
    for (const auto& event : events)
        if (event.by == signer->userId) own.push_back(event);
    if (own.empty()) return {};
    const SyncDevice& writer = device ? *device : signer->device;
    std::vector<std::string> keys;
    // std::map: the days come in ascending, that is chronological, order.
    for (const auto& [day, dayEvents] : ActivityKeys::byDay(own)) {
        auto written = writeActivity(dayEvents, day, writer, now);
        keys.insert(keys.end(), written.begin(), written.end());
    }
    return keys;
}

std::vector<std::string> Workspace::writeActivity(const std::vector<ActivityEvent>& events, const std::string& day,
                                                  const SyncDevice& device, Date now) const {
    if (!signer) throw std::logic_error("Activity is written only by a workspace that has a signer.");
    ActivityKeys::checkUserId(signer->userId);
    std::vector<ActivityEvent> sorted = events;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const ActivityEvent& a, const ActivityEvent& b) { return a.at < b.at; });

    ActivityBatch batch;
    batch.workspaceId = id.id;
    batch.userId = signer->userId;
    batch.device = ActivityKeys::deviceTag(device.id);
    batch.deviceName = device.name;
    batch.day = day;
    if (sealedFor) batch.accessId = sealedFor->lowercased();
    if (signer->teamHead) batch.teamHead = AnchorHead(*signer->teamHead);
    if (sealedFor) {
        if (auto head = signer->driveHeads.find(*sealedFor); head != signer->driveHeads.end())
            batch.driveHead = AnchorHead(head->second);
    }

    // A day of more than maxEvents events goes out as several batches, so
    // that no reader ever has to hold more than one such batch.
    std::vector<std::string> keys;
    std::size_t start = 0;
    do {
        const std::size_t end = std::min(sorted.size(), start + ActivityBatch::maxEvents);
        batch.events.assign(sorted.begin() + std::ptrdiff_t(start), sorted.begin() + std::ptrdiff_t(end));
        keys.push_back(writeBatch(batch, now, *signer, vault, *store));
        start = end;
    } while (start < sorted.size());
    return keys;
}

// ---- Reading -----------------------------------------------------------------------------

namespace {

// Batch fetches in flight at once for one read: the store client's
// connection limit per host.
constexpr std::size_t fetchWindow = 8;

// Workers beside the fetches that open, decode and check batches already
// fetched. A worker that did both in turn left a connection idle for every
// batch being checked, and the checks (a signature, two JSON decodes) cost as
// much as a batch's GET; with these the window stays full while they run.
std::size_t checkWorkers() { return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 8); }

// The fetches in flight, as a count that a worker takes before its fetch and
// gives back after it. One waiting worker is woken for each given back: the
// library's semaphore woke every waiting worker at each release, and on a busy
// read those wake-ups starved the connection loop's thread, so each fetch
// took longer than the same GET on its own.
class FetchWindow {
  public:
    explicit FetchWindow(std::size_t size) : free_(size) {}
    void acquire() {
        std::unique_lock lock(mutex_);
        freed_.wait(lock, [&] { return free_ > 0; });
        --free_;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            ++free_;
        }
        freed_.notify_one();
    }

  private:
    std::mutex mutex_;
    std::condition_variable freed_;
    std::size_t free_;
};

using BatchRead = Workspace::ActivityRead;

// Opens, checks and takes the entries and heads of one fetched batch; nothing
// when it does not open, decode or match its key.
BatchRead readBatch(const Workspace& workspace, const std::string& key, const ActivityKeyParts& parts, ByteView sealed,
                    const SigningKeys& members) {
    BatchRead read;
    const auto context = ActivityKeys::signingContext(workspace.id.id, parts);
    auto opened = openBatch(workspace, sealed, context);
    if (!opened || !matchesKey(opened->batch, workspace.id.id, parts)) return read;
    const auto& batch = opened->batch;
    const auto& signer = signerOf(batch, parts);
    const bool verified = members.verifies(*opened, parts, context);
    read.entries.reserve(batch.events.size());
    for (std::size_t i = 0; i < batch.events.size(); ++i) {
        auto& event = opened->batch.events[i];
        if (!accepted(batch, parts, event)) continue;
        const bool own = verified && signer == parts.user && event.by == signer;
        // The decoded batch is not used again: its events are moved, not copied.
        read.entries.push_back({key + "#" + std::to_string(i), std::move(event), batch.deviceName,
                                own ? Trust::verified : Trust::unconfirmed});
    }
    if (!verified || batch.rewrittenBy || batch.relayed.value_or(false)) return read;
    const std::int64_t at = parts.seq / 1000;
    if (batch.teamHead)
        read.heads.emplace_back(parts.user, parts.device, std::nullopt, batch.teamHead->log(), at,
                                HeardHead::Source::activity);
    if (batch.driveHead && parts.access)
        read.heads.emplace_back(parts.user, parts.device, parts.access, batch.driveHead->log(), at,
                                HeardHead::Source::activity);
    return read;
}

}  // namespace

std::vector<Workspace::ActivityRead> Workspace::readActivityBatches(const std::vector<std::string>& keys,
                                                                    const std::optional<MemberList>& members) const {
    const SigningKeys checking(members ? members : signers());

    std::vector<std::optional<ActivityKeyParts>> parts;
    parts.reserve(keys.size());
    for (const auto& key : keys) parts.push_back(ActivityKeys::parse(key));

    // Workers take the batches in key order, each fetching and checking one
    // at a time, with at most fetchWindow fetches in flight; each result
    // stays in its key's place, so the read gives what reading them one after
    // another gives. After a store failure no further batch is started: every
    // batch before the failing one was already taken, so the first failure in
    // key order is the one thrown.
    std::vector<ActivityRead> reads(keys.size());
    FetchWindow fetching(fetchWindow);
    const auto errors = forEachInOrder(keys.size(), fetchWindow + checkWorkers(), [&](std::size_t i) {
        if (!parts[i]) return;
        StoredObject stored;
        fetching.acquire();
        try {
            stored = store->getObject(keys[i], std::nullopt);
        } catch (...) {
            fetching.release();
            throw;
        }
        fetching.release();
        if (stored.kind == StoredObject::Kind::found)
            reads[i] = readBatch(*this, keys[i], *parts[i], stored.data, checking);
    });
    for (const auto& error : errors)
        if (error) std::rethrow_exception(error);
    return reads;
}

Workspace::ActivityRead Workspace::readActivityAndHeads(const std::vector<std::string>& keys,
                                                        const std::optional<MemberList>& members) const {
    auto reads = readActivityBatches(keys, members);
    // By event time, then id, equal ones in key order: the order is found
    // over small (time, entry) pairs and each entry moved once, as sorting a
    // busy fortnight's entries themselves moves each one many times.
    std::vector<std::pair<Date, ActivityEntry*>> order;
    ActivityRead read;
    for (auto& batch : reads) {
        for (auto& entry : batch.entries) order.emplace_back(entry.event.at, &entry);
        std::move(batch.heads.begin(), batch.heads.end(), std::back_inserter(read.heads));
    }
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first < b.first;
        return a.second->id < b.second->id;
    });
    read.entries.reserve(order.size());
    for (const auto& [at, entry] : order) read.entries.push_back(std::move(*entry));
    return read;
}

std::vector<ActivityEntry> Workspace::readActivity(const std::vector<std::string>& keys,
                                                   const std::optional<MemberList>& members) const {
    return readActivityAndHeads(keys, members).entries;
}

// ---- Re-sealing --------------------------------------------------------------------------

void Workspace::resealActivity(const std::vector<std::string>& keys, const std::set<UUID>& drives,
                               const Workspace& target, std::stop_token stop) const {
    if (!signer) throw ReencryptionIncomplete("", "its activity");
    const std::string& me = signer->userId;
    ActivityKeys::checkUserId(me);
    const std::optional<MemberList> members = signers();
    int unreadable = 0;

    for (const auto& key : keys) {
        throwIfCancelled(stop);
        auto parts = ActivityKeys::parse(key);
        if (!parts || parts->access) continue;
        const auto context = ActivityKeys::signingContext(id.id, *parts);
        // The events of this source already carried into a new batch by an
        // earlier attempt, so a redo after a lost race does not carry them twice.
        std::vector<ActivityEvent> carried;
        for (int attempt = 1;; ++attempt) {
            auto stored = store->getObject(key, std::nullopt);
            if (stored.kind != StoredObject::Kind::found) break;
            auto opened = openBatch(*this, stored.data, context);
            if (!opened) {
                ++unreadable;
                break;
            }
            const ActivityBatch& batch = opened->batch;
            auto moves = [&](const ActivityEvent& event) { return event.driveId && drives.count(*event.driveId); };
            if (std::none_of(batch.events.begin(), batch.events.end(), moves)) break;

            // Checked as a reader checks it: the new batch is signed by this
            // member, so it may carry only what a reader of the source would
            // have taken, and this member's own events only where the
            // source verified them as this member's.
            const bool matches = matchesKey(batch, id.id, *parts);
            const bool verified = matches && verifies(*opened, *parts, context, members);
            const bool signedByAuthor = signerOf(batch, *parts) == parts->user;
            std::vector<ActivityEvent> relayed, kept;
            for (const auto& event : batch.events) {
                if (!moves(event)) {
                    kept.push_back(event);
                    continue;
                }
                if (!matches || !accepted(batch, *parts, event)) continue;
                if (event.by == me && !(verified && signedByAuthor && parts->user == me)) continue;
                relayed.push_back(event);
            }
            dropCarried(relayed, carried);

            if (!relayed.empty()) {
                ActivityBatch moved;
                moved.workspaceId = id.id;
                moved.userId = me;
                moved.device = ActivityKeys::deviceTag(signer->device.id);
                moved.deviceName = batch.deviceName;
                moved.day = parts->day;
                if (target.sealedFor) moved.accessId = target.sealedFor->lowercased();
                moved.relayed = true;
                moved.events = relayed;
                writeBatch(std::move(moved), std::chrono::system_clock::now(), *signer, target.vault, *target.store);
                carried.insert(carried.end(), relayed.begin(), relayed.end());
            }

            ActivityBatch rewritten = batch;
            rewritten.events = std::move(kept);
            if (parts->user == me) {
                // Signed again by this member under its own key and without
                // a re-sealer, the batch vouches for whatever it holds. One
                // that another member re-sealed keeps naming that member, so
                // it stays unconfirmed; what else did not verify as this
                // member's is not passed on under this member's name.
                const bool another = batch.rewrittenBy && *batch.rewrittenBy != me;
                if (!(verified && signedByAuthor) && !another) {
                    std::erase_if(rewritten.events, [&](const ActivityEvent& event) { return event.by == me; });
                    rewritten.teamHead.reset();
                    rewritten.driveHead.reset();
                }
                if (!another || (verified && signedByAuthor)) rewritten.rewrittenBy.reset();
            } else {
                rewritten.rewrittenBy = me;
            }
            auto sealed =
                SignedEnvelope::seal(rewritten.encode(), labels::activity, context, signer->identity.signingKey, vault);
            // Under the tag it was read with: two computers re-sealing two
            // drives at once must not put back each other's moved events.
            std::optional<WriteCondition> condition;
            if (stored.etag) condition = WriteCondition::ifMatch(*stored.etag);
            try {
                const bool vouched = store->putObject(key, sealed, condition);
                if (!condition || vouched) break;
                // A store that does not vouch for conditions: read back.
                auto check = store->getObject(key, std::nullopt);
                if (check.kind == StoredObject::Kind::found && check.data == sealed) break;
                if (attempt >= resealAttempts) throw WriteConflict();
            } catch (const WriteConflict&) {
                if (attempt >= resealAttempts) throw;
            }
        }
    }
    if (unreadable > 0)
        throw ReencryptionIncomplete(
            "", std::to_string(unreadable) + " of the team's activity batch(es) that don't open here");
}

}  // namespace tarnu
