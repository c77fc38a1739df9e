#include "ServiceServer/Server/VerifiedLogs.h"

#include <map>
#include <mutex>
#include <vector>

#include "TarnuCrypto/Base64.h"

namespace tarnu::VerifiedLogs {

namespace {

const std::string teamLogId;  // the team's own log; drives' logs are under their access id

// Enough for the teams of a busy host; a team dropped is replayed again.
constexpr std::size_t keptTeams = 64;

std::mutex keptMutex;
// Guarded by keptMutex. A log taken out to be extended is absent meanwhile;
// a copy is handed out only under the mutex, so a use count of one there
// means nobody else reads it.
std::map<std::string, std::shared_ptr<TeamLog>> kept;

std::vector<LogObject> storedAfter(SQLTransaction& sql, const std::string& team, const std::string& log,
                                   std::int64_t after) {
    std::vector<LogObject> objects;
    for (const auto& row :
         sql.query("SELECT entry, sig FROM signed_logs WHERE team_id = ? AND log_id = ? AND seq > ? ORDER BY seq",
                   {team, log, after}))
        objects.push_back(LogObject{row.text(0), row.text(1)});
    return objects;
}

// Whether the stored team log holds the kept log's head entry.
bool extends(SQLTransaction& sql, const std::string& team, const TeamLog& log) {
    const auto head = log.head();
    if (!head) return false;
    auto row = sql.row("SELECT hash FROM signed_logs WHERE team_id = ? AND log_id = ? AND seq = ?",
                       {team, teamLogId, head->seq});
    return row && row->text(0) == base64Encode(head->hash);
}

}  // namespace

std::shared_ptr<const TeamLog> team(SQLTransaction& sql, const std::string& team) {
    std::shared_ptr<TeamLog> log;
    bool exclusive = false;
    {
        std::lock_guard lock(keptMutex);
        if (auto found = kept.find(team); found != kept.end()) {
            exclusive = found->second.use_count() == 1;
            log = exclusive ? std::move(found->second) : found->second;
            if (exclusive) kept.erase(found);
        }
    }
    if (log && !log->failure() && extends(sql, team, *log)) {
        const auto newer = storedAfter(sql, team, teamLogId, log->head()->seq);
        if (!newer.empty() && !exclusive) {
            log = std::make_shared<TeamLog>(*log);
            exclusive = true;
        }
        for (const auto& object : newer) {
            try {
                log->append(object);
            } catch (const LogError&) {
                break;  // recorded in the log
            }
        }
    } else if (!log || !log->failure() || !extends(sql, team, *log)) {
        log = std::make_shared<TeamLog>(TeamLog::check(storedAfter(sql, team, teamLogId, 0), team));
        exclusive = true;
    }
    if (exclusive) {
        std::lock_guard lock(keptMutex);
        if (kept.size() >= keptTeams && !kept.contains(team)) kept.erase(kept.begin());
        kept[team] = log;
    }
    return log;
}

DriveLog drive(SQLTransaction& sql, const std::string& team, const std::string& access, const TeamLog& teamLog) {
    DriveLog log(teamLog, access);
    for (const auto& object : storedAfter(sql, team, access, 0)) {
        try {
            log.append(object);
        } catch (const LogError&) {
            break;  // recorded in the log
        }
    }
    return log;
}

}  // namespace tarnu::VerifiedLogs
