/*
 * Runs the sign-in flow as an account task and sends its two callbacks to the main thread as
 * queued calls, so the flow waits neither for the browser to open nor for the window to come
 * forward.
 */
#include "Tarnu/Account/GoogleAppSignIn.h"

#include <QCoreApplication>
#include <QMetaObject>

#include "Tarnu/Account/AccountTasks.h"
#include "TarnuCore/Service/GoogleSignIn.h"

namespace tarnu::GoogleAppSignIn {

namespace {

void onMain(std::function<void()> work) {
    // Queued even when the caller is already on the main thread; without an application object the
    // work is dropped.
    if (auto* app = QCoreApplication::instance()) QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
}

}  // namespace

void signIn(Environment environment, std::optional<std::string> inviteCode,
            std::function<void(std::exception_ptr)> done) {
    runAccountTask(
        [environment = std::move(environment), inviteCode = std::move(inviteCode)](std::stop_token stop) {
            GoogleSignIn::signIn(
                *environment.api, environment.deviceName, inviteCode,
                [open = environment.open](const std::string& url) {
                    // Both are captured by value: `url` is only a reference, and the queued call
                    // runs after this callback may have returned.
                    onMain([open, url] {
                        if (open) open(url);
                    });
                },
                [returned = environment.returned] {
                    onMain([returned] {
                        if (returned) returned();
                    });
                },
                std::move(stop));
        },
        std::move(done));
}

}  // namespace tarnu::GoogleAppSignIn
