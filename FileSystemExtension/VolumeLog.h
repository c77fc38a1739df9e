#pragma once

#include <exception>
#include <string>

#include "TarnuCore/Platform/UnifiedLog.h"

namespace tarnu {

// The system log of the volume operations (category "volume"). Lines that
// begin "drive: " go through the volume's range log instead.
inline const UnifiedLog& volumeLog() {
    static const UnifiedLog log("volume");
    return log;
}

// The system log of the byte sources and the range log (category "source").
inline const UnifiedLog& sourceLog() {
    static const UnifiedLog log("source");
    return log;
}

// A failure's text for a log line.
inline std::string describeError(const std::exception_ptr& error) {
    if (!error) return "unknown error";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& caught) {
        return caught.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace tarnu
