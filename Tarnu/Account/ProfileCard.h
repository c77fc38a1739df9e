#pragma once

// The card at the top of the Account pane: who is signed in, the name and
// photo their teams see (both editable here), the signed-in e-mail and the
// selected team, and a chip while this computer uploads with its own
// object-store keys. The name saves on Return and when the field loses
// focus; a photo comes from the open dialog or a file dropped on the
// picture, is cut to a square JPEG and uploaded.

#include <QList>
#include <QPoint>
#include <QUrl>
#include <QWidget>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "TarnuCore/Service/TarnuAPI.h"

class QAbstractButton;
class QLabel;
class QLineEdit;
class QHBoxLayout;

namespace tarnu {

class AccountPaneHost;
class PhotoStore;

class ProfileCard : public QWidget {
  public:
    using Account = TarnuAPI::Session::User;

    // `photos` receives an uploaded picture; the process's store when null.
    explicit ProfileCard(AccountPaneHost& host, PhotoStore* photos = nullptr, QWidget* parent = nullptr);

    // Runs the photo menu (shown at `at`) or the open dialog in its own event
    // loop; true when an item was chosen or the dialog accepted. The card may
    // be gone when it returns (the pane rebuilt for another account meanwhile).
    using ModalLoop = std::function<bool(QWidget& modal, QPoint at)>;
    // Replaces the menu's and dialog's exec(); for tests.
    void setModalLoop(ModalLoop loop) { modalLoop_ = std::move(loop); }

    void saveName();
    // The photo menu under the picture, as a click on it opens.
    void openPhotoMenu();
    void choosePhoto();
    void upload(const std::filesystem::path& file);
    void removePhoto();
    // A drop of these URLs on the picture: false (not handled) for none.
    bool dropFiles(const QList<QUrl>& urls);

    bool saving() const { return saving_; }
    bool uploading() const { return uploading_; }
    const std::optional<std::string>& error() const { return error_; }
    QLineEdit* nameField() const { return field_; }
    QAbstractButton* photoButton() const { return photoButton_; }
    // The titles of the photo menu's items.
    QStringList menuTitles() const;
    QString detailLine() const;
    bool showsKeysChip() const;

    static constexpr const char* unreadable = "That file isn't a photo Tarnu can read.";
    static std::string detailText(const Account& account, const std::optional<std::string>& team);

  private:
    void accountChanged();
    void present();
    void buildPicture();
    void refreshAfterPhoto(std::exception_ptr error, const char* prefix);
    bool runModal(QWidget& modal, QPoint at = {});

    AccountPaneHost& host_;
    ModalLoop modalLoop_;
    PhotoStore* photos_;
    bool saving_ = false;
    bool uploading_ = false;
    std::optional<std::string> error_;
    std::optional<Account> shown_;

    QAbstractButton* photoButton_ = nullptr;
    QHBoxLayout* pictureHolder_ = nullptr;
    QWidget* picture_ = nullptr;
    QLineEdit* field_ = nullptr;
    QHBoxLayout* detailHolder_ = nullptr;
    QString detailText_;
    QWidget* spinner_ = nullptr;
    QWidget* chip_ = nullptr;
    QLabel* errorLabel_ = nullptr;
};

}  // namespace tarnu
