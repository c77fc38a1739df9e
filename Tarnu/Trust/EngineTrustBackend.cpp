/*
 * Turns the team service's trust records into the values the trust screens show, and passes the
 * screens' actions on to the service. Most of the logic sits in state(), which asks for the trust
 * status, then the upgrade, then the fork; a refused trust status goes through afterRefusal, which
 * decides whether the later steps still run. A failed upgrade or fork lookup only leaves its part
 * out, while a cancelled one is passed on. Some calls feed others: the plan from upgradePlan goes
 * back into upgrade, and the token from proposeAbandon is what approveAbandon and redoUpgrade
 * read.
 */
#include "Tarnu/Trust/EngineTrustBackend.h"

#include <chrono>

#include "TarnuCore/Platform/Cancellation.h"
#include "TarnuCrypto/Base64.h"

namespace tarnu {

namespace {

using Case = TeamError::Case;

// The base for upgrade cases learned from a refusal instead of from migrationStatus. All three
// flags are set so that only the detail afterRefusal adds, a missing key or a redone upgrade,
// stands out.
TeamTrustState::Migration upgradeFromError() {
    TeamTrustState::Migration migration;
    migration.migrated = migration.confirmed = migration.checked = true;
    return migration;
}

// The drive record the service is handed to name a drive: its identifier,
// the given name, created now, nothing else.
DriveInfo driveRecord(const UUID& id, const std::string& name) {
    return DriveInfo(id, name, std::nullopt, std::chrono::system_clock::now());
}

// Shared by upgradePlan and upgradeList, so both show people with the same three fields.
UpgradePlan::Person person(const MigrationPlan::Person& p) { return {p.email, p.role, p.fingerprint}; }

}  // namespace

EngineTrustBackend::EngineTrustBackend(std::shared_ptr<TarnuTeamService> service) : service_(std::move(service)) {}

// Works on its arguments alone, with no service call. An empty member list is fine: people then
// appear by their ids.
TeamTrustState::Fork EngineTrustBackend::forkState(const TeamForkStatus& status, const std::string& teamId,
                                                   const std::vector<TeamMember>& members) {
    using Fork = TeamTrustState::Fork;
    auto email = [&](const std::string& user) {
        for (const auto& member : members)
            if (member.id == user) return member.email;
        return user;
    };
    auto head = [&](const LogHead& h) { return Fork::Head{h, TrustCodes::history(teamId, h.seq, h.hash)}; };
    // The return type is spelled out because the two returns, nullopt and a Head, would not deduce
    // to one type.
    auto anchored = [&](const std::optional<AnchorHead>& h) -> std::optional<Fork::Head> {
        if (!h) return std::nullopt;
        return head(LogHead{h->seq, h->hash});
    };
    // Used for both the open offer and the pending switch. The confirmer stays empty until the
    // service names one, so an unconfirmed offer never shows a person.
    auto offer = [&](const std::optional<SwitchOffer>& o) -> std::optional<Fork::Offer> {
        if (!o) return std::nullopt;
        std::optional<std::string> confirmedBy;
        if (o->confirmedBy) confirmedBy = email(*o->confirmedBy);
        return Fork::Offer{o->question, o->reason, email(o->by), confirmedBy, o->forkSeq};
    };

    Fork fork;
    if (status.finding) {
        // Withholding carries no heads to compare, so it becomes plain service trouble; every
        // other kind is shown as two differing histories, where either head may be absent.
        if (status.finding->kind == ForkFinding::Kind::withholding)
            fork.finding = Fork::ServiceTrouble{};
        else
            fork.finding = Fork::HistoriesDiffer{status.finding->seq, anchored(status.finding->mine),
                                                 anchored(status.finding->theirs)};
    }
    for (const auto& option : status.options) {
        // Filled by position, so the order must match the fields of Fork::Option. The nullopt and
        // the {} hold the places of the owner and the eligible people, which the next lines fill
        // in as e-mail addresses.
        Fork::Option o{head(option.keep), option.losing, option.mine, std::nullopt, {}, option.needed, option.mayI};
        if (option.owner) o.ownerEmail = email(*option.owner);
        for (const auto& user : option.eligible) o.eligible.push_back(email(user));
        fork.options.push_back(std::move(o));
    }
    for (const auto& request : status.requests) {
        // The screen gets the entry before the draft's own: a draft at seq 8 is shown with 7. The
        // {} is the list of approvals, filled below.
        Fork::Request r{request.draft.id(), email(request.draft.by), request.draft.seq - 1, request.draft.reason, {},
                        request.needed,     request.complete,        request.stale,         request.iApproved};
        for (const auto& user : request.approvals) r.approvals.push_back(email(user));
        fork.requests.push_back(std::move(r));
    }
    fork.offer = offer(status.offer);
    fork.pendingSwitch = offer(status.pendingSwitch);
    for (const auto& item : status.redo)
        fork.redo.push_back(
            {item.seq, item.mine ? "You " + item.summary : email(item.by) + " " + item.summary, item.mine});
    fork.rejoin = status.rejoin;
    fork.banner = status.banner;
    return fork;
}

// Writes into the caller's state in place. The bool only says whether state() should go on to the
// upgrade and the fork; it is not a success flag.
bool EngineTrustBackend::afterRefusal(const TeamError& error, TeamTrustState& state) {
    // The refusals that only hold writes back still give a state.
    if (error.isKeyWait()) {
        state.waiting = error;
    } else if (error.kind() == Case::notSigned) {
        // An unsigned team ends here: state() still counts its queued uploads, then returns
        // without asking for an upgrade or a fork.
        state.signed_ = false;
        return false;
    } else if (error.kind() == Case::upgradeMissingKey) {
        // Setting the migration here also keeps state() from asking migrationStatus, which would
        // otherwise replace this case.
        state.migration = upgradeFromError();
        state.migration->missingKey = TeamTrustState::MissingKey{error.version(), error.hash()};
    } else if (error.kind() == Case::upgradeRedone) {
        state.migration = upgradeFromError();
        state.migration->redone = true;
    } else {
        // Throws the argument rather than using a bare throw, which would end the program if this
        // static method were called outside a catch block.
        throw error;
    }
    return true;
}

TeamTrustState EngineTrustBackend::state(const TeamWorkspace& team, std::stop_token stop) {
    TeamTrustState state;
    // Stays 0 when the trust status is refused, so the queue count then comes from waitingUploads
    // alone.
    std::int64_t held = 0;
    bool goOn = true;
    try {
        const auto status = service_->trustStatus(team, stop);
        state.teamCode = status.teamCode;
        state.historyCode = status.historyCode;
        state.seq = status.seq;
        state.checked = status.checked;
        state.trustsService = status.trustsService;
        state.freshness = status.freshness;
        state.waiting = status.waiting;
        held = status.waitingUploads;
        for (const auto& wait : status.drives) {
            // Code and seq start empty and are set only after the lookup returns, so a failed
            // lookup leaves the drive listed without them.
            TeamTrustState::DriveWait drive{wait.driveId, wait.name, wait.reason, std::nullopt, std::nullopt};
            try {
                // One service call per waiting drive, so many waiting drives make state() slower.
                auto code = service_->driveHistoryCode(driveRecord(wait.driveId, wait.name), team, stop);
                drive.code = code.code;
                drive.seq = code.seq;
            } catch (const CancellationError&) {
                // Handlers are tried in order, so this one must stay above the std::exception one.
                // Below it, a cancellation derived from std::exception would be swallowed and the
                // loop would carry on with the next drive.
                throw;
            } catch (const std::exception&) {
                // The drive still waits; its status line just offers no check.
            }
            state.drives.push_back(std::move(drive));
        }
    } catch (const TeamError& error) {
        // An error that afterRefusal throws again leaves state() from here, and no partial state
        // is returned.
        goOn = afterRefusal(error, state);
    }

    // Takes the larger of the two counts: 3 from the status and 5 in the list give 5. It stands
    // before the early return so that an unsigned team gets its count too, and outside any try, so
    // a failure here fails the whole state.
    state.queued = std::max<std::int64_t>(held, static_cast<std::int64_t>(service_->waitingUploads(team).size()));
    if (!goOn) return state;

    // Skipped when afterRefusal has already filled in the upgrade from the error.
    if (!state.migration) {
        try {
            const auto status = service_->migrationStatus(team, stop);
            // A team that has not migrated keeps an empty migration, which is different from a
            // migration with its flags off.
            if (status.migrated) {
                TeamTrustState::Migration migration;
                migration.migrated = true;
                migration.confirmed = status.confirmed;
                migration.ownerEmail = status.ownerEmail;
                migration.checked = status.checked;
                migration.code = status.code;
                migration.seq = status.seq;
                migration.provisional = status.provisional;
                migration.ownerShouldConfirm = status.ownerShouldConfirm;
                for (const auto& difference : status.differences) migration.differences.push_back(difference.text());
                // Stored only once it is complete, so an exception while copying leaves no
                // half-filled upgrade behind.
                state.migration = std::move(migration);
            }
        } catch (const CancellationError&) {
            throw;
        } catch (const std::exception&) {
            // Without it the upgrade shows nothing; the rest of the state stands.
        }
    }

    TeamForkStatus fork;
    try {
        fork = service_->forkStatus(team, stop);
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception&) {
        // Returns what has been gathered so far, with the fork left at its default.
        return state;
    }
    // An empty status names nobody, so the member list is not asked for.
    std::vector<TeamMember> people;
    if (fork != TeamForkStatus{}) {
        try {
            // If this fails, people stays empty and forkState falls back to ids, so the fork is
            // still shown.
            people = service_->members(team, stop);
        } catch (const CancellationError&) {
            throw;
        } catch (const std::exception&) {
        }
    }
    state.fork = forkState(fork, team.id, people);
    return state;
}

std::vector<TeamHistoryEntry> EngineTrustBackend::history(const TeamWorkspace& team, std::stop_token stop) {
    return service_->history(team, stop);
}

void EngineTrustBackend::checkTeamCode(const TeamWorkspace& team, std::stop_token stop) {
    service_->checkedTeamCode(team, stop);
}

void EngineTrustBackend::checkHistoryCode(const TeamWorkspace& team, std::int64_t seq, std::stop_token stop) {
    // No drive is given, so this is about the team's own history; checkDriveCode makes the same
    // call with a drive record.
    service_->checkedHistoryCode(team, std::nullopt, seq, stop);
}

void EngineTrustBackend::checkDriveCode(const TeamWorkspace& team, const UUID& drive, std::int64_t seq,
                                        std::stop_token stop) {
    // Only the drive's identifier is known here, so the record goes out with an empty name.
    service_->checkedHistoryCode(team, driveRecord(drive, ""), seq, stop);
}

void EngineTrustBackend::checkUpgrade(const TeamWorkspace& team, std::int64_t seq, std::stop_token stop) {
    service_->checkedMigration(team, seq, stop);
}

void EngineTrustBackend::setTrustsService(bool on, const TeamWorkspace& team, std::stop_token stop) {
    service_->setTrustsService(on, team, stop);
}

UpgradePlan EngineTrustBackend::upgradePlan(const TeamWorkspace& team, std::stop_token stop) {
    auto plan = service_->migrationPlan(team, {}, stop);
    UpgradePlan upgrade;
    for (const auto& p : plan.people) upgrade.people.push_back(person(p));
    upgrade.versions = plan.versions;
    upgrade.leftOut = plan.leftOut;
    upgrade.rotates = plan.rotates;
    upgrade.writerIsOwner = plan.writerIsOwner;
    // Must come last, as the lines above still read from plan. The service's whole plan travels
    // along so that upgrade can hand it back unchanged.
    upgrade.engine = std::move(plan);
    return upgrade;
}

void EngineTrustBackend::upgrade(const TeamWorkspace& team, const UpgradePlan& plan, std::stop_token stop) {
    // Only the engine part is used. Changing the people or versions shown in the UpgradePlan does
    // not change what is migrated, and a plan not made by upgradePlan lacks the service's part.
    service_->migrate(team, plan.engine, {}, stop);
}

TeamTrustBackend::UpgradeList EngineTrustBackend::upgradeList(const TeamWorkspace& team, std::stop_token stop) {
    auto members = service_->migrationMembers(team, stop);
    UpgradeList list;
    for (const auto& p : members.people) list.people.push_back(person(p));
    for (const auto& difference : members.differences) list.differences.push_back(difference.text());
    return list;
}

void EngineTrustBackend::confirmUpgrade(const TeamWorkspace& team, bool acceptingDifferences, std::stop_token stop) {
    service_->confirmMigration(team, acceptingDifferences, stop);
}

void EngineTrustBackend::redoUpgrade(const TeamWorkspace& team, const std::optional<std::string>& token,
                                     const std::vector<LogApproval>& approvals, const KeyHashes& keyHashes,
                                     std::stop_token stop) {
    std::optional<Abandon> abandon;
    // A missing token and a blank one both mean no abandon request, so an input left empty is not
    // handed to read().
    if (token && !AbandonTokens::isBlank(*token)) abandon = AbandonTokens::read(*token);
    service_->redoMigration(team, abandon, approvals, keyHashes, stop);
}

std::string EngineTrustBackend::proposeAbandon(const TeamWorkspace& team, const std::string& reason,
                                               std::stop_token stop) {
    return AbandonTokens::encode(service_->proposeAbandon(team, reason, stop));
}

std::string EngineTrustBackend::approveAbandon(const std::string& token, const TeamWorkspace& team,
                                               std::stop_token stop) {
    const Abandon abandon = AbandonTokens::read(token);
    // Checked before the log is fetched: a token for another team is refused without any service
    // call.
    if (abandon.team != team.id) throw TrustBackendError::otherTeam();
    // Only an owner or admin of the verified history may ask to throw its
    // upgrade away; anyone else's request is not signed.
    auto view = service_->teamLog(team, stop);
    // Without a log there is no history to look the proposer up in, and view must not be
    // dereferenced.
    if (!view) throw TeamError::notSigned(team.name);
    const auto* proposer = view->headState(team.name).members.find(abandon.by);
    // The role comes from the log's head, not from the token, so a proposer who has since been
    // removed or demoted is refused. The null test must come first, since someone who is not a
    // member has no role to read.
    if (!proposer || (proposer->role != TeamRole::owner && proposer->role != TeamRole::admin))
        throw TrustBackendError::notManager(team.name);
    return approvalLine(service_->approveAbandon(abandon, team, stop));
}

void EngineTrustBackend::switchToRedoneUpgrade(const TeamWorkspace& team, std::stop_token stop) {
    service_->switchToRedoneMigration(team, stop);
}

bool EngineTrustBackend::resolve(const TeamWorkspace& team, const LogHead& keep, const std::string& reason,
                                 std::stop_token stop) {
    // True only when the outcome was appended; every other outcome kind gives false without an
    // exception.
    return service_->resolve(team, keep, reason, stop).kind == ResolveOutcome::Kind::appended;
}

void EngineTrustBackend::approveResolve(const TeamWorkspace& team, const std::string& request, std::stop_token stop) {
    service_->approveResolve(team, request, stop);
}

void EngineTrustBackend::switchHistory(const TeamWorkspace& team, std::stop_token stop) {
    service_->switchHistory(team, stop);
}

void EngineTrustBackend::clearRedoList(const TeamWorkspace& team) { service_->clearRedoList(team); }

void EngineTrustBackend::bannerShown(const TrustBanner& banner, const TeamWorkspace& team) noexcept {
    try {
        // The method is noexcept, so anything that escaped would end the program. That is why the
        // handler takes every exception, cancellations included.
        service_->bannerShown(banner, team);
    } catch (...) {
        // The banner is shown again next time; nothing else depends on it.
    }
}

RecordsState EngineTrustBackend::recordsState(std::stop_token stop) { return service_->recordsState(stop); }
Bytes EngineTrustBackend::exportRecords(std::stop_token stop) { return service_->exportRecords(stop); }
void EngineTrustBackend::restoreRecords(const Bytes& blob, std::stop_token stop) {
    service_->restoreRecords(blob, stop);
}
void EngineTrustBackend::startOverWithNewKeys(std::stop_token stop) { service_->startOverWithNewKeys(stop); }

std::int64_t EngineTrustBackend::sendWaiting(const TeamWorkspace& team, std::stop_token stop) {
    // Callers get only the number of entries the service returned, not the entries themselves.
    return static_cast<std::int64_t>(service_->sendWaiting(team, stop).size());
}

}  // namespace tarnu
