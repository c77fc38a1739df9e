#pragma once

// Why loading a team's signed log or writing an entry to it failed, beside
// TeamError and the service client's errors: the service serves less of the
// history than it must (WithheldHistory), the local replay refused a new entry
// before it was sent (LogRefusal), or the service's log moved on since the
// caller's view was made (LogMoved), which callers answer by building a fresh
// context and writing again.

#include <stdexcept>
#include <string>

#include "TarnuCore/Teams/LogError.h"

namespace tarnu {

class WithheldHistory : public std::runtime_error {
  public:
    // `name` is the team's name; the sentence is the one of
    // TeamError::serviceTrouble.
    explicit WithheldHistory(std::string name);
    const std::string& name() const { return name_; }

  private:
    std::string name_;
};

class LogRefusal : public std::runtime_error {
  public:
    explicit LogRefusal(LogError::Case error);
    LogError::Case error() const { return error_; }
    // The sentence shown for a refused entry of that code.
    static std::string message(LogError::Case error);

  private:
    LogError::Case error_;
};

// No sentence of its own: nobody shows it, callers retry.
class LogMoved : public std::runtime_error {
  public:
    LogMoved();
};

// The tries an operation that writes team entries makes, each on a freshly
// built context, before it gives up with TeamError::serviceTrouble.
inline constexpr int teamWriteAttempts = 5;

}  // namespace tarnu
