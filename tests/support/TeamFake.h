#pragma once

// The service's team endpoints for several accounts at once, played on a
// FakeService: each request's bearer token names its account. It keeps
// teams made from a signed genesis, their paged logs (an append that is not
// on the head answers 409 "log_moved", as the service does), the wrapped
// team keys of each member, the head attestations members post, and the
// identity rows of every account. One S3 test-server bucket is brokered for
// all accounts through FakeTarnuService's object routes: keys under
// "workspaces/" are the teams' and shared, every other key (an account's
// "identity.enc", its drives) lives under that account's own prefix.
//
// Switches per team make it a hostile service that withholds the history,
// cuts it, swaps an entry, changes an entry's bytes, or answers a team id of
// its own on create. Hostility changes only what is served: appends are
// still checked against the true log.
//
// Tests read and change the state through the public members under `mutex`
// (FakeTarnuService's own state under `model.mutex`).

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "TarnuCore/ObjectStore/R2Client.h"
#include "TarnuCore/Service/TarnuAPI.h"
#include "TarnuCore/Teams/TeamTypes.h"
#include "TarnuCrypto/LogObject.h"
#include "support/FakeService.h"
#include "support/FakeTarnuService.h"

namespace tarnu::test {

class TeamFake {
  public:
    // The object routes over `bucket` (the test server without auth).
    explicit TeamFake(const R2Credentials& bucket);
    TeamFake(const TeamFake&) = delete;
    TeamFake& operator=(const TeamFake&) = delete;

    struct Account {
        std::string id;
        std::string email;
        std::string accessToken;
        std::optional<nlohmann::json> identity;  // the published row
    };

    struct Team {
        std::string id;
        std::string name;
        std::map<std::string, TeamWorkspace::Role> members;  // by user id
        std::vector<LogObject> log;                          // as appended, from seq 1
        std::int64_t keyVersion = 1;
        // By user id: rows {keyVersion, wrapped}, one per version.
        std::map<std::string, std::vector<nlohmann::json>> keys;
        std::vector<nlohmann::json> heads;                        // rows {userId, device, entry, sig}
        std::map<std::string, std::vector<LogObject>> driveLogs;  // by lower-case access id
        // Restricted drives: the rows GET "/drives" answers, and by access id
        // and user id the wrapped drive keys {keyVersion, wrapped} that PUT
        // ".../drives/<access>/keys" stored and GET "/drives/keys" hands out.
        std::vector<nlohmann::json> driveRows;
        std::map<std::string, std::map<std::string, std::vector<nlohmann::json>>> driveKeys;
        // Hand-over and key changes: the offer the service keeps (also on the
        // team's row), and the copies of an open key change as PUT
        // "/pending" stored them {pendingId, keys}.
        std::optional<nlohmann::json> transfer;
        std::optional<nlohmann::json> pending;
        // Upgrades: the abandon record POST "/abandon" took (one accepted
        // record naming the served genesis clears the served log and its
        // heads), the team row's "rotationNeeded", and appends answered 503
        // once the log holds this many entries.
        std::optional<LogObject> abandon;
        bool rotationNeeded = false;
        std::optional<std::size_t> failAppendsAt;
    };

    // What a hostile service does to one team's served log.
    struct Hostility {
        bool withhold = false;                   // the log is served empty (heads stay)
        std::optional<std::int64_t> cutBelow;    // only the entries before this seq are served
        std::map<std::int64_t, LogObject> swap;  // served in place of the entry at a seq
        std::set<std::int64_t> changeBytes;      // entries served with one byte of the entry changed
        // A split service: the accounts in `otherFor` are served `other` in
        // place of the log (no other hostility applied), and their appends
        // go onto `other`, taken only on its head.
        std::set<std::string> otherFor;
        std::vector<LogObject> other;
    };

    // An account and its session as the service issues it (the form a
    // client's session store keeps), valid for a day after `now`.
    nlohmann::json addAccount(const std::string& id, const std::string& email, std::int64_t now);
    // A team made before signed history: no log, its routes served; the test
    // fills members, keys and the member list.
    void addLegacyTeam(const std::string& id, const std::string& name);
    // Where the bucket keeps the objects an account names outside "workspaces/".
    static std::string accountPrefix(const std::string& id) { return "accounts/" + id + "/"; }
    // The bucket's key of an object `account` names `key`.
    static std::string bucketKey(const std::string& account, const std::string& key);

    // Serves one restricted drive's log of `driveLogs`: pages, and appends
    // taken only on the head.
    void serveDriveLog(const std::string& team, const std::string& access);

    // ---- Hand-over, key changes and the log's verdicts ---------------------------
    // The transfer routes (offer by anyone, accept only by the offered person,
    // withdraw); "/pending" stores the copies of a key change and answers each
    // caller its own. Once an appended entry completes the change, its copies
    // are handed out as team keys, and the listed roles follow the log (people
    // the log removed stay listed: the log decides, not the row).
    // Guarded by mutex: the next `movedAnswers` appends are answered
    // "log_moved" even on the head.
    int movedAnswers = 0;

    // ---- Restricted drives' wrapped keys ----------------------------------------
    // Takes PUT ".../drives/<access>/keys" of the team from any member.
    void serveDriveKeys(const std::string& team, const std::string& access);

    // ---- Restricted drives made private and their key changes -----------------------
    // Serves every team's drives at paths no test can name in advance (a
    // drive made private takes its own new id): ".../drives/<access>/log"
    // (a genesis on an existing log answers 409 "already_restricted", and
    // `movedAnswers` counts here too), "/keys" as serveDriveKeys, "/pending"
    // (the copies of a drive key change, each caller answered its own, handed
    // out as drive keys once a key entry completes the change), and
    // "/comments/keys" from `driveComments`. A genesis lists the drive in
    // `driveRows`. Routes registered by name still answer first.
    void serveRestrictedDrives();
    // The answer those routes give, for a test's own route that passes a
    // request on.
    FakeResponse restrictedDrive(const FakeRequest& request);
    // Guarded by mutex: by team and access, the stored copies {pendingId,
    // keys, version}; by team, the comment keys answered for a drive id.
    std::map<std::string, std::map<std::string, nlohmann::json>> drivePending;
    std::map<std::string, std::map<std::string, std::vector<std::string>>> driveComments;

    // The log as it is served now, hostility applied.
    std::vector<LogObject> served(const std::string& team);
    // The entry with one byte of its canonical JSON changed (a digit of its
    // time, so it still parses) and its signature kept.
    static LogObject withChangedBytes(const LogObject& object);

    std::string baseURL() const { return service.baseURL(); }

    // ---- Invites, joining, approvals and the code exchange --------------------
    // Key grants have no route of their own: what an admin PUTs to a team's
    // "/keys" for a member is what that member's GET "/keys" hands out as
    // their team keys (the pending copies of a grant). Routes of other
    // changes that hand keys to members use these two as well. An admin's
    // DELETE of an invite withdraws it.
    struct Invite {
        std::string id, team, by;  // by: the inviter's user id
        std::string email;
        TeamWorkspace::Role role = TeamWorkspace::Role::member;
        bool emailed = false;
        std::optional<std::string> sealedKeys, accessHash;
        std::int64_t expiresAt = 0;
    };
    // One person who accepted an e-mailed invite, until a log entry adds
    // them or an admin declines.
    struct Waiting {
        std::string userId, email, inviteId;
        TeamWorkspace::Role role = TeamWorkspace::Role::member;
        std::string publicKey, signingKey;   // base64, as committed to
        std::optional<nlohmann::json> code;  // the exchange record
        std::int64_t acceptedAt = 0;
    };
    // What a hostile service relays to admins for a waiting person (by user
    // id) in place of the keys and commitment they sent.
    struct SwappedKeys {
        Bytes x25519, ed25519, commit;
    };
    // A service in the middle of a code exchange, towards the joiner (by user
    // id): the record it serves in place of the one it keeps (when set), and
    // every nonce the joiner reveals, kept and answered 503 as if it never
    // arrived.
    struct CodeRelay {
        std::optional<nlohmann::json> record;
        std::vector<std::string> revealed;  // base64, as sent
    };
    // Guarded by mutex:
    std::map<std::string, CodeRelay> relayedCodes;        // by user id
    std::map<std::string, Invite> invites;                // by invite id
    std::map<std::string, std::vector<Waiting>> waiting;  // by team id
    std::map<std::string, SwappedKeys> swappedJoiners;    // by user id
    std::size_t invitesMade = 0;

    FakeService service;
    FakeTarnuService model;

    std::mutex mutex;
    // Guarded by mutex:
    std::map<std::string, Account> accounts;   // by user id
    std::map<std::string, Team> teams;         // by team id
    std::map<std::string, Hostility> hostile;  // by team id
    // The id the next create answers with in place of the genesis's.
    std::optional<std::string> answerIdOnCreate;
    std::size_t logPageSize = 50;
    // Other endpoint groups' routes of each team, run (without the lock) once the team's own are served.
    std::vector<std::function<void(const std::string& team)>> teamRoutes;

  private:
    // The account of a request (under mutex), or nothing.
    const Account* accountLocked(const FakeRequest& request);
    void addTeamRoutes(const std::string& team);
    // Serves `suffix` under the team's path to its members only, while the
    // team exists; `handler` runs under the lock with the request, its body,
    // the member's id and the team.
    using TeamRoute = std::function<FakeResponse(const FakeRequest&, const nlohmann::json&, const std::string&, Team&)>;
    void onTeam(const std::string& team, const std::string& method, const std::string& suffix, TeamRoute handler);
    std::vector<LogObject> servedLocked(const Team& team) const;
    nlohmann::json rowLocked(const Team& team, const std::string& account) const;
    // Invites, joining and approvals (below).
    void addInviteRoutes(const std::string& team);
    void addInviteIdRoutes(const std::string& invite);
    void addWaitingRoutes(const std::string& team, const std::string& userId);
    nlohmann::json waitingRowLocked(const Waiting& person) const;
    void addHandoverRoutes(const std::string& team);
    void followLogLocked(Team& team);
    // Members whom the log now lists stop waiting and join the team.
    void admitLoggedLocked(Team& team);
};

}  // namespace tarnu::test
