#pragma once

#include <exception>
#include <string>

namespace tarnu {

// The text a log line gives for a caught failure: its what(), or
// "unknown error" for something that is not a std::exception.
inline std::string describeError(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace tarnu
