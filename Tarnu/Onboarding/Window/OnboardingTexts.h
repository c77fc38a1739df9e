#pragma once

// The sentences of the onboarding's welcome, account, welcome-back and
// other-account pages, worked out from the account they are about.

#include <cstdint>
#include <optional>
#include <string>

#include "TarnuCore/Service/TarnuAPI.h"

namespace tarnu::OnboardingTexts {

using Account = TarnuAPI::Session::User;

struct Headline {
    std::string title, subtitle;
    bool operator==(const Headline&) const = default;
};

inline constexpr const char* welcomeNote = "Encrypted on this computer and in the cloud.\nOnly you hold the key.";
inline constexpr const char* accountNote =
    "Your Tarnu account isn't your vault passphrase. Next you'll make a passphrase only you know.";

Headline welcome(bool joining);
Headline account(const std::optional<Account>& account, bool joining);
// The first word of the name, split at spaces; nothing for no name or spaces only.
std::optional<std::string> firstName(const std::optional<std::string>& name);
// "<used> of <quota> used"; an amount of zero or less reads "0 bytes".
std::string usage(std::int64_t used, std::int64_t quota);
// The drive is said to be back only once it is mounted.
Headline welcomeBack(const std::optional<Account>& account, bool driveMounted);
// The e-mail and the usage joined by "  ·  ", or the usage alone.
std::string accountLine(const Account& account);
Headline otherAccount();
std::string otherAccountExplanation(const std::optional<std::string>& setupEmail,
                                    const std::optional<Account>& signedIn);

}  // namespace tarnu::OnboardingTexts
