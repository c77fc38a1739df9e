#pragma once

// What runs when a render flag fires: each launcher draws one family of
// screens into an output folder and then ends the program with status 0.
// The families are given by the screens' own code; `renderFamily` names the
// ones this build has.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>

#include "Tarnu/App/LaunchFlags.h"

namespace tarnu {

class AppModel;

// Draws synchronously on the main thread.
using SyncRender = std::function<void(AppModel&, const std::filesystem::path& folder)>;
// Starts drawing on the main thread and calls `done` there once every file is written.
using AsyncRender = std::function<void(AppModel&, const std::filesystem::path& folder, std::function<void()> done)>;
// The proxy offer, with the optional thumbnail picture; returns the
// program's exit status (not 0 when a file it should have written is missing).
using ProxyOfferRender = std::function<int(AppModel&, const std::filesystem::path& folder,
                                           const std::optional<std::filesystem::path>& thumbnail)>;
// Ends the program with a status; by default the event loop's exit, so the
// program stops in order.
using ProgramExit = std::function<void(int status)>;

// Draws synchronously and returns the program's exit status: not 0 when a
// file it should have written is missing.
using CheckedRender = std::function<int(AppModel&, const std::filesystem::path& folder)>;

// One render flag's family; exactly one of the four is set.
struct RenderFamily {
    SyncRender sync;
    CheckedRender checked;
    AsyncRender async;
    ProxyOfferRender proxyOffer;
};

// The family a render flag draws, when its screens exist in this build.
std::optional<RenderFamily> renderFamily(LaunchFlags::Action action);

// Runs `render` with the model and folder, then ends the program with 0.
void runRenderThenExit(const SyncRender& render, AppModel& app, const std::filesystem::path& folder,
                       const ProgramExit& exit = {});
// Runs `render`, then ends the program with the status it returned.
void runCheckedRenderThenExit(const CheckedRender& render, AppModel& app, const std::filesystem::path& folder,
                              const ProgramExit& exit = {});
// The launcher's scenes over a launcher model of their own; not 0, with the
// missing files named on standard error, when any of the twelve is missing.
int renderLauncherFamily(AppModel& app, const std::filesystem::path& folder);
// The Drives pane's eight scenes over demo models of their own; not 0, with
// the missing files named on standard error, when any is missing.
int renderDrivesFamily(AppModel& app, const std::filesystem::path& folder);
// Starts `render` and returns at once; its completion ends the program with 0.
void startAsyncRender(const AsyncRender& render, AppModel& app, const std::filesystem::path& folder,
                      const ProgramExit& exit = {});
// The proxy offer's four pictures; not 0, with the missing files named on
// standard error, when any is missing.
int renderProxyOfferFamily(AppModel& app, const std::filesystem::path& folder,
                           const std::optional<std::filesystem::path>& thumbnail);
// Draws the proxy offer, then ends the program with the status it returned.
void renderProxyOfferThenExit(const ProxyOfferRender& render, AppModel& app, const std::filesystem::path& folder,
                              const std::optional<std::filesystem::path>& thumbnail, const ProgramExit& exit = {});

// The argument right after position `after` as a path (a relative one
// resolved against the current folder); nothing when there is none.
std::optional<std::filesystem::path> fileURLArgument(std::size_t after, const LaunchArguments& arguments);

// Starts one render request's family after the half-second start-up delay;
// false when this build cannot draw it.
bool launchRender(const LaunchFlags::Request& request, AppModel& app, const ProgramExit& exit = {});

// A launch with render flags, decided before any path is read: each family
// named runs in turn in a child process whose home, container and key store
// are a throwaway folder, and the first non-zero status is the program's.
// 2, with the reason said, for a render flag without a folder after it (no
// family runs). Nothing when the command line names no render family, names
// one this build cannot draw (the start-up refuses it), or this process is a
// render child itself. `program` is this program's file.
std::optional<int> launchRenderChildren(const LaunchArguments& arguments, const std::string& program);

}  // namespace tarnu
