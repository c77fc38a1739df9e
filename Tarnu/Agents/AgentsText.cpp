/*
 * Turns an agent row and the time it is given into the sentences on screen, keeping nothing
 * between calls. The stage worked out from the row and that time picks the status sentence, and
 * absolute dates go through one ICU helper so that they read alike. The naming helpers work on
 * plain text: a name left blank falls back to the folder's last part, then to the drive.
 */
#include "Tarnu/Agents/AgentsText.h"

#include <unicode/datefmt.h>
#include <unicode/unistr.h>

#include <memory>

#include "Tarnu/Settings/Kit/SettingsFormat.h"

namespace tarnu::AgentsText {
namespace {

constexpr std::string_view separator = " \u00B7 ";

}  // namespace

std::string dateText(Date when, bool time) {
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
    std::unique_ptr<icu::DateFormat> format(
        time ? icu::DateFormat::createDateTimeInstance(icu::DateFormat::kMedium, icu::DateFormat::kShort)
             : icu::DateFormat::createDateInstance(icu::DateFormat::kMedium));
    // If ICU gives no format the date is left empty, and the sentence around it still stands.
    if (!format) return {};
    icu::UnicodeString text;
    format->format(static_cast<UDate>(millis), text);
    std::string out;
    text.toUTF8String(out);
    return out;
}

std::string detailLine(const AgentsModel::Row& row) {
    std::string line;
    if (row.path) {
        line = *row.path;
        if (row.driveName) line += " on " + *row.driveName;
    } else {
        line = "Folder no longer on its drive";
    }
    if (const auto& agent = row.record.agent) {
        line += separator;
        line += agent->name + " (" + agent->fingerprint() + ")";
    }
    return line;
}

std::string statusLine(const AgentsModel::Row& row, Date now) {
    const ScopeRecord& record = row.record;
    // Goes on the two live lines that report no failure; without an end date it is empty and adds
    // nothing.
    const std::string ends = record.expires ? std::string(separator) + "Ends " + dateText(*record.expires, false) : "";
    switch (row.stage(now)) {
        case AgentsModel::Stage::waiting: {
            // Whole minutes are rounded down but not below 1: 3570 s left reads 59, 45 s reads 1.
            // At 0 s or less the hour is over and the other sentence takes its place.
            const auto left =
                std::chrono::duration_cast<std::chrono::seconds>(record.created + std::chrono::hours(1) - now);
            if (left.count() > 0)
                return "Waiting for a computer to join (the token works for " +
                       std::to_string(std::max<std::int64_t>(1, left.count() / 60)) + " more min)";
            return "No computer joined within the hour. Revoke it and give the folder again.";
        }
        case AgentsModel::Stage::joined:
            return "Joined. Check its key matches what the computer printed, then let it in.";
        case AgentsModel::Stage::finishing:
            return "Joined. Finishing\u2026";
        case AgentsModel::Stage::live:
            // A live row without a round yet has only its joining time to show.
            if (!row.round) return "Joined " + dateText(record.agent->joined, true) + ends;
            if (row.round->kind == AgentsModel::Round::Kind::failed)
                return "Couldn't bring its changes in: " + row.round->message;
            return "Up to date " + relativeTimeText(row.round->at, now) + ends;
        case AgentsModel::Stage::revoked:
            return "Revoked " + dateText(*record.revoked, false);
        case AgentsModel::Stage::expired:
            return "Expired";
    }
    return {};
}

std::string accessText(ScopeAccess access) { return access == ScopeAccess::write ? "Read and write" : "Read only"; }

std::string revokeTitle(const ScopeRecord& record) {
    const std::string who = record.agent ? record.agent->name : "this computer";
    return "Revoke " + who + "'s access to " + record.label + "?";
}

std::string lastComponent(std::string_view path) {
    // Trailing slashes go first, so "Projects/Site/" gives "Site" rather than nothing; "//" ends
    // up empty.
    std::string_view rest = path;
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    const auto slash = rest.rfind('/');
    return std::string(slash == std::string_view::npos ? rest : rest.substr(slash + 1));
}

// "  site " gives "site"; a blank label with the path "Projects/Site" gives "Site", and with an
// empty path the drive's name.
std::string folderLabel(std::string_view label, std::string_view path, const std::string& driveName) {
    auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
    while (!label.empty() && isBlank(label.front())) label.remove_prefix(1);
    while (!label.empty() && isBlank(label.back())) label.remove_suffix(1);
    if (!label.empty()) return std::string(label);
    std::string last = lastComponent(path);
    return last.empty() ? driveName : last;
}

}  // namespace tarnu::AgentsText
