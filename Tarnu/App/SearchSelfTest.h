#pragma once

// The launcher search self-test ("--search WORDS..."): it runs the
// launcher's search for each word, saves the last search as a collection
// with a note, opens it, lists it as the home list shows it and deletes it
// again, then prints its report and writes it to app-probe.log. And the two
// helpers it watches the launcher with.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "Tarnu/Launcher/LauncherModel.h"

namespace tarnu {

// One line per row for the first 8 rows: four spaces, the title, " · ", the
// detail when there is one, else the row's place, then " · " and the
// trailing text when there is one.
std::vector<std::string> launcherRowsSummary(const std::vector<LauncherRow>& rows);

// How long a wait for new rows polls and then settles.
struct RowsWait {
    int polls = 200;
    std::chrono::milliseconds interval{100};
    std::chrono::milliseconds settle{500};
};

// Polls the launcher's rows until they differ from `before` (at most
// `polls` times, `interval` apart), waits `settle` more, then calls `done`
// on the main thread. Nothing happens once `model` is gone. Main thread.
void waitForLauncherRows(std::vector<LauncherRow> before, LauncherModel& model, std::function<void()> done,
                         RowsWait wait = {});

// Runs the self-test on `model` for `words` and answers its report (the
// lines printed and written) through `done`; nothing once `model` is gone.
// Main thread; returns at once.
void runSearchSelfTest(LauncherModel& model, std::vector<std::string> words,
                       std::function<void(std::vector<std::string>)> done, RowsWait wait = {});

}  // namespace tarnu
