#pragma once

// What a team's view found about the history the service served: that it
// withheld history this computer had verified, or that it served a history
// split from it. The team context keeps the worst finding with the view, and
// the writing verdicts read its kind.

namespace tarnu {

struct ForkFinding {
    enum class Kind { withholding, fork };
    Kind kind = Kind::withholding;
    bool operator==(const ForkFinding&) const = default;
};

}  // namespace tarnu
