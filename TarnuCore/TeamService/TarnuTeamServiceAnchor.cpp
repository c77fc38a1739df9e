// Loading the anchor gate and handing out the identity key.

#include <chrono>

#include "TarnuCore/Platform/Cancellation.h"
#include "TarnuCore/TeamService/TarnuTeamService.h"
#include "TarnuCore/Teams/TeamError.h"
#include "TarnuCrypto/Base64.h"

namespace tarnu {
namespace {

bool sameKeyPair(const IdentityKey& a, const IdentityKey& b) {
    return a.publicKey() == b.publicKey() && a.signingPublicKey() == b.signingPublicKey();
}

IdentityRecord newRecord(const std::string& deviceId) { return {IdentityKey::generate(), deviceId, Anchor{}, false}; }

// The record the bytes hold under the store purpose; nothing when they do
// not open with this vault (another vault's copy, or damage).
std::optional<IdentityRecord> openStoreCopy(ByteView bytes, const Vault& vault) {
    try {
        return IdentityRecord::open(bytes, vault, IdentityRecord::storePurpose);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

std::shared_ptr<AnchorGate> TarnuTeamService::anchorGate(bool setup, std::stop_token stop) {
    std::unique_lock lock(state_);
    if (gate_) return gate_;
    Load load;
    if (loadingAnchor_ && !setup) {
        load = *loadingAnchor_;
    } else {
        // Threads of earlier loads that have ended are joined here, outside
        // the lock, so failed loads retried for hours leave nothing behind.
        std::vector<Loader> ended;
        std::erase_if(loaders_, [&](Loader& loader) {
            if (!loader.finished->load()) return false;
            ended.push_back(std::move(loader));
            return true;
        });

        auto promise = std::make_shared<std::promise<std::shared_ptr<AnchorGate>>>();
        load = Load{++loads_, promise->get_future().share()};
        loadingAnchor_ = load;
        auto finished = std::make_shared<std::atomic<bool>>(false);
        // The load is not the caller's: it runs to its end even when the
        // caller stops waiting, and only the service's end stops it.
        loaders_.push_back({std::jthread([this, setup, promise, finished, id = load.id] {
                                runLoad(setup, id, *promise);
                                finished->store(true);
                            }),
                            finished});
        lock.unlock();
        ended.clear();
        lock.lock();
    }
    auto ready = [&] { return load.result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
    if (!loaded_.wait(lock, stop, ready)) throw CancellationError();
    lock.unlock();
    return load.result.get();
}

void TarnuTeamService::runLoad(bool setup, std::uint64_t id, std::promise<std::shared_ptr<AnchorGate>>& outcome) {
    std::shared_ptr<AnchorGate> loaded;
    std::optional<IdentityKey> key;
    std::exception_ptr failure;
    try {
        loaded = loadAnchor(setup, lifetime_.get_token());
        key = loaded->identity();
    } catch (...) {
        failure = std::current_exception();
    }
    {
        std::lock_guard lock(state_);
        if (loaded) {
            // One gate per person: a load that overlapped one that finished
            // first hands out the gate already kept.
            if (!gate_) {
                gate_ = loaded;
                identity_ = std::move(key);
            }
            loaded = gate_;
        }
        // A load started with set-up may have taken the place of this one.
        if (loadingAnchor_ && loadingAnchor_->id == id) loadingAnchor_.reset();
        if (failure)
            outcome.set_exception(failure);
        else
            outcome.set_value(loaded);
    }
    loaded_.notify_all();
}

IdentityKey TarnuTeamService::identityKey(bool setup, std::stop_token stop) {
    {
        std::lock_guard lock(state_);
        if (identity_ && gate_ && published_) return *identity_;
    }
    auto key = anchorGate(setup, stop)->identity();
    const std::string publicKey = base64Encode(key.publicKey());
    const std::string signingKey = base64Encode(key.signingPublicKey());
    auto row = api_->identity(stop);
    if (!row || row->publicKey != publicKey || row->signingKey != signingKey)
        api_->publishIdentity(key.publicKey(), key.signingPublicKey(), stop);
    // Compared or published until it once succeeds: a fresh identity that
    // never reached the service would leave admins nothing to wrap keys for.
    std::lock_guard lock(state_);
    identity_ = key;
    published_ = true;
    return key;
}

IdentityRecord TarnuTeamService::anchorRecord(std::stop_token stop) { return anchorGate(false, stop)->record(); }

std::shared_ptr<AnchorGate> TarnuTeamService::makeGate(IdentityRecord record, const std::string& userId,
                                                       std::set<std::string> forks) const {
    return std::make_shared<AnchorGate>(std::move(record), userId, keychain_, vault_, store_, anchorDeviceId(device_),
                                        stateDirectory_, std::move(forks), clock_);
}

std::shared_ptr<AnchorGate> TarnuTeamService::loadAnchor(bool setup, std::stop_token stop) {
    const std::string userId = signedInUser().id;
    const std::string account = anchorAccount(userId);
    const std::string deviceId = anchorDeviceId(device_);

    const auto items = keychain_->readAll(account);
    std::vector<IdentityRecord> records;
    for (const auto& item : items) {
        try {
            records.push_back(IdentityRecord::open(item, *vault_, IdentityRecord::keychainPurpose));
        } catch (const std::exception&) {
            // Sealed with another vault or damaged: not a copy to choose.
        }
    }
    std::optional<IdentityRecord> start;
    if (!records.empty()) start = records.front();

    throwIfCancelled(stop);
    const auto stored = store_->getObject(identityObjectKey, std::nullopt);
    const bool storeHadObject = stored.kind == StoredObject::Kind::found;
    const std::optional<IdentityRecord> storeCopy = storeHadObject ? openStoreCopy(stored.data, *vault_) : std::nullopt;

    // The marker names the identity this computer made for a fresh account;
    // with it, the records are checked against the logs before one is used.
    if (!records.empty()) {
        if (auto marked = readMarker(userId)) {
            const IdentityRecord* pick = &records.front();
            for (const auto& record : records) {
                if (record.identity.signingPublicKey() == *marked) {
                    pick = &record;
                    break;
                }
            }
            std::vector<IdentityRecord> others;
            for (const auto& record : records)
                if (!sameKeyPair(record.identity, pick->identity)) others.push_back(record);
            start = chooseRecord(*pick, others, userId, account, stop);
        }
    }

    if (start) {
        IdentityRecord current = *start;
        std::set<std::string> forks;
        if (storeCopy && !storeCopy->sameKeys(current.identity)) {
            // Another identity in the store: it replaces this computer's only
            // when the logs contradict this one and agree with it.
            if (replayAll(current, userId, stop) && !replayAll(*storeCopy, userId, stop)) {
                auto verified = verifiedHeads(storeCopy->anchor.teams, current.anchor.teams, stop);
                auto merge = current.anchor.merging(storeCopy->anchor, Anchor::accepting(verified));
                current = IdentityRecord{storeCopy->identity, deviceId, std::move(merge.anchor), false};
                forks = std::move(merge.forks);
            }
        } else if (storeCopy && current.anchor.counter < storeCopy->anchor.counter) {
            auto verified = verifiedHeads(storeCopy->anchor.teams, current.anchor.teams, stop);
            auto merge = current.anchor.merging(storeCopy->anchor, Anchor::accepting(verified));
            current.anchor = std::move(merge.anchor);
            forks = std::move(merge.forks);
        }

        const bool stale = !storeCopy || !storeCopy->sameKeys(current.identity) ||
                           storeCopy->anchor.counter < current.anchor.counter || storeCopy->wasV1;
        const bool changed = current.anchor != start->anchor || !start->sameKeys(current.identity);
        auto gate = makeGate(std::move(current), userId, std::move(forks));
        if (changed)
            gate->save();
        else if (stale)
            gate->saveStoreCopy();
        return gate;
    }

    if (storeCopy) {
        if (replayAll(*storeCopy, userId, stop)) throw TeamError::recordsMissing();
        IdentityRecord record = *storeCopy;
        if (record.identity.gainedSigningKey) record = rewriteStoreCopy(record, stop);
        if (record.wasV1) {
            if (auto teams = legacyTeams(userId, stop)) {
                const std::int64_t now =
                    std::chrono::duration_cast<std::chrono::seconds>(clock_().time_since_epoch()).count();
                if (!record.anchor.legacy) record.anchor.legacy.emplace();
                for (const auto& team : *teams) record.anchor.legacy->emplace(team, Anchor::Legacy{now, std::nullopt});
            }
        }
        auto gate = makeGate(std::move(record), userId, {});
        gate->save();
        return gate;
    }

    if (vaultCreatedHere_) {
        // The vault was made here, so no other computer can have made an
        // identity for it first, unless one raced this one to the store.
        const IdentityRecord fresh = newRecord(deviceId);
        std::optional<IdentityRecord> adopted;
        store_->update(
            identityObjectKey, storeAttempts,
            [&](const std::optional<Bytes>& current) -> std::optional<Bytes> {
                adopted.reset();
                if (current && (adopted = openStoreCopy(*current, *vault_))) return std::nullopt;
                return fresh.seal(*vault_, IdentityRecord::storePurpose);
            },
            stop);
        auto gate = makeGate(adopted ? *adopted : fresh, userId, {});
        gate->save();
        return gate;
    }

    // Copies this vault cannot open mean the keys exist somewhere else.
    if (storeHadObject || !items.empty()) throw TeamError::recordsMissing();
    if (!isFreshAccount(stop)) throw TeamError::recordsMissing();
    if (!setup) throw TeamError::teamsNotSetUp();

    const IdentityRecord fresh = newRecord(deviceId);
    std::optional<IdentityRecord> adopted;
    store_->update(
        identityObjectKey, storeAttempts,
        [&](const std::optional<Bytes>& current) -> std::optional<Bytes> {
            adopted.reset();
            if (!current) return fresh.seal(*vault_, IdentityRecord::storePurpose);
            adopted = openStoreCopy(*current, *vault_);
            if (!adopted) throw TeamError::recordsMissing();
            return std::nullopt;
        },
        stop);
    if (!adopted) {
        keychain_->writeLocal(fresh.seal(*vault_, IdentityRecord::keychainPurpose), account);
        markFirstTime(fresh.identity.signingPublicKey(), userId);
    }
    auto gate = makeGate(adopted ? *adopted : fresh, userId, {});
    gate->save();
    return gate;
}

IdentityRecord TarnuTeamService::chooseRecord(const IdentityRecord& pick, const std::vector<IdentityRecord>& others,
                                              const std::string& userId, const std::string& account,
                                              std::stop_token stop) {
    if (!replayAll(pick, userId, stop)) {
        if (auto row = api_->identity(stop)) {
            if (row->publicKey != base64Encode(pick.identity.publicKey())) throw TeamError::keysOnAnotherMac();
            if (row->signingKey && *row->signingKey != base64Encode(pick.identity.signingPublicKey()))
                throw TeamError::keysOnAnotherMac();
        }
        return pick;
    }
    for (const auto& other : others) {
        if (replayAll(other, userId, stop)) continue;
        keychain_->write(other.seal(*vault_, IdentityRecord::keychainPurpose), account);
        markFirstTime(std::nullopt, userId);
        return other;
    }
    throw TeamError::keysOnAnotherMac();
}

IdentityRecord TarnuTeamService::rewriteStoreCopy(const IdentityRecord& record, std::stop_token stop) {
    std::optional<IdentityRecord> adopted;
    store_->update(
        identityObjectKey, storeAttempts,
        [&](const std::optional<Bytes>& current) -> std::optional<Bytes> {
            adopted.reset();
            // Another computer may have stored its own new signing key first:
            // that one stays, so every computer ends with the same key.
            if (current) {
                auto theirs = openStoreCopy(*current, *vault_);
                if (theirs && !theirs->identity.gainedSigningKey) {
                    adopted = std::move(theirs);
                    return std::nullopt;
                }
            }
            return record.seal(*vault_, IdentityRecord::storePurpose);
        },
        stop);
    IdentityRecord result = adopted ? *adopted : record;
    result.identity.gainedSigningKey = false;
    return result;
}

}  // namespace tarnu
