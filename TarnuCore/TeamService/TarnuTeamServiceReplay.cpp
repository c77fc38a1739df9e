// Checks of identity records and anchors against the teams' signed logs as
// the service serves them, and the first-time marker.

#include <sys/stat.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "TarnuCore/Platform/AtomicFile.h"
#include "TarnuCore/Platform/Cancellation.h"
#include "TarnuCore/Platform/PathSafety.h"
#include "TarnuCore/Platform/SharedKeychain.h"
#include "TarnuCore/TeamService/TarnuTeamService.h"
#include "TarnuCore/Teams/DriveLog.h"
#include "TarnuCore/Teams/MigrationRules.h"
#include "TarnuCrypto/Base64.h"

namespace tarnu {
namespace {

constexpr std::string_view markerPrefix = "first-time-";

// Reads a log page after page, handing each page's objects to `take` as they
// come; `take` answers false once an object failed, which ends the asking.
// Ends at an empty page, a page whose last seq does not advance past
// `after`, and a page that reaches the service's head. Returns how many
// entries the service sent.
template <class Fetch, class Take>
std::size_t readPages(const Fetch& fetch, const Take& take, std::stop_token stop) {
    std::int64_t after = 0;
    std::size_t served = 0;
    while (true) {
        throwIfCancelled(stop);
        const TarnuAPI::LogPage page = fetch(after);
        served += page.entries.size();
        for (const auto& row : page.entries)
            if (!take(LogObject{row.entry, row.sig})) return served;
        if (page.entries.empty()) return served;
        const std::int64_t last = page.entries.back().seq;
        if (last <= after || last >= page.head.seq) return served;
        after = last;
    }
}

// The failures of a log read that mean "this log could not be read": the
// service's, and a team or drive id that cannot name a resource.
template <class Read>
bool readOrSkip(const Read& read) {
    try {
        read();
        return true;
    } catch (const TarnuAPI::ServiceError&) {
        return false;
    } catch (const std::invalid_argument&) {
        return false;
    }
}

std::string trimmed(std::string_view text) {
    constexpr std::string_view space = " \t\r\n\v\f";
    auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    auto last = text.find_last_not_of(space);
    return std::string(text.substr(first, last - first + 1));
}

}  // namespace

TarnuTeamService::ServedLog TarnuTeamService::readTeamLog(const std::string& team, std::stop_token stop) {
    ServedLog result{TeamLog(team), 0};
    result.served = readPages([&](std::int64_t after) { return api_->teamLog(team, after, stop); },
                              [&](const LogObject& object) {
                                  try {
                                      result.log.append(object);
                                      return true;
                                  } catch (const LogError&) {
                                      return false;
                                  }
                              },
                              stop);
    return result;
}

bool TarnuTeamService::replayAll(const IdentityRecord& record, const std::string& userId, std::stop_token stop) {
    const Bytes& x25519 = record.identity.publicKey();
    const Bytes ed25519 = record.identity.signingPublicKey();
    for (const auto& team : api_->teams(stop)) {
        // A log page that fails fails the check: a log nobody could read
        // has not agreed with the record.
        const TeamLog log = readTeamLog(team.id, stop).log;
        const auto& states = log.states();
        if (states.empty()) continue;
        if (const auto* member = states.back().members.find(userId))
            if (member->x25519 != x25519 || member->ed25519 != ed25519) return true;
        const auto& entries = log.entries();
        for (std::size_t i = 1; i < entries.size(); ++i) {
            const auto* identity = std::get_if<TeamOp::Identity>(&entries[i].content.op.payload);
            if (!identity || identity->userId != userId) continue;
            // The record's signing key was replaced by this entry.
            const auto* before = states[i - 1].members.find(userId);
            if (before && before->ed25519 == ed25519) return true;
        }
    }
    return false;
}

std::optional<std::vector<std::string>> TarnuTeamService::legacyTeams(const std::string& userId, std::stop_token stop) {
    std::vector<TarnuAPI::TeamRow> teams;
    if (!readOrSkip([&] { teams = api_->teams(stop); })) return std::vector<std::string>{};
    std::vector<std::string> listed;
    for (const auto& team : teams) {
        std::optional<ServedLog> read;
        if (!readOrSkip([&] { read = readTeamLog(team.id, stop); })) continue;
        if (read->served == 0) {
            if (localTeamTrace_(team.id) || hasTeamFiles(team.id)) listed.push_back(team.id);
            continue;
        }
        const auto& states = read->log.states();
        if (states.empty() || !states.back().members.contains(userId)) continue;
        if (!states.back().migrated) return std::nullopt;
        const std::int64_t end = MigrationRules::addsEnd(read->log);
        if (end >= 1 && static_cast<std::uint64_t>(end) <= states.size() &&
            states[static_cast<std::size_t>(end - 1)].members.contains(userId))
            continue;
        return std::nullopt;
    }
    return listed;
}

std::vector<std::string> TarnuTeamService::stateNames() const {
    std::vector<std::string> names;
    std::error_code error;
    std::filesystem::directory_iterator entries(stateDirectory_, error);
    if (error) return names;
    for (const auto& entry : entries) names.push_back(entry.path().filename().string());
    return names;
}

bool TarnuTeamService::isFreshAccount(std::stop_token stop) {
    if (localTeamsTrace_()) return false;
    for (const auto& name : stateNames())
        if (!name.starts_with(markerPrefix) && !name.starts_with('.')) return false;
    if (api_->identity(stop)) return false;
    return api_->teams(stop).empty();
}

bool TarnuTeamService::hasTeamFiles(const std::string& team) const {
    const std::string prefix = team + "-";
    for (const auto& name : stateNames())
        if (name.starts_with(prefix)) return true;
    return false;
}

std::filesystem::path TarnuTeamService::firstTimeMarker(const std::string& userId) const {
    // User ids come from the service: encoded into one name, so no id
    // names a file outside the folder.
    return stateDirectory_ / (std::string(markerPrefix) + SharedKeychain::encodeAccount(userId));
}

void TarnuTeamService::markFirstTime(const std::optional<Bytes>& signingKey, const std::string& userId) const {
    const auto marker = firstTimeMarker(userId);
    if (!signingKey) {
        std::error_code ignored;
        std::filesystem::remove(marker, ignored);
        return;
    }
    if (auto error = makePrivateFolders(stateDirectory_))
        throw std::system_error(error, "Tarnu couldn't make its folder for team records");
    const std::string text = base64Encode(*signingKey);
    if (auto error = writeFileAtomically(
            marker, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), 0600))
        throw std::system_error(error, "Tarnu couldn't note the new identity on this computer");
}

std::optional<Bytes> TarnuTeamService::readMarker(const std::string& userId) const {
    std::error_code error;
    auto bytes = readFile(firstTimeMarker(userId), error);
    if (!bytes) return std::nullopt;
    return base64Decode(trimmed(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size())));
}

std::map<std::string, Anchor::Drive> TarnuTeamService::newerDrives(const std::map<std::string, Anchor::Drive>& newer,
                                                                   const Anchor::Team* mine) {
    std::map<std::string, Anchor::Drive> ahead;
    for (const auto& [access, drive] : newer) {
        const Anchor::Drive* held = nullptr;
        if (mine)
            if (auto found = mine->drives.find(access); found != mine->drives.end()) held = &found->second;
        if (!held || held->head.seq < drive.head.seq) ahead.emplace(access, drive);
    }
    return ahead;
}

std::set<std::string> TarnuTeamService::verifiedHeads(const std::map<std::string, Anchor::Team>& newer,
                                                      const std::map<std::string, Anchor::Team>& mine,
                                                      std::stop_token stop) {
    std::set<std::string> accepted;
    for (const auto& [team, theirs] : newer) {
        const auto held = mine.find(team);
        const Anchor::Team* ours = held == mine.end() ? nullptr : &held->second;
        const bool teamAhead = !ours || ours->head.seq < theirs.head.seq;
        const auto drives = newerDrives(theirs.drives, ours);
        if (!teamAhead && drives.empty()) continue;

        std::optional<ServedLog> read;
        // Structured bindings reach the lambdas through init-captures: the
        // fuzz build's clang cannot capture them directly.
        if (!readOrSkip([&, &team = team] { read = readTeamLog(team, stop); })) continue;
        const TeamLog& log = read->log;
        const auto& entries = log.entries();
        if (log.states().empty() || entries.empty()) continue;
        // This computer's own head must still be in the log: a log that lost
        // it, or holds another entry there, is another history, and nothing
        // read from it is taken on. A log that broke before reaching that
        // head is judged, as a replay is, by its own failure.
        if (ours) {
            const auto seq = ours->head.seq;
            if (seq > 0 && static_cast<std::uint64_t>(seq) > entries.size()) {
                if (!log.failure()) continue;
            } else if (!TeamLog::contains(seq, ours->head.hash, entries)) {
                continue;
            }
        }
        if (entries.front().hash() != theirs.genesis) continue;
        if (teamAhead && TeamLog::contains(theirs.head.seq, theirs.head.hash, entries))
            accepted.insert(Anchor::verifiedHeadKey(team, std::nullopt, theirs.head.log()));

        for (const auto& [access, drive] : drives) {
            // Only the entries that verify count here, and of the newest
            // run only what its signer's standing allows, as the replay
            // judges it, so this computer's own drive anchor, which would
            // only name a failure, is not needed for the check.
            DriveLog driveLog(log, access);
            const bool readable = readOrSkip([&, &team = team, &access = access] {
                readPages([&](std::int64_t after) { return api_->driveLog(team, access, after, stop); },
                          [&](const LogObject& object) {
                              try {
                                  driveLog.append(object);
                                  return true;
                              } catch (const LogError&) {
                                  return false;
                              }
                          },
                          stop);
            });
            if (!readable) continue;
            driveLog.holdNewest();
            auto hash = driveLog.hash(drive.head.seq);
            if (hash && *hash == drive.head.hash)
                accepted.insert(Anchor::verifiedHeadKey(team, access, drive.head.log()));
        }
    }
    return accepted;
}

}  // namespace tarnu
