// The root model's side of the vault: each operation runs on a worker (key
// derivation and service calls must not stall the main thread), its result
// comes back as a queued call, and the model refreshes before the caller
// hears of it. The chunk cache's clearing lives here too.

#include <QCoreApplication>
#include <QPointer>

#include "Tarnu/App/AppModel.h"
#include "Tarnu/Store/WorkspaceKeyItems.h"
#include "TarnuCore/Platform/SharedKeychain.h"
#include "TarnuCrypto/Primitives.h"

namespace tarnu {

namespace {

// Passphrases and recovery keys are secrets: their buffers are wiped once the
// worker is done with them.
void forget(std::string& secret) {
    // The wipe has to come before clear(): clear() sets the size to zero, and the span would then
    // cover no bytes.
    wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(secret.data()), secret.size()));
    secret.clear();
}

}  // namespace

std::chrono::system_clock::time_point AppModel::now() const {
    return environment_.now ? environment_.now() : std::chrono::system_clock::now();
}

// Runs work on a thread of its own and queues the MainStep it returns, which gets the model as its
// argument. Work should use its own copies and leave the model's fields to that step. An exception
// leaving a thread function ends the program, so an operation that throws has to be caught inside
// work, as attempt does.
void AppModel::startVaultWork(std::function<MainStep(std::stop_token)> work) {
    // The id lets the queued step find its thread in the map. The step cannot run before emplace
    // has returned, because it waits for the main thread, which is busy here.
    const int id = nextVaultWorker_++;
    vaultWorkers_.emplace(id, std::jthread([work = std::move(work), post = queue_.poster(),
                                            self = QPointer<AppModel>(this), id](std::stop_token stop) {
                              MainStep then = work(stop);
                              // Erasing a jthread joins it, so the erase is queued: a worker
                              // erasing itself would wait for its own end. When the model is gone
                              // by then, self is null and the result is dropped.
                              post([self, then = std::move(then), id] {
                                  if (!self) return;
                                  // The worker has nothing left to do but return.
                                  self->vaultWorkers_.erase(id);
                                  then(*self);
                              });
                          }));
}

// Records what a save still owes; the store's copy and the account's copy have separate flags and
// times. pendingBase has three cases: nothing means no upload is owed and a kept base is dropped;
// 7 means one is owed on base 7; 0 means one is owed without a base, so pendingVaultBase_ ends up
// empty while vaultBackfillDone_ still turns false.
void AppModel::vaultSaved(const VaultKeeper::Saved& saved) {
    if (saved.storeCopyOwed) {
        // The store's copy follows at a refresh after the retry interval.
        storeCopyDone_ = false;
        storeCopyNotBefore_ = now() + backfillRetry;
    }
    if (!saved.pendingBase) {
        pendingVaultBase_.reset();
        return;
    }
    // The vault is on this computer; the account's copy follows at a refresh
    // after the retry interval.
    pendingVaultBase_ = *saved.pendingBase > 0 ? saved.pendingBase : std::nullopt;
    store(vaultBackfillDone_, false, &AppModel::vaultBackfillDoneChanged);
    vaultBackfillNotBefore_ = now() + backfillRetry;
}

namespace {

// Runs a vault operation and packs what it gives or throws.
template <typename Operation>
AppModel::VaultOutcome attempt(Operation&& operation) {
    AppModel::VaultOutcome outcome;
    try {
        operation(outcome);
    } catch (...) {
        // The exception pointer keeps the thrown object alive after the worker has ended, so the
        // main thread can still describe it. Nothing is rethrown, which lets callers wipe their
        // secrets on the next line after a failure too.
        outcome.error = std::current_exception();
    }
    return outcome;
}

}  // namespace

// The order matters: vaultSaved sets the debts and their times before refresh can look at them,
// and done runs last so that the caller sees the refreshed state. After a failure the debts stay
// as they were.
void AppModel::finishVault(const VaultOutcome& outcome, const VaultDone& done) {
    if (!outcome.error) vaultSaved(outcome.saved);
    refresh();
    if (done) done(outcome);
}

// Pattern of the operations below: the lambda is mutable so that its captured passphrase can be
// wiped in place, keeper is copied so the worker need not reach into the model, and only the
// outcome travels back, never the passphrase.
void AppModel::unlock(std::string passphrase, VaultDone done) {
    startVaultWork([keeper = vault_, passphrase = std::move(passphrase),
                    done = std::move(done)](std::stop_token stop) mutable -> MainStep {
        auto outcome = attempt([&](VaultOutcome&) { keeper->unlock(passphrase, stop); });
        forget(passphrase);
        return [done = std::move(done), outcome](AppModel& model) { model.finishVault(outcome, done); };
    });
}

void AppModel::unlockWithAccountVault(std::string passphrase, VaultDone done) {
    startVaultWork([keeper = vault_, passphrase = std::move(passphrase),
                    done = std::move(done)](std::stop_token stop) mutable -> MainStep {
        auto outcome = attempt([&](VaultOutcome&) { keeper->unlockWithAccountVault(passphrase, stop); });
        forget(passphrase);
        return [done = std::move(done), outcome](AppModel& model) { model.finishVault(outcome, done); };
    });
}

// Only reads, so it skips finishVault: no debts change and no refresh is needed. The callback must
// check error before it relies on storeCopy.
void AppModel::readStoreVault(VaultDone done) {
    startVaultWork([keeper = vault_, done = std::move(done)](std::stop_token) mutable -> MainStep {
        auto outcome = attempt([&](VaultOutcome& out) { out.storeCopy = keeper->storeVault(); });
        return [done = std::move(done), outcome](AppModel&) {
            if (done) done(outcome);
        };
    });
}

// Reads the account's copy without changing the model, like readStoreVault, but passes the stop
// token on because the keeper accepts one here.
void AppModel::fetchAccountVault(VaultDone done) {
    startVaultWork([keeper = vault_, done = std::move(done)](std::stop_token stop) mutable -> MainStep {
        auto outcome = attempt([&](VaultOutcome& out) { out.accountCopy = keeper->accountVault(stop); });
        return [done = std::move(done), outcome](AppModel&) {
            if (done) done(outcome);
        };
    });
}

// The keeper takes no stop token for this call, so a stop request does not reach it, and whoever
// destroys the thread waits until it has returned.
void AppModel::unlockWithStoreCopy(std::string passphrase, VaultDone done) {
    startVaultWork([keeper = vault_, passphrase = std::move(passphrase),
                    done = std::move(done)](std::stop_token) mutable -> MainStep {
        auto outcome = attempt([&](VaultOutcome&) { keeper->unlockWithStoreCopy(passphrase); });
        forget(passphrase);
        return [done = std::move(done), outcome](AppModel& model) { model.finishVault(outcome, done); };
    });
}

// Hands the opened vault to the caller in outcome.vault and leaves the model's state alone, hence
// no finishVault. AppVaultPanes gets the recovery key this way.
void AppModel::openLocalVault(std::string passphrase, VaultDone done) {
    startVaultWork([keeper = vault_, passphrase = std::move(passphrase),
                    done = std::move(done)](std::stop_token) mutable -> MainStep {
        auto outcome = attempt([&](VaultOutcome& out) { out.vault = keeper->openLocalVault(passphrase); });
        forget(passphrase);
        return [done = std::move(done), outcome](AppModel&) {
            if (done) done(outcome);
        };
    });
}

// The Saved result reaches vaultSaved through finishVault, so a vault that was saved here but not
// uploaded is taken up later by backfillAccountVaultIfDue.
void AppModel::createVault(std::string passphrase, std::optional<AccountVault> replacing, VaultDone done) {
    startVaultWork([keeper = vault_, passphrase = std::move(passphrase), replacing = std::move(replacing),
                    done = std::move(done)](std::stop_token stop) mutable -> MainStep {
        auto outcome =
            attempt([&](VaultOutcome& out) { out.saved = keeper->createVault(passphrase, replacing, stop); });
        forget(passphrase);
        return [done = std::move(done), outcome](AppModel& model) { model.finishVault(outcome, done); };
    });
}

void AppModel::restoreVault(std::string recoveryKey, std::string passphrase, VaultDone done) {
    startVaultWork([keeper = vault_, recoveryKey = std::move(recoveryKey), passphrase = std::move(passphrase),
                    done = std::move(done)](std::stop_token stop) mutable -> MainStep {
        auto outcome =
            attempt([&](VaultOutcome& out) { out.saved = keeper->restoreVault(recoveryKey, passphrase, stop); });
        // Both secrets are wiped, whether or not the restore worked.
        forget(recoveryKey);
        forget(passphrase);
        return [done = std::move(done), outcome](AppModel& model) { model.finishVault(outcome, done); };
    });
}

// Needs the recovery key but no passphrase. The result goes into adopted rather than saved.
void AppModel::adoptStoreVault(std::string recoveryKey, VaultDone done) {
    startVaultWork([keeper = vault_, recoveryKey = std::move(recoveryKey),
                    done = std::move(done)](std::stop_token) mutable -> MainStep {
        auto outcome = attempt([&](VaultOutcome& out) { out.adopted = keeper->adoptStoreVault(recoveryKey); });
        forget(recoveryKey);
        return [done = std::move(done), outcome](AppModel& model) { model.finishVault(outcome, done); };
    });
}

// An upload that failed after the local change is not an error of the operation: it comes back in
// saved, and the callback has to look there as well as at error.
void AppModel::changePassphrase(std::string current, std::string replacement, VaultDone done) {
    startVaultWork([keeper = vault_, current = std::move(current), replacement = std::move(replacement),
                    done = std::move(done)](std::stop_token stop) mutable -> MainStep {
        auto outcome =
            attempt([&](VaultOutcome& out) { out.saved = keeper->changePassphrase(current, replacement, stop); });
        forget(current);
        forget(replacement);
        return [done = std::move(done), outcome](AppModel& model) { model.finishVault(outcome, done); };
    });
}

// True means that the key is gone, not that the drives are ejected: ejectEverything takes done
// over and may be refused. On failure done is called before the return, and the last error is
// already set, which AppVaultPanes::lock relies on.
bool AppModel::lockVault(Completion done) {
    // The key goes first: should an eject be refused (a file held open), the
    // drive stays as the mounter reports it, but nothing mounts it again.
    if (!removeVaultKey(environment_.container)) {
        // The key is still here, so the vault is not locked: say so.
        setLastError("Couldn't lock this computer: its vault key could not be removed.");
        refresh();
        if (done) done();
        return false;
    }
    // Written once the key is really gone, and before the refresh, so that a reader of
    // lockedByPerson during it already sees the lock.
    writeSetting("vaultLockedByPerson", true);
    refresh();
    ejectEverything(std::move(done), "locked");
    return true;
}

// A missing setting or one of another type counts as false; the type check comes first because
// get<bool> throws on a value that is not a boolean.
bool AppModel::lockedByPerson() const {
    auto value = setting("vaultLockedByPerson");
    return value && value->is_boolean() && value->get<bool>();
}

bool AppModel::removeVaultKey(const std::optional<std::filesystem::path>& container) {
    try {
        SharedKeychain keychain(container);
        const auto status = keychain.remove(keychain.query(personalKeyAccount));
        // A key that was already absent counts as removed, so locking twice succeeds.
        return status == KeychainStatusCode::success || status == KeychainStatusCode::itemNotFound;
    } catch (const std::exception&) {
        return false;
    }
}

// The answer has three values, and an empty one is not a false: the callback must treat it as a
// case of its own.
void AppModel::vaultOpensDrive(Vault vault, std::function<void(std::optional<bool>)> done) {
    startVaultWork(
        [keeper = vault_, vault = std::move(vault), done = std::move(done)](std::stop_token stop) mutable -> MainStep {
            auto answer = keeper->vaultOpensDrive(vault, stop);
            return [done = std::move(done), answer](AppModel&) {
                if (done) done(answer);
            };
        });
}

void AppModel::backfillAccountVaultIfDue() {
    if (vaultState_ != VaultState::unlocked) return;
    // The store of the person's own keys keeps the drive's vault whether or
    // not the service keeps the account's.
    backfillStoreCopyIfDue();
    // Being signed out ends the work here and not earlier, since the store's copy above does not
    // need the service.
    if (!vault_->isSignedIn()) return;
    // The comparison is strict: at exactly vaultBackfillNotBefore_ the upload still waits.
    if (vaultBackfillDone_ || !(vaultBackfillNotBefore_ < now())) return;
    auto local = vault_->localVault();
    // Without a local vault the flag stays false, so a later call tries again.
    if (!local) return;
    // Set before the worker starts, so that a refresh during the upload does not start a second
    // one. A failure sets it back with a new time.
    store(vaultBackfillDone_, true, &AppModel::vaultBackfillDoneChanged);
    startVaultWork([keeper = vault_, local = std::move(*local),
                    base = pendingVaultBase_](std::stop_token stop) mutable -> MainStep {
        auto result = keeper->retryUpload(local.first, local.second, base, stop);
        return [result](AppModel& model) {
            if (result == VaultKeeper::Upload::failed) {
                model.store(model.vaultBackfillDone_, false, &AppModel::vaultBackfillDoneChanged);
                model.vaultBackfillNotBefore_ = model.now() + backfillRetry;
                return;
            }
            // Any result but failed settles the debt, so the base it was built on is dropped.
            model.pendingVaultBase_.reset();
        };
    });
}

// While hasOwnKeys_ is false the copy stays owed, and it is tried once that changes. As with the
// account's upload, the flag is raised before the worker starts and lowered again on failure.
void AppModel::backfillStoreCopyIfDue() {
    // Kept apart from the service's backfill: each is owed on its own.
    if (storeCopyDone_ || !(storeCopyNotBefore_ < now()) || !hasOwnKeys_) return;
    auto local = vault_->localVault();
    if (!local) return;
    storeCopyDone_ = true;
    startVaultWork([keeper = vault_, local = std::move(*local)](std::stop_token) mutable -> MainStep {
        auto result = keeper->retryStoreCopy(local.first, local.second);
        return [result](AppModel& model) {
            if (result != VaultKeeper::Upload::failed) return;
            model.storeCopyDone_ = false;
            model.storeCopyNotBefore_ = model.now() + backfillRetry;
        };
    });
}

// False means there was no folder to walk, so the usage shown cannot have changed and no refresh
// is needed.
void AppModel::clearCache() {
    if (system_->clearCache()) refresh();
}

// Success clears an earlier error. The refresh follows in both cases, so that the model shows the
// entry as it really is and not as it was asked for.
void AppModel::setLoginItem(bool on) {
    try {
        system_->setLoginItem(on, QCoreApplication::applicationFilePath().toStdString());
        setLastError(std::nullopt);
    } catch (const std::exception& error) {
        setLastError(std::string(error.what()));
    }
    refresh();
}

// The callback may run long after this method, so it holds a QPointer and checks the mount again:
// if connecting ended without a mount, no folder is opened and mountedAt() is not dereferenced.
void AppModel::openDrive() {
    QPointer<AppModel> self(this);
    auto show = [self] {
        if (!self || !self->mounter_->isMounted()) return;
        self->system_->openFolder(*self->mounter_->state().mountedAt());
    };
    if (mounter_->isMounted())
        show();
    else
        mounter_->connect(show);
}

}  // namespace tarnu
