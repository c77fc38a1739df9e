// The anchor gate's heard heads, announcements, freshness and seal verdicts.

#include <fmt/format.h>

#include <algorithm>

#include "TarnuCore/Platform/UnifiedLog.h"
#include "TarnuCore/Teams/AnchorGate.h"

namespace tarnu {
namespace {

// Only ASCII A to Z change; other bytes, such as those of UTF-8 letters, stay as they are,
// whatever the locale.
std::string lowercased(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// A team's log and each of its drives get separate entries: team "t1" alone gives "t1", with
// access "a9" it gives "t1/a9". The access is used exactly as given, without lowercasing.
std::string announcementKey(const std::string& team, const std::optional<std::string>& access) {
    return access ? team + "/" + *access : team;
}

// Time, sequence and hash are left out on purpose: two heads of one channel are two reports of the
// same thing, and the later one replaces the earlier.
bool sameChannel(const HeardHead& a, const HeardHead& b) {
    return a.userId == b.userId && a.device == b.device && a.access == b.access && a.source == b.source;
}

// Time decides and the sequence only breaks ties. Against a held head at 100 with seq 7, one at
// 100 with seq 8 is newer, one at 90 with seq 9 is not. An exact repeat isn't newer either, so the
// held head stays.
bool newer(const HeardHead& given, const HeardHead& held) {
    return given.at > held.at || (given.at == held.at && given.seq > held.seq);
}

// Whether `version` is at or below what may already be sealed.
bool alreadySealable(const std::optional<std::int64_t>& sealable, std::int64_t version) {
    // With sealable 3, versions 2 and 3 pass and 4 does not. With nothing recorded, version 1
    // already has to be accepted by another route.
    return sealable ? *sealable >= version : version <= 0;
}

}  // namespace

void AnchorGate::writeHeard() {
    if (!heardURL_) return;
    // Each write takes the tables as they are when it runs, one write at a
    // time: the file never goes back to an older state.
    std::lock_guard gate(heardGate_);
    HeardHeadsFile file;
    {
        // The state lock covers only the copying, so a slow disk doesn't hold up those who need
        // the tables.
        std::lock_guard lock(state_);
        file.heard = heardByTeam_;
        file.announced = announced_;
    }
    if (auto error = file.save(*heardURL_))
        UnifiedLog("anchors").error(fmt::format("the heard heads were not saved: {}", error.message()));
}

void AnchorGate::heard(const std::string& team, const std::vector<HeardHead>& heads) {
    // An empty batch neither creates an entry for the team nor writes the file.
    if (heads.empty()) return;
    {
        std::lock_guard lock(state_);
        auto& held = heardByTeam_[team];
        for (const auto& head : heads) {
            // The search runs over the list as it grows, so two heads of one channel within the
            // same batch also end up as one entry.
            auto same =
                std::find_if(held.begin(), held.end(), [&](const HeardHead& h) { return sameChannel(h, head); });
            if (same == held.end())
                held.push_back(head);
            else if (newer(head, *same))
                *same = head;
        }
    }
    // writeHeard takes state_ itself, so the block above has to release it first.
    writeHeard();
}

// Returns a copy, which callers can extend or read without holding the lock.
std::vector<HeardHead> AnchorGate::heard(const std::string& team) {
    std::lock_guard lock(state_);
    auto found = heardByTeam_.find(team);
    return found == heardByTeam_.end() ? std::vector<HeardHead>{} : found->second;
}

// Any sequence other than the last announced one is due at once, even a lower one. The same
// sequence is due again only when more than a day has passed. Asking records nothing; that is left
// to `announced`.
bool AnchorGate::announceDue(const std::string& team, const std::optional<std::string>& access, std::int64_t seq) {
    const auto at = now();
    std::lock_guard lock(state_);
    auto found = announced_.find(announcementKey(team, access));
    if (found == announced_.end() || found->second.seq != seq) return true;
    return found->second.at < at - TrustRules::day;
}

void AnchorGate::announced(const std::string& team, const std::optional<std::string>& access, std::int64_t seq) {
    const auto at = now();
    {
        std::lock_guard lock(state_);
        announced_[announcementKey(team, access)] = {seq, at};
    }
    writeHeard();
}

TrustRules::Freshness AnchorGate::freshness(const TeamLog& log, const std::string& me,
                                            std::optional<std::int64_t> serviceKeyVersion) {
    std::optional<Anchor::Team> anchor = team(log.workspaceId());
    // Without a checked anchor there is nothing to measure the heads against, and a team that
    // trusts the service is not judged by them.
    if (!anchor || !anchor->checked || anchor->trustService) return TrustRules::Freshness::quiet;
    const auto heads = heard(log.workspaceId());
    return TrustRules::freshness(log, heads, me, device_, serviceKeyVersion, anchor->check, now());
}

// The order of the tests matters: trustService answers ok even for an anchor that is not yet
// checked, while an anchor or log state that is absent always means waiting. Only then are the
// routes to acceptance tried, cheapest first.
SealVerdict AnchorGate::maySeal(const TeamLog& log, std::int64_t version, const std::string& me) {
    const auto& teamId = log.workspaceId();
    std::optional<Anchor::Team> anchor = team(teamId);
    if (!anchor) return SealVerdict::waitingForCheck;
    auto last = log.state();
    if (!last) return SealVerdict::waitingForCheck;
    if (anchor->trustService) return SealVerdict::ok;
    if (!anchor->checked) return SealVerdict::waitingForCheck;
    if (alreadySealable(anchor->sealable, version)) return SealVerdict::ok;

    const auto at = now();
    const Bytes* logged = last->k.find(version);
    // A matching version number is not enough: the key hash in the log must also equal the one
    // recorded when the key was made.
    bool accepted = anchor->made && anchor->made->version == version && logged && *logged == anchor->made->hash;
    accepted = accepted || last->owner == me;
    if (!accepted) {
        auto heads = heard(teamId);
        // This device's own view of the log counts as one more head, stamped with the present
        // time. It goes into the local copy only and is never stored as heard.
        heads.emplace_back(userId_, device_, std::nullopt, last->head, at, HeardHead::Source::heads);
        auto basis = anchor->basisOf(version).value_or(anchor->head.seq);
        accepted = TrustRules::confirmTeamKey(version, log, basis, heads, anchor->check, at).confirmed();
    }
    if (!accepted) return SealVerdict::waitingForConfirmation;
    // The maximum keeps a higher mark that is already there: 5 stays 5 when version 4 is
    // confirmed. Once raised, the mark lets later calls return before any confirmation.
    changeTeam(teamId, [version](Anchor::Team& held) { held.sealable = std::max(held.sealable.value_or(0), version); });
    return SealVerdict::ok;
}

// Follows the team's version of this check, with one difference: a sealable version is not the
// end, because the drive may still be paused.
SealVerdict AnchorGate::maySeal(const DriveLog& log, std::int64_t version, const std::string& me) {
    const auto& teamId = log.team().workspaceId();
    const auto access = lowercased(log.accessId());
    std::optional<Anchor::Team> anchor = team(teamId);
    if (!anchor) return SealVerdict::waitingForCheck;
    auto drive = anchor->drives.find(access);
    auto lastDrive = log.state();
    auto lastTeam = log.team().state();
    if (drive == anchor->drives.end() || !lastDrive || !lastTeam) return SealVerdict::waitingForCheck;
    if (anchor->trustService) return SealVerdict::ok;
    if (!anchor->checked) return SealVerdict::waitingForCheck;

    const auto at = now();
    const auto heads = heard(teamId);
    const Anchor::Drive& held = drive->second;
    if (!alreadySealable(held.sealable, version)) {
        const Bytes* logged = lastDrive->d.find(version);
        bool accepted = held.made && held.made->version == version && logged && *logged == held.made->hash;
        // Owning the team is not enough for a drive; the owner must also be among the drive's
        // members, worked out from the current team state.
        if (!accepted && lastTeam->owner == me) {
            auto people = lastDrive->members(*lastTeam);
            accepted = std::find(people.begin(), people.end(), me) != people.end();
        }
        if (!accepted) {
            auto withOwn = heads;
            withOwn.emplace_back(userId_, device_, access, lastDrive->head, at, HeardHead::Source::heads);
            auto basis = held.basisOf(version).value_or(held.head.seq);
            accepted = TrustRules::confirmDriveKey(version, log, *lastTeam, basis, withOwn, held.check, at).confirmed();
        }
        if (!accepted) return SealVerdict::waitingForConfirmation;
        changeTeam(teamId, [&](Anchor::Team& team) {
            // `drive` points into the copy taken at the start, so the drive is looked up again in
            // the team being changed and skipped if it is gone.
            auto current = team.drives.find(access);
            if (current != team.drives.end())
                current->second.sealable = std::max(current->second.sealable.value_or(0), version);
        });
    }
    // Reached for versions sealed before as well as for those just accepted, so a pause takes
    // effect whatever the mark says.
    return TrustRules::drivePaused(log, *lastTeam, me, heads, held.check, at) ? SealVerdict::paused : SealVerdict::ok;
}

}  // namespace tarnu
