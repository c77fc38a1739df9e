/*
 * Plays the server side of teams for tests: routes on the fake service answer from accounts,
 * teams, invites and waiting people kept in memory. A handler finds the account by its bearer
 * token, then the team or invite, and reads or changes that state under one mutex; functions whose
 * names end in Locked expect the caller to hold it. Signed log entries are taken only on the head
 * of a log, and an append to a team's log then brings members, roles and key copies in line with
 * what the log says. Creating a team, an invite or a waiting person registers further routes for
 * its id. Switches set by a test make the answers dishonest or failing, while the stored logs stay
 * as they were appended.
 */
#include "support/TeamFake.h"

#include <algorithm>
#include <ctime>

#include "TarnuCore/Teams/DriveLog.h"
#include "TarnuCore/Teams/TeamLog.h"
#include "TarnuCrypto/Base64.h"
#include "TarnuCrypto/Digest.h"
#include "TarnuCrypto/Teams/Base64URL.h"

namespace tarnu::test {

using nlohmann::json;

namespace {

// The status and the dumped JSON are all that is set; other fields of the response keep their
// defaults.
FakeResponse answer(int status, const json& body) {
    FakeResponse response;
    response.status = status;
    response.body = body.dump();
    return response;
}
// The error code is what callers can branch on. An empty message leaves the "message" field out
// altogether instead of sending an empty text.
FakeResponse refusal(int status, const std::string& code, const std::string& message = "") {
    json body{{"error", code}};
    if (!message.empty()) body["message"] = message;
    return answer(status, body);
}

// Never throws: an empty body becomes null and malformed text becomes a discarded value. Neither
// is an object, so the handlers' is_object() checks turn both into a 400 before any field is read.
json parsed(const std::string& body) { return body.empty() ? json() : json::parse(body, nullptr, false); }

// The entry of a signed object as JSON; discarded when it is not.
json entryJSON(const LogObject& object) {
    // The signature is not checked here, only the encoding. The callers test is_object() before
    // they read fields, because value() on a discarded result would throw.
    auto decoded = object.decoded();
    if (!decoded) return json::value_t::discarded;
    return json::parse(decoded->first.begin(), decoded->first.end(), nullptr, false);
}

// The hash covers the entry's bytes and not its signature, in the base64 form that "prev" and the
// answered "head" carry. An object that cannot be decoded hashes to the empty text.
std::string hashText(const LogObject& object) {
    auto decoded = object.decoded();
    if (!decoded) return "";
    auto digest = LogSignature::hash(decoded->first);
    return base64Encode(Bytes(digest.begin(), digest.end()));
}

// Goes through the JSON conversion of the role, so the text is the same as in any other JSON that
// carries a role.
std::string roleText(TeamWorkspace::Role role) { return json(role).get<std::string>(); }

}  // namespace

// The handlers registered here and later keep `this`, so the object must stay where it is for as
// long as the service answers requests. Routes of a single team are not made here; they come with
// addTeamRoutes once the team's id is known.
TeamFake::TeamFake(const R2Credentials& bucket) : model(service) {
    model.serveObjects(bucket);
    {
        // The model has a mutex of its own, apart from the one guarding accounts and teams. The
        // hook below uses nothing but its arguments, so the model can call it without the other
        // mutex being held.
        std::lock_guard lock(model.mutex);
        model.objectKeyOf = [](const std::string& account, const std::string& key) { return bucketKey(account, key); };
    }

    // Quota, usage, sign-in method and device are fixed values. "identity" appears only after the
    // account has put one, so a client can tell an account without keys from one with them.
    service.on("GET", "/v1/me", [this](const FakeRequest& request) {
        std::lock_guard lock(mutex);
        const Account* account = accountLocked(request);
        if (!account) return refusal(401, "unauthorized");
        json me{{"user", {{"id", account->id}, {"email", account->email}, {"quotaBytes", 1000}, {"usedBytes", 10}}},
                {"signInMethods", json::array({{{"provider", "google"}}})},
                {"devices", json::array({{{"id", "d1"}, {"name", "Here"}, {"current", true}}})}};
        if (account->identity) me["identity"] = *account->identity;
        return answer(200, me);
    });

    // The new row replaces the earlier one as a whole: a request without "signingKey" drops a
    // signing key stored before. The update time is a constant, so two runs give the same answer.
    service.on("PUT", "/v1/me/identity", [this](const FakeRequest& request) {
        json body = parsed(request.body);
        std::lock_guard lock(mutex);
        const Account* account = accountLocked(request);
        if (!account) return refusal(401, "unauthorized");
        if (!body.is_object() || !body.contains("publicKey")) return refusal(400, "bad_request");
        json row{{"publicKey", body["publicKey"]}, {"updatedAt", 1'700'000'000}};
        if (body.contains("signingKey")) row["signingKey"] = body["signingKey"];
        accounts[account->id].identity = row;
        return answer(200, json{{"identity", row}});
    });

    // Lists the teams that count the caller as a member. Someone still waiting for approval is in
    // `waiting` and not in `members`, so their team does not show up here yet.
    service.on("GET", "/v1/workspaces", [this](const FakeRequest& request) {
        std::lock_guard lock(mutex);
        const Account* account = accountLocked(request);
        if (!account) return refusal(401, "unauthorized");
        json rows = json::array();
        for (const auto& [id, team] : teams)
            if (team.members.contains(account->id)) rows.push_back(rowLocked(team, account->id));
        return answer(200, json{{"workspaces", rows}});
    });

    service.on("POST", "/v1/workspaces", [this](const FakeRequest& request) {
        json body = parsed(request.body);
        // Both outlive the locked block below, since the routes are registered with the id after
        // the mutex is released and the answer is sent last.
        std::string id;
        FakeResponse reply;
        {
            std::lock_guard lock(mutex);
            const Account* account = accountLocked(request);
            if (!account) return refusal(401, "unauthorized");
            // A team is made only from a signed genesis; its hash names it.
            if (!body.is_object() || !body.contains("genesis") || !body["genesis"].is_object())
                return refusal(400, "genesis_required");
            // A missing "entry" or "sig" becomes an empty text here; whether the object is usable
            // is decided by decoding it and by its entry being a JSON object.
            LogObject genesis{body["genesis"].value("entry", ""), body["genesis"].value("sig", "")};
            auto decoded = genesis.decoded();
            json entry = entryJSON(genesis);
            if (!decoded || !entry.is_object()) return refusal(400, "bad_genesis");
            // With answerIdOnCreate set, the team gets that id instead of the one derived from the
            // genesis bytes, so a client can be shown an id that does not belong to its genesis.
            // The switch works once: it is cleared even when the id turns out to be taken.
            id = answerIdOnCreate.value_or(TeamLog::workspaceId(decoded->first));
            answerIdOnCreate.reset();
            // The id follows from the genesis bytes, so sending the same genesis twice leads to
            // the same id and ends here, with the first team unchanged.
            if (teams.contains(id)) return refusal(409, "exists");
            Team& team = teams[id];
            team.id = id;
            team.name = entry.value("name", "Team");
            team.members[account->id] = TeamWorkspace::Role::owner;
            team.log.push_back(genesis);
            reply = answer(200, json{{"workspace", rowLocked(team, account->id)}});
        }
        // By now the team is stored, so a request that reaches one of its new routes finds it.
        // This runs without the mutex, which leaves the functions in teamRoutes free to take it.
        addTeamRoutes(id);
        return reply;
    });
}

// Makes an account and returns the session JSON a client would hold for it. Id "u1" gets the
// access token "team-access-u1", said to expire one day (86400 seconds) after `now`; accountLocked
// compares the token alone and no time. Adding an id again starts it over without an identity.
json TeamFake::addAccount(const std::string& id, const std::string& email, std::int64_t now) {
    const std::string token = "team-access-" + id;
    {
        std::lock_guard lock(mutex);
        accounts[id] = Account{id, email, token, std::nullopt};
    }
    {
        // The model answers requests of its own, such as those for stored objects, and must know
        // the token too. The two mutexes are taken one after the other and never together here, so
        // no lock order between them is needed.
        std::lock_guard lock(model.mutex);
        model.accountTokens[token] = id;
    }
    return json{{"accessToken", token},
                {"accessTokenExpiresAt", now + 86400},
                {"refreshToken", "team-refresh-" + id},
                {"user", {{"id", id}, {"email", email}, {"quotaBytes", 1000}, {"usedBytes", 10}}}};
}

// Makes a team without signed history: the log is empty, so the first append must be a genesis,
// with seq 1 and no "prev". It has no members either; until a test adds some, the routes made
// through onTeam answer 403 to every account.
void TeamFake::addLegacyTeam(const std::string& id, const std::string& name) {
    {
        std::lock_guard lock(mutex);
        Team& team = teams[id];
        team.id = id;
        team.name = name;
    }
    addTeamRoutes(id);
}

// Maps the key a client names to the key in the bucket. Keys under "workspaces/" are shared and
// stay as they are; any other key, such as "manifest.enc", gets the account's own prefix, so two
// accounts using the same name do not meet.
std::string TeamFake::bucketKey(const std::string& account, const std::string& key) {
    if (key.rfind("workspaces/", 0) == 0) return key;
    return accountPrefix(account) + key;
}

// Returns null when no account has the presented token. The pointer leads into `accounts`, so it
// must not be kept after the mutex is released. The whole header is compared, including "Bearer "
// with exactly that spelling.
const TeamFake::Account* TeamFake::accountLocked(const FakeRequest& request) {
    const std::string presented = request.header("Authorization");
    for (const auto& [id, account] : accounts)
        if (presented == "Bearer " + account.accessToken) return &account;
    return nullptr;
}

// The team as one account sees it: "role" is the role of that account and falls back to member
// when the account is not in the team. "ownerEmail" is left out when no owner has a known account,
// and "transfer" when no hand-over is open.
json TeamFake::rowLocked(const Team& team, const std::string& account) const {
    auto role = team.members.find(account);
    json row{{"id", team.id},
             {"name", team.name},
             {"role", roleText(role == team.members.end() ? TeamWorkspace::Role::member : role->second)},
             {"members", team.members.size()},
             {"keyVersion", team.keyVersion},
             {"rotationNeeded", team.rotationNeeded}};
    for (const auto& [user, memberRole] : team.members)
        if (memberRole == TeamWorkspace::Role::owner && accounts.contains(user))
            row["ownerEmail"] = accounts.at(user).email;
    if (team.transfer) row["transfer"] = *team.transfer;
    return row;
}

// What readers get of the team's log, after the test's switches are applied to a copy. The append
// route checks the head against team.log itself, so a client that built on a shortened or altered
// copy is told that the log moved.
std::vector<LogObject> TeamFake::servedLocked(const Team& team) const {
    std::vector<LogObject> objects = team.log;
    auto found = hostile.find(team.id);
    if (found == hostile.end()) return objects;
    const Hostility& h = found->second;
    // Withholding wins over the other switches. Of those, the swaps come first, so a seq named in
    // both `swap` and `changeBytes` ends up as the swapped object with its bytes changed. A seq
    // counts from 1, and one outside the log is skipped.
    if (h.withhold) return {};
    for (const auto& [seq, object] : h.swap)
        if (seq >= 1 && static_cast<std::size_t>(seq) <= objects.size()) objects[seq - 1] = object;
    for (auto seq : h.changeBytes)
        if (seq >= 1 && static_cast<std::size_t>(seq) <= objects.size())
            objects[seq - 1] = withChangedBytes(objects[seq - 1]);
    // Cuts the entry with this seq and all after it: of five entries, a value of 3 leaves seq 1
    // and 2. A value of 1 or less leaves nothing, and one past the end leaves the log whole, since
    // resize never gets more than the present size.
    if (h.cutBelow)
        objects.resize(std::min<std::size_t>(objects.size(),
                                             static_cast<std::size_t>(std::max<std::int64_t>(*h.cutBelow - 1, 0))));
    return objects;
}

// Lets a test see the log as readers get it. It takes the mutex itself, so it must not be called
// with it held; a team that does not exist gives an empty list.
std::vector<LogObject> TeamFake::served(const std::string& team) {
    std::lock_guard lock(mutex);
    auto found = teams.find(team);
    return found == teams.end() ? std::vector<LogObject>{} : servedLocked(found->second);
}

// Returns the object with one byte of its entry changed and the old signature kept, so the
// signature no longer belongs to the bytes. An object that does not decode comes back unchanged.
LogObject TeamFake::withChangedBytes(const LogObject& object) {
    auto decoded = object.decoded();
    if (!decoded) return object;
    Bytes bytes = decoded->first;
    // Changing the first digit of a time leaves the entry readable as JSON: "at":1700000000
    // becomes "at":2700000000, and a leading 9 becomes 8. A reader then has to notice the change
    // by signature or hash, not by a parse error.
    const std::string marker = "\"at\":";
    auto at = std::search(bytes.begin(), bytes.end(), marker.begin(), marker.end());
    if (at != bytes.end() && at + static_cast<long>(marker.size()) < bytes.end()) {
        auto digit = at + static_cast<long>(marker.size());
        *digit = *digit == '9' ? '8' : static_cast<std::uint8_t>(*digit + 1);
    } else {
        // Without a time to change, flipping the lowest bit of the last byte still makes the bytes
        // differ, though the entry may stop being JSON.
        bytes.back() ^= 0x01;
    }
    return LogObject::fromBytes(bytes, decoded->second);
}

// Registers a route for members of one team. The answers go in the order 401 for no account, 404
// for no team, 403 for no membership, and only then does the handler run. It runs with the mutex
// held, so it must not call anything that takes the mutex, and its Team reference is good for that
// call only.
void TeamFake::onTeam(const std::string& id, const std::string& method, const std::string& suffix, TeamRoute handler) {
    service.on(method, "/v1/workspaces/" + id + suffix, [this, id, handler](const FakeRequest& request) {
        json body = parsed(request.body);
        std::lock_guard lock(mutex);
        const Account* account = accountLocked(request);
        if (!account) return refusal(401, "unauthorized");
        // Looked up for each request and not captured, because a team can be deleted while its
        // routes stay registered; they then answer 404.
        auto team = teams.find(id);
        if (team == teams.end()) return refusal(404, "not_found");
        if (!team->second.members.contains(account->id)) return refusal(403, "forbidden");
        return handler(request, body, account->id, team->second);
    });
}

// Registers all routes of a team, once it is stored. The functions in teamRoutes run at the end
// for this id, so one added to that list later does not reach teams made before it.
void TeamFake::addTeamRoutes(const std::string& id) {
    auto onTeam = [this, id](const std::string& method, const std::string& suffix, TeamRoute handler) {
        this->onTeam(id, method, suffix, std::move(handler));
    };

    // Accounts in `otherFor` read a second log in place of the team's, which shows two groups of
    // members different histories. They get it as it is: the other switches apply to the team's
    // own log.
    onTeam("GET", "/log", [this](const FakeRequest& request, const json&, const std::string& account, Team& team) {
        if (auto split = hostile.find(team.id); split != hostile.end() && split->second.otherFor.contains(account))
            return FakeTarnuService::logPage(request, split->second.other, logPageSize);
        return FakeTarnuService::logPage(request, servedLocked(team), logPageSize);
    });

    // Takes one signed entry and answers with the new head. Signatures are not checked before the
    // entry is stored; admitLoggedLocked and followLogLocked read the log through TeamLog::check
    // afterwards.
    onTeam("POST", "/log", [this](const FakeRequest&, const json& body, const std::string& account, Team& team) {
        if (!body.is_object()) return refusal(400, "bad_request");
        if (auto split = hostile.find(team.id); split != hostile.end() && split->second.otherFor.contains(account)) {
            // Accounts on the split side append to their own log under the same head rule, so both
            // sides can grow apart. An empty second log takes nothing, since there is no entry to
            // follow. The team's members, roles and keys do not change on this path.
            auto& other = split->second.other;
            LogObject object{body.value("entry", ""), body.value("sig", "")};
            json entry = entryJSON(object);
            const bool onHead = entry.is_object() && entry.contains("seq") && entry["seq"].is_number_integer() &&
                                entry["seq"].get<std::int64_t>() == static_cast<std::int64_t>(other.size()) + 1 &&
                                !other.empty() && entry.value("prev", "") == hashText(other.back());
            if (!onHead) return refusal(409, "log_moved", "The log moved on.");
            other.push_back(object);
            return answer(200, json{{"head", {{"seq", other.size()}, {"hash", hashText(object)}}}});
        }
        LogObject object{body.value("entry", ""), body.value("sig", "")};
        json entry = entryJSON(object);
        if (!entry.is_object() || !entry.contains("seq")) return refusal(400, "bad_entry");
        // Only an entry on the head is taken: the seq after it and its hash as
        // prev; on a team without signed history, the genesis of its upgrade.
        const bool onHead =
            entry["seq"].is_number_integer() &&
            entry["seq"].get<std::int64_t>() == static_cast<std::int64_t>(team.log.size()) + 1 &&
            (team.log.empty() ? !entry.contains("prev") : entry.value("prev", "") == hashText(team.log.back()));
        // With three entries stored, only seq 4 whose "prev" is the hash of the third gets past
        // this point. Of two clients that both write seq 4, the second finds four entries and is
        // refused, so it has to read the log again and sign anew.
        if (!onHead) return refusal(409, "log_moved", "The log moved on.");
        // Tested after the head rule, so the 503 meets entries that would have been taken. With
        // failAppendsAt at 3, seq 1 to 3 are stored and seq 4 fails for as long as the switch is
        // set.
        if (team.failAppendsAt && team.log.size() >= *team.failAppendsAt) return refusal(503, "unavailable");
        // Refuses good entries as if another client had been faster, though the head did not move.
        // A count of 2 refuses the next two and takes the third. The count is shared by all teams
        // and by the appends that restrictedDrive handles.
        if (movedAnswers > 0) {
            --movedAnswers;
            return refusal(409, "log_moved", "The log moved on.");
        }
        team.log.push_back(object);
        // Both calls read the state after the last entry, so they come after the entry is stored.
        // People the entry admits become members first; then roles and keys follow the log.
        admitLoggedLocked(team);
        followLogLocked(team);
        return answer(200, json{{"head", {{"seq", team.log.size()}, {"hash", hashText(object)}}}});
    });

    // An account gets just its own wrapped copies, in all versions stored for it. One without
    // copies gets an empty list beside the team's current version.
    onTeam("GET", "/keys", [](const FakeRequest&, const json&, const std::string& account, Team& team) {
        json keys = json::array();
        if (auto found = team.keys.find(account); found != team.keys.end())
            for (const auto& row : found->second) keys.push_back(row);
        return answer(200, json{{"keyVersion", team.keyVersion}, {"keys", keys}});
    });

    // Stores wrapped copies, each for the user it names or else for the caller. A copy replaces
    // the one that user has for the same version, so sending it again leaves no duplicate. The
    // team's version only grows: storing version 2 while it stands at 3 leaves it at 3.
    onTeam("PUT", "/keys", [](const FakeRequest&, const json& body, const std::string& account, Team& team) {
        if (!body.is_object() || !body.contains("keys") || !body["keys"].is_array()) return refusal(400, "bad_request");
        std::int64_t stored = 0;
        for (const auto& key : body["keys"]) {
            const std::string user = key.value("userId", account);
            const std::int64_t version = key.value("keyVersion", std::int64_t(0));
            auto& rows = team.keys[user];
            std::erase_if(rows, [&](const json& row) { return row.value("keyVersion", std::int64_t(0)) == version; });
            rows.push_back(json{{"keyVersion", version}, {"wrapped", key.value("wrapped", "")}});
            team.keyVersion = std::max(team.keyVersion, version);
            ++stored;
        }
        return answer(200, json{{"stored", stored}});
    });

    onTeam("GET", "/heads", [](const FakeRequest&, const json&, const std::string&, Team& team) {
        return answer(200, json{{"heads", team.heads}});
    });

    // Keeps one signed head per account and device: a newer one replaces the older and moves to
    // the end of the list. The account comes from the token and the device from the entry; an
    // unreadable entry counts as the device with the empty name.
    onTeam("POST", "/heads", [](const FakeRequest&, const json& body, const std::string& account, Team& team) {
        if (!body.is_object()) return refusal(400, "bad_request");
        LogObject object{body.value("entry", ""), body.value("sig", "")};
        json entry = entryJSON(object);
        const std::string device = entry.is_object() ? entry.value("device", "") : "";
        std::erase_if(team.heads, [&](const json& row) {
            return row.value("userId", "") == account && row.value("device", "") == device;
        });
        team.heads.push_back(
            json{{"userId", account}, {"device", device}, {"entry", object.entry}, {"sig", object.sig}});
        return answer(200, json{{"stored", true}});
    });

    // The email is left out for a member without an account here, which can happen because tests
    // may put user ids into `members` directly.
    onTeam("GET", "/members", [this](const FakeRequest&, const json&, const std::string&, Team& team) {
        json rows = json::array();
        for (const auto& [user, role] : team.members) {
            json row{{"userId", user}, {"role", roleText(role)}, {"joinedAt", 1'700'000'000}};
            if (accounts.contains(user)) row["email"] = accounts.at(user).email;
            rows.push_back(row);
        }
        return answer(200, json{{"members", rows}});
    });

    // No restricted drive, key change, abandon record or activity unless a
    // test serves one.
    // Restricted drives: the rows a test lists, and each member's wrapped
    // drive keys as serveDriveKeys stored them.
    onTeam("GET", "/drives", [](const FakeRequest&, const json&, const std::string&, Team& team) {
        return answer(200, json{{"drives", team.driveRows}});
    });
    // Collects, over all restricted drives, the copies wrapped for the caller. A drive without a
    // copy for them is left out. "keyVersion" is the highest version the caller holds, so with
    // copies of 1 and 3 it is 3, whatever newer version others may have.
    onTeam("GET", "/drives/keys", [](const FakeRequest&, const json&, const std::string& account, Team& team) {
        json drives = json::array();
        for (const auto& [access, byUser] : team.driveKeys) {
            auto mine = byUser.find(account);
            if (mine == byUser.end()) continue;
            std::int64_t newest = 0;
            for (const auto& row : mine->second) newest = std::max(newest, row.value("keyVersion", std::int64_t(0)));
            drives.push_back(json{{"accessId", access}, {"keyVersion", newest}, {"keys", mine->second}});
        }
        return answer(200, json{{"drives", drives}});
    });
    // Without a record the answer is an empty object and status 200, so having none is not an
    // error for the reader.
    onTeam("GET", "/abandon", [](const FakeRequest&, const json&, const std::string&, Team& team) {
        if (!team.abandon) return answer(200, json::object());
        return answer(200, json{{"abandon", {{"entry", team.abandon->entry}, {"sig", team.abandon->sig}}}});
    });
    onTeam("POST", "/abandon", [](const FakeRequest&, const json& body, const std::string&, Team& team) {
        if (!body.is_object()) return refusal(400, "bad_request");
        LogObject object{body.value("entry", ""), body.value("sig", "")};
        json record = entryJSON(object);
        if (!record.is_object()) return refusal(400, "bad_record");
        // The record is kept whichever genesis it names. Only when it names the first entry of the
        // present log are the log and heads dropped, and the next append must then be a genesis
        // again. Members and wrapped keys stay.
        team.abandon = object;
        // The upgrade it names is thrown away: the team is served as before it.
        if (!team.log.empty() && record.value("genesis", "") == hashText(team.log.front())) {
            team.log.clear();
            team.heads.clear();
        }
        return answer(200, json{{"abandoned", true}});
    });
    onTeam("GET", "/activity", [](const FakeRequest& request, const json&, const std::string&, Team&) {
        if (request.query.contains("day")) return answer(200, json{{"batches", json::array()}});
        return answer(200, json{{"days", json::array()}});
    });

    // Restricted drives' logs, for the access ids a test serves with
    // serveDriveLog; the same paging and append rule as the team log.
    onTeam("PATCH", "", [this](const FakeRequest&, const json& body, const std::string& account, Team& team) {
        if (!body.is_object() || !body.contains("name")) return refusal(400, "bad_request");
        team.name = body.value("name", team.name);
        return answer(200, json{{"workspace", rowLocked(team, account)}});
    });

    // The owner alone can delete. Invites and waiting people of the team are not cleared here;
    // their routes look the team up first and answer 404 once it is gone.
    onTeam("DELETE", "", [this, id](const FakeRequest&, const json&, const std::string& account, Team& team) {
        auto member = team.members.find(account);
        if (member == team.members.end() || member->second != TeamWorkspace::Role::owner)
            return refusal(403, "forbidden");
        teams.erase(id);  // `team` is not used after this
        hostile.erase(id);
        return answer(200, json{{"deleted", true}});
    });

    // These register routes and take no lock here, and no handler is called while they do.
    addHandoverRoutes(id);
    addInviteRoutes(id);
    // Other endpoint groups (collaboration) serve the team too.
    for (const auto& routes : teamRoutes) routes(id);
}

// Registers the log routes of one restricted drive, for an access id the test knows beforehand.
// The drive needs no setup: its log comes into being, empty, at the first request, so reading it
// gives a page without entries and the first append must have seq 1 and no "prev".
void TeamFake::serveDriveLog(const std::string& id, const std::string& access) {
    const std::string path = "/v1/workspaces/" + id + "/drives/" + access + "/log";
    service.on("GET", path, [this, id, access](const FakeRequest& request) {
        std::lock_guard lock(mutex);
        if (!accountLocked(request)) return refusal(401, "unauthorized");
        auto team = teams.find(id);
        if (team == teams.end()) return refusal(404, "not_found");
        return FakeTarnuService::logPage(request, team->second.driveLogs[access], logPageSize);
    });
    service.on("POST", path, [this, id, access](const FakeRequest& request) {
        json body = parsed(request.body);
        std::lock_guard lock(mutex);
        if (!accountLocked(request)) return refusal(401, "unauthorized");
        auto team = teams.find(id);
        if (team == teams.end()) return refusal(404, "not_found");
        if (!body.is_object()) return refusal(400, "bad_request");
        auto& log = team->second.driveLogs[access];
        LogObject object{body.value("entry", ""), body.value("sig", "")};
        json entry = entryJSON(object);
        if (!entry.is_object() || !entry.contains("seq")) return refusal(400, "bad_entry");
        // A seq that is not an integer becomes -1. The next seq is at least 1, so such an entry is
        // refused as not on the head instead of throwing.
        const auto seq = entry["seq"].is_number_integer() ? entry["seq"].get<std::int64_t>() : -1;
        const bool onHead = seq == static_cast<std::int64_t>(log.size()) + 1 &&
                            (log.empty() ? !entry.contains("prev") : entry.value("prev", "") == hashText(log.back()));
        if (!onHead) return refusal(409, "log_moved", "The log moved on.");
        // The entry is only stored; unlike restrictedDrive, this route neither lists the drive nor
        // completes a key change.
        log.push_back(object);
        return answer(200, json{{"head", {{"seq", log.size()}, {"hash", hashText(object)}}}});
    });
}

// ---- Restricted drives' wrapped keys --------------------------------------------

void TeamFake::serveDriveKeys(const std::string& id, const std::string& access) {
    // Copies are filed under the access id and the user each one names, with no fallback to the
    // caller. A later copy of the same version replaces the earlier, and the team's "/drives/keys"
    // route hands them out again.
    service.on("PUT", "/v1/workspaces/" + id + "/drives/" + access + "/keys",
               [this, id, access](const FakeRequest& request) {
                   json body = parsed(request.body);
                   std::lock_guard lock(mutex);
                   const Account* account = accountLocked(request);
                   if (!account) return refusal(401, "unauthorized");
                   auto team = teams.find(id);
                   if (team == teams.end()) return refusal(404, "not_found");
                   if (!team->second.members.contains(account->id)) return refusal(403, "forbidden");
                   if (!body.is_object() || !body.contains("keys") || !body["keys"].is_array())
                       return refusal(400, "bad_request");
                   std::int64_t stored = 0;
                   for (const auto& key : body["keys"]) {
                       const std::int64_t version = key.value("keyVersion", std::int64_t(0));
                       auto& rows = team->second.driveKeys[access][key.value("userId", "")];
                       std::erase_if(
                           rows, [&](const json& row) { return row.value("keyVersion", std::int64_t(0)) == version; });
                       rows.push_back(json{{"keyVersion", version}, {"wrapped", key.value("wrapped", "")}});
                       ++stored;
                   }
                   return answer(200, json{{"stored", stored}});
               });
}

// ---- Invites, joining, approvals and the code exchange --------------------------

void TeamFake::addInviteRoutes(const std::string& id) {
    const std::string base = "/v1/workspaces/" + id;
    // Runs `handler` for an admin or the owner of a team that still exists.
    auto onAdmin = [this, id, base](const std::string& method, const std::string& suffix, auto handler) {
        // The same order of answers as in onTeam, with the 403 also for plain members. The role is
        // read for each request, so a member who was made an admin meanwhile gets through.
        service.on(method, base + suffix, [this, id, handler](const FakeRequest& request) {
            json body = parsed(request.body);
            FakeResponse reply;
            // Filled by the handler that makes an invite. Its routes cannot be registered from
            // inside the handler, because addInviteIdRoutes takes the mutex that is held there;
            // the id is carried out of the locked block instead.
            std::optional<std::string> madeInvite;
            {
                std::lock_guard lock(mutex);
                const Account* account = accountLocked(request);
                if (!account) return refusal(401, "unauthorized");
                auto team = teams.find(id);
                if (team == teams.end()) return refusal(404, "not_found");
                auto member = team->second.members.find(account->id);
                if (member == team->second.members.end() ||
                    (member->second != TeamWorkspace::Role::owner && member->second != TeamWorkspace::Role::admin))
                    return refusal(403, "forbidden");
                reply = handler(request, body, account->id, team->second, madeInvite);
            }
            if (madeInvite) addInviteIdRoutes(*madeInvite);
            return reply;
        });
    };
    // The row leaves out the sealed keys and the access hash: the listing has no need of them, and
    // the accept route reads them from the stored invite.
    auto inviteRow = [](const Invite& invite) {
        json row{{"id", invite.id},
                 {"email", invite.email},
                 {"role", roleText(invite.role)},
                 {"expiresAt", invite.expiresAt}};
        if (invite.emailed) row["kind"] = "email";
        return row;
    };

    onAdmin("GET", "/invites",
            [this, inviteRow](const FakeRequest&, const json&, const std::string&, Team& team, auto&) {
                json rows = json::array();
                for (const auto& [inviteId, invite] : invites)
                    if (invite.team == team.id) rows.push_back(inviteRow(invite));
                return answer(200, json{{"invites", rows}});
            });
    onAdmin("POST", "/invites",
            [this, inviteRow](const FakeRequest&, const json& body, const std::string& account, Team& team,
                              std::optional<std::string>& made) {
                if (!body.is_object() || !body.contains("email") || !body.contains("role"))
                    return refusal(400, "bad_request");
                Invite invite;
                // 22 characters, as invite links carry them.
                const std::string number = std::to_string(++invitesMade);
                // "TeamFakeInvite" has 14 characters and the padded number 8: the first invite is
                // "TeamFakeInvite00000001". Numbers of more than eight digits do not fit this
                // form.
                invite.id = "TeamFakeInvite" + std::string(8 - number.size(), '0') + number;
                invite.team = team.id;
                invite.by = account;
                invite.email = body.value("email", "");
                invite.role = body["role"].get<TeamWorkspace::Role>();
                // The kind decides how accepting works: an emailed invite puts the person on the
                // waiting list, any other makes them a member at once if they present the access
                // secret.
                invite.emailed = body.value("kind", "") == "email";
                // Both stay unset when not sent, which differs from an empty text. A link invite
                // without an access hash can be accepted by nobody.
                if (body.contains("sealedKeys")) invite.sealedKeys = body.value("sealedKeys", "");
                if (body.contains("accessHash")) invite.accessHash = body.value("accessHash", "");
                // Seven days from now by the real clock, in seconds: 7 * 86400 = 604800.
                invite.expiresAt = static_cast<std::int64_t>(std::time(nullptr)) + 7 * 86400;
                invites[invite.id] = invite;
                made = invite.id;
                return answer(200, json{{"invite", inviteRow(invite)}});
            });
    // Admins read the waiting people through waitingRowLocked, so they see the swapped keys of a
    // joiner where a test asked for that.
    onAdmin("GET", "/approvals", [this](const FakeRequest&, const json&, const std::string&, Team& team, auto&) {
        json rows = json::array();
        for (const auto& person : waiting[team.id]) rows.push_back(waitingRowLocked(person));
        return answer(200, json{{"approvals", rows}});
    });
}

// Builds the row an admin sees of a waiting person. "code" is present once the person has sent a
// commitment.
json TeamFake::waitingRowLocked(const Waiting& person) const {
    json row{{"userId", person.userId},        {"email", person.email},           {"role", roleText(person.role)},
             {"inviteId", person.inviteId},    {"acceptedAt", person.acceptedAt}, {"publicKey", person.publicKey},
             {"signingKey", person.signingKey}};
    if (person.code) row["code"] = *person.code;
    // Shows admins other keys than the joiner sent, as a server in the middle would. The
    // commitment is replaced along with them, so the row agrees with itself, while a nonce already
    // in the code stays. Only the row changes; the stored person, and so the joiner's own view,
    // keeps the real keys.
    if (auto swapped = swappedJoiners.find(person.userId); swapped != swappedJoiners.end()) {
        row["publicKey"] = base64Encode(swapped->second.x25519);
        row["signingKey"] = base64Encode(swapped->second.ed25519);
        if (person.code) {
            row["code"]["x25519"] = row["publicKey"];
            row["code"]["ed25519"] = row["signingKey"];
            row["code"]["commit"] = base64Encode(swapped->second.commit);
        }
    }
    return row;
}

// Registers the routes of one invite. The invite must be stored and the mutex must be free, as it
// is taken just below; at() throws for an unknown id. The handlers keep ids and not references,
// since the invite can be withdrawn and the team deleted later.
void TeamFake::addInviteIdRoutes(const std::string& inviteId) {
    std::string ofTeam;
    {
        std::lock_guard lock(mutex);
        ofTeam = invites.at(inviteId).team;
    }
    // An admin withdraws the invite.
    service.on("DELETE", "/v1/workspaces/" + ofTeam + "/invites/" + inviteId,
               [this, inviteId, ofTeam](const FakeRequest& request) {
                   std::lock_guard lock(mutex);
                   const Account* account = accountLocked(request);
                   if (!account) return refusal(401, "unauthorized");
                   auto team = teams.find(ofTeam);
                   if (team == teams.end()) return refusal(404, "not_found");
                   auto member = team->second.members.find(account->id);
                   if (member == team->second.members.end() ||
                       (member->second != TeamWorkspace::Role::owner && member->second != TeamWorkspace::Role::admin))
                       return refusal(403, "forbidden");
                   // Withdrawing removes the invite, so its routes and a second withdrawal answer
                   // 404. A person already waiting through it stays on the list.
                   if (!invites.erase(inviteId)) return refusal(404, "not_found");
                   return answer(200, json{{"revoked", true}});
               });
    const std::string base = "/v1/invites/" + inviteId;
    // Runs `handler` for a signed-in account (the invite's details need
    // none) and an invite of a team that still exists.
    auto onInvite = [this, inviteId, base](const std::string& method, const std::string& suffix, auto handler) {
        const bool anonymous = suffix == "/info";
        // Finds the account, the invite and its team for each request and runs the handler under
        // the mutex. As with new invites, the handler reports a newly waiting person through
        // `nowWaiting`, and their routes are registered after the mutex is released.
        service.on(method, base + suffix, [this, inviteId, handler, anonymous](const FakeRequest& request) {
            json body = parsed(request.body);
            FakeResponse reply;
            std::optional<std::pair<std::string, std::string>> nowWaiting;
            {
                std::lock_guard lock(mutex);
                // Stands in for the account when nobody is signed in, so that the handler still
                // gets a valid reference. Its fields are empty; the handler for "/info" does not
                // use it.
                static const Account nobody{};
                const Account* account = accountLocked(request);
                if (!account && anonymous) account = &nobody;
                if (!account) return refusal(401, "unauthorized");
                auto invite = invites.find(inviteId);
                if (invite == invites.end()) return refusal(404, "not_found");
                auto team = teams.find(invite->second.team);
                if (team == teams.end()) return refusal(404, "not_found");
                reply = handler(body, *account, invite->second, team->second, nowWaiting);
            }
            if (nowWaiting) addWaitingRoutes(nowWaiting->first, nowWaiting->second);
            return reply;
        });
    };
    // The pointer leads into the team's list of waiting people, so it is good only until that list
    // grows or shrinks.
    auto waitingOf = [this](const std::string& team, const std::string& userId) -> Waiting* {
        for (auto& person : waiting[team])
            if (person.userId == userId) return &person;
        return nullptr;
    };

    // Answers with names and role only, since it can be read without signing in. The inviter's
    // email is left out when their account is not known here.
    onInvite("GET", "/info", [this](const json&, const Account&, const Invite& invite, Team& team, auto&) {
        json info{{"workspace", team.name}, {"role", roleText(invite.role)}, {"expiresAt", invite.expiresAt}};
        if (accounts.contains(invite.by)) info["invitedBy"] = accounts.at(invite.by).email;
        return answer(200, info);
    });

    onInvite(
        "POST", "/accept",
        [this, waitingOf](const json& body, const Account& account, const Invite& invite, Team& team,
                          std::optional<std::pair<std::string, std::string>>& nowWaiting) {
            if (!body.is_object()) return refusal(400, "bad_request");
            if (!invite.emailed) {
                // A link invite: the access secret must hash to the registered one.
                auto access = bytesFromBase64URL(body.value("access", ""));
                // The secret arrives as base64url, and the lower-case hex of its SHA-256 must
                // equal the registered text. A secret that does not decode is refused like a wrong
                // one.
                if (!access || !invite.accessHash || hexLower(sha256(*access)) != *invite.accessHash)
                    return refusal(403, "forbidden");
                // Someone already in the team keeps the role they have: an admin who opens a link
                // for members stays an admin.
                if (!team.members.contains(account.id)) team.members[account.id] = invite.role;
                // An empty request and a page size far above any test's log ask for the log in one
                // piece, where the log route hands it out in pages of logPageSize. It is what
                // servedLocked gives, so withheld or changed entries show here too.
                json page = json::parse(FakeTarnuService::logPage(FakeRequest{}, servedLocked(team), 100000).body);
                return answer(
                    200, json{{"team",
                               {{"id", team.id}, {"name", team.name}, {"role", roleText(team.members.at(account.id))}}},
                              {"sealedKeys", invite.sealedKeys.value_or("")},
                              {"log", page}});
            }
            // A member has nothing to wait for and gets the team's row at once, so accepting again
            // after being approved does no harm.
            if (team.members.contains(account.id)) return answer(200, json{{"workspace", rowLocked(team, account.id)}});
            // Accepting an emailed invite does not make a member. The person waits with the keys
            // they sent and the invite's role until a log entry names them, which
            // admitLoggedLocked notices, or an admin declines.
            Waiting person{account.id,
                           account.email,
                           invite.id,
                           invite.role,
                           body.value("x25519", ""),
                           body.value("ed25519", ""),
                           std::nullopt,
                           static_cast<std::int64_t>(std::time(nullptr))};
            if (body.contains("commit"))
                person.code = json{
                    {"commit", body.value("commit", "")}, {"x25519", person.publicKey}, {"ed25519", person.signingKey}};
            // A person waits at most once per team. Repeating the same commitment keeps a nonce
            // already sent; a different one, or none, replaces the whole row and starts the
            // exchange over, so old nonces never go with new keys.
            if (Waiting* earlier = waitingOf(team.id, account.id)) {
                // The same commitment again keeps the exchange where it is.
                if (!(earlier->code && person.code && (*earlier->code)["commit"] == (*person.code)["commit"]))
                    *earlier = person;
            } else {
                waiting[team.id].push_back(person);
                // Reported only for a new person on the list. For a replaced row the approval
                // routes exist already, and they find the person by user id.
                nowWaiting.emplace(team.id, account.id);
            }
            json reply{{"waiting", {{"workspace", team.name}}}};
            if (accounts.contains(invite.by)) reply["waiting"]["invitedBy"] = accounts.at(invite.by).email;
            return answer(200, reply);
        });

    // The joiner reads the exchange as stored, with their own keys, even when admins are shown
    // swapped ones. A test can put another record in its place through relayedCodes.
    onInvite("GET", "/code", [this, waitingOf](const json&, const Account& account, const Invite&, Team& team, auto&) {
        Waiting* person = waitingOf(team.id, account.id);
        if (!person || !person->code) return refusal(404, "not_found");
        if (auto relay = relayedCodes.find(account.id); relay != relayedCodes.end() && relay->second.record)
            return answer(200, json{{"code", *relay->second.record}});
        return answer(200, json{{"code", *person->code}});
    });
    onInvite("POST", "/reveal",
             [this, waitingOf](const json& body, const Account& account, const Invite&, Team& team, auto&) {
                 Waiting* person = waitingOf(team.id, account.id);
                 if (!person || !person->code || !body.is_object()) return refusal(404, "not_found");
                 // With a relay set for this account the revealed nonce is noted for the test and
                 // the answer is a 503; the stored code does not get it, so the admin's side never
                 // sees the reveal.
                 if (auto relay = relayedCodes.find(account.id); relay != relayedCodes.end()) {
                     relay->second.revealed.push_back(body.value("nonceJ", ""));
                     return refusal(503, "unavailable");
                 }
                 // The steps have a fixed order: the commitment on accepting, then the admin's
                 // nonceA, then the joiner's nonceJ. Asking for nonceA first means the joiner's
                 // nonce is not recorded before the other side has fixed its own.
                 if (!person->code->contains("nonceA")) return refusal(409, "no_nonce");
                 (*person->code)["nonceJ"] = body.value("nonceJ", "");
                 return answer(200, json{{"code", *person->code}});
             });
}

// Registers the admin's routes for one waiting person. The person is looked up by user id on each
// request, so once they are admitted or declined the routes answer 404, and they work again if the
// person comes back to the list.
void TeamFake::addWaitingRoutes(const std::string& id, const std::string& userId) {
    const std::string path = "/v1/workspaces/" + id + "/approvals/" + userId;
    auto onWaiting = [this, id, userId, path](const std::string& method, const std::string& suffix, auto handler) {
        service.on(method, path + suffix, [this, id, userId, handler](const FakeRequest& request) {
            json body = parsed(request.body);
            std::lock_guard lock(mutex);
            const Account* account = accountLocked(request);
            if (!account) return refusal(401, "unauthorized");
            auto team = teams.find(id);
            if (team == teams.end()) return refusal(404, "not_found");
            auto member = team->second.members.find(account->id);
            if (member == team->second.members.end() ||
                (member->second != TeamWorkspace::Role::owner && member->second != TeamWorkspace::Role::admin))
                return refusal(403, "forbidden");
            auto& people = waiting[id];
            auto person =
                std::find_if(people.begin(), people.end(), [&](const Waiting& w) { return w.userId == userId; });
            if (person == people.end()) return refusal(404, "not_found");
            return handler(body, people, person);
        });
    };
    onWaiting("POST", "/nonce", [this](const json& body, std::vector<Waiting>&, auto person) {
        if (!person->code || !body.is_object()) return refusal(404, "not_found");
        // The nonce can be set once. Were it replaceable, the admin's side could choose a new one
        // after seeing the joiner's nonceJ.
        if (person->code->contains("nonceA")) return refusal(409, "nonce_sent");
        (*person->code)["nonceA"] = body.value("nonceA", "");
        // The code goes through waitingRowLocked, so the admin is answered with the same, possibly
        // swapped, keys as in the list of approvals.
        return answer(200, json{{"code", waitingRowLocked(*person)["code"]}});
    });
    onWaiting("DELETE", "", [](const json&, std::vector<Waiting>& people, auto person) {
        // Ends the wait without touching the members. The iterator is invalid afterwards; the
        // invite stays, so the person can accept it again.
        people.erase(person);
        return answer(200, json{{"declined", true}});
    });
}

// Moves waiting people into the team once the checked log names them. The role comes from the
// log's last state and not from the invite, so an admin can admit someone with another role than
// was offered.
void TeamFake::admitLoggedLocked(Team& team) {
    auto& people = waiting[team.id];
    // Spares checking the whole log when nobody waits. When the check yields no state, nobody is
    // admitted.
    if (people.empty()) return;
    const TeamLog verified = TeamLog::check(team.log, team.id);
    if (verified.states().empty()) return;
    const TeamState& last = verified.states().back();
    // The predicate also adds the member, so one pass both admits the person and takes them off
    // the list; those the log does not name go on waiting.
    std::erase_if(people, [&](const Waiting& person) {
        const TeamState::Member* member = last.members.find(person.userId);
        if (!member) return false;
        team.members[person.userId] = workspaceRole(member->role);
        return true;
    });
}

// ---- Hand-over, key changes and the log's verdicts ------------------------------

void TeamFake::addHandoverRoutes(const std::string& id) {
    // These routes need no more of the request than its body.
    using BodyRoute = std::function<FakeResponse(const json&, const std::string&, Team&)>;
    auto onTeam = [this, id](const std::string& method, const std::string& suffix, BodyRoute handler) {
        this->onTeam(id, method, suffix,
                     [handler](const FakeRequest&, const json& body, const std::string& account, Team& team) {
                         return handler(body, account, team);
                     });
    };
    // The open hand-over, or an empty object when there is none; the status is 200 either way.
    auto reply = [](const Team& team) {
        return answer(200, team.transfer ? json{{"transfer", *team.transfer}} : json::object());
    };
    // A hand-over goes through offer, acceptance and the log. These routes record the first two;
    // the roles change later, when an appended entry says so and followLogLocked applies it.
    onTeam("GET", "/transfer", [reply](const json&, const std::string&, Team& team) { return reply(team); });
    onTeam("POST", "/transfer", [reply](const json& body, const std::string& account, Team& team) {
        if (!body.is_object() || !body.contains("userId")) return refusal(400, "bad_request");
        // A new offer replaces an open one together with its acceptance, so there is at most one
        // per team. It is said to expire after 604800 seconds, which is seven days.
        team.transfer = json{{"from", account},
                             {"to", body["userId"]},
                             {"expiresAt", std::time(nullptr) + 604'800},
                             {"accepted", false}};
        return reply(team);
    });
    onTeam("POST", "/transfer/accept", [reply](const json& body, const std::string& account, Team& team) {
        // Only the account the offer names can accept; for others the answer is the same 404 as
        // without an offer. The signature and its expiry are stored as sent, for the owner to read
        // back.
        if (!team.transfer || (*team.transfer)["to"] != account) return refusal(404, "not_found");
        if (!body.is_object() || !body.contains("expires") || !body.contains("sig")) return refusal(400, "bad_request");
        (*team.transfer)["accepted"] = true;
        (*team.transfer)["accept"] = json{{"expires", body["expires"]}, {"sig", body["sig"]}};
        return reply(team);
    });
    onTeam("DELETE", "/transfer", [](const json&, const std::string&, Team& team) {
        team.transfer.reset();
        return answer(200, json::object());
    });

    // Keeps the wrapped copies of a key change until the log completes it. There is one slot per
    // team, and a later request overwrites it. The copies are not handed out as keys before
    // followLogLocked moves them.
    onTeam("PUT", "/pending", [](const json& body, const std::string&, Team& team) {
        if (!body.is_object() || !body.contains("pendingId") || !body.contains("keys"))
            return refusal(400, "bad_request");
        team.pending = body;
        return answer(200, json{{"stored", body["keys"].size()}});
    });
    onTeam("GET", "/pending", [](const json&, const std::string& account, Team& team) {
        const TeamLog verified = TeamLog::check(team.log, team.id);
        // Both halves must be there: the open change in the checked log and the copies put beside
        // it. The version, hash and recipients are taken from the log, and the request's own data
        // supplies just the id and the copies.
        if (verified.states().empty() || !verified.states().back().pending || !team.pending)
            return answer(200, json::object());
        const auto& open = *verified.states().back().pending;
        json out{{"pending",
                  {{"version", open.key.version},
                   {"hash", base64Encode(open.key.hash)},
                   {"recipients", open.key.recipients},
                   {"pendingId", (*team.pending)["pendingId"]},
                   {"by", open.by},
                   {"at", open.at}}}};
        // The caller gets their own copy alone. "wrapped" is missing when there is none for them,
        // which is how a member learns they are not provided for.
        for (const auto& copy : (*team.pending)["keys"])
            if (copy.value("userId", "") == account) out["wrapped"] = copy["wrapped"];
        return answer(200, out);
    });
}

// ---- Restricted drives made private and their key changes ------------------------

void TeamFake::serveRestrictedDrives() {
    // A fallback answers paths without a route of their own, so the access id of a drive need not
    // be known when the test is set up. A drive given to serveDriveLog keeps its own routes.
    service.fallback([this](const FakeRequest& request) { return restrictedDrive(request); });
}

// Serves logs, keys and key changes of restricted drives for any access id, taking the ids from
// the path. A key change runs in three steps: an entry opens it, the copies are put under
// "pending", and the entry that closes it turns the copies into drive keys.
FakeResponse TeamFake::restrictedDrive(const FakeRequest& request) {
    {
        // "/v1/workspaces/<team>/drives/<access>/<what>" or
        // "/v1/workspaces/<team>/comments/keys".
        std::vector<std::string> parts;
        // Starts at 1 to skip the leading slash: "/v1/workspaces/t1/drives/a1/log" gives six
        // parts, with the team at index 2 and the access id at 4. The last part has no slash after
        // it, so min() ends it at the path's length. A trailing slash adds an empty part, and such
        // a path then matches nothing.
        for (std::size_t at = 1; at <= request.path.size();) {
            const std::size_t slash = std::min(request.path.find('/', at), request.path.size());
            parts.push_back(request.path.substr(at, slash - at));
            at = slash + 1;
        }
        const bool comments = parts.size() == 5 && parts[3] == "comments" && parts[4] == "keys";
        const bool drive = parts.size() == 6 && parts[3] == "drives";
        if (parts.size() < 3 || parts[0] != "v1" || parts[1] != "workspaces" || (!comments && !drive))
            return refusal(404, "not_found");
        json body = parsed(request.body);
        std::lock_guard lock(mutex);
        const Account* account = accountLocked(request);
        if (!account) return refusal(401, "unauthorized");
        auto found = teams.find(parts[2]);
        if (found == teams.end()) return refusal(404, "not_found");
        Team& team = found->second;
        if (!team.members.contains(account->id)) return refusal(403, "forbidden");

        // The keys come from what the test stored for the drive named in the query; without
        // "drive" the list is empty.
        if (comments) {
            json keys = json::array();
            auto asked = request.query.find("drive");
            if (asked != request.query.end())
                for (const auto& key : driveComments[team.id][asked->second]) keys.push_back(key);
            return answer(200, json{{"keys", keys}});
        }
        const std::string& access = parts[4];
        const std::string& what = parts[5];
        auto& log = team.driveLogs[access];
        // Checks the log at the time of the call, against the team's log, which says who may sign.
        // It refers to `log` and does not copy it, so an append has to be stored before this is
        // called to be counted.
        auto verified = [&] { return DriveLog::check(log, TeamLog::check(team.log, team.id), access); };

        if (what == "log" && request.method == "GET") return FakeTarnuService::logPage(request, log, logPageSize);
        if (what == "log" && request.method == "POST") {
            if (!body.is_object()) return refusal(400, "bad_request");
            LogObject object{body.value("entry", ""), body.value("sig", "")};
            json entry = entryJSON(object);
            if (!entry.is_object() || !entry.contains("seq")) return refusal(400, "bad_entry");
            const auto seq = entry["seq"].is_number_integer() ? entry["seq"].get<std::int64_t>() : -1;
            // A second attempt to make the drive private gets an error of its own, so the client
            // can tell it from an ordinary lost race, where reading the log and trying again
            // helps.
            if (seq == 1 && !log.empty()) return refusal(409, "already_restricted", "The drive is already private.");
            const bool onHead =
                seq == static_cast<std::int64_t>(log.size()) + 1 &&
                (log.empty() ? !entry.contains("prev") : entry.value("prev", "") == hashText(log.back()));
            if (!onHead) return refusal(409, "log_moved", "The log moved on.");
            // The same count as for the team's log, so a switch set to 1 is used up by whichever
            // append comes first.
            if (movedAnswers > 0) {
                --movedAnswers;
                return refusal(409, "log_moved", "The log moved on.");
            }
            log.push_back(object);
            // The first entry makes the drive restricted, so it is listed from now on, at key
            // version 1 and with the access id also serving as drive id. A row the test has put
            // there is kept.
            if (seq == 1) {
                const bool listed = std::any_of(team.driveRows.begin(), team.driveRows.end(),
                                                [&](const json& row) { return row.value("accessId", "") == access; });
                if (!listed)
                    team.driveRows.push_back(
                        json{{"driveId", access}, {"accessId", access}, {"keyVersion", 1}, {"rotationNeeded", false}});
            }
            // A key entry completes the open change: its copies become the
            // recipients' drive keys of that version.
            auto open = drivePending[team.id].find(access);
            // Checked after the entry is stored, so this is the state the entry leads to. The
            // copies move when no change is open any more and the state holds a key of their
            // version: with version 2 pending, the entry that closes it makes them version 2. If
            // the change ends without that key, they stay where they are.
            const DriveLog drive = verified();
            if (open != drivePending[team.id].end() && !drive.states().empty() && !drive.states().back().pending &&
                drive.states().back().d.contains(open->second.value("version", std::int64_t(0)))) {
                const std::int64_t version = open->second["version"];
                for (const auto& copy : open->second["keys"]) {
                    auto& rows = team.driveKeys[access][copy.value("userId", "")];
                    rows.push_back(json{{"keyVersion", version}, {"wrapped", copy.value("wrapped", "")}});
                }
                // Removing the set keeps a later append from adding the same copies again.
                drivePending[team.id].erase(open);
            }
            return answer(200, json{{"head", {{"seq", log.size()}, {"hash", hashText(object)}}}});
        }
        if (what == "keys" && request.method == "PUT") {
            if (!body.is_object() || !body.contains("keys") || !body["keys"].is_array())
                return refusal(400, "bad_request");
            for (const auto& key : body["keys"]) {
                const std::int64_t version = key.value("keyVersion", std::int64_t(0));
                auto& rows = team.driveKeys[access][key.value("userId", "")];
                std::erase_if(rows,
                              [&](const json& row) { return row.value("keyVersion", std::int64_t(0)) == version; });
                rows.push_back(json{{"keyVersion", version}, {"wrapped", key.value("wrapped", "")}});
            }
            return answer(200, json{{"stored", body["keys"].size()}});
        }
        if (what == "pending" && request.method == "PUT") {
            if (!body.is_object() || !body.contains("pendingId") || !body.contains("keys"))
                return refusal(400, "bad_request");
            const DriveLog drive = verified();
            // Copies are taken only while the log has an open change, so the opening entry must be
            // appended first; otherwise the client gets a 409.
            if (drive.states().empty() || !drive.states().back().pending) return refusal(409, "no_pending");
            // The version comes from the log and overwrites any the client sent. The append above
            // compares against it to decide whether the change was completed.
            body["version"] = drive.states().back().pending->key.version;
            drivePending[team.id][access] = body;
            return answer(200, json{{"stored", body["keys"].size()}});
        }
        if (what == "pending" && request.method == "GET") {
            const DriveLog drive = verified();
            auto stored = drivePending[team.id].find(access);
            // Needs both the open change and its copies; with either missing, the answer is an
            // empty object.
            if (drive.states().empty() || !drive.states().back().pending || stored == drivePending[team.id].end())
                return answer(200, json::object());
            const auto& open = *drive.states().back().pending;
            json out{{"pending",
                      {{"version", open.key.version},
                       {"hash", base64Encode(open.key.hash)},
                       {"recipients", open.key.recipients},
                       {"pendingId", stored->second["pendingId"]},
                       {"by", open.by},
                       {"at", open.at}}}};
            for (const auto& copy : stored->second["keys"])
                if (copy.value("userId", "") == account->id) out["wrapped"] = copy["wrapped"];
            return answer(200, out);
        }
        // Reached for an unknown last part, and for a known one with a method not handled above.
        return refusal(404, "not_found");
    }
}

// Makes the served team follow its checked log after an append. A log that yields no state changes
// nothing.
void TeamFake::followLogLocked(Team& team) {
    const TeamLog verified = TeamLog::check(team.log, team.id);
    if (verified.states().empty()) return;
    const TeamState& last = verified.states().back();
    // Only the roles of present members change. Nobody is added or removed here: a member the last
    // state does not name keeps their role.
    for (auto& [user, role] : team.members)
        if (auto logged = last.role(user)) role = workspaceRole(*logged);
    const auto* newest = last.k.last();
    // The key copies move only when the log has a newer version than the team and copies are
    // waiting. With the team at 1 and the log at 2, they become version 2 of each recipient. On
    // the next append the versions are equal, so nothing is stored twice.
    if (!newest || newest->first <= team.keyVersion || !team.pending) return;
    for (const auto& copy : (*team.pending)["keys"]) {
        auto& rows = team.keys[copy.value("userId", "")];
        rows.push_back(json{{"keyVersion", newest->first}, {"wrapped", copy.value("wrapped", "")}});
    }
    // Raised after the copies are in place; both happen under the caller's lock, so no request
    // sees the new version without its keys.
    team.keyVersion = newest->first;
    team.pending.reset();
}

}  // namespace tarnu::test
