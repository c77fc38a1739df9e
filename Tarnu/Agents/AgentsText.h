#pragma once

// The sentences of the agents screens, as pure functions of a row and the
// current time. Dates follow the person's locale and time zone (ICU's
// defaults). A joined computer's name comes from outside and is only ever
// shown as plain text.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "Tarnu/Agents/AgentsModel.h"

namespace tarnu::AgentsText {

using Date = std::chrono::system_clock::time_point;

// "Dec 28, 2026": the abbreviated date; with `time` also the short time.
std::string dateText(Date when, bool time);

// The folder's place and, once a computer joined, its name and key:
// "Projects/Site on Work · ci box (0123456789ABCDEF)".
std::string detailLine(const AgentsModel::Row& row);

// Where the row stands, in one line (see the pane).
std::string statusLine(const AgentsModel::Row& row, Date now);

// "Read and write" or "Read only".
std::string accessText(ScopeAccess access);

// "Revoke ci box's access to site?", naming "this computer" before one joined.
std::string revokeTitle(const ScopeRecord& record);
inline constexpr const char* revokeMessage =
    "It can't fetch anything from now on. Its last changes are brought in first. Files it already read, it may "
    "have kept.";

// The last non-empty "/"-separated part of `path`; empty when there is none.
std::string lastComponent(std::string_view path);
// The agent folder's name: `label` without leading and trailing spaces and
// tabs; when that is empty the folder's last part; without one, the drive's name.
std::string folderLabel(std::string_view label, std::string_view path, const std::string& driveName);

}  // namespace tarnu::AgentsText
