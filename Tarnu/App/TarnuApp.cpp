#include "Tarnu/App/TarnuApp.h"

#include <fmt/format.h>

#include <QApplication>
#include <QDir>
#include <QKeyEvent>
#include <QMenu>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <iostream>

#include "Tarnu/Account/AccountPane.h"
#include "Tarnu/Account/DesktopEntry.h"
#include "Tarnu/Account/PhotoStore.h"
#include "Tarnu/Agents/AgentsHost.h"
#include "Tarnu/Agents/AgentsPane.h"
#include "Tarnu/App/AppAccountHost.h"
#include "Tarnu/App/AppComputerSettings.h"
#include "Tarnu/App/AppLauncherHost.h"
#include "Tarnu/App/AppOnboardingHost.h"
#include "Tarnu/App/AppSearch.h"
#include "Tarnu/App/AppSharedLinks.h"
#include "Tarnu/App/AppVaultPanes.h"
#include "Tarnu/App/AppWorkspace.h"
#include "Tarnu/App/DeveloperSelfTests.h"
#include "Tarnu/App/DeveloperUtilities.h"
#include "Tarnu/App/DriveProbes.h"
#include "Tarnu/App/LabelProbes.h"
#include "Tarnu/App/MenuBarView.h"
#include "Tarnu/App/ProbeFlags.h"
#include "Tarnu/App/RenderLaunchers.h"
#include "Tarnu/App/SearchSelfTest.h"
#include "Tarnu/App/ServiceSelfTest.h"
#include "Tarnu/App/SettingsTeamScreens.h"
#include "Tarnu/App/SingleInstance.h"
#include "Tarnu/App/StatusMenu.h"
#include "Tarnu/App/Updater.h"
#include "Tarnu/Design/Brand.h"
#include "Tarnu/Design/Palette.h"
#include "Tarnu/MotionGallery/MotionGallery.h"
#include "Tarnu/Mounter/SystemMounter.h"
#include "Tarnu/Mounting/MountLog.h"
#include "Tarnu/Onboarding/Window/OnboardingWindow.h"
#include "Tarnu/Settings/Window/AdvancedPane.h"
#include "Tarnu/Settings/Window/CacheSettingsPane.h"
#include "Tarnu/Settings/Window/GeneralPane.h"
#include "Tarnu/Settings/Window/UploadsPane.h"
#include "Tarnu/Share/ShareSelfTest.h"
#include "Tarnu/Share/ShareSheetController.h"
#include "Tarnu/Store/LabelBackfill.h"
#include "Tarnu/Store/WorkspaceKeyItems.h"
#include "Tarnu/Teams/Screens/TeamSetup.h"
#include "Tarnu/Teams/TeamsModel.h"
#include "TarnuCore/ObjectStore/R2Client.h"
#include "TarnuCore/Platform/AppGroupContainer.h"
#include "TarnuCore/Platform/UnifiedLog.h"
#include "TarnuCore/Service/ServiceObjectStore.h"
#include "TarnuCrypto/SecureRandom.h"

namespace tarnu {

using Terminal::say;

namespace {

bool isBuilt(LaunchFlags::Action action) {
    using A = LaunchFlags::Action;
    switch (action) {
        case A::addDrive:
        case A::evict:
        case A::removeDrive:
        case A::importR2Env:
        case A::motionGallery:
        case A::listManifest:
        case A::checkR2Keys:
        case A::label:
        case A::labelExisting:
        case A::flipByte:
        case A::selftestRestore:
        case A::search:
        case A::showLauncher:
        case A::showActivity:
        // Drawn by the program's entry in a child process of its own.
        case A::renderTeams:
        case A::renderTrust:
        case A::renderDriveAccess:
        case A::renderCollab:
        case A::renderOnboarding:
        case A::renderAgents:
            return true;
        default:
            return renderFamily(action).has_value();
    }
}

// The update driver acts on its simulation flags itself; the upload engine
// reads the re-chunk switch.
bool isBuiltStartupFlag(std::string_view flag) {
    return flag == "--simulate-update-hold" || flag == "--simulate-update-on-quit" || flag == "--simulate-quit" ||
           flag == "--preview-step" || flag == "--rechunk";
}

bool isBuiltProbe(std::string_view flag) {
    return flag == "--probe" || flag == "--store-key" || flag == "--delete-key" || flag == "--check-vault";
}

// Ctrl+, opens the settings window from any of the application's windows.
class SettingsShortcut : public QObject {
  public:
    SettingsShortcut(std::function<void()> open, QObject* parent) : QObject(parent), open_(std::move(open)) {}

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::ShortcutOverride && watched->isWidgetType()) {
            auto* key = static_cast<QKeyEvent*>(event);
            if (key->key() == Qt::Key_Comma && key->modifiers() == Qt::ControlModifier) {
                event->accept();
                QMetaObject::invokeMethod(
                    this, [this] { open_(); }, Qt::QueuedConnection);
                return true;
            }
        }
        return QObject::eventFilter(watched, event);
    }

  private:
    std::function<void()> open_;
};

}  // namespace

AppSettingsHost::AppSettingsHost(AppModel& model) : model_(model) {
    connect(&model_, &AppModel::settingsPaneChanged, this, &SettingsHost::settingsPaneChanged);
    // Whether the window may stay open follows the account and the set-up.
    for (auto signal : {&AppModel::accountChanged, &AppModel::setupAccountChanged, &AppModel::onboardedChanged})
        connect(&model_, signal, this, &SettingsHost::accountChanged);
}

std::string AppSettingsHost::appVersion() const { return appVersionString(); }

void AppSettingsHost::refreshTeams() {
    model_.teams().refresh([] {});
}

void AppSettingsHost::openWelcome() {
    ++welcomeRequests_;
    model_.openWindow("onboarding");
}

std::optional<std::string> TarnuApp::unknownFlag(const LaunchArguments& arguments) {
    // "--dark" and "--light" set the motion gallery's look.
    return LaunchFlags::unknownFlag(arguments, {helpFlag, versionFlag, storedStoreKeysFlag, importStoreKeysFlag,
                                                checkLaunchFlag, Terminal::passphraseFileOption, "--dark", "--light"});
}

std::string TarnuApp::help() {
    return fmt::format(
        "{}\n\n"
        "Tarnu is an end-to-end-encrypted cloud drive: your drive is mounted at ~/Tarnu (/media/tarnu/Tarnu with the "
        "mount helper), and every file copied into it is encrypted on this computer before it is uploaded to your "
        "object store.\n\n"
        "  --passphrase-file FILE    read the vault's passphrase from the first line of FILE (mode 0600)\n"
        "  --recovery-key-file FILE  open the vault with its recovery key (mode 0600); a store or an account that\n"
        "                            holds that vault keeps its passphrase, unless --passphrase-file gives a new one\n"
        "  --import-r2-env FILE      store your object store's keys from a KEY=VALUE file (mode 0600), then start\n"
        "  --version                 print the version\n"
        "  --use-service URL [--service-certificate FILE]\n"
        "                            point this computer at the Tarnu service at URL, trusting FILE's certificate\n"
        "  --sign-in-with-code       sign this computer in with a code a signed-in computer approves\n"
        "  agent join TOKEN, agent sync FOLDER, ls [PATH], get PATH [DEST], put SOURCE PATH\n"
        "                            an agent's computer: join a shared folder, keep it in step, list, fetch, send\n"
        "                            (agent join --service URL TOKEN: the service, when not the built-in one)\n\n"
        "In the source tree:\n"
        "  scripts/run   build Tarnu and start it (scripts/run --import-r2-env FILE for your own store)\n"
        "  scripts/run --print-store-keys  print this computer's store keys as a keys file for another computer\n"
        "  scripts/run --service https://HOST:PORT  sign this computer in to a Tarnu service that runs elsewhere\n"
        "  scripts/run --email ADDRESS  at the first run, your address on this computer's own service (asked if left\n"
        "                            out at a terminal), which the people you invite see\n"
        "  scripts/test  build every suite and run the tests\n\n"
        "For developers (they show or try one part of Tarnu; none ends by itself, so stop with Ctrl-C):\n"
        "  --search WORD...          search the launcher for each word in turn and print what it finds\n"
        "  --preview-step N          open the onboarding window at step N\n"
        "  --motion-gallery [--dark|--light]\n"
        "                            open the gallery of Tarnu's animations\n",
        usage);
}

std::string TarnuApp::alreadyRunningLine() {
    return "Tarnu is already running; your drive is at " +
           displayPath(SystemMounter::mainDrivePath(MounterSettings::standard()));
}

QString TarnuApp::menuBarIconName(bool mounted, bool onboarded) {
    return mounted || !onboarded ? QStringLiteral("MenuBarIcon") : QStringLiteral("MenuBarIcon-offline");
}

std::optional<std::string> TarnuApp::unbuiltFlag(const LaunchArguments& arguments) {
    // The first by position on the command line, whichever table it is in.
    std::optional<std::pair<std::size_t, std::string>> first;
    auto consider = [&](std::size_t position, const std::string& flag) {
        if (!first || position < first->first) first = {position, flag};
    };
    for (const auto& request : LaunchFlags::initialiserRequests(arguments))
        if (!isBuilt(request.action)) consider(request.position, request.flag);
    for (const auto& request : LaunchFlags::rootModelRequests(arguments))
        if (request.action != LaunchFlags::Action::serviceSelftest &&
            request.action != LaunchFlags::Action::shareSelftest && request.action != LaunchFlags::Action::shareRevoke)
            consider(request.position, request.flag);
    for (auto flag : LaunchFlags::otherStartupFlags()) {
        if (isBuiltStartupFlag(flag) || isBuiltProbe(flag)) continue;
        if (auto at = LaunchFlags::position(arguments, flag)) consider(*at, std::string(flag));
    }
    if (!first) return std::nullopt;
    return first->second;
}

void TarnuApp::applyAppearance(AppModel::Appearance appearance) {
    switch (appearance) {
        case AppModel::Appearance::system:
            return setApplicationAppearance(std::nullopt);
        case AppModel::Appearance::light:
            return setApplicationAppearance(Appearance::light);
        case AppModel::Appearance::dark:
            return setApplicationAppearance(Appearance::dark);
    }
}

TarnuApp::TarnuApp(AppModel::Environment environment, std::unique_ptr<SingleInstance> instance,
                   TerminalOptions terminal)
    : arguments_(environment.arguments), instance_(std::move(instance)) {
    // Read before the terminal session takes the options.
    const bool passphraseFileGiven = terminal.passphraseFile.has_value();
    // With a display the onboarding window sets up a new computer (see
    // below); the terminal session still unlocks, connects and reports.
    const bool windowed = qobject_cast<QApplication*>(QCoreApplication::instance()) &&
                          QGuiApplication::platformName() != QLatin1String("offscreen") && !passphraseFileGiven;
    terminal.setUpInWindow = windowed;
    // A secret given at the terminal is checked before any drive mounts: a
    // wrong one ends the launch with nothing mounted.
    if (terminal.passphraseFile || terminal.recoveryKeyFile) environment.terminalConnects = true;
    // The windows follow the setting from the first one on.
    if (!environment.applyAppearance) environment.applyAppearance = &TarnuApp::applyAppearance;
    // The screens open windows by identifier: the settings window, and the
    // registry's windows (the team set-up window).
    if (!environment.openWindow)
        environment.openWindow = [this](const std::string& id) {
            if (id == "settings" && settings_) return openSettings();
            if (windows_ && qobject_cast<QApplication*>(QCoreApplication::instance())) windows_->open(id);
        };
    // The key-store and container probes report before anything reads keys.
    const SharedKeychain keychain(environment.container);
    runProbeFlags(arguments_, {keychain, environment.container, std::cin});

    if (!environment.startSelfTest && environment.api) {
        environment.startSelfTest = [this, api = environment.api,
                                     container = environment.container](const LaunchFlags::Request& request) {
            // The share runs write their report and then end the application.
            if (request.action == LaunchFlags::Action::shareSelftest)
                return startShareSelfTest(api, container, std::nullopt);
            if (request.action == LaunchFlags::Action::shareRevoke)
                return startShareSelfTest(api, container, request.values);
            if (request.action != LaunchFlags::Action::serviceSelftest) return;
            serviceSelfTest_ = std::jthread([api, container] {
                // Through the service's links only, never through stored keys.
                ServiceObjectStore store(api);
                auto lines = serviceSelfTestReport({store,
                                                    [&]() -> std::optional<TarnuAPI::Session::User> {
                                                        auto session = api->session(false);
                                                        return session ? std::optional(session->user) : std::nullopt;
                                                    },
                                                    [&] { return api->me().user; },
                                                    [](std::size_t count) { return SecureRandom::bytes(count); }});
                writeProbeReport(lines, container);
            });
        };
    }
    // The root model and its whole start-up come before any flag.
    const auto makeDrop = environment.engines.menuBarDrop;
    model_ = std::make_unique<AppModel>(std::move(environment));
    // The share sheet tells team drives by the uploader's teams.
    ShareSheetController::shared().teamDrive = [model = QPointer<AppModel>(model_.get())](const DriveScope& drive) {
        auto* engine = model ? dynamic_cast<UploadEngine*>(&model->uploader()) : nullptr;
        return engine && engine->teamOf().contains(drive.id);
    };
    session_ = new TerminalSession(*model_, std::move(terminal), this);
    // A developer launch beside the running copy works on that copy's
    // drives; its stop leaves them mounted.
    if (!instance_)
        if (auto socket = SingleInstance::defaultSocketPath(); socket && SingleInstance::isListening(*socket))
            session_->leaveDrivesToOtherCopy();
    // Quitting from the tray unmounts first, as a stop signal does.
    {
        auto environment = Updater::Environment::standard();
        environment.terminate = [session = QPointer<TerminalSession>(session_)] {
            if (session) session->stop();
        };
        Updater::install(std::make_unique<Updater>(std::move(environment)));
    }
    // Both versions of a file changed on two computers are kept: the person
    // hears which copy holds the other one, at the terminal and on the
    // desktop.
    model_->uploader().onConflictCopies = [](const std::vector<std::string>& paths) {
        for (const auto& path : paths) say(Terminal::keptCopyLine(path));
        static const auto notifications = makeFreedesktopNotifications();
        notifications->post(Terminal::keptCopiesNotice(paths));
    };
    model_->uploader().onOwnVersionsSetAside = [](const std::vector<std::string>& paths) {
        for (const auto& path : paths) say(Terminal::setAsideCopyLine(path));
        static const auto notifications = makeFreedesktopNotifications();
        notifications->post(Terminal::setAsideCopiesNotice(paths));
    };
    // The update driver comes first of all that the flags reach.
    Updater::shared().readSimulationFlags(arguments_);
    model_->mounter().state().onChange = [this](MounterField field) {
        if (tray_ && field == MounterField::mountedAt) updateTrayIcon();
        if (tray_ && (field == MounterField::mountedAt || field == MounterField::driveMounts)) rebuildMenu();
        session_->mounterChanged(field);
        if (onboarding_) onboarding_->mounterChanged(field);
        if (computerSettings_ && (field == MounterField::mountedAt || field == MounterField::status ||
                                  field == MounterField::lastOutput || field == MounterField::helperStatus))
            emit computerSettings_->changed();
    };

    // The initialiser's flags, in the table's order. The domain is a tarnu-fp
    // mount here; the domain model's status tells what became of the request.
    model_->drive().actOnFlags(arguments_);
    if (LaunchFlags::has(arguments_, "--add-drive") || LaunchFlags::has(arguments_, "--evict") ||
        LaunchFlags::has(arguments_, "--remove-drive"))
        say(model_->drive().status());
    // Keys that cannot be stored end the launch, as --import-store-keys
    // does: running on would only use other keys, or none.
    bool keysRefused = false;
    if (auto file = LaunchFlags::valuesAfter(arguments_, "--import-r2-env"))
        if (!importR2Environment(model_->uploader(), file->front(), model_->system().container())) {
            keysRefused = true;
            session_->refuse(model_->uploader().lastError.value_or("Couldn't import the keys."));
        }

    actOnProbeFlags();

    // Normal launch: links handed over by later launches reach this one. The
    // launcher's hot key and the tray drop target come with their screens.
    // The links' handler answers team notices too, and the tarnu: link
    // handler is written afresh, so that it names this program's path.
    accountHost_ = std::make_unique<AppAccountHost>(*model_, [this] { openSettings(); });
    if (instance_) {
        connect(instance_.get(), &SingleInstance::argumentsReceived, this, &TarnuApp::linksArrived);
        accountHost_->attach();
        DesktopEntry::install();
    }
    // Links that started this copy (the tarnu: handler runs `tarnu <link>`
    // when no copy runs) are taken as handed-over ones are, once the event
    // loop runs: the settings window that shows the join sheet comes below.
    if (LaunchFlags::isNormalLaunch(arguments_) && arguments_.size() > 1)
        QTimer::singleShot(0, this, [this] {
            QStringList launched;
            for (const auto& argument : arguments_) launched << QString::fromStdString(argument);
            // The desktop entry's "Drop files…" started this copy: the panel
            // opens, and the word is no link.
            if (MenuBarDrop::asksToOpen(launched)) {
                if (drop_) drop_->open();
                launched = MenuBarDrop::withoutOpenArgument(launched);
                if (launched.size() < 2) return;
            }
            const int taken = accountHost_->links().handOver(launched);
            say(fmt::format("took {} of the {} link(s) given at launch", taken, launched.size() - 1));
            // Without its fragment: that is the invite's secret.
            if (auto join = accountHost_->pendingJoinURL(); taken > 0 && join)
                say(fmt::format("the pending join is {}", join->substr(0, join->find('#'))));
        });

    settingsHost_ = std::make_unique<AppSettingsHost>(*model_);
    settings_ = std::make_unique<SettingsWindow>(*settingsHost_);
    windows_ = std::make_unique<WindowRegistry>();
    windows_->add(TeamSetupWindow::windowID, [this] { return new TeamSetupWindow(*model_); });
    onboarding_ = std::make_unique<AppOnboardingHost>(*model_, *accountHost_, arguments_);
    windows_->add(OnboardingWindow::windowID, [this] { return onboarding_->makeWindow(); });
    computerSettings_ =
        std::make_unique<AppComputerSettings>(*model_, Updater::shared(), [this] { settingsHost_->openWelcome(); });
    // The Account pane; people's photos come from the service client.
    settings_->panes().add(SettingsPane::account, [this] { return new AccountPane(*accountHost_); });
    PhotoStore::shared().setFetch([api = model_->api()](const std::string& userID, std::stop_token stop) {
        return api ? api->photo(userID, stop) : std::nullopt;
    });
    settings_->panes().add(SettingsPane::general, [this] { return new GeneralPane(*computerSettings_); });
    settings_->panes().add(SettingsPane::cache, [this] { return new CacheSettingsPane(*computerSettings_); });
    settings_->panes().add(SettingsPane::advanced, [this] { return new AdvancedPane(*computerSettings_); });
    workspace_ = std::make_unique<AppWorkspace>(*model_, AppGroupContainer::location());
    // The team screens in the settings window: header, workspace and Drives
    // panes, the join sheet. A child of the shell, so it outlives the window.
    new SettingsTeamScreens(*model_, *settings_, *workspace_, this);
    search_ = std::make_unique<AppSearch>(*model_);
    settings_->panes().add(SettingsPane::search, [this] { return new SearchPane(*search_); });
    if (auto* engine = dynamic_cast<UploadEngine*>(&model_->uploader()))
        settings_->panes().add(SettingsPane::uploads,
                               [this, engine] { return new UploadsPane(*engine, *computerSettings_); });
    // This computer's vault and what the drive needs of the system: the
    // Encryption and Permissions panes, over the root model.
    (new AppVaultPanes(*model_, this))->place(settings_->panes());
    // The person's share links, listed again whenever the account changes.
    (new AppSharedLinks(*model_, SharedLinksModel::Services::standard(), this))->place(settings_->panes());
    // The Agents pane over the root model's agents model and clipboard.
    auto* agentsHost = new AgentsHostCallbacks(this);
    agentsHost->model = [model = model_.get()]() -> AgentsModel& { return model->agents(); };
    agentsHost->account = [model = model_.get()]() -> std::optional<std::string> {
        if (!model->account()) return std::nullopt;
        return model->account()->id;
    };
    agentsHost->onAccountChange = [model = model_.get()](QObject* context, std::function<void()> changed) {
        QObject::connect(model, &AppModel::accountChanged, context, std::move(changed));
    };
    agentsHost->pasteboard = [model = model_.get()]() -> Clipboard& { return model->clipboard(); };
    settings_->panes().add(SettingsPane::agents, [agentsHost] { return new AgentsPane(*agentsHost); });
    if (qobject_cast<QApplication*>(QCoreApplication::instance()))
        qApp->installEventFilter(new SettingsShortcut([this] { openSettings(); }, this));

    setUpTray();
    // The tray's drop panel: only an application with widgets on a normal
    // launch makes it; it opens from the tray's menu and the desktop entry.
    if (makeDrop && tray_ && LaunchFlags::isNormalLaunch(arguments_)) {
        drop_ = makeDrop(*model_, [tray = QPointer<QSystemTrayIcon>(tray_)]() -> std::optional<QRectF> {
            // Qt knows the icon's frame only on some trays (none on Wayland).
            if (!tray || !tray->geometry().isValid() || tray->geometry().isEmpty()) return std::nullopt;
            return QRectF(tray->geometry());
        });
        drop_->start();
    }
    // The terminal session runs on every normal launch once the event loop
    // runs (so a stop signal can end it): it unlocks, connects and reports,
    // and sets up a new computer itself only without a display or with a
    // passphrase file. With a display the onboarding window sets up, shown
    // at launch until set-up is finished (and by its developer flag).
    if (LaunchFlags::isNormalLaunch(arguments_))
        QTimer::singleShot(0, session_, &TerminalSession::start);
    else if (!model_->onboarded() && !windowed && !keysRefused)
        say("set-up is not finished; start Tarnu with a display to finish it");
    if (windowed && (!model_->onboarded() || LaunchFlags::has(arguments_, "--preview-step")))
        QTimer::singleShot(0, this, [this] {
            say("showing the onboarding window");
            model_->openWindow(OnboardingWindow::windowID);
        });

    if (LaunchFlags::has(arguments_, "--motion-gallery"))
        QTimer::singleShot(500, this, [] { openMotionGallery(QCoreApplication::arguments()); });

    // The launcher's model and panel: on a normal launch, and for the
    // developer switches that show it a second later.
    const bool showLauncher = LaunchFlags::has(arguments_, "--show-launcher");
    const bool showActivity = LaunchFlags::has(arguments_, "--show-activity");
    auto* launcher = dynamic_cast<LauncherController*>(&model_->launcher());
    // The onboarding's move step offers the launcher's mover: one mover per
    // application, so both screens show the same moves.
    if (launcher) onboarding_->registerMover(launcher->mover());
    // Its panel is a window: only an application with widgets makes it.
    if (launcher && qobject_cast<QApplication*>(QCoreApplication::instance()) &&
        (LaunchFlags::isNormalLaunch(arguments_) || showLauncher || showActivity)) {
        launcher->setUp();
        // The global hot key comes with the launcher it opens.
        if (auto* app = dynamic_cast<AppLauncher*>(launcher)) {
            app->bindHotKey();
            if (app->hotKey()) {
                computerSettings_->followHotKey(*app->hotKey());
                onboarding_->followHotKey(*app->hotKey());
            }
        }
        if (showLauncher || showActivity)
            QTimer::singleShot(1000, this, [this, showActivity] {
                showActivity ? model_->launcher().showActivity() : model_->launcher().show();
            });
    }
}

void TarnuApp::runProbeTask(std::function<std::vector<std::string>()> probe) {
    // Off the main thread: the probes wait on the network and on labelling.
    probeTasks_.emplace_back(
        [probe = std::move(probe), container = model_->system().container()] { writeProbeReport(probe(), container); });
}

void TarnuApp::actOnProbeFlags() {
    // The stored object-store keys are read once, here on the main thread.
    const auto credentials = model_->uploader().loadR2Credentials();
    const auto container = model_->system().container();
    for (const auto& request : LaunchFlags::initialiserRequests(arguments_)) {
        switch (request.action) {
            case LaunchFlags::Action::listManifest:
                runProbeTask([credentials, container] {
                    return listManifestProbe(credentials, SharedKeychain(container).read(personalKeyAccount).data);
                });
                break;
            case LaunchFlags::Action::checkR2Keys:
                // Without stored keys nothing runs and the log stays as it was.
                if (credentials)
                    runProbeTask([stored = *credentials] { return std::vector{checkR2KeysProbe(stored)}; });
                break;
            case LaunchFlags::Action::label:
                runProbeTask([arguments = arguments_, at = request.position] {
                    auto lines = labelFilesProbe(arguments, at);
                    std::string text;
                    for (const auto& line : lines) text += line + "\n";
                    std::fputs(text.c_str(), stdout);
                    std::fflush(stdout);
                    return lines;
                });
                break;
            case LaunchFlags::Action::labelExisting: {
                auto mountPoint = model_->mounter()
                                      .mountURL(DriveInfo::mainId)
                                      .value_or(std::filesystem::path(QDir::homePath().toStdString()) / "Tarnu");
                QTimer::singleShot(0, this, [this, mountPoint, container] {
                    labelExistingProbe(
                        model_->labelBackfill(), mountPoint, this,
                        [container](std::vector<std::string> lines) { writeProbeReport(lines, container); });
                });
                break;
            }
            case LaunchFlags::Action::flipByte: {
                const std::string path = request.values.at(0);
                const std::int64_t offset = std::stoll(request.values.at(1));
                runProbeTask([credentials, path, offset] {
                    return std::vector{
                        flipByteProbe(path, offset, credentials, DriveScope::main, std::chrono::system_clock::now())};
                });
                break;
            }
            case LaunchFlags::Action::selftestRestore:
                runRestoreSelfTest();
                break;
            case LaunchFlags::Action::search:
                startSearchSelfTest(request.values);
                break;
            default:
                launchRender(request, *model_);
                break;
        }
    }
}

void TarnuApp::runRestoreSelfTest() {
    const auto keeper = model_->vault();
    const auto container = model_->system().container();
    probeTasks_.emplace_back([this, keeper, container, file = restoreSelfTestFile(arguments_)](std::stop_token stop) {
        const bool signedIn = keeper->isSignedIn();
        auto lines = restoreSelfTestReport(keeper->places(), VaultKeeper::iterations, signedIn,
                                           selfTestPassphrase(container), file, stop);
        if (signedIn) std::fprintf(stderr, "tarnu: %s\n", lines.front().c_str());
        writeProbeReport(lines, container, selfTestLogName);
        QMetaObject::invokeMethod(
            this, [this] { model_->refresh(); }, Qt::QueuedConnection);
    });
}

void TarnuApp::startSearchSelfTest(std::vector<std::string> words) {
    auto* launcher = dynamic_cast<AppLauncher*>(&model_->launcher());
    if (!launcher) return;
    // A model of its own over the application's launcher host and mover,
    // kept for the life of the process.
    LauncherModel::Options options;
    options.mover = launcher->mover();
    searchModel_ = std::make_unique<LauncherModel>(launcher->host(), options);
    runSearchSelfTest(*searchModel_, std::move(words),
                      [container = model_->system().container()](const std::vector<std::string>& lines) {
                          std::string text;
                          for (const auto& line : lines) text += line + "\n";
                          std::fputs(text.c_str(), stdout);
                          std::fflush(stdout);
                          writeProbeReport(lines, container);
                      });
}

void TarnuApp::openSettings() {
    // Windows need a GUI application; the headless tests have none.
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return;
    settings_->open();
}

TarnuApp::~TarnuApp() {
    // The window goes before the model it reads.
    settings_.reset();
    windows_.reset();
    // The self-test's launcher goes before the host and model it reads.
    searchModel_.reset();
    // The probes end before the model and the backfill they read.
    if (model_) model_->labelBackfill().cancel();
    probeTasks_.clear();
    // The icon goes before the menu it shows and the model it reads.
    delete tray_;
    tray_ = nullptr;
    model_->mounter().state().onChange = nullptr;
    delete session_;
}

// The desktop entry's action names the panel by the word the panel answers to.
static_assert(MenuBarDrop::openArgument == DesktopEntry::dropFilesArgument);

void TarnuApp::linksArrived(const QStringList& handed) {
    // The desktop entry's "Drop files…" action, handed over by its launch.
    if (drop_ && MenuBarDrop::asksToOpen(handed)) drop_->open();
    const QStringList arguments = MenuBarDrop::withoutOpenArgument(handed);
    // Never log the links themselves: they may carry keys in their fragments.
    const auto links = std::count_if(arguments.begin() + std::min<qsizetype>(1, arguments.size()), arguments.end(),
                                     [](const QString& argument) { return !argument.startsWith(QLatin1String("--")); });
    // A later launch without links only wanted this copy, and was told where its drive is.
    if (links == 0) return;
    say(fmt::format("another launch handed over {} link(s)", links));
    // A sign-in callback goes to the attempt in flight with its state, any
    // other text to the invite links; the rest is dropped without a word.
    accountHost_->links().handOver(arguments);
}

void TarnuApp::setUpTray() {
    // QSystemTrayIcon needs a GUI application; the headless tests have none.
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return;
    menu_ = std::make_unique<QMenu>();
    rebuildMenu();
    // Values without a change signal of their own are read again on opening.
    connect(menu_.get(), &QMenu::aboutToShow, this, &TarnuApp::rebuildMenu);
    for (auto signal : {&AppModel::accountChanged, &AppModel::onboardedChanged, &AppModel::fskitEnabledChanged,
                        &AppModel::vaultStateChanged, &AppModel::launcherShortcutChanged})
        connect(model_.get(), signal, this, &TarnuApp::rebuildMenu);
    connect(&Updater::shared(), &Updater::canCheckChanged, this, &TarnuApp::rebuildMenu);
    connect(&Updater::shared(), &Updater::waitingForChanged, this, &TarnuApp::rebuildMenu);
    tray_ = new QSystemTrayIcon(this);
    tray_->setToolTip(QStringLiteral("Tarnu"));
    tray_->setContextMenu(menu_.get());
    updateTrayIcon();
    connect(model_.get(), &AppModel::onboardedChanged, this, &TarnuApp::updateTrayIcon);
    tray_->show();
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        say("tray icon shown");
        return;
    }
    say("no tray host: Tarnu keeps running without its tray icon");
    // The icon appears by itself once a tray host starts; this only notes it.
    auto* watch = new QTimer(this);
    connect(watch, &QTimer::timeout, this, [watch] {
        if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
        say("tray icon shown");
        watch->deleteLater();
    });
    watch->start(1000);
}

void TarnuApp::updateTrayIcon() {
    QString name = menuBarIconName(model_->mounter().isMounted(), model_->onboarded());
    if (name == trayIconName_) return;
    trayIconName_ = name;
    const QColor tint = QApplication::palette().color(QPalette::WindowText);
    // The badge for unread team notifications joins once they are kept here.
    tray_->setIcon(QIcon(QPixmap::fromImage(menuBarImage(name, false, 22, 2, tint))));
}

void TarnuApp::rebuildMenu() {
    auto entries = StatusMenu::entries(StatusMenu::stateOf(*model_, Updater::shared()));
    if (entries == menuEntries_) return;
    menuEntries_ = std::move(entries);
    menu_->clear();
    // Queued: a choice may rebuild the menu whose action is running.
    fillMenu(*menu_, menuEntries_, [this](const StatusMenu::Action& action) {
        QMetaObject::invokeMethod(
            this, [this, action] { runMenuAction(action); }, Qt::QueuedConnection);
    });
}

void TarnuApp::runMenuAction(const StatusMenu::Action& action) {
    using Kind = StatusMenu::Action::Kind;
    const auto drive = UUID::parse(action.target);
    const auto openDriveFolder = [&] {
        if (!drive) return;
        if (auto folder = model_->mounter().mountURL(*drive)) model_->system().openFolder(*folder);
    };
    // The person's own drives open, show and eject through their drive list,
    // which also remembers what to reconnect at the next login.
    std::optional<DriveInfo> ownDrive;
    if (drive)
        for (const auto& listed : model_->drives().drives())
            if (!ownDrive && listed.id == *drive) ownDrive = listed;
    switch (action.kind) {
        case Kind::none:
            return;
        case Kind::openDrive:
            if (drive == DriveInfo::mainId)
                model_->openDrive();
            else if (ownDrive)
                model_->drives().open(*ownDrive);
            else
                openDriveFolder();
            return;
        case Kind::revealDrive:
            if (ownDrive)
                model_->drives().reveal(*ownDrive);
            else
                openDriveFolder();
            return;
        case Kind::ejectDrive:
            if (!drive) return;
            if (*drive == DriveInfo::mainId)
                model_->mounter().ejectMain([] {});
            else if (ownDrive)
                model_->drives().eject(*ownDrive);
            else
                model_->mounter().eject(*drive, [] {});
            return;
        case Kind::connectDrive:
            model_->openDrive();
            return;
        case Kind::openExtensionSettings:
            say(model_->moduleProblem().empty() ? "the drive's FUSE module is not available here"
                                                : model_->moduleProblem());
            return;
        case Kind::checkForUpdates:
            Updater::shared().checkForUpdates();
            return;
        case Kind::quit:
            Updater::shared().quit();
            return;
        case Kind::openSettings:
            openSettings();
            return;
        case Kind::openOnboarding:
            model_->openWindow(OnboardingWindow::windowID);
            return;
        case Kind::showLauncher:
            model_->launcher().show();
            return;
        case Kind::showActivity:
            model_->launcher().showActivity();
            return;
        case Kind::openDropPanel:
            if (drop_) return drop_->open();
            break;
        case Kind::openDrivesPane:
            model_->setSettingsPane(AppModel::SettingsPane::drives);
            openSettings();
            return;
        case Kind::selectTeam:
        case Kind::inviteToTeam:
            model_->setSettingsPane(AppModel::SettingsPane::team);
            openSettings();
            return;
        default:
            break;
    }
    say("that window is not built yet");
}

}  // namespace tarnu
