// What the trust screens change about a team's trust. The screens never reach
// the trust backend themselves: each action here forwards one request to it
// on a worker, turns a failure into `lastError`, and reloads what the change
// affects once it succeeded.

#include "Tarnu/Teams/TeamsModel.h"
#include "TarnuCore/Service/TarnuAPI.h"

namespace tarnu {

// The shared path of the actions: done gets the call's value, or nothing if it threw. Success does
// not clear the last error here; callers do that at the moment that suits them.
template <typename T>
void TeamsModel::trustCall(std::shared_ptr<TeamTrustBackend> backend, std::function<T(TeamTrustBackend&)> call,
                           Result<T> done) {
    onWorker(
        [backend = std::move(backend), call = std::move(call), done]() -> Then {
            // Held by pointer because the captures of the returned closure are const: the answer
            // can still be moved out through the pointer, where a plain capture would have to be
            // copied.
            auto answer = std::make_shared<T>(call(*backend));
            return [answer, done] { done(std::move(*answer)); };
        },
        [this, done](std::exception_ptr error) {
            if (!isCancellation(error)) setLastError(message(error));
            done(std::nullopt);
        });
}

// For requests that change something. The order is call, clear the error, reload through `then`,
// and only then done(true), so a screen that waits for done finds the reload finished. The true
// speaks for the request alone: a trust check that fails during the reload still ends in true.
void TeamsModel::trustAction(std::function<void(TeamTrustBackend&)> call, std::function<void(Completion)> then,
                             Answer done) {
    if (!done) done = [](bool) {};
    makeServiceIfNone();
    auto backend = trustBackend();
    if (!backend) {
        setLastError(std::string(noServiceText));
        done(false);
        return;
    }
    trustCall<bool>(
        std::move(backend),
        [call = std::move(call)](TeamTrustBackend& trust) {
            call(trust);
            // The call reports failure by throwing. The true only gives trustCall a value to
            // deliver, so an empty result always means that it threw.
            return true;
        },
        [this, then = std::move(then), done](std::optional<bool> taken) {
            // Nothing is reloaded after a failure, and the message set by trustCall stays.
            if (!taken) return done(false);
            setLastError(std::nullopt);
            then([done] { done(true); });
        });
}

// For requests whose answer is the result: nothing is reloaded afterwards. Without a backend the
// caller gets an empty answer and, unlike in trustAction, no error message is set.
template <typename T>
void TeamsModel::trustQuestion(std::function<T(TeamTrustBackend&)> call, Result<T> done) {
    if (!done) done = [](std::optional<T>) {};
    makeServiceIfNone();
    auto backend = trustBackend();
    if (!backend) {
        done(std::nullopt);
        return;
    }
    // Cleared before the call, so an older message does not stand while the answer is awaited; a
    // failure then sets its own.
    setLastError(std::nullopt);
    trustCall<T>(std::move(backend), std::move(call), std::move(done));
}

// Records that the person compared a code, for the whole team, its history, its upgrade or one
// drive. The trust state is read again only if all the backend calls of the chosen case returned.
void TeamsModel::check(TeamTrust::CheckMode mode, const TeamWorkspace& team, Answer done) {
    // The sequence numbers the person saw are those of the state as last
    // read, not of whatever the backend holds by now.
    std::optional<TeamTrustState> stored;
    // Copied now, so that a check applied while the worker runs cannot swap in numbers the person
    // has not seen.
    if (auto found = trust_.find(team.id); found != trust_.end()) stored = found->second;
    using Kind = TeamTrust::CheckMode::Kind;
    trustAction(
        [mode, team, stored](TeamTrustBackend& backend) {
            switch (mode.kind) {
                case Kind::team:
                    // The history mark goes first: a history that moved on
                    // since the codes were shown is refused there, and the
                    // team mark, which lets held uploads go, must then not be
                    // recorded either. A failed mark fails the check, so the
                    // person never believes both were recorded; "They match"
                    // sends both again.
                    if (stored && stored->seq > 0) backend.checkHistoryCode(team, stored->seq);
                    backend.checkTeamCode(team);
                    return;
                case Kind::history:
                    // Here a missing state sends 0 and leaves the answer to the backend, whereas
                    // the team case leaves out the history call altogether.
                    backend.checkHistoryCode(team, stored ? stored->seq : 0);
                    return;
                case Kind::upgrade:
                    // The number is 0 in three cases: no state was read, the state has no
                    // migration, or the migration carries no number.
                    backend.checkUpgrade(team, stored && stored->migration ? stored->migration->seq.value_or(0) : 0);
                    return;
                case Kind::drive: {
                    // Takes the number of the first wait that names this drive. If the stored
                    // waits are drive a with 4 and drive b with 7, checking b sends 7; a drive
                    // that is not listed, or is listed without a number, sends 0.
                    std::int64_t seq = 0;
                    if (stored)
                        for (const auto& wait : stored->drives)
                            if (wait.driveId == mode.drive) {
                                seq = wait.seq.value_or(0);
                                break;
                            }
                    backend.checkDriveCode(team, mode.drive, seq);
                    return;
                }
            }
        },
        [this, team](Completion then) { checkTrust(team, then); }, std::move(done));
}

// On success the trust state is read first and the people after it; on failure the people are
// loaded directly. done does not tell the two apart: a failure shows only in the last error.
void TeamsModel::setTrustsService(bool on, const TeamWorkspace& team, Completion done) {
    trustAction([on, team](TeamTrustBackend& backend) { backend.setTrustsService(on, team); },
                [this, team](Completion then) { checkTrust(team, then); },
                // Whatever happened, the people shown follow the service's view.
                [this, team, done](bool) { loadPeople(team, done); });
}

void TeamsModel::upgradePlan(const TeamWorkspace& team, Result<UpgradePlan> done) {
    trustQuestion<UpgradePlan>([team](TeamTrustBackend& backend) { return backend.upgradePlan(team); },
                               std::move(done));
}

// The plan goes to the backend exactly as the caller hands it in, captured by value because the
// worker runs after this method has returned.
void TeamsModel::upgrade(const TeamWorkspace& team, const UpgradePlan& plan, Answer done) {
    trustAction([team, plan](TeamTrustBackend& backend) { backend.upgrade(team, plan); },
                [this, team](Completion then) { checkTrust(team, then); }, std::move(done));
}

void TeamsModel::upgradeList(const TeamWorkspace& team, Result<TeamTrustBackend::UpgradeList> done) {
    trustQuestion<TeamTrustBackend::UpgradeList>(
        [team](TeamTrustBackend& backend) { return backend.upgradeList(team); }, std::move(done));
}

// acceptingDifferences is only passed on: nothing here checks whether there are differences, so a
// caller must not set it without the person's consent.
void TeamsModel::confirmUpgrade(const TeamWorkspace& team, bool acceptingDifferences, Answer done) {
    trustAction(
        [team, acceptingDifferences](TeamTrustBackend& backend) { backend.confirmUpgrade(team, acceptingDifferences); },
        [this, team](Completion then) { checkTrust(team, then); }, std::move(done));
}

// Both pasted texts are parsed before a service is made or a worker started, so either the backend
// gets two parsed values or it is not called. The token is passed on as it was typed.
void TeamsModel::redoUpgrade(const TeamWorkspace& team, const std::string& token, const std::string& approvals,
                             const std::string& keyHashes, Answer done) {
    // Needed here although trustAction does the same, because the early returns below call done
    // before trustAction is reached.
    if (!done) done = [](bool) {};
    // Pasted text that does not read never reaches the backend, whether or
    // not there is one.
    auto parsedApprovals = TeamTrust::approvals(approvals);
    // The approvals are read first: if both texts are unreadable, the person sees only the message
    // about the approvals, and the one about the key hashes after correcting them.
    if (!parsedApprovals) {
        setLastError(std::string(TrustBackendError::badApprovals().what()));
        done(false);
        return;
    }
    auto parsedHashes = TeamTrust::keyHashes(keyHashes);
    if (!parsedHashes) {
        setLastError(std::string(TrustBackendError::badKeyHashes().what()));
        done(false);
        return;
    }
    trustAction([team, token, parsedApprovals = std::move(*parsedApprovals), parsedHashes = std::move(*parsedHashes)](
                    TeamTrustBackend& backend) { backend.redoUpgrade(team, token, parsedApprovals, parsedHashes); },
                [this, team](Completion then) { checkTrust(team, then); }, std::move(done));
}

// Runs as a question because the caller needs the returned text. The stored trust state is
// therefore not refreshed here and changes with the next check; approveAbandon works the same way.
void TeamsModel::proposeAbandon(const TeamWorkspace& team, const std::string& reason, Result<std::string> done) {
    trustQuestion<std::string>(
        [team, reason](TeamTrustBackend& backend) { return backend.proposeAbandon(team, reason); }, std::move(done));
}

void TeamsModel::approveAbandon(const std::string& token, const TeamWorkspace& team, Result<std::string> done) {
    trustQuestion<std::string>([token, team](TeamTrustBackend& backend) { return backend.approveAbandon(token, team); },
                               std::move(done));
}

void TeamsModel::switchToRedoneUpgrade(const TeamWorkspace& team, Answer done) {
    trustAction([team](TeamTrustBackend& backend) { backend.switchToRedoneUpgrade(team); },
                [this, team](Completion then) { checkTrust(team, then); }, std::move(done));
}

// The answer has three values: empty if there was no backend or the call threw, otherwise the
// backend's own true or false. trustAction could not carry that difference, so this method calls
// trustCall itself. It also makes no service when none exists.
void TeamsModel::resolve(const TeamWorkspace& team, const LogHead& keep, const std::string& reason, ActionDone done) {
    if (!done) done = [](std::optional<bool>) {};
    auto backend = trustBackend();
    if (!backend) {
        done(std::nullopt);
        return;
    }
    trustCall<bool>(
        std::move(backend), [team, keep, reason](TeamTrustBackend& trust) { return trust.resolve(team, keep, reason); },
        [this, team, done](std::optional<bool> written) {
            if (!written) return done(std::nullopt);
            setLastError(std::nullopt);
            // Checked again for false as well as for true, since both mean that the backend took
            // the request. The caller hears the answer only after the check.
            checkTrust(team, [done, written] { done(written); });
        });
}

void TeamsModel::approveResolve(const TeamWorkspace& team, const std::string& request, Answer done) {
    trustAction([team, request](TeamTrustBackend& backend) { backend.approveResolve(team, request); },
                [this, team](Completion then) { checkTrust(team, then); }, std::move(done));
}

void TeamsModel::switchHistory(const TeamWorkspace& team, Answer done) {
    trustAction([team](TeamTrustBackend& backend) { backend.switchHistory(team); },
                [this, team](Completion then) {
                    // Opening waits for the check, so it starts after the state of the kept
                    // history was asked for. checkTrust completes on failure too, so a failed
                    // check does not prevent the opening.
                    checkTrust(team, [this, id = team.id, then] {
                        // The kept history may hold other keys: a team this
                        // computer opened is opened on it again.
                        if (openedVersion_.count(id)) open(id);
                        then();
                    });
                },
                std::move(done));
}

void TeamsModel::clearRedoList(const TeamWorkspace& team, Completion done) {
    trustAction([team](TeamTrustBackend& backend) { backend.clearRedoList(team); },
                [this, team](Completion then) { checkTrust(team, then); },
                [done](bool) {
                    // done may be empty, as nothing above replaces it. It runs after a failure
                    // too, so the caller must look at the last error to notice one.
                    if (done) done();
                });
}

void TeamsModel::exportRecords(Result<Bytes> done) {
    trustQuestion<Bytes>([](TeamTrustBackend& backend) { return backend.exportRecords(); }, std::move(done));
}

// Changes the records of the whole computer, not those of one team, so a single team's check would
// not be enough afterwards: reloadAfterRecords goes through them all. Without a backend the answer
// is false and no message is set.
void TeamsModel::restoreRecords(const Bytes& blob, Answer done) {
    if (!done) done = [](bool) {};
    makeServiceIfNone();
    auto backend = trustBackend();
    if (!backend) return done(false);
    trustCall<bool>(
        std::move(backend),
        [blob](TeamTrustBackend& trust) {
            trust.restoreRecords(blob);
            return true;
        },
        [this, done](std::optional<bool> restored) {
            if (!restored) return done(false);
            reloadAfterRecords(done);
        });
}

// Follows the same course as restoreRecords. If the backend throws, nothing is reloaded and the
// model keeps showing the state it had.
void TeamsModel::startOverWithNewKeys(Answer done) {
    if (!done) done = [](bool) {};
    makeServiceIfNone();
    auto backend = trustBackend();
    if (!backend) return done(false);
    trustCall<bool>(
        std::move(backend),
        [](TeamTrustBackend& trust) {
            trust.startOverWithNewKeys();
            return true;
        },
        [this, done](std::optional<bool> started) {
            if (!started) return done(false);
            reloadAfterRecords(done);
        });
}

// The order matters: records first, then the team list, then each team's trust. workspaces_ is
// read inside the refresh's completion; taken any earlier, it would be the list from before the
// change.
void TeamsModel::reloadAfterRecords(Answer done) {
    setLastError(std::nullopt);
    loadRecords([this, done] {
        // The teams as the refresh leaves them, one after the other.
        refresh([this, done] { checkTrustEach(workspaces_, 0, [done] { done(true); }); });
    });
}

// Unlike checkTrustFrom, this ignores when a team was last checked, because after a change of
// records even a state read a second ago may no longer hold. Teams go one at a time, and an empty
// list completes at once.
void TeamsModel::checkTrustEach(std::vector<TeamWorkspace> teams, std::size_t index, Completion done) {
    if (index >= teams.size()) return done();
    // A copy for the same reason as in checkTrustFrom: the vector is moved into the closure in the
    // next statement.
    TeamWorkspace team = teams[index];
    checkTrust(team, [this, teams = std::move(teams), index, done] { checkTrustEach(teams, index + 1, done); });
}

}  // namespace tarnu
