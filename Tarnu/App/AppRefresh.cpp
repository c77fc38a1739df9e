// The root model's refresh: one synchronous pass over everything it shows,
// every two seconds and after any change to what it reads; and what happens
// when this computer is signed out.

#include <QPointer>
#include <utility>

#include "Tarnu/App/AppModel.h"
#include "Tarnu/Store/DriveAccess.h"
#include "Tarnu/Store/WorkspaceKeyItems.h"
#include "TarnuCore/Platform/SharedKeychain.h"
#include "TarnuCore/Reader/CacheBudget.h"

namespace tarnu {

void AppModel::refresh() {
    // 1-2. The stored session and its account.
    std::optional<TarnuAPI::Session> session = environment_.api ? environment_.api->session(true) : std::nullopt;
    std::optional<Account> newAccount;
    if (session) newAccount = session->user;
    if (newAccount != account_) {
        const bool identityChanged =
            !account_ || !newAccount || account_->id != newAccount->id || account_->email != newAccount->email;
        account_ = newAccount;
        emit accountChanged();
        if (identityChanged) {
            teams().setMe(newAccount ? std::optional<TeamMe>(TeamMe{newAccount->id, newAccount->email.value_or("")})
                                     : std::nullopt);
            if (newAccount) {
                std::weak_ptr<TeamsEngine> teams = teams_;
                QMetaObject::invokeMethod(
                    this,
                    [teams] {
                        if (auto target = teams.lock()) target->refresh([] {});
                    },
                    Qt::QueuedConnection);
            }
        }
    }

    // 3-4. Renewal and the agents' step: normal launches only.
    if (session && !launchedWithFlags_) {
        startRenewal();
        agents().tick();
    }

    // 5. The FUSE module: unknown keeps the last value unless a drive is mounted.
    const ModuleReport module = system_->moduleReport();
    store(moduleProblem_, module.problem, &AppModel::moduleProblemChanged);
    switch (module.state) {
        case ModuleState::on:
            setFskitEnabled(true);
            break;
        case ModuleState::off:
            setFskitEnabled(false);
            break;
        case ModuleState::unknown:
            if (mounter_->isMounted()) setFskitEnabled(true);
            break;
    }

    // 6-8. The mount table, the own keys, the lock.
    mounter_->reconcileMounts();
    store(hasOwnKeys_, uploader_->hasOwnCredentials(), &AppModel::hasOwnKeysChanged);
    const bool signInNeeded = needsSignIn();
    // A person's Lock keeps every drive away until the vault opens again,
    // in later runs too.
    if (lockedByPerson() && system_->readVaultState() == VaultState::unlocked)
        writeSetting("vaultLockedByPerson", std::nullopt);
    mounter_->state().setLocked(signInNeeded || lockedByPerson(),
                                signInNeeded ? MounterState::LockReason::signIn : MounterState::LockReason::vault);

    // 9. Signed out: one ejection pass at a time.
    if (signInNeeded) {
        launcher_->hide();
        if (!ejecting_ && (mounter_->isMounted() || !mounter_->state().driveMounts().empty())) {
            store(ejecting_, true, &AppModel::ejectingChanged);
            QPointer<AppModel> self(this);
            QMetaObject::invokeMethod(
                this,
                [self] {
                    if (self)
                        self->ejectEverything([self] {
                            if (self) self->store(self->ejecting_, false, &AppModel::ejectingChanged);
                        });
                },
                Qt::QueuedConnection);
        }
    }

    // 10-12. Connected drives, handed to the uploader.
    refreshDriveRecords();

    // 13-15. The team and collaboration models, the file-manager requests.
    teams().tick();
    collab().tick(*mounter_);
    finderRequests_->processRequests();

    // 16-17. The cache is measured on a worker; usage and limit follow when it is back.
    startCacheReading();

    // 18-20. Vault, the account's copy of it, the login item.
    store(vaultState_, system_->readVaultState(), &AppModel::vaultStateChanged);
    backfillAccountVaultIfDue();
    store(loginItemEnabled_, system_->loginItemEnabled(), &AppModel::loginItemEnabledChanged);
}

void AppModel::refreshDriveRecords() {
    Uploader::PersonalMounts personal;
    Uploader::TeamMounts team;
    for (const auto& [id, mountPoint] : mounter_->state().driveMounts()) {
        auto record = mounter_->state().driveRecord(id);
        if (record && record->workspaceId) {
            // A team record without a drive joins neither map.
            if (record->driveId) team.emplace(id, std::make_pair(*record->workspaceId, *record->driveId));
            continue;
        }
        personal.emplace(id, mountPoint.filename().string());
    }

    Uploader::TeamDrives teamDrives;
    std::set<UUID> held;
    for (const auto& [id, names] : team) {
        const auto& workspaceId = names.first;
        const auto& driveId = names.second;
        auto workspaces = teams().workspaceIds();
        if (std::find(workspaces.begin(), workspaces.end(), workspaceId) == workspaces.end()) continue;
        DrivesEngine* list = teams().drives(workspaceId);
        if (!list) continue;
        auto drives = list->drives();
        auto drive = std::find_if(drives.begin(), drives.end(), [&](const DriveInfo& d) { return d.id == driveId; });
        if (drive == drives.end()) continue;
        teamDrives.emplace(id, withKnownAccess(*drive, list->restrictedSeen()));
        if (list->isRestrictionPending(*drive)) {
            held.insert(id);
            list->refreshIfStale();
        }
    }
    uploader_->refreshTeamDrives(personal, team, teamDrives, held);
}

void AppModel::tick() {
    QPointer<AppModel> self(this);
    QMetaObject::invokeMethod(
        this,
        [self] {
            if (self) self->refresh();
        },
        Qt::QueuedConnection);
}

void AppModel::armTimer() {
    // A repeating timer on the view clock: each firing queues its own refresh.
    timer_ = environment_.clock->after(refreshInterval, this, [this] {
        tick();
        armTimer();
    });
}

void AppModel::startRenewal() {
    // Renewal talks to the service: it runs on a worker, one at a time, and
    // its errors are dropped (a refused renewal reports through sessionEnded).
    if (renewing_->exchange(true)) return;
    if (renewal_.joinable()) renewal_.join();
    renewal_ = std::jthread([api = environment_.api, renewing = renewing_](std::stop_token stop) {
        try {
            api->refreshIfNeeded(renewalMargin, false, stop);
        } catch (const std::exception&) {
        }
        renewing->store(false);
    });
}

void AppModel::refreshCacheLimit() { startCacheReading(); }

void AppModel::startCacheReading() {
    // Walking the cache folder and asking for free space may take long on a
    // big cache or a slow disk: never on the main thread, and one at a time.
    if (measuring_) {
        remeasure_ = true;
        return;
    }
    measuring_ = true;
    if (cacheWorker_.joinable()) cacheWorker_.join();
    cacheWorker_ = std::jthread([system = system_, post = queue_.poster(), self = QPointer<AppModel>(this)] {
        auto reading = system->readCache();
        post([self, reading] {
            if (self) self->cacheRead(reading);
        });
    });
}

void AppModel::cacheRead(const AppSystem::CacheReading& reading) {
    measuring_ = false;
    lastReading_ = reading;
    setCacheUsage(reading.usage);
    auto budget = CacheBudget::resolve(reading.cacheLimitMB, reading.cacheLimitOverride).budget;
    setCacheLimitBytes(budget.normalLimit(reading.freeBytes, cacheUsage_, 0));
    if (remeasure_) {
        remeasure_ = false;
        startCacheReading();
    }
}

bool AppModel::isOtherAccount() const {
    return onboarded() && setupAccount_ && account_ && account_->id != setupAccount_->id;
}

bool AppModel::needsSignIn() const {
    if (account_) return isOtherAccount();
    return !hasOwnKeys_;
}

void AppModel::ejectEverything(Completion done, std::string_view reason) {
    std::vector<UUID> drives;
    for (const auto& [id, mountPoint] : mounter_->state().driveMounts()) drives.push_back(id);
    ejectNext(std::move(drives), std::move(done), std::string(reason));
}

void AppModel::ejectNext(std::vector<UUID> remaining, Completion done, std::string reason) {
    QPointer<AppModel> self(this);
    if (!remaining.empty()) {
        UUID drive = remaining.front();
        remaining.erase(remaining.begin());
        mounter_->eject(drive, [self, remaining = std::move(remaining), done = std::move(done),
                                reason = std::move(reason)]() mutable {
            if (self) self->ejectNext(std::move(remaining), std::move(done), std::move(reason));
        });
        return;
    }
    mounter_->ejectMain([self, done = std::move(done), reason = std::move(reason)] {
        if (!self) return;
        self->mounter_->log(reason + ": ejected every drive");
        if (done) done();
    });
}

void AppModel::sessionEnded() {
    if (vaultState_ == VaultState::none) return;
    writeSetting("vaultNeedsAccountUnlock", true);
    if (!removeVaultKey(environment_.container))
        setLastError("The session ended, but this computer's vault key could not be removed from the key store.");
    refresh();
}

void AppModel::connectAtLaunch() {
    // One pass at a time: the launch queues one and the terminal asks for
    // one as its vault opens. Two at once would mount the same drives twice;
    // one asked meanwhile runs once this one has ended.
    if (connectingAtLaunch_) {
        connectAgain_ = true;
        return;
    }
    connectingAtLaunch_ = true;
    QPointer<AppModel> self(this);
    auto ended = [self] {
        if (!self) return;
        self->connectingAtLaunch_ = false;
        if (std::exchange(self->connectAgain_, false)) self->connectAtLaunch();
    };
    // Each step reads fskitEnabled afresh: a refresh in between may change it.
    auto teamsStep = [self, ended] {
        if (!self) return;
        self->teams().refresh([self, ended] {
            if (self && self->fskitEnabled_) return self->teams().remountTeamDrivesAtLogin(ended);
            ended();
        });
    };
    auto drivesStep = [self, teamsStep] {
        if (!self) return;
        self->drives().refresh(teamsStep);
    };
    mounter_->connect([self, drivesStep] {
        if (!self) return;
        if (self->mounter_->isMounted())
            self->setFskitEnabled(true);
        else if (self->mounter_->state().lastOutput().find("is disabled") != std::string::npos)
            self->setFskitEnabled(false);
        if (self->fskitEnabled_)
            self->drives().remountAtLogin(drivesStep);
        else
            drivesStep();
    });
}

}  // namespace tarnu
