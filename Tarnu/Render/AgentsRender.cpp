/*
 * Builds one fictional set of agent folders, drives and times and draws the Agents pane, the
 * give-folder sheet and the settings window from it. The demo is made once per run; the scene list
 * turns it into closures that first write their state into the host's shared agents model and
 * account, and then build a widget over it. The closures keep references to the host and the demo,
 * so both have to outlive the scene list. Row order in the demo matters too, because two of the
 * scenes swap the record at a fixed position.
 */
#include "Tarnu/Render/AgentsRender.h"

#include <curl/curl.h>

#include <QWidget>
#include <nlohmann/json.hpp>

#include "Tarnu/Agents/AgentsHost.h"
#include "Tarnu/Agents/AgentsPane.h"
#include "Tarnu/Agents/GiveFolderSheet.h"
#include "Tarnu/Settings/Window/SettingsWindow.h"
#include "TarnuCore/Workspace/Workspace.h"

namespace tarnu::render {
namespace {

using std::chrono::seconds;
using Date = AgentsModel::Date;

// The demo person: no name, photo or proxy size, so the screens show the
// address and the initial.
constexpr const char* demoAccountJSON =
    R"({"id":"demo-agents-user","email":"sam@example.com","quotaBytes":1000000000000,"usedBytes":312000000000})";

// Looks like a join token and is only shown: it names no scope.
constexpr const char* demoToken = "TARNU-JOIN-7QK2M-X9PLA-R4TZC-B8NWE-H3JDV-K6FYU-Q2MSL-T5XRB-N9GCW-A4PHZ-D7E";

Bytes zeroKey() { return Bytes(32, 0); }

ScopeRecord::Agent agentNamed(std::string name, Date joined) {
    return ScopeRecord::Agent{std::move(name), zeroKey(), zeroKey(), joined};
}

// The record and folder ids are random, so two calls with the same arguments give two different
// records. Code that means the same folder again has to copy the record or its id, as the token
// and the two later states of the invoices folder do.
ScopeRecord record(const std::string& label, ScopeAccess access, Date created, std::optional<Date> expires,
                   bool granted, std::optional<ScopeRecord::Agent> agent, std::optional<Date> revoked) {
    ScopeRecord made;
    made.id = UUID::random();
    made.driveId = DriveInfo::mainId;
    made.folderId = UUID::random();
    made.access = access;
    made.label = label;
    made.created = created;
    made.expires = expires;
    // The demo's keys stay in this model's memory; none is a real key.
    made.keys[1] = zeroKey();
    // Version 1 is the key stored just above, so a granted record refers to a key it holds.
    // Without a grant the field keeps its default, which is how the invoices folder starts.
    if (granted) made.granted = {1};
    made.agent = std::move(agent);
    made.revoked = revoked;
    return made;
}

// The landed service client's sentence for a round whose service call found
// no network: curl's own description inside the client's wording.
std::string offlineSentence() {
    return TarnuAPI::ServiceError::unreachable(std::string("HTTP transfer failed: ") +
                                               curl_easy_strerror(CURLE_COULDNT_RESOLVE_HOST))
        .errorDescription();
}

AgentsModel::Row row(const ScopeRecord& record, std::string path, std::string drive,
                     std::optional<AgentsModel::Round> round) {
    return AgentsModel::Row{record, std::move(path), std::move(drive), std::move(round)};
}

}  // namespace

AgentsDemo AgentsDemo::make(Date now) {
    AgentsDemo demo;
    try {
        // Both the parse and the conversion can throw; in either case `account` stays empty, and
        // the scenes pass that empty value on to the host.
        demo.account = nlohmann::json::parse(demoAccountJSON).get<RenderHost::Account>();
    } catch (const std::exception&) {
        // The pane scenes then show the signed-out text; every file is still drawn.
    }
    demo.mainDrive = DriveInfo::main(std::string(Workspace::mainDriveName));
    demo.clientWork = DriveInfo(UUID::random(), "Client work", std::nullopt, now - seconds(2592000));

    // In the five records made with an agent, the agent joins 120 seconds after the folder is
    // given; here 259200 - 259080 = 120.
    const auto website = record("website", ScopeAccess::write, now - seconds(259200), std::nullopt, true,
                                agentNamed("ci-runner", now - seconds(259080)), std::nullopt);
    // Nine days old (777600 / 86400) with 21 days left (1814400 / 86400); the one record here that
    // has an expiry.
    const auto reports = record("reports", ScopeAccess::read, now - seconds(777600), now + seconds(1814400), true,
                                agentNamed("studio-mac", now - seconds(777480)), std::nullopt);
    const auto photoInbox = record("photo-inbox", ScopeAccess::write, now - seconds(86400), std::nullopt, true,
                                   agentNamed("nas", now - seconds(86280)), std::nullopt);
    const auto invoices =
        record("invoices", ScopeAccess::write, now - seconds(480), std::nullopt, false, std::nullopt, std::nullopt);
    const auto builds = record("builds", ScopeAccess::write, now - seconds(180), std::nullopt, true,
                               agentNamed("build-box", now - seconds(60)), std::nullopt);
    // Given 40 days ago and revoked 12 days ago (1036800 / 86400). The agent and the grant stay
    // filled in on the revoked record.
    const auto oldSite = record("old-site", ScopeAccess::write, now - seconds(3456000), std::nullopt, true,
                                agentNamed("ci-runner", now - seconds(3455880)), now - seconds(1036800));

    const std::string main(Workspace::mainDriveName);
    // The invoices row has to stay at index 1, since `withSecond` in the scene list replaces the
    // record at that index.
    demo.rows = {
        row(website, "Projects/website", main, AgentsModel::Round::done(now - seconds(40), 2)),
        row(invoices, "Finance/Invoices", main, std::nullopt),
        row(builds, "Projects/builds", main, std::nullopt),
        row(reports, "Reports/2026", "Client work", AgentsModel::Round::done(now - seconds(180), 0)),
        row(photoInbox, "Photos/Inbox", main, AgentsModel::Round::failed(now - seconds(30), offlineSentence())),
        row(oldSite, "Archive/old-site", main, std::nullopt),
    };
    demo.folders = {
        {demo.mainDrive,
         {"Finance", "Finance/Invoices", "Photos", "Photos/Inbox", "Projects", "Projects/website", "Reports"}},
        {demo.clientWork, {"Reports", "Reports/2026"}},
    };
    // Carries the id of the invoices record, so the token shown belongs to the second row.
    demo.made = AgentsModel::Made{invoices.id, invoices.label, demoToken};
    // A copy, so the id still matches the row and the token; what changes is the agent and its
    // confirmation, and the grant stays unset.
    demo.confirming = invoices;
    demo.confirming.agent = agentNamed("invoice-bot", now);
    demo.confirming.confirmed = false;
    // Taken after the agent was filled in, so this state differs from the confirming one by the
    // grant and the confirmed flag alone.
    demo.joined = demo.confirming;
    demo.joined.granted = {1};
    demo.joined.confirmed = true;
    return demo;
}

std::vector<Scene> agentsScenes(RenderHost& host, const AgentsDemo& demo) {
    // The screens' host over the render root; it lives as long as the host
    // object the family made it under.
    auto* agentsHost = new AgentsHostCallbacks(&host.settingsHost());
    agentsHost->model = [&host]() -> AgentsModel& { return host.agents(); };
    agentsHost->account = [&host]() -> std::optional<std::string> {
        if (auto account = host.account()) return account->id;
        return std::nullopt;
    };
    agentsHost->onAccountChange = [&host](QObject* context, std::function<void()> changed) {
        host.observeAccount(context, std::move(changed));
    };
    agentsHost->pasteboard = [&host]() -> Clipboard& { return host.clipboard(); };
    // Shared because the last scene uses the panes after this function has returned; its closure
    // holds a copy of the pointer.
    auto panes = std::make_shared<SettingsPanes>();
    panes->add(SettingsPane::agents, [agentsHost] { return new AgentsPane(*agentsHost); });

    // Every scene sets each field it shows, previewing first, so the model's
    // own refresh and tick leave the demo alone and no scene depends on the
    // one before it.
    const auto set = [&host, &demo](std::vector<AgentsModel::Row> rows, std::optional<AgentsModel::Made> made) {
        auto& model = host.agents();
        model.setPreviewing(true);
        model.setRows(std::move(rows));
        model.setFolders(demo.folders);
        model.setMade(std::move(made));
        model.setLastError(std::nullopt);
        host.setAccount(demo.account);
    };
    // Works on a copy of the rows and replaces just the record, leaving the path, the drive and
    // the empty round of the invoices row as they were.
    const auto withSecond = [&demo](const ScopeRecord& second) {
        auto rows = demo.rows;
        rows[1].record = second;
        return rows;
    };
    const auto sheet = [agentsHost]() { return std::make_unique<GiveFolderSheet>(*agentsHost, [] {}); };

    return {
        {"agents",
         [=] {
             set(demo.rows, std::nullopt);
             return paneFrame(std::make_unique<AgentsPane>(*agentsHost));
         }},
        {"agents-none",
         [=] {
             set({}, std::nullopt);
             return paneFrame(std::make_unique<AgentsPane>(*agentsHost));
         }},
        {"give",
         [=]() -> std::unique_ptr<QWidget> {
             set(demo.rows, std::nullopt);
             auto view = sheet();
             view->chooseDrive(demo.mainDrive.id);
             // A folder path means something only within a drive: "Reports" is in both demo lists.
             // So the drive is chosen first.
             view->chooseFolder("Finance/Invoices");
             view->setWrite(true);
             view->setLabel("invoices");
             view->setExpiry(GiveFolderSheet::Expiry::never);
             return view;
         }},
        {"give-token",
         [=]() -> std::unique_ptr<QWidget> {
             set(demo.rows, demo.made);
             return sheet();
         }},
        {"give-confirm",
         [=]() -> std::unique_ptr<QWidget> {
             set(withSecond(demo.confirming), demo.made);
             return sheet();
         }},
        {"give-joined",
         [=]() -> std::unique_ptr<QWidget> {
             set(withSecond(demo.joined), demo.made);
             return sheet();
         }},
        {"settings-agents-window",
         [=, &host]() -> std::unique_ptr<QWidget> {
             set(demo.rows, std::nullopt);
             host.setSettingsPane(SettingsPane::agents);
             return std::make_unique<SettingsView>(host.settingsHost(), *panes);
         }},
    };
}

int renderAgents(RenderHost& host, const std::filesystem::path& folder) {
    // One demo serves the whole pass, and it stays in scope until drawing is over because the
    // scenes refer to it.
    const auto demo = AgentsDemo::make(std::chrono::system_clock::now());
    RenderReport report(agentsFamilyName, folder);
    drawPass(agentsScenes(host, demo), folder, report);
    return report.finish(stdout, stderr);
}

}  // namespace tarnu::render
