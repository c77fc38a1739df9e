/*
 * Turns the raw counters of a running move into display values: a fraction, a size text and a name
 * for the phase.
 */
#include "TarnuCore/RestrictedDrives/DriveAccess.h"

#include <algorithm>

#include "TarnuCore/Platform/ByteCountText.h"

namespace tarnu {

double ReencryptionProgress::fraction() const {
    if (bytes == 0) return phase == Phase::cleaningUp || phase == Phase::done ? 1.0 : 0.0;
    // Cast before dividing: as integers, 1 of 4 bytes would give 0, not 0.25.
    return std::min(1.0, static_cast<double>(bytesDone) / static_cast<double>(bytes));
}

std::string ReencryptionProgress::sizeText() const {
    const ByteCount total = byteCount(bytes);
    return byteCountNumber(bytesDone, total) + " of " + total.number + " " + total.unit;
}

std::string_view rawValue(ReencryptionProgress::Phase phase) {
    switch (phase) {
        case ReencryptionProgress::Phase::preparing:
            return "preparing";
        case ReencryptionProgress::Phase::copying:
            return "copying";
        case ReencryptionProgress::Phase::cleaningUp:
            return "cleaningUp";
        case ReencryptionProgress::Phase::done:
            // Leaves the switch for the return below, which a value outside the enumeration would
            // reach too.
            break;
    }
    return "done";
}

}  // namespace tarnu
