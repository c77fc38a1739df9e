// The passes of rounds: at a steady pace, every live scope of the personal
// workspace gets a bridge round that brings its agent's changes into the
// drive, and every scope still waiting for its computer a pairing check.
// A pass runs on one worker thread, scope after scope; each outcome goes to
// the main thread as soon as the call it describes has ended.

#include <QCoreApplication>
#include <QPointer>
#include <thread>

#include "Tarnu/Agents/AgentsModel.h"
#include "TarnuCore/ScopeBridge/ScopeBridgeRound.h"
#include "TarnuCore/ScopeBridge/ScopeOperations.h"

namespace tarnu {

struct AgentsModel::Pass {
    const Services& services;
    const Workspace& workspace;
    // The outcomes as the pass found them and has set them since; only
    // passes write outcomes (revoking drops one), and passes never overlap.
    std::map<UUID, Round> known;
    std::function<void(const UUID&, const Round&)> record;
    bool changed = false;

    Date now() const { return services.now ? services.now() : std::chrono::system_clock::now(); }
    void log(const std::string& line) const {
        if (services.log) services.log(line);
    }
    void set(const UUID& id, Round round) {
        known[id] = round;
        record(id, round);
        changed = true;
    }

    // A failure is logged once while it stays the same; its time moves on.
    void fail(const ScopeRecord& scope, const std::exception& error) {
        const std::string message = error.what();
        auto found = known.find(scope.id);
        const bool repeated =
            found != known.end() && found->second.kind == Round::Kind::failed && found->second.message == message;
        if (!repeated) log("agents: " + scope.label + ": " + message);
        set(scope.id, Round::failed(now(), message));
    }

    void round(const ScopeRecord& scope) {
        ScopeBridge::BridgeResult result;
        try {
            const SyncDevice device = services.device ? services.device() : deviceFrom(std::nullopt, std::nullopt);
            result = ScopeBridge::bridge(workspace, scope.id, device, services.service.get(), services.stateDirectory,
                                         std::nullopt, false, now());
        } catch (const std::exception& error) {
            return fail(scope, error);
        }
        // A round that did nothing leaves the last outcome, a failure too.
        if (result != ScopeBridge::BridgeResult::unchanged() || !known.count(scope.id))
            set(scope.id, Round::done(now(), result.up));
        if (result.up > 0)
            log("agents: " + std::to_string(result.up) + " change(s) from " + scope.label + " brought into the drive");
    }

    // False when the scope list does not read: the pass then ends without a trace.
    bool run() {
        ScopeList list;
        try {
            list = ScopeBridge::scopes(workspace);
        } catch (const std::exception&) {
            return false;
        }
        for (const ScopeRecord& scope : list.scopes) {
            if (!scope.isLive(now())) continue;
            if (scope.agent && !scope.granted.empty()) {
                round(scope);
                continue;
            }
            const bool waiting = !scope.agent;
            std::optional<ScopeRecord> granted;
            try {
                granted = ScopeBridge::pairScope(workspace, scope.id, *services.service, now());
            } catch (const std::exception& error) {
                fail(scope, error);
                continue;
            }
            if (granted) {
                changed = true;
                round(*granted);
                continue;
            }
            if (!waiting) continue;
            // The check may just have recorded a join, or another computer
            // of the person may have.
            try {
                const ScopeList again = ScopeBridge::scopes(workspace);
                const ScopeRecord* now = again.find(scope.id);
                if (now && now->agent) changed = true;
            } catch (const std::exception& error) {
                fail(scope, error);
            }
        }
        return true;
    }
};

void AgentsModel::tick() { tickThen({}); }

void AgentsModel::tickThen(std::function<void()> done) {
    auto finish = [&done] {
        if (done) done();
    };
    if (previewing_ || running_ || starting_) return finish();
    const Date at = now();
    const auto interval = made_ ? joiningInterval : passInterval;
    if (lastRound_ != Date::min() && at - lastRound_ < interval) return finish();
    // Opening the workspace reads the key store, which may block: on the
    // worker. Without a workspace nothing moves, so the next tick tries again.
    starting_ = true;
    std::thread([self = QPointer(this), services = services_, at, known = rounds_, done = std::move(done)]() mutable {
        auto post = [](std::function<void()> work) {
            if (auto* application = QCoreApplication::instance())
                QMetaObject::invokeMethod(application, std::move(work), Qt::QueuedConnection);
        };
        std::optional<Workspace> workspace;
        if (services->workspace && services->service) try {
                workspace = services->workspace();
            } catch (const std::exception&) {
            }
        if (!workspace) {
            post([self, done = std::move(done)] {
                if (self) self->starting_ = false;
                if (done) done();
            });
            return;
        }
        post([self, at] {
            if (!self) return;
            self->starting_ = false;
            self->setRunning(true);
            if (self->lastRound_ != at) {
                self->lastRound_ = at;
                emit self->lastRoundChanged();
            }
        });
        Pass pass{*services, *workspace, std::move(known), [&](const UUID& id, const Round& round) {
                      post([self, id, round] {
                          if (self) self->setRound(id, round);
                      });
                  }};
        const bool ran = pass.run();
        post([self, ran, changed = pass.changed, done = std::move(done)]() mutable {
            if (!self) {
                if (done) done();
                return;
            }
            self->setRunning(false);
            if (ran && (changed || !self->rows_)) return self->refresh(std::move(done));
            if (done) done();
        });
    }).detach();
}

}  // namespace tarnu
