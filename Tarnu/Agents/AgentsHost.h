#pragma once

#include <QObject>
#include <functional>
#include <optional>
#include <string>

namespace tarnu {

class AgentsModel;
class Clipboard;

// What the agents screens need of the root model; the shell implements it.
// Main thread only.
class AgentsHost {
  public:
    virtual ~AgentsHost() = default;
    virtual AgentsModel& agents() = 0;
    // The signed-in person's id; none while signed out.
    virtual std::optional<std::string> accountId() const = 0;
    // `changed` runs after each change of the signed-in account, for as long
    // as `context` lives.
    virtual void observeAccount(QObject* context, std::function<void()> changed) = 0;
    virtual Clipboard& clipboard() = 0;
};

// The host over callbacks, for the shell to fill from its root model; a
// QObject so it can live as long as the object it is parented to.
class AgentsHostCallbacks final : public QObject, public AgentsHost {
  public:
    explicit AgentsHostCallbacks(QObject* parent = nullptr) : QObject(parent) {}

    std::function<AgentsModel&()> model;
    std::function<std::optional<std::string>()> account;
    std::function<void(QObject* context, std::function<void()> changed)> onAccountChange;
    std::function<Clipboard&()> pasteboard;

    AgentsModel& agents() override { return model(); }
    std::optional<std::string> accountId() const override { return account ? account() : std::nullopt; }
    void observeAccount(QObject* context, std::function<void()> changed) override {
        if (onAccountChange) onAccountChange(context, std::move(changed));
    }
    Clipboard& clipboard() override { return pasteboard(); }
};

}  // namespace tarnu
