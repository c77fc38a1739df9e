/*
 * Matches the command line against a fixed table of flags and, at the first one followed by a
 * folder, draws that family in this process and hands back its status. The flag picks the draw
 * function: agents draws over the in-memory root, the team families over a root in the throwaway
 * container, onboarding with the folder alone. The application, the view clock and the roots live
 * only for that one call.
 */
#include "Tarnu/Render/RenderChildMain.h"

#include <QApplication>
#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "Tarnu/Design/Environment.h"
#include "Tarnu/Design/ViewClock.h"
#include "Tarnu/Render/AgentsRender.h"
#include "Tarnu/Render/CollabRender.h"
#include "Tarnu/Render/DriveAccessRender.h"
#include "Tarnu/Render/OnboardingRender.h"
#include "Tarnu/Render/RenderRoot.h"
#include "Tarnu/Render/TeamsRender.h"
#include "Tarnu/Render/TeamsRenderRoot.h"
#include "Tarnu/Render/TrustRender.h"
#include "TarnuCore/Platform/AppGroupContainer.h"

namespace tarnu::render {

const std::vector<ChildFamily>& childFamilies() {
    static const std::vector<ChildFamily> families{{"--render-teams", teamsFamilyName},
                                                   {"--render-trust", trustFamilyName},
                                                   {"--render-drive-access", driveAccessFamilyName},
                                                   {"--render-collab", collabFamilyName},
                                                   {"--render-onboarding", onboardingFamilyName},
                                                   {"--render-agents", agentsFamilyName}};
    return families;
}

bool isChildFamily(std::string_view flag) {
    const auto& families = childFamilies();
    return std::any_of(families.begin(), families.end(), [&](const auto& family) { return family.flag == flag; });
}

std::optional<int> runChildFamily(const std::vector<std::string>& arguments) {
    for (const auto& family : childFamilies()) {
        // Argument 0 is skipped, but an empty list must not be stepped past: with no arguments the
        // offset is min(1, 0) = 0 and the search covers an empty range.
        const auto found =
            std::find(arguments.begin() + std::min<std::size_t>(1, arguments.size()), arguments.end(), family.flag);
        // A flag that comes last has no folder after it and counts as not given, so the loop goes
        // on to the next family.
        if (found == arguments.end() || found + 1 == arguments.end()) continue;
        const auto folder = std::filesystem::absolute(*(found + 1));
        std::vector<std::string> qtText = arguments;
        std::vector<char*> qtArguments;
        for (auto& argument : qtText) qtArguments.push_back(argument.data());
        int count = static_cast<int>(qtArguments.size());
        // The null is pushed after the count is taken: three arguments give a count of 3 and four
        // pointers. QApplication refers to both for its whole life, so the strings, array and
        // count are declared before it and outlive it.
        qtArguments.push_back(nullptr);
        QApplication application(count, qtArguments.data());
        // Animations and delays move only as each scene settles, so a picture
        // does not depend on how busy the machine is.
        ManualViewClock clock;
        ViewClock::setShared(&clock);
        // Nor on the desktop's reduce-motion setting, whose reading runs
        // gsettings, which leaves dconf's files in the person's runtime folder.
        overrideReduceMotion(false);
        // Stays 1 when a team family finds no container, so a run that drew nothing reports
        // failure.
        int status = 1;
        {
            RenderRoot root;
            if (family.flag == "--render-agents") status = renderAgents(root, folder);
            const bool teamFamily = family.flag == "--render-teams" || family.flag == "--render-trust" ||
                                    family.flag == "--render-drive-access" || family.flag == "--render-collab";
            if (teamFamily) {
                // The team model's defaults and key files go only into the
                // child's throwaway container; without one nothing is drawn.
                if (auto container = sharedContainerURL()) {
                    TeamsRenderRoot teams(*container);
                    if (family.flag == "--render-teams") status = renderTeams(teams, folder);
                    if (family.flag == "--render-trust") status = renderTrust(teams, folder);
                    if (family.flag == "--render-drive-access") status = renderDriveAccess(teams, folder);
                    if (family.flag == "--render-collab") status = renderCollab(teams, folder);
                } else {
                    std::fprintf(stderr, "%s: no throwaway container to draw in\n", std::string(family.name).c_str());
                }
            }
            if (family.flag == "--render-onboarding") status = renderOnboarding(folder);
        }
        // The clock is a local, so the shared pointer is cleared before it goes; the roots were
        // destroyed above, while it was still installed.
        ViewClock::setShared(nullptr);
        return status;
    }
    return std::nullopt;
}

}  // namespace tarnu::render
