// Upgrading a team made before signed history: planning and writing the
// upgrade, its status, the owner's confirmation and the comparison of its
// code, the checks every other computer runs on an upgrade served to it, and
// abandoning a bad upgrade by signed approvals and writing it again.
//
// The team's old sealed member list is the only record of its members' keys,
// and any holder of a team key can rewrite it. So a key taken from it is
// held against the upgrade's signed states wherever those name the person,
// and nothing is signed on this computer before the record it signs was
// checked here.

#include <algorithm>
#include <variant>

#include "TarnuCore/Platform/Cancellation.h"
#include "TarnuCore/TeamService/TarnuTeamService.h"
#include "TarnuCore/Teams/TeamError.h"
#include "TarnuCrypto/Base64.h"
#include "TarnuCrypto/DriveKey.h"
#include "TarnuCrypto/JCS.h"
#include "TarnuCrypto/SecureRandom.h"
#include "TarnuCrypto/Teams/WorkspaceKey.h"

namespace tarnu {

struct TarnuTeamService::MigrationInputs {
    MigrationPlan plan;
    LogPerson owner;
    std::optional<LogPerson> writer;
    std::vector<std::pair<LogPerson, TeamRole>> adds;
    std::vector<KeyVersionHash> k;
    TeamContext ctx;
    // A half-written upgrade of this writer that the plan continues: the
    // genesis and the first adds are in, the rest is written on top of it.
    std::optional<TeamView> resume;
};

struct TarnuTeamService::AbandonSigners {
    MigrationRules::Signers signers;
    std::vector<api::MemberRow> rows;
};

namespace {

constexpr const char* alreadySigned = "it already has signed history";
constexpr const char* redoReason = "redo the upgrade";

const api::MemberRow* ownerRow(const std::vector<api::MemberRow>& rows) {
    for (const auto& row : rows)
        if (row.role == TeamWorkspace::Role::owner) return &row;
    return nullptr;
}

// Each row's user id with its role; the first row of a user counts.
std::map<std::string, TeamRole> rolesOf(const std::vector<api::MemberRow>& rows) {
    std::map<std::string, TeamRole> roles;
    for (const auto& row : rows) roles.emplace(row.userId, logTeamRole(row.role));
    return roles;
}

Bytes bytesOf(const SymmetricKey& key) { return Bytes(key.bytes().begin(), key.bytes().end()); }

Bytes keyHashOf(const SymmetricKey& key) {
    const auto hash = TeamKeyGrant::keyHash(key);
    return Bytes(hash.begin(), hash.end());
}

// The person as the list carries them: both keys usable, the service's
// e-mail address before the list's.
std::optional<LogPerson> carriedOver(const MemberList& list, const std::string& userId,
                                     const std::optional<std::string>& email) {
    const auto entry = list.entry(userId);
    if (!entry) return std::nullopt;
    auto x25519 = entry->publicKeyData();
    auto ed25519 = entry->signingKeyData();
    if (!x25519 || !ed25519) return std::nullopt;
    return LogPerson{userId, email && !email->empty() ? *email : entry->email, std::move(*x25519), std::move(*ed25519)};
}

std::string fingerprintOf(const LogPerson& person) {
    return IdentityKey::fingerprint(person.x25519, ByteView(person.ed25519));
}

MigrationPlan::Person planPerson(const LogPerson& person, TeamRole role) {
    return {person.userId, person.email, workspaceRole(role), fingerprintOf(person)};
}

bool isConfirm(const SignedEntry<TeamLogEntry>& entry) {
    return std::holds_alternative<TeamOp::Confirm>(entry.content.op.payload);
}

std::string emailOf(const TeamState& state, const std::string& userId, const std::string& fallback) {
    const auto* member = state.members.find(userId);
    return member ? member->email : fallback;
}

// The record inside a signed object, read without checking any signature.
std::optional<Abandon> readRecord(const LogObject& object) {
    try {
        const auto decoded = object.decoded();
        if (!decoded) return std::nullopt;
        return Abandon::fromJSON(JCS::parseCanonical(decoded->first));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::vector<MigrationDifference> differencesOrNone(const TeamLog& log, const std::optional<MemberList>& list) {
    return list ? MigrationRules::differences(log, *list) : std::vector<MigrationDifference>{};
}

}  // namespace

// ---- Planning and writing ---------------------------------------------------------

TarnuTeamService::MigrationInputs TarnuTeamService::migrationInputs(const TeamWorkspace& team,
                                                                    const std::map<std::int64_t, Bytes>& keyHashes,
                                                                    std::stop_token stop) {
    TeamContext ctx = context(team, stop);
    // Signed history refuses a new upgrade, unless it is this writer's own
    // half-written one: the genesis and adds the service already took stay
    // (nothing undoes them), so the next attempt can only go on from them.
    if (ctx.view) {
        const TeamLog& log = ctx.view->log;
        const auto& entries = log.entries();
        const auto* genesis = entries.empty() ? nullptr : std::get_if<TeamOp::Genesis>(&entries[0].content.op.payload);
        bool mayGoOn = genesis && genesis->legacyTeam == team.id && entries[0].content.by == ctx.me.id &&
                       !log.failure() && !ctx.view->conflict &&
                       MigrationRules::addsEnd(log) == static_cast<std::int64_t>(entries.size());
        if (!mayGoOn) throw TeamError::upgradeRefused(team.name, alreadySigned);
    }

    const auto rows = api_->teamMembers(team.id, stop);
    const auto mine = std::find_if(rows.begin(), rows.end(), [&](const auto& row) { return row.userId == ctx.me.id; });
    if (mine == rows.end() || !canManage(mine->role)) throw LogRefusal(LogError::Case::notAuthorized);
    const api::MemberRow* owner = ownerRow(rows);
    if (!owner) throw TeamError::serviceTrouble(team.name);

    // This computer's own entry first: the upgrade carries the writer's keys
    // from the list like everyone else's.
    MemberList list = ctx.workspace.memberList().value_or(MemberList::make(team.id));
    const auto own = list.entry(ctx.me.id);
    if (!own || own->publicKeyData() != ctx.identity.publicKey() ||
        own->signingKeyData() != ctx.identity.signingPublicKey()) {
        const auto entry = MemberList::Entry::make(ctx.me.id, ctx.me.email, ctx.identity, now());
        list = ctx.workspace.changeMembers([&](MemberList& current) { current.put(entry); }, stop);
    }

    auto ownerPerson = carriedOver(list, owner->userId, owner->email);
    if (!ownerPerson)
        throw TeamError::upgradeRefused(
            team.name, "the owner's entry in the team's list has no signing key yet: the owner opens Tarnu once");

    const User user = signedInUser();
    std::optional<LogPerson> writer;
    if (ctx.me.id != owner->userId)
        writer = LogPerson{user.id, user.email, ctx.identity.publicKey(), ctx.identity.signingPublicKey()};

    std::vector<const api::MemberRow*> sorted;
    for (const auto& row : rows) sorted.push_back(&row);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto* a, const auto* b) { return JCS::keyLess(a->userId, b->userId); });
    std::vector<std::pair<LogPerson, TeamRole>> adds;
    std::vector<std::string> leftOut;
    std::set<std::string> seen{owner->userId, ctx.me.id};
    for (const auto* row : sorted) {
        if (!seen.insert(row->userId).second) continue;
        if (auto person = carriedOver(list, row->userId, row->email))
            adds.emplace_back(std::move(*person), logTeamRole(row->role));
        else
            leftOut.push_back(row->email && !row->email->empty() ? *row->email : row->userId);
    }

    std::map<std::int64_t, Bytes> hashes = keyHashes;
    for (const auto version : ctx.workspace.keyVersions())
        if (auto vault = ctx.workspace.vaultForKeyVersion(version)) hashes[version] = keyHashOf(vault->masterKey());
    std::vector<KeyVersionHash> k;
    for (const auto& [version, hash] : hashes) k.push_back(KeyVersionHash{version, hash});

    bool rotates = false;
    try {
        for (const auto& row : api_->teams(stop))
            if (row.id == team.id) {
                rotates = row.rotationNeeded;
                break;
            }
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception&) {
        // Without the flag the upgrade is written without a new key; the
        // refresh pass makes the key change once the service asks again.
    }

    MigrationPlan plan;
    plan.team = team;
    plan.people.push_back(planPerson(*ownerPerson, TeamRole::owner));
    if (writer) plan.people.push_back(planPerson(*writer, TeamRole::admin));
    for (const auto& [person, role] : adds) plan.people.push_back(planPerson(person, role));
    for (const auto& entry : k) plan.versions.push_back(entry.version);
    plan.leftOut = std::move(leftOut);
    plan.rotates = rotates;
    plan.writerIsOwner = !writer;

    MigrationInputs inputs{std::move(plan), std::move(*ownerPerson), std::move(writer), std::move(adds),
                           std::move(k),    std::move(ctx),          std::nullopt};

    if (inputs.ctx.view) {
        // Go on only when what is written is exactly the start of this plan.
        const TeamView& view = *inputs.ctx.view;
        const auto& entries = view.log.entries();
        const auto& genesis = std::get<TeamOp::Genesis>(entries[0].content.op.payload);
        bool prefix = genesis.owner == inputs.owner && genesis.writer == inputs.writer && genesis.k == inputs.k &&
                      entries.size() - 1 <= inputs.adds.size();
        for (std::size_t i = 1; prefix && i < entries.size(); ++i) {
            const auto* add = std::get_if<TeamOp::Add>(&entries[i].content.op.payload);
            prefix =
                add && !add->email && add->person == inputs.adds[i - 1].first && add->role == inputs.adds[i - 1].second;
        }
        const bool somethingLeft = entries.size() - 1 < inputs.adds.size() || !inputs.writer || inputs.plan.rotates;
        if (!prefix || !somethingLeft) throw TeamError::upgradeRefused(team.name, alreadySigned);
        inputs.resume = view;
    }
    return inputs;
}

MigrationPlan TarnuTeamService::migrationPlan(const TeamWorkspace& team, const std::map<std::int64_t, Bytes>& keyHashes,
                                              std::stop_token stop) {
    return migrationInputs(team, keyHashes, stop).plan;
}

MigrationStatus TarnuTeamService::migrate(const TeamWorkspace& team, const std::optional<MigrationPlan>& expected,
                                          const std::map<std::int64_t, Bytes>& keyHashes, std::stop_token stop) {
    MigrationInputs inputs = migrationInputs(team, keyHashes, stop);
    if (expected && *expected != inputs.plan)
        throw TeamError::upgradeRefused(team.name, "the team changed since its members were shown");
    if (inputs.k.empty()) throw TeamError::noKey(team.name);
    const IdentityKey& identity = inputs.ctx.identity;

    std::optional<TeamView> start = inputs.resume;
    const std::size_t written = start ? start->log.entries().size() - 1 : 0;
    if (!start) {
        TeamOp::Genesis genesis{SecureRandom::bytes(32), inputs.owner, inputs.k, team.name, team.id, inputs.writer};
        const TeamLogEntry entry{std::nullopt,     1,
                                 std::nullopt,     std::max<std::int64_t>(TeamLogEntry::atNow(now()), 0),
                                 inputs.ctx.me.id, TeamOp{std::move(genesis)}};
        const LogObject object = signEntry(entry, identity);
        TeamLog log(team.id);
        try {
            log.append(object);
        } catch (const LogError& error) {
            throw LogRefusal(error.code());
        }
        try {
            api_->appendTeamLog(team.id, object, stop);
        } catch (const TarnuAPI::ServiceError& error) {
            // Someone else's upgrade got there first: theirs is the team's.
            if (error.status() == 409) return migrationStatus(team, stop);
            throw;
        }
        anchorGate(false, stop)->verifiedTeam(log, Anchoring::created);
        start = TeamView{std::move(log)};
    }
    TeamView view = std::move(*start);

    const std::string by = signedInUser().id;
    for (std::size_t i = written; i < inputs.adds.size(); ++i) {
        const auto& [person, role] = inputs.adds[i];
        const TeamLogEntry entry = nextTeamEntry(TeamOp{TeamOp::Add{person, role, std::nullopt}}, view.log, by);
        view = appendTeamEntry(signEntry(entry, identity), view, Anchoring::appended, stop);
    }
    if (!inputs.writer && !(view.log.entries().size() > 0 && isConfirm(view.log.entries().back())))
        view = appendConfirm(view, identity, stop);
    if (inputs.plan.rotates) {
        BegunRotation begun = beginRotation(view, identity, stop);
        const TeamLogEntry entry =
            nextTeamEntry(TeamOp{TeamOp::Key{begun.version, begun.pendingId}}, begun.view.log, by);
        view = appendTeamEntry(signEntry(entry, identity), begun.view, Anchoring::appended, stop);
        addKeyVersion(team, begun.key, begun.version, stop);
    }
    return migrationStatus(team, stop);
}

// ---- Status and confirmation ------------------------------------------------------

MigrationStatus TarnuTeamService::migrationStatus(const TeamWorkspace& team, std::stop_token stop) {
    TeamContext ctx = context(team, stop);
    MigrationStatus status;
    status.ownerEmail = team.ownerEmail;
    if (!ctx.view) return status;
    const TeamLog& log = ctx.view->log;
    const TeamState& last = ctx.view->headState(team.name);
    status.signed_ = true;
    status.ownerEmail = emailOf(last, last.owner, team.ownerEmail);
    const auto anchor = anchorGate(false, stop)->team(team.id);
    status.checked = anchor && anchor->checked;
    if (!last.migrated) {
        status.confirmed = true;
        return status;
    }
    status.migrated = true;
    status.confirmed = last.confirmed;

    std::optional<MemberList> list;
    try {
        list = ctx.workspace.memberList();
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception&) {
        // A list that cannot be read shows no differences; confirming reads
        // it again and fails on it.
    }
    if (const auto head = MigrationRules::checkHead(log)) {
        status.code = TrustCodes::history(team.id, head->seq, head->hash);
        status.seq = head->seq;
    }
    status.differences = differencesOrNone(log, list);
    for (const auto& id : last.provisional)
        if (const auto* member = last.members.find(id)) status.provisional.push_back(member->email);
    status.ownerShouldConfirm = ctx.me.id == last.owner && !last.confirmed;
    return status;
}

TarnuTeamService::MigrationMembers TarnuTeamService::migrationMembers(const TeamWorkspace& team, std::stop_token stop) {
    TeamContext ctx = context(team, stop);
    if (!ctx.view) throw TeamError::notSigned(ctx.team.name);
    if (ctx.view->log.failure() || ctx.view->conflict) throw TeamError::serviceTrouble(ctx.team.name);
    const TeamState& last = ctx.view->headState(ctx.team.name);
    MigrationMembers result;
    for (const auto& [id, member] : last.members)
        result.people.push_back({id, member.email, workspaceRole(member.role),
                                 IdentityKey::fingerprint(member.x25519, ByteView(member.ed25519))});
    result.differences =
        MigrationRules::differences(ctx.view->log, ctx.workspace.memberList().value_or(MemberList::make(team.id)));
    return result;
}

MigrationStatus TarnuTeamService::confirmMigration(const TeamWorkspace& team, bool acceptingDifferences,
                                                   std::stop_token stop) {
    constexpr int attempts = 5;
    for (int attempt = 1;; ++attempt) {
        try {
            TeamContext ctx = context(team, stop);
            if (!ctx.view) throw TeamError::notSigned(ctx.team.name);
            if (ctx.view->log.failure() || ctx.view->conflict) throw TeamError::serviceTrouble(ctx.team.name);
            const TeamState& last = ctx.view->headState(ctx.team.name);
            if (signedInUser().id != last.owner) throw LogRefusal(LogError::Case::notAuthorized);
            if (!last.migrated) throw LogRefusal(LogError::Case::notMigrated);

            const auto differences = MigrationRules::differences(
                ctx.view->log, ctx.workspace.memberList().value_or(MemberList::make(team.id)));
            if (!differences.empty() && !acceptingDifferences) {
                std::string texts;
                for (const auto& difference : differences) texts += (texts.empty() ? "" : "; ") + difference.text();
                throw TeamError::upgradeRefused(team.name, texts);
            }
            // A confirmation posted before a later step failed is not written twice.
            if (!isConfirm(ctx.view->log.entries().back())) appendConfirm(*ctx.view, ctx.identity, stop);
            anchorGate(false, stop)->checkedTeamCode(team.id);
            return migrationStatus(team, stop);
        } catch (const LogMoved&) {
            if (attempt >= attempts) throw TeamError::serviceTrouble(team.name);
        }
    }
}

TeamView TarnuTeamService::appendConfirm(const TeamView& view, const IdentityKey& identity, std::stop_token stop) {
    const TeamState& last = view.headState(view.log.workspaceId());
    TeamOp::Confirm confirm{last.head, {}};
    // The state's members are kept in the order of their ids' UTF-16 code units.
    for (const auto& [id, member] : last.members) confirm.members.push_back({id, member.role, member.ed25519});
    const TeamLogEntry entry = nextTeamEntry(TeamOp{std::move(confirm)}, view.log, signedInUser().id);
    return appendTeamEntry(signEntry(entry, identity), view, Anchoring::appended, stop);
}

void TarnuTeamService::checkedMigration(const TeamWorkspace& team, std::int64_t seq, std::stop_token stop) {
    const auto view = teamLog(team, stop);
    if (!view || view->log.states().empty() || !view->log.states().back().migrated)
        throw TeamError::serviceTrouble(team.name);
    // The code compared must still be this log's: a confirmation since moves it.
    const auto head = MigrationRules::checkHead(view->log);
    if (!head || head->seq != seq) throw TeamError::serviceTrouble(team.name);
    auto gate = anchorGate(false, stop);
    gate->checkedHistory(team.id, std::nullopt, *head);
    gate->checkedTeamCode(team.id);
}

// ---- Checks of an upgrade served to this computer ---------------------------------

TarnuTeamService::MigrationCheck TarnuTeamService::migrationDifferences(const TeamLog& log, const std::string& name,
                                                                        std::stop_token stop) {
    if (log.states().empty() || !log.states().back().migrated) return MigrationCheck::no;
    const TeamState& last = log.states().back();
    const User me = signedInUser();
    const IdentityKey identity = identityKey(false, stop);

    const std::int64_t end = MigrationRules::addsEnd(log);
    const bool inBlock = end > 0 && static_cast<std::int64_t>(log.states().size()) >= end &&
                         log.states()[static_cast<std::size_t>(end - 1)].members.find(me.id) != nullptr;

    std::map<std::int64_t, SymmetricKey> keys;
    for (const auto& wrapped : api_->teamKeys(log.workspaceId(), stop).second) {
        if (wrapped.keyVersion <= 0) continue;
        const auto bytes = base64Decode(wrapped.wrapped);
        if (!bytes) continue;
        try {
            keys.emplace(wrapped.keyVersion,
                         WorkspaceKey::unwrap(*bytes, log.workspaceId(), wrapped.keyVersion, identity));
        } catch (const std::exception&) {
        }
    }
    std::optional<MemberList> list;
    if (!keys.empty()) {
        std::map<std::int64_t, Bytes> vouched, all;
        for (const auto& [version, key] : keys) {
            all.emplace(version, bytesOf(key));
            if (teamKeyVouched(version, key, last)) vouched.emplace(version, bytesOf(key));
        }
        const auto read = [&](const std::map<std::int64_t, Bytes>& with) -> std::optional<MemberList> {
            try {
                return Workspace::shared(log.workspaceId(), store_, with).memberList();
            } catch (const CancellationError&) {
                throw;
            } catch (const std::exception&) {
                return std::nullopt;
            }
        };
        list = read(vouched.empty() ? all : vouched);
        // A list sealed under a version the upgrade left out opens only with
        // that key; the check below then names the version left out, which
        // is what the writer needs to hear.
        if (!list && !vouched.empty() && vouched.size() < all.size()) list = read(all);
    }

    if (!inBlock) {
        if (last.members.find(me.id)) return MigrationCheck::no;
        // Listed but not carried over: the writer may still be adding people.
        return list && list->entry(me.id) ? MigrationCheck::cannotTell : MigrationCheck::no;
    }
    if (!list) throw TeamError::upgradeRefused(name, "this computer can't open the team's list");
    const auto rows = api_->teamMembers(log.workspaceId(), stop);
    const api::MemberRow* owner = ownerRow(rows);
    if (!owner) throw TeamError::serviceTrouble(name);
    // A version the upgrade's own later key entry vouches for came after its
    // genesis: it was not left out (an upgrade that makes the next key would
    // otherwise be refused by every member who received that key).
    const auto* genesis = std::get_if<TeamOp::Genesis>(&log.entries().front().content.op.payload);
    std::map<std::int64_t, Bytes> held;
    for (const auto& [version, key] : keys) {
        const std::int64_t heldVersion = version;
        const bool inGenesis = genesis && std::any_of(genesis->k.begin(), genesis->k.end(),
                                                      [&](const auto& entry) { return entry.version == heldVersion; });
        if (!inGenesis && teamKeyVouched(version, key, last)) continue;
        held.emplace(version, keyHashOf(key));
    }
    const LogPerson person{me.id, me.email, identity.publicKey(), identity.signingPublicKey()};
    std::vector<MigrationDifference> differences;
    try {
        differences = MigrationRules::check(log, *list, owner->userId, rolesOf(rows), held, person);
    } catch (const MigrationRules::Refusal& refusal) {
        if (refusal.code() == MigrationRules::Refusal::Case::missingVersion)
            throw TeamError::upgradeMissingKey(name, refusal.version(), base64Encode(refusal.hash()));
        throw TeamError::upgradeRefused(name, refusal.text());
    }
    return MigrationRules::skipsCheck(log, differences) ? MigrationCheck::yes : MigrationCheck::no;
}

bool TarnuTeamService::abandonment(const TeamWorkspace& team, std::stop_token stop) {
    const auto gate = loadedGate();
    if (!gate) return false;
    const auto anchor = gate->team(team.id);
    if (!anchor) return false;
    try {
        const auto record = api_->abandon(team.id, stop);
        if (!record) return false;
        verifiedAbandon(*record, team.id, anchor->genesis, nullptr, stop);
        return true;
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception&) {
        return false;
    }
}

// ---- Abandoning and redoing -------------------------------------------------------

std::optional<TeamView> TarnuTeamService::migratedLog(const TeamWorkspace& team, std::stop_token stop) {
    TeamLog log = readTeamLog(team.id, stop).log;
    if (log.states().empty() || !log.states().back().migrated) return std::nullopt;
    return TeamView{std::move(log)};
}

TarnuTeamService::AbandonSigners TarnuTeamService::abandonSignersOf(const std::string& workspaceId, ByteView genesis,
                                                                    const TeamLog* abandoned, std::stop_token stop) {
    const IdentityKey identity = identityKey(false, stop);
    std::map<std::int64_t, Bytes> keys;
    for (const auto& wrapped : api_->teamKeys(workspaceId, stop).second) {
        if (wrapped.keyVersion <= 0) continue;
        const auto bytes = base64Decode(wrapped.wrapped);
        if (!bytes) continue;
        try {
            keys.emplace(wrapped.keyVersion,
                         bytesOf(WorkspaceKey::unwrap(*bytes, workspaceId, wrapped.keyVersion, identity)));
        } catch (const std::exception&) {
        }
    }
    if (keys.empty()) throw LogError(LogError::Case::badApproval);
    const auto list = Workspace::shared(workspaceId, store_, keys).memberList();
    if (!list) throw LogError(LogError::Case::badApproval);
    AbandonSigners result{{}, api_->teamMembers(workspaceId, stop)};
    const api::MemberRow* owner = ownerRow(result.rows);
    if (!owner) throw LogError(LogError::Case::badApproval);
    result.signers = MigrationRules::abandonSigners(*list, owner->userId, rolesOf(result.rows));

    // The abandoned upgrade's own states, when this computer has them: the
    // one just read, else the copy kept of the anchored history.
    std::optional<TeamLog> kept;
    const TeamLog* states = nullptr;
    const auto names = [&](const TeamLog& log) {
        return !log.entries().empty() && std::ranges::equal(log.entries().front().hash(), genesis);
    };
    if (abandoned && names(*abandoned)) {
        states = abandoned;
    } else {
        try {
            if (auto objects = forkStore().localLog(workspaceId)) {
                kept = TeamLog::check(*objects, workspaceId);
                if (names(*kept)) states = &*kept;
            }
        } catch (const CancellationError&) {
            throw;
        } catch (const std::exception&) {
            // No kept copy: the list alone names the signers.
        }
    }
    if (states) {
        // A list entry filed under someone the upgrade names with another key
        // is a forgery by a key holder, not that person's signature.
        const auto agrees = [&](const Abandon::Signer& signer) {
            for (auto state = states->states().rbegin(); state != states->states().rend(); ++state)
                if (const auto* member = state->members.find(signer.userId)) return member->ed25519 == signer.ed25519;
            return true;
        };
        if (result.signers.owner && !agrees(*result.signers.owner)) result.signers.owner.reset();
        std::erase_if(result.signers.admins, [&](const auto& signer) { return !agrees(signer); });
    }
    if (!result.signers.owner) throw LogError(LogError::Case::badApproval);
    return result;
}

Abandon TarnuTeamService::verifiedAbandon(const LogObject& record, const std::string& workspaceId, ByteView genesis,
                                          const TeamLog* abandoned, std::stop_token stop) {
    const AbandonSigners signers = abandonSignersOf(workspaceId, genesis, abandoned, stop);
    return Abandon::verify(record, workspaceId, genesis, signers.signers.owner, signers.signers.admins);
}

Abandon TarnuTeamService::proposeAbandon(const TeamWorkspace& team, const std::string& reason, std::stop_token stop) {
    const auto view = migratedLog(team, stop);
    if (!view) throw LogRefusal(LogError::Case::notMigrated);
    return Abandon{team.id,
                   view->log.entries().front().hash(),
                   reason,
                   std::max<std::int64_t>(TeamLogEntry::atNow(now()), 0),
                   signedInUser().id,
                   {}};
}

LogApproval TarnuTeamService::approveAbandon(const Abandon& abandon, const TeamWorkspace& team, std::stop_token stop) {
    const User user = signedInUser();
    const IdentityKey identity = identityKey(false, stop);
    // What this person signs is checked here, before signing: the team named
    // is this one, the upgrade it throws away is the one this computer
    // anchored (else the one served), and an owner or admin proposed it.
    if (abandon.team != team.id) throw LogRefusal(LogError::Case::badApproval);
    std::optional<TeamView> served = migratedLog(team, stop);
    std::optional<Bytes> genesis;
    if (const auto anchor = anchorGate(false, stop)->team(team.id))
        genesis = anchor->genesis;
    else if (served)
        genesis = served->log.entries().front().hash();
    if (!genesis || *genesis != abandon.genesis) throw LogRefusal(LogError::Case::badApproval);
    AbandonSigners signers;
    try {
        signers = abandonSignersOf(team.id, *genesis, served ? &served->log : nullptr, stop);
    } catch (const LogError& error) {
        throw LogRefusal(error.code());
    }
    const bool member =
        std::any_of(signers.rows.begin(), signers.rows.end(), [&](const auto& row) { return row.userId == user.id; });
    const bool proposerSigns = (signers.signers.owner && signers.signers.owner->userId == abandon.by) ||
                               std::any_of(signers.signers.admins.begin(), signers.signers.admins.end(),
                                           [&](const auto& signer) { return signer.userId == abandon.by; });
    if (!member || !proposerSigns) throw LogRefusal(LogError::Case::badApproval);
    return abandon.approval(user.id, identity.signingKey);
}

MigrationStatus TarnuTeamService::redoMigration(const TeamWorkspace& team, const std::optional<Abandon>& abandon,
                                                const std::vector<LogApproval>& approvals,
                                                const std::map<std::int64_t, Bytes>& keyHashes, std::stop_token stop) {
    const User user = signedInUser();
    auto gate = anchorGate(false, stop);
    const std::optional<Anchor::Team> anchored = gate->team(team.id);
    const std::optional<TeamView> read = migratedLog(team, stop);
    const std::optional<Bytes> readGenesis =
        read ? std::optional<Bytes>(read->log.entries().front().hash()) : std::nullopt;

    // The new upgrade, written after the old anchor is let go; the old one
    // is put back when the new genesis never got in, so a failed redo does
    // not leave this computer without the history it anchored.
    const auto writeAgain = [&](bool dropAnchor) {
        if (dropAnchor) gate->replaceTeam(team.id, nullptr);
        try {
            return migrate(team, std::nullopt, keyHashes, stop);
        } catch (...) {
            if (dropAnchor && !gate->team(team.id)) gate->restoreTeam(team.id, *anchored);
            throw;
        }
    };

    // A redo of this person's that stopped after its record was posted: the
    // service no longer serves the upgrade the record abandons, so the record
    // itself says what to go on with.
    std::optional<LogObject> posted;
    try {
        posted = api_->abandon(team.id, stop);
    } catch (const TarnuAPI::ServiceError&) {
        // No record to go on with: the redo starts from the log read.
    }
    if (posted) {
        const auto record = readRecord(*posted);
        const bool abandonsOther = record && record->team == team.id && record->by == user.id &&
                                   readGenesis != record->genesis && (!abandon || abandon->genesis == record->genesis);
        const bool ours = abandonsOther && (!anchored || anchored->genesis == record->genesis ||
                                            (readGenesis && anchored->genesis == *readGenesis));
        bool verified = false;
        if (ours) {
            try {
                verifiedAbandon(*posted, team.id, record->genesis, nullptr, stop);
                verified = true;
            } catch (const LogError&) {
            }
        }
        if (verified) {
            try {
                return writeAgain(anchored && anchored->genesis == record->genesis);
            } catch (const TeamError& error) {
                // A finished redo: what is asked now is a new one.
                if (!read || error.kind() != TeamError::Case::upgradeRefused || error.reason() != alreadySigned) throw;
            }
        }
    }

    if (!read) throw LogRefusal(LogError::Case::notMigrated);
    Abandon proposal = abandon ? *abandon : Abandon{team.id,    *readGenesis,
                                                    redoReason, std::max<std::int64_t>(TeamLogEntry::atNow(now()), 0),
                                                    user.id,    {}};
    if (proposal.by != user.id) throw LogRefusal(LogError::Case::badApproval);
    const IdentityKey identity = identityKey(false, stop);
    std::vector<LogApproval> gathered;
    for (const auto& approval : approvals)
        if (approval.by != proposal.by) gathered.push_back(approval);
    gathered.push_back(proposal.approval(user.id, identity.signingKey));
    std::stable_sort(gathered.begin(), gathered.end(),
                     [](const auto& a, const auto& b) { return JCS::keyLess(a.by, b.by); });
    proposal.approvals = std::move(gathered);
    const LogObject object = proposal.signedWith(identity.signingKey);
    try {
        verifiedAbandon(object, team.id, *readGenesis, &read->log, stop);
    } catch (const LogError& error) {
        throw LogRefusal(error.code());
    }
    api_->postAbandon(team.id, object, stop);
    return writeAgain(anchored.has_value());
}

void TarnuTeamService::switchToRedoneMigration(const TeamWorkspace& team, std::stop_token stop) {
    auto gate = anchorGate(false, stop);
    const auto anchored = gate->team(team.id);
    if (!anchored) throw TeamError::serviceTrouble(team.name);
    const auto posted = api_->abandon(team.id, stop);
    if (!posted) throw TeamError::serviceTrouble(team.name);
    try {
        verifiedAbandon(*posted, team.id, anchored->genesis, nullptr, stop);
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception&) {
        throw TeamError::serviceTrouble(team.name);
    }
    TeamLog log = readTeamLog(team.id, stop).log;
    if (log.states().empty() || !log.states().back().migrated || log.failure() ||
        log.entries().front().hash() == anchored->genesis)
        throw TeamError::serviceTrouble(team.name);
    const MigrationCheck check = migrationDifferences(log, team.name, stop);
    if (check == MigrationCheck::cannotTell) throw TeamError::serviceTrouble(team.name);
    gate->replaceTeam(team.id, &log);
    if (check == MigrationCheck::yes) gate->checkedTeamCode(team.id);
}

}  // namespace tarnu
