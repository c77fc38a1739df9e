#pragma once

// The sentences of the drive access screens: sizes and progress of
// re-encryption, and the warnings and explanations of making a drive
// private or forking it. Names are put in as they are; numbers are printed
// the same in every locale.

#include <cstdint>
#include <optional>
#include <string>

#include "Tarnu/DriveAccess/DriveAccess.h"

namespace tarnu::DriveAccessText {

// Rounded to one decimal, halves away from zero; a whole number without a
// decimal point ("2", "1.5").
std::string number(double value);
// In decimal units ("1.5 GB", "999 bytes").
std::string size(std::int64_t bytes);
// "1.2 of 3.4 GB": both in the total's unit; done never shows above the total.
std::string progress(std::int64_t done, std::int64_t total);

// Who can open the drive is not settled; `widened`: it was private here but
// its drive list now says everyone can open it.
std::string unconfirmed(const std::string& drive, bool widened);
std::string couldntFinish(const std::string& drive, const std::optional<std::string>& error);
std::string makePrivate(const std::string& drive, const std::string& team, std::optional<std::int64_t> size);
// What forking the source for that audience does.
std::string fork(const std::string& drive, const DriveAccessState& source, const DriveAudience& audience,
                 std::optional<std::int64_t> size);

}  // namespace tarnu::DriveAccessText
