#include "Tarnu/Render/RenderChildMain.h"

#include <QApplication>
#include <algorithm>
#include <filesystem>

#include "Tarnu/Design/ViewClock.h"
#include "Tarnu/Render/AgentsRender.h"
#include "Tarnu/Render/RenderRoot.h"

namespace tarnu::render {

const std::vector<ChildFamily>& childFamilies() {
    static const std::vector<ChildFamily> families{{"--render-agents", agentsFamilyName}};
    return families;
}

bool isChildFamily(std::string_view flag) {
    const auto& families = childFamilies();
    return std::any_of(families.begin(), families.end(), [&](const auto& family) { return family.flag == flag; });
}

std::optional<int> runChildFamily(const std::vector<std::string>& arguments) {
    for (const auto& family : childFamilies()) {
        const auto found =
            std::find(arguments.begin() + std::min<std::size_t>(1, arguments.size()), arguments.end(), family.flag);
        if (found == arguments.end() || found + 1 == arguments.end()) continue;
        const auto folder = std::filesystem::absolute(*(found + 1));
        std::vector<std::string> qtText = arguments;
        std::vector<char*> qtArguments;
        for (auto& argument : qtText) qtArguments.push_back(argument.data());
        int count = static_cast<int>(qtArguments.size());
        qtArguments.push_back(nullptr);
        QApplication application(count, qtArguments.data());
        // Animations and delays move only as each scene settles, so a picture
        // does not depend on how busy the machine is.
        ManualViewClock clock;
        ViewClock::setShared(&clock);
        int status = 1;
        {
            RenderRoot root;
            if (family.flag == "--render-agents") status = renderAgents(root, folder);
        }
        ViewClock::setShared(nullptr);
        return status;
    }
    return std::nullopt;
}

}  // namespace tarnu::render
