/*
 * Builds the error's text while the object is being constructed, and later judges from the stored
 * kind, status and code whether a repeat makes sense. Both factories go through the one private
 * constructor.
 */
#include "TarnuCore/ObjectStore/R2Error.h"

namespace tarnu {

// The base class is initialized before the members, so describe() reads code and message before
// they are moved from.
R2Error::R2Error(Kind kind, int status, std::optional<std::string> code, std::optional<std::string> message)
    : std::runtime_error(describe(kind, status, code, message)),
      kind_(kind),
      status_(status),
      code_(std::move(code)),
      message_(std::move(message)) {}

R2Error R2Error::http(int status, std::optional<std::string> code, std::optional<std::string> message) {
    return R2Error(Kind::http, status, std::move(code), std::move(message));
}

R2Error R2Error::malformedResponse(std::string text) {
    return R2Error(Kind::malformedResponse, 0, std::nullopt, std::move(text));
}

std::string R2Error::describe(Kind kind, int status, const std::optional<std::string>& code,
                              const std::optional<std::string>& message) {
    if (kind == Kind::malformedResponse) return "R2 response malformed: " + message.value_or("");
    // Status 503 with code "SlowDown" and message "busy" gives "R2 HTTP 503 SlowDown: busy".
    std::string text = "R2 HTTP " + std::to_string(status);
    if (code) text += " " + *code;
    if (message) text += ": " + *message;
    return text;
}

bool R2Error::isRetryable() const {
    if (kind_ == Kind::malformedResponse) return false;
    if (status_ >= 500) return true;
    // Reached only below 500, where the code alone decides.
    return code_ && (*code_ == "InternalError" || *code_ == "SlowDown" || *code_ == "ServiceUnavailable");
}

}  // namespace tarnu
