#pragma once

#include <optional>
#include <stdexcept>
#include <string>

namespace tarnu {

// The error of an HTTP exchange with the object store: an unexpected status
// (`http`), or a successful answer that lacked something (`malformedResponse`).
// `what()` is its text form.
class R2Error : public std::runtime_error {
  public:
    enum class Kind { http, malformedResponse };

    static R2Error http(int status, std::optional<std::string> code = std::nullopt,
                        std::optional<std::string> message = std::nullopt);
    static R2Error malformedResponse(std::string text);

    Kind kind() const { return kind_; }
    // 0 when the answer was not an HTTP response; 0 for malformedResponse.
    int status() const { return status_; }
    // The store's error code for `http`; nothing for malformedResponse.
    const std::optional<std::string>& code() const { return code_; }
    // `http`: the store's message or a short description of the request;
    // malformedResponse: what was missing.
    const std::optional<std::string>& message() const { return message_; }

    // Worth repeating: a 5xx status or one of the store's "try again" codes.
    bool isRetryable() const;

    bool operator==(const R2Error& other) const {
        return kind_ == other.kind_ && status_ == other.status_ && code_ == other.code_ && message_ == other.message_;
    }

  private:
    R2Error(Kind kind, int status, std::optional<std::string> code, std::optional<std::string> message);
    static std::string describe(Kind kind, int status, const std::optional<std::string>& code,
                                const std::optional<std::string>& message);

    Kind kind_;
    int status_;
    std::optional<std::string> code_;
    std::optional<std::string> message_;
};

// A conditional write lost: the stored object is not the one the writer based
// its change on. All values are equal.
class WriteConflict : public std::runtime_error {
  public:
    WriteConflict() : std::runtime_error("The object was changed by another writer.") {}
    bool operator==(const WriteConflict&) const { return true; }
};

}  // namespace tarnu
