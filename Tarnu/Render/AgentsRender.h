#pragma once

// The agents family: the Agents pane, the give-folder sheet in its four
// steps and the settings window on the Agents pane, over demo agent folders
// and a demo account, light and dark; seven scenes, fourteen files.

#include <chrono>
#include <filesystem>
#include <optional>
#include <vector>

#include "Tarnu/Agents/AgentsModel.h"
#include "Tarnu/Render/RenderFrame.h"
#include "Tarnu/Render/RenderHost.h"

namespace tarnu::render {

// The demo state, all times counted back from `now`.
struct AgentsDemo {
    std::optional<RenderHost::Account> account;
    DriveInfo mainDrive;
    DriveInfo clientWork;
    std::vector<AgentsModel::Row> rows;
    std::vector<AgentsModel::DriveFolders> folders;
    AgentsModel::Made made;
    // The "invoices" record with "invoice-bot" joined and not yet let in,
    // and the same record let in with key version 1 granted.
    ScopeRecord confirming;
    ScopeRecord joined;

    static AgentsDemo make(AgentsModel::Date now);
};

inline constexpr const char* agentsFamilyName = "render-agents";

// The family's scenes over `host`; each sets every agents-model field it
// shows, the account and (for the settings window) the pane.
std::vector<Scene> agentsScenes(RenderHost& host, const AgentsDemo& demo);
// The whole family into `folder`; its exit status (see RenderReport).
int renderAgents(RenderHost& host, const std::filesystem::path& folder);

}  // namespace tarnu::render
