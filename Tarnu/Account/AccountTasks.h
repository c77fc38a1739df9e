#pragma once

// The account screens' service calls block, so they run on worker threads
// and report back on the main thread. A task runs to its end even when the
// screen that started it is gone (a sign-in still stores its session).

#include <exception>
#include <functional>
#include <stop_token>
#include <string>

namespace tarnu {

// Runs `work` on a worker thread, then `done` on the main thread with what
// `work` threw (null on success).
void runAccountTask(std::function<void()> work, std::function<void(std::exception_ptr)> done);
// The same for work that can stop early: its token is stopped at the
// program's end, before the task is waited for.
void runAccountTask(std::function<void(std::stop_token)> work, std::function<void(std::exception_ptr)> done);

// The sentence for what a task threw: the exception's what(), or a general
// one for anything that is no std::exception.
std::string describeFailure(std::exception_ptr error);

// Waits until every task started so far has ended (its `done` may still be
// queued), without asking any to stop. For tests.
void waitForAccountTasks();

}  // namespace tarnu
