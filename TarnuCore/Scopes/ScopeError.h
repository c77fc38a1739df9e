#pragma once

#include <stdexcept>

namespace tarnu {

// The refusals of an agent folder scope. `what()` is the sentence shown.
class ScopeError : public std::runtime_error {
  public:
    enum class Case { readOnly };

    static ScopeError readOnly() {
        return ScopeError(Case::readOnly, "This computer has read-only access to this folder.");
    }

    Case kind() const { return case_; }
    bool operator==(const ScopeError& other) const { return case_ == other.case_; }

  private:
    ScopeError(Case kind, const char* text) : std::runtime_error(text), case_(kind) {}

    Case case_;
};

}  // namespace tarnu
