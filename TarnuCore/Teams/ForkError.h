#pragma once

// The failures of resolving a split history, switching onto the kept one and
// moving a person's records, each with the sentence the trust screens show.
// The first seven cases carry the team's name; the records cases carry none.

#include <stdexcept>
#include <string>

namespace tarnu {

class ForkError : public std::runtime_error {
  public:
    enum class Case {
        noFork,
        notAHistory,
        notEligible,
        noSuchRequest,
        staleRequest,
        noOffer,
        serviceHasOther,
        recordsPresent,
        badRecords,
        recordsSuperseded,
    };

    static ForkError noFork(const std::string& teamName);
    static ForkError notAHistory(const std::string& teamName);
    static ForkError notEligible(const std::string& teamName);
    static ForkError noSuchRequest(const std::string& teamName);
    // The sentence names no team, whatever name it carries.
    static ForkError staleRequest(const std::string& teamName);
    static ForkError noOffer(const std::string& teamName);
    static ForkError serviceHasOther(const std::string& teamName);
    static ForkError recordsPresent();
    static ForkError badRecords();
    static ForkError recordsSuperseded();

    Case kind() const { return case_; }
    // Empty for the records cases.
    const std::string& teamName() const { return teamName_; }

    bool operator==(const ForkError& other) const { return case_ == other.case_ && teamName_ == other.teamName_; }

  private:
    ForkError(Case kind, std::string teamName, const std::string& text)
        : std::runtime_error(text), case_(kind), teamName_(std::move(teamName)) {}

    Case case_;
    std::string teamName_;
};

}  // namespace tarnu
