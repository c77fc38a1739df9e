/*
 * Builds the wording of the onboarding pages from the account and a few flags. The functions keep
 * no state, so they can be called in any order; welcomeBack relies on firstName, and accountLine
 * on usage. An empty e-mail counts as a missing one throughout, so no text is left with a blank
 * where an address belongs.
 */
#include "Tarnu/Onboarding/Window/OnboardingTexts.h"

#include "Tarnu/Settings/Kit/SettingsFormat.h"

namespace tarnu::OnboardingTexts {

Headline welcome(bool joining) {
    if (joining) return {"You're invited to a team", "Set up Tarnu, then join it."};
    return {"Welcome to Tarnu", "Everything in the file manager. Nothing on disk."};
}

Headline account(const std::optional<Account>& account, bool joining) {
    // Being signed in outranks `joining`: the invite wording shows only while there is no account.
    if (account) {
        if (account->email && !account->email->empty()) return {"You're signed in", *account->email};
        return {"You're signed in", "With your Apple ID."};
    }
    if (joining) return {"Sign in to Tarnu", "Use the email address your invite was sent to."};
    return {"Sign in to Tarnu", "Your space for files, encrypted before they leave this computer."};
}

std::optional<std::string> firstName(const std::optional<std::string>& name) {
    if (!name) return std::nullopt;
    // Only spaces separate words here; other white space stays in the word.
    std::string piece;
    for (char c : *name) {
        if (c == ' ') {
            // A space ends the word only once it has begun, so "  Ada Lovelace" skips two spaces
            // and returns "Ada" at the third.
            if (!piece.empty()) return piece;
            continue;
        }
        piece += c;
    }
    if (!piece.empty()) return piece;
    return std::nullopt;
}

std::string usage(std::int64_t used, std::int64_t quota) {
    auto amount = [](std::int64_t bytes) {
        // The test must come before the cast: -1 as an unsigned 64-bit number would be
        // 18446744073709551615.
        return bytes <= 0 ? std::string("0 bytes") : byteCountText(static_cast<std::uint64_t>(bytes));
    };
    return amount(used) + " of " + amount(quota) + " used";
}

Headline welcomeBack(const std::optional<Account>& account, bool driveMounted) {
    const auto first = account ? firstName(account->name) : std::nullopt;
    // firstName never returns an empty string, so the comma always has a name after it.
    return {first ? "Welcome back, " + *first : "Welcome back",
            driveMounted ? "Your drive is back in the file manager." : "You're signed in again."};
}

std::string accountLine(const Account& account) {
    const std::string used = usage(account.usedBytes, account.quotaBytes);
    if (account.email && !account.email->empty()) return *account.email + "  \u00B7  " + used;
    return used;
}

Headline otherAccount() { return {"Set up for another account", "Sign in with it to use this computer."}; }

std::string otherAccountExplanation(const std::optional<std::string>& setupEmail,
                                    const std::optional<Account>& signedIn) {
    // With neither e-mail known, the sentence still reads whole: "belong to another account, so
    // they stay closed to this one."
    const std::string owner = setupEmail && !setupEmail->empty() ? *setupEmail : "another account";
    const std::string current =
        signedIn && signedIn->email && !signedIn->email->empty() ? *signedIn->email : "this one";
    return "This computer's drive and encryption key belong to " + owner + ", so they stay closed to " + current + ".";
}

}  // namespace tarnu::OnboardingTexts
