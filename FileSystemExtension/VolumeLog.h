#pragma once

#include "TarnuCore/Platform/UnifiedLog.h"

namespace tarnu {

// The system log of the volume operations (category "volume"). Lines that
// begin "drive: " go through the volume's range log instead.
inline const UnifiedLog& volumeLog() {
    static const UnifiedLog log("volume");
    return log;
}

}  // namespace tarnu
