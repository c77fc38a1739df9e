#include "Tarnu/Account/JoinLinks.h"

#include "Tarnu/Account/AppleSignIn.h"
#include "TarnuCore/Platform/UnifiedLog.h"

namespace tarnu {

bool JoinLinks::open(std::string_view text) {
    // Only what happened is logged, never the link: its fragment is a secret.
    const UnifiedLog log("links");
    if (!host_.setPendingJoin(text)) {
        log.info("a link that is not a team invite was dropped");
        return false;
    }
    log.info("a team invite link is the pending join");
    host_.setShowingJoin(true);
    if (!host_.onboarded() || host_.needsSignIn()) {
        // The onboarding carries the join on once the person is set up.
        host_.setShowingJoin(false);
        host_.activate();
        host_.openOnboarding();
    } else {
        host_.showSettings();
    }
    return true;
}

int JoinLinks::handOver(const QStringList& arguments) {
    int taken = 0;
    for (qsizetype at = 1; at < arguments.size(); ++at) {
        const QString& argument = arguments[at];
        if (argument.startsWith(QLatin1String("--"))) continue;
        const std::string text = argument.toStdString();
        if (AppleSignIn::takeLink(text)) {
            UnifiedLog("links").info("the sign-in attempt in flight took its callback");
            ++taken;
        } else if (open(text)) {
            ++taken;
        }
    }
    return taken;
}

void JoinLinks::openTeam(const std::string& id) {
    if (host_.selectTeam(id)) host_.showSettings();
}

}  // namespace tarnu
