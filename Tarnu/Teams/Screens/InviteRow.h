#pragma once

// The row in which an owner or admin invites one person: the address, the
// role, the round send button (a link invite) and one message line under
// them. Its state is what the person is typing and how the last invite went;
// every invite goes through the team model's action runner, and what the
// runner answers reaches the row only while the row still exists.

#include <QPointer>
#include <QString>
#include <QWidget>
#include <optional>
#include <variant>

#include "Tarnu/Teams/TeamRules.h"
#include "TarnuCore/Teams/TeamTypes.h"

class QLineEdit;

namespace tarnu {

class MenuPicker;
class SendButton;
class StyledText;
class TeamScreensHost;
class TileButton;
class BusyLabel;

// The content an invite row opens with.
struct InviteDraft {
    QString email;
    TeamWorkspace::Role role = TeamWorkspace::Role::member;
    bool incomplete = false;
    std::optional<QString> failure;
};

class InviteRow : public QWidget {
  public:
    using Draft = InviteDraft;
    struct Sent {
        QString email;
        TeamWorkspace::Role role;
        bool operator==(const Sent&) const = default;
    };
    struct Copied {
        QString email;
        bool operator==(const Copied&) const = default;
    };
    using Done = std::variant<Sent, Copied>;

    // Without a team the row is dimmed, disabled and sends nothing.
    InviteRow(TeamScreensHost& host, std::optional<TeamWorkspace> ws, Draft draft = {}, QWidget* parent = nullptr);

    // Makes an invite of that kind, as every send control does.
    void send(InviteKind kind);
    TeamRules::EmailCheck verdict() const;

    QLineEdit* field() const { return field_; }
    MenuPicker* picker() const { return picker_; }
    SendButton* sendButton() const { return send_; }
    // The other-kind button of the message line, when it shows one.
    TileButton* otherButton() const { return other_; }
    // The message line as read, empty when it shows nothing.
    QString message() const;
    // Whether the message line is in the error colour.
    bool messageIsError() const { return messageIsError_; }

    TeamWorkspace::Role role() const { return role_; }
    bool incomplete() const { return incomplete_; }
    const std::optional<QString>& failure() const { return failure_; }
    const std::optional<Done>& done() const { return done_; }
    std::optional<InviteKind> working() const { return working_; }
    InviteKind lastTried() const { return lastTried_; }

    // The sample address of the full-address hint.
    static constexpr const char* sampleAddress = "name@example.com";

  protected:
    void showEvent(QShowEvent* event) override;
    // Return in the field sends a link invite and goes no further.
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void applyFieldColours();
    // Takes the keyboard focus when the model asks it for this team, and
    // clears the request; a request for another team is left alone.
    void takeFocusIfAsked();
    void edited();
    void finish(bool succeeded, InviteKind kind, const QString& address, TeamWorkspace::Role role);
    void render();
    void fillMessage();

    TeamScreensHost& host_;
    std::optional<TeamWorkspace> ws_;
    TeamWorkspace::Role role_;
    bool incomplete_;
    std::optional<QString> failure_;
    std::optional<Done> done_;
    std::optional<InviteKind> working_;
    InviteKind lastTried_;

    QLineEdit* field_ = nullptr;
    MenuPicker* picker_ = nullptr;
    SendButton* send_ = nullptr;
    QWidget* messageLine_ = nullptr;
    TileButton* other_ = nullptr;
    BusyLabel* otherBusy_ = nullptr;
    QString message_;
    bool messageIsError_ = false;
    bool shown_ = false;
};

}  // namespace tarnu
