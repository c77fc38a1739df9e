// The team model's trust and drive-access backends and its trust checks.

#include "Tarnu/DriveAccess/EngineAccessBackend.h"
#include "Tarnu/Teams/TeamsModel.h"
#include "Tarnu/Trust/EngineTrustBackend.h"
#include "TarnuCore/Service/TarnuAPI.h"
#include "TarnuCore/TeamService/TarnuTeamService.h"
#include "TarnuCore/Teams/TeamError.h"

namespace tarnu {

namespace {

using namespace std::chrono_literals;
// Both are least ages, not timers: a team is checked on the first pass of checkTrustFrom that
// finds its last check older than this. The shorter one applies while trustStatus has something to
// say about the team.
constexpr auto attentionEvery = 30s;
constexpr auto quietEvery = 300s;

TeamNotices::TrustKind noticeKind(TrustBanner::Kind kind) {
    switch (kind) {
        case TrustBanner::Kind::serviceTrouble:
            return TeamNotices::TrustKind::serviceTrouble;
        case TrustBanner::Kind::historiesDiffer:
            return TeamNotices::TrustKind::historiesDiffer;
        case TrustBanner::Kind::switchOffered:
            return TeamNotices::TrustKind::switchOffered;
        case TrustBanner::Kind::rejoin:
            return TeamNotices::TrustKind::rejoin;
    }
    // Reached only by a value outside the enumerators. There is no default case, so a compiler can
    // still warn when a new kind is left out of the switch.
    return TeamNotices::TrustKind::serviceTrouble;
}

}  // namespace

// An override wins over the service. Otherwise each call builds a new backend, and a service of
// another kind, or none, gives null, which callers must test. Steps that belong together pass one
// backend along, as checkTrust does to afterTrustState.
std::shared_ptr<TeamTrustBackend> TeamsModel::trustBackend() const {
    if (trustOverride_) return trustOverride_;
    if (auto production = std::dynamic_pointer_cast<TarnuTeamService>(service_))
        return std::make_shared<EngineTrustBackend>(production);
    return nullptr;
}

// An override is used as it is and the service is then not asked for drive access. Without an
// override or a fitting service the backend is null, and that null is handed on like any other
// value.
void TeamsModel::makeAccessBackend() {
    std::shared_ptr<DriveAccessBackend> backend = accessOverride_;
    // The backend asks for the id on its workers; it is held under a lock,
    // so no worker waits for this thread. Nothing once the model is gone.
    auto operations = backend ? nullptr : std::dynamic_pointer_cast<DriveAccessService>(service_);
    // Only the production team service completes a drive's key change.
    EngineAccessBackend::NewKey newKey;
    if (auto production = std::dynamic_pointer_cast<TarnuTeamService>(service_))
        newKey = [production](const DriveInfo& drive, const TeamWorkspace& team, std::stop_token stop) {
            // Only success or failure is passed on. For any other service newKey stays an empty
            // function.
            return production->finishDriveRotation(drive, team, stop).has_value();
        };
    if (operations)
        backend = std::make_shared<EngineAccessBackend>(
            operations,
            [id = std::weak_ptr<SignedInID>(myID_)]() -> std::optional<std::string> {
                // The lock keeps the holder alive while it is read. After the model has let go of
                // it, the worker gets no id instead of a dangling pointer.
                auto held = id.lock();
                return held ? held->get() : std::nullopt;
            },
            std::move(newKey));
    // This compares pointers, not contents. A backend built just above never equals the stored
    // one, so the signal is held back only for an unchanged override or a repeated null.
    if (backend != accessBackend_) {
        accessBackend_ = backend;
        emit accessBackendChanged();
    }
    // Outside the test on purpose of order: every list gets the backend on each call, even when
    // the model's own pointer did not change.
    for (auto& [id, list] : teamDrives_) list->setAccessBackend(backend);
}

// Removes the "vaultCreatedHere" entry once the identity call has gone through. All conditions
// must hold, including a signedIn callback that exists and says yes; otherwise only done runs.
void TeamsModel::settleVaultCreatedHere(Completion done) {
    if (!done) done = [] {};
    auto production = std::dynamic_pointer_cast<TarnuTeamService>(service_);
    if (!production || !production->vaultCreatedHere() || !places_.ownDefaults || !places_.signedIn ||
        !places_.signedIn()) {
        done();
        return;
    }
    onWorker(
        [production, folder = *places_.ownDefaults, done]() -> Then {
            // Publishes the identity's public keys on the way; the key itself
            // is dropped here.
            production->identityKey(false);
            // The entry is removed only here, after identityKey returned without throwing.
            // Removing it earlier would lose the retry after a failure.
            return [folder, done] {
                try {
                    SharedDefaults(folder).remove("vaultCreatedHere");
                } catch (const std::exception&) {
                }
                done();
            };
        },
        // Kept: the next remake of the service tries again.
        [done](std::exception_ptr) { done(); });
}

// Reads one team's trust state on a worker and lets afterTrustState apply it. The worker part uses
// only captured copies; members are read before it and written in the function it returns. Every
// path ends in done, failures included, so chains of checks never stall on one team.
void TeamsModel::checkTrust(const TeamWorkspace& team, Completion done) {
    if (!done) done = [] {};
    auto backend = trustBackend();
    if (!backend) {
        done();
        return;
    }
    // Stamped before the backend answers: a failed check counts as done.
    lastTrustCheck_[team.id] = now();
    // Copied before the request, since afterTrustState overwrites the stored state and still needs
    // the earlier one to see what changed.
    std::optional<TeamTrustState> old;
    if (auto found = trust_.find(team.id); found != trust_.end()) old = found->second;
    // Numbers the request so that answers may arrive in any order. With requests 4 and 5 under way
    // and 5 answered first, applied is 5; answer 4 then fails the test 4 < 5 and is dropped,
    // though its done still runs.
    const std::uint64_t asked = ++trustAsked_[team.id].asked;
    onWorker(
        [backend, team, old, asked, this, done]() -> Then {
            auto fresh = backend->state(team);
            return [this, team, old, asked, fresh = std::move(fresh), backend, done] {
                // A check asked later was applied already: this answer is older.
                auto& applied = trustAsked_[team.id].applied;
                if (asked < applied) {
                    done();
                    return;
                }
                applied = asked;
                afterTrustState(team, old, fresh, backend, done);
            };
        },
        [this, done](std::exception_ptr error) {
            bool recordsMissing = false;
            try {
                std::rethrow_exception(error);
            } catch (const TeamError& refusal) {
                recordsMissing = refusal.kind() == TeamError::Case::recordsMissing;
            } catch (...) {
            }
            // Missing records concern the whole computer's trust state, so that state is read
            // again, and done is handed over rather than called twice. Other failures stay silent
            // and leave the stored state as it was.
            if (recordsMissing)
                loadRecords(done);
            else
                done();
        });
}

// Stores the new state, then sends what is queued, then shows the banner, then calls done. The
// banner step comes last on every path, so a failed sending cannot suppress it.
void TeamsModel::afterTrustState(const TeamWorkspace& team, std::optional<TeamTrustState> old, TeamTrustState fresh,
                                 const std::shared_ptr<TeamTrustBackend>& backend, Completion done) {
    auto& stored = trust_[team.id];
    const bool changed = stored != fresh;
    stored = fresh;
    // The first answer is announced even if it equals the default entry that the lookup above has
    // just created; comparing alone would miss that case.
    if (changed || !old) emit trustChanged();

    // A lifted wait re-opens a team this computer opened before, so the keys
    // it now may use arrive.
    if (old && ((old->waiting && !fresh.waiting) || fresh.drives.size() < old->drives.size()) &&
        openedVersion_.count(team.id))
        open(team.id);

    auto banner = [this, team, fresh, backend, done] {
        if (const auto& shown = fresh.fork.banner; shown && shown->show) {
            notices_->postTrust(noticeKind(shown->kind), shown->text, team);
            // Telling the backend that the banner was shown runs on its own: done does not wait
            // for it, and a failure is ignored.
            onWorker(
                [backend, banner = *shown, team]() -> Then {
                    backend->bannerShown(banner, team);
                    return [] {};
                },
                [](std::exception_ptr) {});
        }
        done();
    };
    if (fresh.waiting || fresh.queued <= 0) {
        banner();
        return;
    }
    const std::int64_t queued = fresh.queued;
    // Remembers which check the queued count came from, because another check may be applied while
    // the sending is under way.
    const std::uint64_t asked = trustAsked_[team.id].applied;
    onWorker(
        [backend, team, queued, asked, this, banner]() -> Then {
            const std::int64_t sent = backend->sendWaiting(team);
            return [this, id = team.id, queued, asked, sent, banner] {
                // A newer check's count stands over what this sending left.
                if (sent > 0 && trustAsked_[id].applied == asked)
                    if (auto found = trust_.find(id); found != trust_.end()) {
                        // With 5 queued and 3 sent, 2 remain. The floor of 0 covers a sending that
                        // took more than were counted, for instance 6 of 5.
                        found->second.queued = std::max<std::int64_t>(queued - sent, 0);
                        emit trustChanged();
                    }
                banner();
            };
        },
        // A failed sending is dropped; the check goes on.
        [banner](std::exception_ptr) { banner(); });
}

void TeamsModel::checkTrustIfDue(Completion done) {
    if (!done) done = [] {};
    checkTrustFrom(workspaces_, 0, std::move(done));
}

// Checks the due teams one after another: each completion starts the search again at the next
// index. The list is the caller's snapshot, so a change to the model's teams cannot shift the
// index.
void TeamsModel::checkTrustFrom(std::vector<TeamWorkspace> teams, std::size_t index, Completion done) {
    const auto at = now();
    for (; index < teams.size(); ++index) {
        const auto& team = teams[index];
        auto last = lastTrustCheck_.find(team.id);
        const auto every = trustStatus(team) ? attentionEvery : quietEvery;
        // A team never checked is due at once. One checked 40 seconds ago is due if it has a trust
        // status (40 > 30) and skipped if not (40 < 300); exactly 30 seconds is not yet due.
        if (last == lastTrustCheck_.end() || at - last->second > every) break;
    }
    if (index >= teams.size()) {
        done();
        return;
    }
    // Copied out before the vector is moved into the closure below; a reference into it would not
    // be reliable during the call.
    TeamWorkspace team = teams[index];
    checkTrust(team, [this, teams = std::move(teams), index, done] { checkTrustFrom(teams, index + 1, done); });
}

// Uses the same numbering as checkTrust, but with one counter for all teams. A failed read keeps
// the records state already set, and done runs either way.
void TeamsModel::loadRecords(Completion done) {
    if (!done) done = [] {};
    auto backend = trustBackend();
    if (!backend) {
        done();
        return;
    }
    const std::uint64_t asked = ++recordsAsked_.asked;
    onWorker(
        [backend, asked, this, done]() -> Then {
            auto state = backend->recordsState();
            return [this, asked, state, done] {
                // A read asked later was applied already: this answer is older.
                if (asked > recordsAsked_.applied) {
                    recordsAsked_.applied = asked;
                    setRecords(state);
                }
                done();
            };
        },
        [done](std::exception_ptr) { done(); });
}

void TeamsModel::loadHistory(const TeamWorkspace& team, Completion done) {
    if (!done) done = [] {};
    auto backend = trustBackend();
    if (!backend) {
        done();
        return;
    }
    onWorker(
        [backend, team, this, done]() -> Then {
            auto entries = backend->history(team);
            return [this, id = team.id, entries = std::move(entries), done] {
                histories_[id] = entries;
                emit historiesChanged();
                setLastError(std::nullopt);
                done();
            };
        },
        [this, done](std::exception_ptr error) {
            // A cancelled load is no error to show. Whatever the failure, the entries loaded
            // earlier stay in place.
            if (!isCancellation(error)) setLastError(message(error));
            done();
        });
}

}  // namespace tarnu
