/*
 * Builds the account's card (photo, name, detail line, spinner, chip and error) and carries out
 * the edits made on it. The host owns the account; the card keeps a copy only to see when the
 * picture must be rebuilt. Each edit sets a busy flag and clears the error, calls the service on a
 * worker, then comes back to refresh the host and the teams, and drops the flag when the teams are
 * in. present() redraws from these fields, so it follows each change of them. Tasks and nested
 * event loops may outlast the card, so what runs after them checks a QPointer first.
 */
#include "Tarnu/Account/ProfileCard.h"

#include <QBoxLayout>
#include <QDragEnterEvent>
#include <QDragLeaveEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QPointer>
#include <memory>

#include "Tarnu/Account/AccountPaneHost.h"
#include "Tarnu/Account/AccountTasks.h"
#include "Tarnu/Account/AccountWidgets.h"
#include "Tarnu/Account/PersonPhoto.h"
#include "Tarnu/Account/PhotoStore.h"
#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Design/ElidedLine.h"
#include "Tarnu/Design/Progress.h"
#include "Tarnu/Design/Surfaces.h"
#include "Tarnu/Design/Symbol.h"
#include "Tarnu/Settings/Kit/SettingsWidgets.h"

namespace tarnu {

namespace {

// For "  Ana " the first other character is at 2 and the last at 4, so substr(2, 3) gives "Ana".
// Text of nothing but spaces gives an empty string, which saveName() sends as no name.
std::string trimmed(const std::string& text) {
    const char* space = " \t\n\r\v\f";
    const auto first = text.find_first_not_of(space);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// What lies over the picture: the camera badge at its lower right and, while
// files hover over it, the accent ring.
class PhotoOverlay : public QWidget {
  public:
    explicit PhotoOverlay(QWidget* parent) : QWidget(parent) {
        // The overlay covers the whole button, so without this it would take the clicks meant for
        // it.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setGeometry(0, 0, 58, 58);
    }
    void setDropping(bool on) {
        dropping_ = on;
        update();
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        prepare(painter, this);
        if (dropping_) {
            painter.setPen(QPen(Palette::accent.resolve(this), 2));
            painter.setBrush(Qt::NoBrush);
            // With a pen 2 wide this ring reaches from 0 to 56, exactly the edge of the 56-point
            // picture in the button's upper left.
            painter.drawEllipse(QRectF(1, 1, 54, 54));
        }
        // The badge ends at 58, so it stands out 2 points beyond the picture; that is why the
        // button is 58 wide and not 56.
        const QRectF badge(38, 38, 20, 20);
        painter.setPen(QPen(Palette::panelEdge.resolve(this), 0.5));
        painter.setBrush(Palette::surface.resolve(this));
        painter.drawEllipse(badge.adjusted(0.25, 0.25, -0.25, -0.25));
        Symbol::paint(painter, QStringLiteral("camera.fill"), 9, true, Palette::ink.resolve(this),
                      badge.adjusted(5.5, 5.5, -5.5, -5.5));
    }

  private:
    bool dropping_ = false;
};

// The picture as a button that opens the photo menu and takes file drops.
class PhotoButton : public QAbstractButton {
  public:
    explicit PhotoButton(std::function<bool(const QList<QUrl>&)> dropped)
        : dropped_(std::move(dropped)), overlay_(new PhotoOverlay(this)) {
        setFixedSize(58, 58);
        setAcceptDrops(true);
        setToolTip(QStringLiteral("Your photo"));
        setAccessibleName(QStringLiteral("Your photo"));
        setCursor(Qt::PointingHandCursor);
    }
    // Keeps the badge above a new picture.
    void raiseOverlay() { overlay_->raise(); }

  protected:
    // Draws nothing on purpose: the picture and the overlay are child widgets that paint
    // themselves.
    void paintEvent(QPaintEvent*) override {}
    void dragEnterEvent(QDragEnterEvent* event) override {
        // A drag that is not accepted here brings no drop. Any URL passes at this point; whether
        // it is a local file is decided in dropFiles() when it is let go.
        if (!event->mimeData()->hasUrls()) return;
        overlay_->setDropping(true);
        event->acceptProposedAction();
    }
    void dragLeaveEvent(QDragLeaveEvent*) override { overlay_->setDropping(false); }
    void dropEvent(QDropEvent* event) override {
        overlay_->setDropping(false);
        if (dropped_(event->mimeData()->urls())) event->acceptProposedAction();
    }

  private:
    std::function<bool(const QList<QUrl>&)> dropped_;
    PhotoOverlay* overlay_;
};

}  // namespace

// Both missing values have a stand-by text, so the line has three parts for every account.
std::string ProfileCard::detailText(const Account& account, const std::optional<std::string>& team) {
    return account.email.value_or("Signed in with Apple") + " \u00b7 Signed in \u00b7 " + team.value_or("Personal");
}

ProfileCard::ProfileCard(AccountPaneHost& host, PhotoStore* photos, QWidget* parent)
    : QWidget(parent), host_(host), photos_(photos ? photos : &PhotoStore::shared()) {
    setObjectName("profileCard");
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(8);
    auto* row = new QHBoxLayout;
    row->setSpacing(14);

    auto* button = new PhotoButton([this](const QList<QUrl>& urls) { return dropFiles(urls); });
    photoButton_ = button;
    photoButton_->setObjectName("profilePhoto");
    pictureHolder_ = new QHBoxLayout(photoButton_);
    // The free 2 points at the right and bottom are the room into which the badge reaches.
    pictureHolder_->setContentsMargins(0, 0, 2, 2);
    pictureHolder_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    connect(photoButton_, &QAbstractButton::clicked, this, [this] { openPhotoMenu(); });
    row->addWidget(photoButton_, 0, Qt::AlignVCenter);

    auto* names = new QVBoxLayout;
    names->setSpacing(3);
    field_ = new QLineEdit;
    field_->setObjectName("profileName");
    field_->setFrame(false);
    field_->setPlaceholderText(QStringLiteral("Add your name"));
    field_->setFont(designFont(15, QFont::Medium));
    {
        QPalette palette = field_->palette();
        palette.setColor(QPalette::Base, Qt::transparent);
        field_->setPalette(palette);
    }
    // Return and the loss of focus both end the edit.
    connect(field_, &QLineEdit::editingFinished, this, [this] { saveName(); });
    names->addWidget(field_);
    detailHolder_ = new QHBoxLayout;
    detailHolder_->setContentsMargins(0, 0, 0, 0);
    names->addLayout(detailHolder_);
    row->addLayout(names, 1);

    auto* spinner = new ArcSpinner(16);
    spinner_ = spinner;
    row->addWidget(spinner_, 0, Qt::AlignVCenter);
    chip_ = new Chip(QStringLiteral("This computer uploads with R2 keys"), Chip::Tone::neutral);
    chip_->setObjectName("keysChip");
    row->addWidget(chip_, 0, Qt::AlignVCenter);
    column->addLayout(row);

    errorLabel_ = new PlainLabel({}, 12, Palette::warn);
    errorLabel_->setObjectName("profileError");
    column->addWidget(errorLabel_);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(groupSurface(content, 16));

    QPointer<ProfileCard> self(this);
    host_.observeAccount(this, [self] {
        if (self) self->accountChanged();
    });
    // The first fill is done by hand, after all widgets exist: accountChanged() and present() use
    // the field, the spinner, the chip and the error label without testing them.
    accountChanged();
}

void ProfileCard::accountChanged() {
    const auto& account = host_.account();
    // What is typed stays while the field has focus.
    if (!field_->hasFocus()) field_->setText(QString::fromStdString(account ? account->name.value_or("") : ""));
    // The picture is rebuilt only when a field that it or the initial depends on differs, so other
    // news from the host does not replace the widget. Without an account it is rebuilt each time.
    if (!shown_ || !account || shown_->photo != account->photo || shown_->name != account->name ||
        shown_->email != account->email || shown_->id != account->id) {
        shown_ = account;
        buildPicture();
    }
    present();
}

void ProfileCard::buildPicture() {
    // Deleting the widget also takes it out of the layout, so the holder has just the new picture
    // afterwards.
    delete picture_;
    const auto& account = host_.account();
    if (account && account->photo) {
        // The initial the avatar would show, while the photo is not at hand.
        const auto& source = account->name ? account->name : account->email;
        PersonPhoto::Look look;
        look.userID = QString::fromStdString(account->id);
        look.photo = QString::fromStdString(*account->photo);
        look.initial = InitialsTile::initialOf(QString::fromStdString(source.value_or("")));
        look.size = 56;
        look.ink = Palette::onSolid;
        look.fill = Palette::solid;
        // 56 × 0.44 is 24.64 points in medium weight; left unset, PersonPhoto would use 25.2
        // points in demibold.
        look.font = designFont(56 * 0.44, QFont::Medium);
        look.store = photos_;
        picture_ = new PersonPhoto(look);
    } else {
        picture_ = new Avatar(56, account);
    }
    // Lets clicks through to the button below, as the overlay does.
    picture_->setAttribute(Qt::WA_TransparentForMouseEvents);
    pictureHolder_->addWidget(picture_);
    // A child added later lies above its siblings, so the new picture would hide the badge and the
    // ring. The cast holds because the constructor puts nothing but a PhotoButton here.
    static_cast<PhotoButton*>(photoButton_)->raiseOverlay();
}

QString ProfileCard::detailLine() const { return detailText_; }

bool ProfileCard::showsKeysChip() const { return !chip_->isHidden(); }

QStringList ProfileCard::menuTitles() const {
    const auto& account = host_.account();
    // The titles and their condition are written out again in openPhotoMenu(), so a change to one
    // must be made in both.
    if (account && account->photo) return {QStringLiteral("Change photo\u2026"), QStringLiteral("Remove photo")};
    return {QStringLiteral("Choose photo\u2026")};
}

void ProfileCard::present() {
    const auto& account = host_.account();
    const QString detail = account ? QString::fromStdString(detailText(*account, host_.selectedTeamName())) : QString();
    // The empty holder counts as a change too. Without that test the first call with no account
    // would compare two empty strings and never add the line.
    if (detail != detailText_ || detailHolder_->count() == 0) {
        detailText_ = detail;
        // A layout item does not own its widget, so both are deleted. takeAt() answers null once
        // the holder is empty, which ends the loop.
        while (auto* item = detailHolder_->takeAt(0)) {
            delete item->widget();
            delete item;
        }
        detailHolder_->addWidget(new ElidedLine(detail, 12, QFont::Normal, Palette::inkSecondary, Qt::ElideMiddle));
    }
    spinner_->setVisible(saving_ || uploading_);
    chip_->setVisible(host_.hasStoreKeys());
    // The flag covers a removal as well as an upload, so the photo menu cannot be opened by a
    // click while either runs.
    photoButton_->setEnabled(!uploading_);
    errorLabel_->setText(error_ ? QString::fromStdString(*error_) : QString());
    errorLabel_->setVisible(error_.has_value());
}

void ProfileCard::saveName() {
    const auto& account = host_.account();
    if (!account) return;
    const std::string name = trimmed(field_->text().toStdString());
    // A missing name and an empty one count as equal here, so leaving an empty field untouched
    // sends nothing.
    if (name == account->name.value_or("") || saving_) return;
    saving_ = true;
    error_.reset();
    present();
    QPointer<ProfileCard> self(this);
    // The completion uses the host even when the card is gone, so the host must outlive the task.
    AccountPaneHost* host = &host_;
    auto stored = std::make_shared<std::optional<std::string>>();
    runAccountTask(
        [api = host->api(), name, stored] {
            if (!api) throw TarnuAPI::ServiceError::signedOut();
            *stored = api->setName(name.empty() ? std::nullopt : std::optional(name));
        },
        [self, host, stored](std::exception_ptr error) {
            if (error) {
                if (!self) return;
                try {
                    // Thrown again just to sort it by type. A refusal with the code "bad_name"
                    // shows the service's own message as it is; every other failure gets the
                    // general sentence in front.
                    std::rethrow_exception(error);
                } catch (const TarnuAPI::ServiceError& failure) {
                    self->error_ =
                        failure.errorCase() == TarnuAPI::ServiceError::Case::refused && failure.code() == "bad_name"
                            ? failure.message()
                            : "Couldn't save your name. " + std::string(failure.what());
                } catch (...) {
                    self->error_ = "Couldn't save your name. " + describeFailure(error);
                }
                self->saving_ = false;
                self->present();
                return;
            }
            // The field takes the name the service answered with, which need not be the text that
            // was typed.
            if (self) self->field_->setText(QString::fromStdString(stored->value_or("")));
            host->refresh();
            // The busy flag stays up until the teams are read again, so the spinner covers the
            // refresh and no second save starts before it ends.
            host->refreshTeams([self] {
                if (!self) return;
                self->saving_ = false;
                self->present();
            });
        });
}

bool ProfileCard::runModal(QWidget& modal, QPoint at) {
    // A copy: the card, and the loop it holds, may go while it runs.
    if (const ModalLoop loop = modalLoop_) return loop(modal, at);
    // A menu counts as accepted when an entry was picked. Anything that is not a QMenu must be a
    // QDialog, since the cast below does not check.
    if (auto* menu = qobject_cast<QMenu*>(&modal)) return menu->exec(at) != nullptr;
    return static_cast<QDialog&>(modal).exec() == QDialog::Accepted;
}

// The menu and the dialog run a nested event loop, in which the pane may
// delete the card (the account changed). So they are on the heap, children
// of the card that go with it, and nothing of the card is touched once it
// is gone.
void ProfileCard::openPhotoMenu() {
    QPointer<ProfileCard> self(this);
    QPointer<QMenu> menu = new QMenu(this);
    const auto& account = host_.account();
    const bool hasPhoto = account && account->photo;
    menu->addAction(hasPhoto ? QStringLiteral("Change photo\u2026") : QStringLiteral("Choose photo\u2026"), this,
                    [this] { choosePhoto(); });
    if (hasPhoto) menu->addAction(QStringLiteral("Remove photo"), this, [this] { removePhoto(); });
    // The menu opens at the button's lower left corner, in screen coordinates.
    runModal(*menu, photoButton_->mapToGlobal(QPoint(0, photoButton_->height())));
    // If the card is gone, the menu went with it as its child, so there is nothing left to delete.
    if (!self) return;
    delete menu.data();
}

void ProfileCard::choosePhoto() {
    QPointer<ProfileCard> self(this);
    QPointer<QFileDialog> dialog = new QFileDialog(this, QStringLiteral("Choose a photo. It's cropped to a square."));
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setMimeTypeFilters({"image/jpeg", "image/png", "image/gif", "image/bmp", "image/webp"});
    dialog->setLabelText(QFileDialog::Accept, QStringLiteral("Choose"));
    const bool accepted = runModal(*dialog);
    if (!self) return;
    // The chosen paths are copied out before the dialog is deleted, and the upload starts only
    // after that.
    const QStringList files = accepted && dialog ? dialog->selectedFiles() : QStringList();
    delete dialog.data();
    if (!files.isEmpty()) upload(files.front().toStdString());
}

// The result tells whether the drop was taken, not whether it worked: a URL that is not a local
// file shows an error and still answers true. Of several files only the first is used.
bool ProfileCard::dropFiles(const QList<QUrl>& urls) {
    if (urls.isEmpty()) return false;
    // Only files of this computer; anything else is not a file to read.
    const QUrl& first = urls.front();
    if (!first.isLocalFile()) {
        error_ = unreadable;
        present();
        return true;
    }
    upload(first.toLocalFile().toStdString());
    return true;
}

void ProfileCard::upload(const std::filesystem::path& file) {
    const auto& account = host_.account();
    if (!account) return;
    std::optional<Bytes> jpeg;
    // Decoding, cropping and compressing happen here, before the task starts. A file that is no
    // picture, one over the pixel bound and one that stays too large at every quality all lead to
    // the same message.
    if (auto image = loadPhotoFile(file)) jpeg = squarePhotoJPEG(*image);
    if (!jpeg) {
        error_ = unreadable;
        present();
        return;
    }
    uploading_ = true;
    error_.reset();
    present();
    QPointer<ProfileCard> self(this);
    AccountPaneHost* host = &host_;
    PhotoStore* photos = photos_;
    auto photoID = std::make_shared<std::string>();
    runAccountTask(
        [api = host->api(), bytes = *jpeg, photoID] {
            if (!api) throw TarnuAPI::ServiceError::signedOut();
            *photoID = api->setPhoto(bytes);
        },
        [self, host, photos, bytes = *jpeg, photoID, userID = account->id](std::exception_ptr error) {
            if (!error) {
                // Shown at once, without a download.
                if (auto image = decodePhoto(
                        QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()))))
                    photos->store(bytes, *image,
                                  PhotoStore::key(QString::fromStdString(userID), QString::fromStdString(*photoID)));
            }
            if (self) self->refreshAfterPhoto(error, "Couldn't save your photo. ");
        });
}

// Shares the upload's flag, and with it the spinner and the disabled button. The old picture stays
// in the store, but without a photo identifier on the account buildPicture() no longer asks for
// it.
void ProfileCard::removePhoto() {
    uploading_ = true;
    error_.reset();
    present();
    QPointer<ProfileCard> self(this);
    runAccountTask(
        [api = host_.api()] {
            if (!api) throw TarnuAPI::ServiceError::signedOut();
            api->removePhoto();
        },
        [self](std::exception_ptr error) {
            if (self) self->refreshAfterPhoto(error, "Couldn't remove your photo. ");
        });
}

// Common end of upload and removal; the callers have checked that the card still exists. A failure
// lowers the flag at once and leaves the account alone, while a success waits for the teams like
// saveName() does.
void ProfileCard::refreshAfterPhoto(std::exception_ptr error, const char* prefix) {
    if (error) {
        error_ = prefix + describeFailure(error);
        uploading_ = false;
        present();
        return;
    }
    host_.refresh();
    QPointer<ProfileCard> self(this);
    host_.refreshTeams([self] {
        if (!self) return;
        self->uploading_ = false;
        self->present();
    });
}

}  // namespace tarnu
