#pragma once

#include <stdexcept>
#include <string>

namespace tarnu {

// The error of the team membership service. Every case carries the full
// sentence shown to the person, which is its `what()`.
class TeamError : public std::runtime_error {
  public:
    enum class Case { readOnly };

    // A member who may view a team but not change it.
    static TeamError readOnly(const std::string& teamName) {
        return TeamError(Case::readOnly, teamName,
                         "You can view " + teamName + " but not change it. Ask an admin to make you a member.");
    }

    Case kind() const { return case_; }
    const std::string& teamName() const { return teamName_; }

    bool operator==(const TeamError& other) const { return case_ == other.case_ && teamName_ == other.teamName_; }

  private:
    TeamError(Case kind, std::string teamName, const std::string& text)
        : std::runtime_error(text), case_(kind), teamName_(std::move(teamName)) {}

    Case case_;
    std::string teamName_;
};

}  // namespace tarnu
