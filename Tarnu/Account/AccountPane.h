#pragma once

// The settings window's Account pane. Signed in: the profile card, how the
// account signs in, the computers signed in to it (any other one can be
// signed out), the card that approves a computer's sign-in by code, and
// signing this computer out or deleting the account. Signed out: the
// account row alone. It asks the service for the devices and sign-in
// methods each time it is made and whenever the signed-in user changes;
// that load stops when the pane closes or the user changes.

#include <QDialog>
#include <QPointer>
#include <QWidget>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "Tarnu/Account/DeleteAccountSheet.h"
#include "TarnuCore/Service/TarnuAPI.h"

class QAbstractButton;
class QLabel;
class QVBoxLayout;

namespace tarnu {

class AccountPaneHost;
class PhotoStore;
class ProfileCard;
class SignInComputerCard;
class Text;

class AccountPane : public QWidget {
  public:
    using Device = TarnuAPI::Me::Device;
    using Method = TarnuAPI::Me::Method;

    explicit AccountPane(AccountPaneHost& host, PhotoStore* photos = nullptr, QWidget* parent = nullptr);
    ~AccountPane() override;

    void load();
    void signOutDevice(const Device& device);
    void signOutThisComputer();
    // Presents the delete-account sheet.
    void presentDelete();

    const std::vector<Device>& devices() const { return devices_; }
    const std::vector<Method>& methods() const { return methods_; }
    const std::optional<std::string>& signingOut() const { return signingOut_; }
    const std::optional<std::string>& deviceError() const { return deviceError_; }
    bool leaving() const { return leaving_; }
    bool deleting() const { return deleting_; }
    bool showsSignedIn() const { return shownSignedIn_.value_or(false); }

    // The pane's parts, for tests; null where not shown.
    QWidget* methodsGroup() const { return methodsGroup_; }
    QWidget* devicesGroup() const { return devicesGroup_; }
    QLabel* deviceErrorLabel() const { return deviceErrorLabel_; }
    QAbstractButton* deviceButton(const std::string& id) const;
    QAbstractButton* signOutButton() const { return signOut_; }
    QAbstractButton* deleteButton() const { return delete_; }
    ProfileCard* profileCard() const { return profile_; }
    SignInComputerCard* approvalCard() const { return approval_; }
    DeleteAccountSheet* deleteSheet() const { return sheet_; }
    QWidget* accountRow() const { return accountRow_; }

    // A method's row title: "Apple" and "Google" for exactly "apple" and
    // "google", "Sign-in code" for "code" (a code a signed-in computer
    // approves), else "Email and password".
    static QString methodTitle(const std::string& provider);

  private:
    void follow();
    void build();
    void buildLists();
    void present();

    AccountPaneHost& host_;
    PhotoStore* photos_;
    std::vector<Device> devices_;
    std::vector<Method> methods_;
    std::optional<std::string> signingOut_;
    std::optional<std::string> deviceError_;
    bool leaving_ = false;
    bool deleting_ = false;

    // The identity the load ran for, and the stop of the load in flight.
    std::optional<std::optional<std::string>> loadedFor_;
    std::shared_ptr<std::stop_source> loadStop_;
    unsigned loadRun_ = 0;
    // After an approval here: the computer approved appears only once it
    // has fetched its tokens (it asks every few seconds), so the list is read
    // again until it holds more computers than `awaitingAbove_`, a few times.
    std::size_t awaitingAbove_ = 0;
    int reloadsLeft_ = 0;

    std::optional<bool> shownSignedIn_;
    QWidget* content_ = nullptr;
    QVBoxLayout* lists_ = nullptr;
    QWidget* methodsGroup_ = nullptr;
    QWidget* devicesGroup_ = nullptr;
    QLabel* deviceErrorLabel_ = nullptr;
    std::vector<std::pair<std::string, QAbstractButton*>> deviceButtons_;
    QAbstractButton* signOut_ = nullptr;
    Text* signOutText_ = nullptr;
    QAbstractButton* delete_ = nullptr;
    ProfileCard* profile_ = nullptr;
    SignInComputerCard* approval_ = nullptr;
    QWidget* accountRow_ = nullptr;
    QPointer<QDialog> dialog_;
    QPointer<DeleteAccountSheet> sheet_;
};

}  // namespace tarnu
