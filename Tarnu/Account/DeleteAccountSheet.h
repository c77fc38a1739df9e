#pragma once

// The sheet through which a signed-in person deletes their account: what is
// lost at once, the confirmation word to type, and the deletion itself. The
// deletion's task owns what it touches, so closing the sheet while it runs
// leaves it to finish, local clean-up included.

#include <QWidget>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "TarnuCore/Service/TarnuAPI.h"

class QAbstractButton;
class QLabel;
class QLineEdit;
class QVBoxLayout;

namespace tarnu {

class AccountPaneHost;
class BusyLabel;

// `names` joined as the current locale joins a list with "and"
// ("A", "A and B", "A, B, and C" in English).
std::string joinedWithAnd(const std::vector<std::string>& names);

class DeleteAccountSheet : public QWidget {
  public:
    using TeamRow = TarnuAPI::TeamRow;
    struct Consequence {
        QString text;
        bool strong = false;
        bool operator==(const Consequence&) const = default;
    };

    DeleteAccountSheet(AccountPaneHost& host, std::function<void()> onDone, QWidget* parent = nullptr);

    // The account's e-mail address, or "delete" without one.
    std::string confirmWord() const;
    const std::optional<std::vector<TeamRow>>& teams() const { return teams_; }
    bool working() const { return working_; }
    const std::optional<std::string>& error() const { return error_; }
    std::vector<Consequence> consequences() const;
    void loadTeams(std::function<void()> then = {});
    void deleteAccount();

    QLineEdit* confirmField() const { return field_; }
    QAbstractButton* deleteButton() const { return delete_; }
    QAbstractButton* cancelButton() const { return cancel_; }

  private:
    void present();
    void finish(std::exception_ptr error);

    AccountPaneHost& host_;
    std::function<void()> onDone_;
    std::optional<std::vector<TeamRow>> teams_;
    bool working_ = false;
    std::optional<std::string> error_;

    QVBoxLayout* list_ = nullptr;
    QLineEdit* field_ = nullptr;
    QLabel* errorLabel_ = nullptr;
    QAbstractButton* cancel_ = nullptr;
    QAbstractButton* delete_ = nullptr;
    BusyLabel* busy_ = nullptr;
};

}  // namespace tarnu
