/*
 * Shows a recovery key as a grid of its groups and lets the person copy it, save it to a file or
 * print it. The buttons reach the clipboard, the file dialog and the printer through the platform
 * object given to the constructor, so each can be replaced; the system versions are defined here
 * too. Copying also starts a delayed clearing that is independent of the view and empties the
 * clipboard only while it still holds this key. Saving and printing share one text built from the
 * key, and the outcome of a copy or save appears in two labels under the buttons.
 */
#include "Tarnu/Onboarding/RecoveryKeyView.h"

#include <QClipboard>
#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QFontMetricsF>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMimeData>
#include <QPainter>
#include <QPrintDialog>
#include <QPrinter>
#include <QStandardPaths>
#include <QTextDocument>
#include <QVBoxLayout>

#include "Tarnu/Design/Controls.h"
#include "Tarnu/Design/Environment.h"
#include "Tarnu/Design/Surfaces.h"
#include "Tarnu/Design/Symbol.h"
#include "TarnuCore/Platform/AtomicFile.h"
#include "TarnuCrypto/RecoveryKeyFile.h"

namespace tarnu {

namespace {

QClipboard* applicationClipboard() {
    // Without a GUI application there is no clipboard to use.
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return nullptr;
    return QGuiApplication::clipboard();
}

// The hint format set when writing is also what recognises the entry later: both it and the text
// must match. The same text copied from elsewhere without the hint is not taken for this view's
// entry.
class SystemClipboard final : public SecretClipboard {
  public:
    void putSecret(const QString& text) override {
        auto* clipboard = applicationClipboard();
        if (!clipboard) return;
        clipboard->clear();
        auto* data = new QMimeData;
        data->setText(text);
        // Clipboard managers leave out entries marked so from their history.
        data->setData(RecoveryKeyView::secretHintType, QByteArrayLiteral("secret"));
        // The clipboard takes ownership of the data object, so it is not deleted here.
        clipboard->setMimeData(data);
    }
    bool holdsSecret(const QString& text) const override {
        auto* clipboard = applicationClipboard();
        if (!clipboard) return false;
        const QMimeData* now = clipboard->mimeData();
        return now && now->hasFormat(RecoveryKeyView::secretHintType) && now->text() == text;
    }
    void clear() override {
        if (auto* clipboard = applicationClipboard()) clipboard->clear();
    }
};

// One group of the key: monospaced on a subtle rounded cell with a hairline.
class KeyCell : public QWidget {
  public:
    explicit KeyCell(const QString& group) {
        setObjectName("keyCell");
        setAccessibleName(group);
        setFixedSize(62, 36);
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(0, 0, 0, 0);
        auto* text = new QLabel(group);
        text->setTextFormat(Qt::PlainText);
        text->setTextInteractionFlags(Qt::TextSelectableByMouse);
        text->setFont(designFont(14, QFont::Medium, FontDesign::monospaced, 0.5));
        text->setAlignment(Qt::AlignCenter);
        setForeground(text, Palette::ink);
        row->addWidget(text);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF box(rect());
        painter.setPen(Qt::NoPen);
        painter.setBrush(Palette::fill.resolve(this));
        painter.drawRoundedRect(box, 9, 9);
        strokeInside(painter, box, 9, 0.5, Palette::hairline.resolve(this));
    }
};

// The dialog returns an empty string when it is cancelled, which becomes an empty optional, so
// callers can tell a cancel from a chosen path.
std::optional<std::filesystem::path> askForFile(QWidget* parent, const QString& proposedName) {
    const QString folder = RecoveryKeyView::proposedFolder();
    const QString chosen = QFileDialog::getSaveFileName(parent, QString(), folder + "/" + proposedName,
                                                        QStringLiteral("Plain text (*.txt)"));
    if (chosen.isEmpty()) return std::nullopt;
    return std::filesystem::path(chosen.toStdString());
}

void printText(QWidget* parent, const QString& text) {
    QPrinter printer;
    // The dialog writes the person's choices into the printer object, so it has to be accepted
    // before the document is printed to it.
    QPrintDialog dialog(&printer, parent);
    if (dialog.exec() != QDialog::Accepted) return;
    QTextDocument document;
    QFont font(QStringLiteral("monospace"));
    font.setStyleHint(QFont::Monospace);
    font.setPointSizeF(12);
    document.setDefaultFont(font);
    document.setPlainText(text);
    document.print(&printer);
}

}  // namespace

QString RecoveryKeyView::proposedFolder() {
    // The home folder is there on every desktop; a missing Documents folder
    // would send the dialog to wherever Tarnu was started from.
    return QStandardPaths::writableLocation(QStandardPaths::HomeLocation);
}

// The clipboard is left null here; the view's constructor puts the system one in its place.
RecoveryKeyView::Platform RecoveryKeyView::Platform::standard() { return {askForFile, printText, nullptr}; }

// One instance is shared by all callers, created on first use. The static pointer keeps it alive
// for clearings that run after a view is gone.
std::shared_ptr<SecretClipboard> SecretClipboard::system() {
    static const auto clipboard = std::make_shared<SystemClipboard>();
    return clipboard;
}

// Drops the part before the first hyphen and returns the rest: "AB-CDEF-GHJK" gives "CDEF" and
// "GHJK". Empty parts are skipped, so a doubled hyphen makes no blank cell, and a key with fewer
// than two parts gives an empty list.
QStringList RecoveryKeyView::groups(const QString& key) {
    QStringList parts = key.split(QLatin1Char('-'), Qt::SkipEmptyParts);
    if (parts.size() < 2) return {};
    parts.removeFirst();
    return parts;
}

QString RecoveryKeyView::fileText(const QString& key) {
    return QString::fromStdString(recoveryKeyFileText(key.toStdString()));
}

// The view passed on only borrows the bytes, so the array must be a named local that lives until
// the write returns. Mode 0600 lets only the file's owner read and write it.
std::error_code RecoveryKeyView::writeKeyFile(const std::filesystem::path& path, const QString& key) {
    const QByteArray bytes = fileText(key).toUtf8();
    return writeFileAtomically(
        path,
        ByteView(reinterpret_cast<const std::uint8_t*>(bytes.constData()), static_cast<std::size_t>(bytes.size())),
        0600);
}

RecoveryKeyView::RecoveryKeyView(const QString& key, Platform platform, QWidget* parent)
    : QWidget(parent), key_(key), platform_(std::move(platform)) {
    if (!platform_.clipboard) platform_.clipboard = SecretClipboard::system();
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(18, 18, 18, 18);
    column->setSpacing(16);

    // The key in groups of four, seven to a row; cells go by position, so a
    // group that repeats shows each time.
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(8);
    const QStringList parts = groups(key_);
    for (int i = 0; i < parts.size(); ++i) {
        auto* cell = new KeyCell(parts[i]);
        // Division gives the row and the remainder the column: with seven columns, index 9 lands
        // in row 1, column 2.
        grid->addWidget(cell, i / gridColumns, i % gridColumns);
        cells_.push_back(cell);
    }
    auto* gridHolder = new QWidget;
    gridHolder->setObjectName("recoveryKey");
    gridHolder->setAccessibleName(QStringLiteral("Recovery key"));
    gridHolder->setLayout(grid);
    grid->setContentsMargins(0, 0, 0, 0);
    column->addWidget(gridHolder, 0, Qt::AlignHCenter);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    auto* copyLabel = new QWidget;
    auto* copyRow = new QHBoxLayout(copyLabel);
    copyRow->setContentsMargins(0, 0, 0, 0);
    copyRow->setSpacing(5);
    auto* copySymbol = new Symbol(QStringLiteral("doc.on.doc"), 12, true);
    auto* copiedSymbol = new Symbol(QStringLiteral("checkmark"), 12, true);
    copiedSymbol->hide();
    auto* copyText = makeText(QStringLiteral("Copy"), 12.5, QFont::Medium);
    copyRow->addWidget(copySymbol);
    copyRow->addWidget(copiedSymbol);
    copyRow->addWidget(copyText);
    copyButton_ = new TileButton(copyLabel, true);
    saveButton_ = new TileButton(QStringLiteral("Save as file…"), true);
    printButton_ = new TileButton(QStringLiteral("Print…"), true);
    buttons->addWidget(copyButton_);
    buttons->addWidget(saveButton_);
    buttons->addWidget(printButton_);
    column->addLayout(buttons);
    column->setAlignment(buttons, Qt::AlignHCenter);

    error_ = makeText({}, 12, QFont::Normal, Palette::warn);
    error_->hide();
    column->addWidget(error_, 0, Qt::AlignHCenter);
    // Where the person looks after pressing: under the buttons. Plain text,
    // since a chosen file name is the person's own.
    notice_ = makeText({}, 12, QFont::Normal, Palette::inkSecondary);
    notice_->setObjectName("recoveryKeyNotice");
    notice_->hide();
    column->addWidget(notice_, 0, Qt::AlignHCenter);
    outer->addWidget(new RaisedCard(content, 20), 0, Qt::AlignHCenter);

    // The label is updated after copy(), because it reads the flag that call sets. Both symbols
    // sit in the row from the start and only swap visibility.
    connect(copyButton_, &QAbstractButton::clicked, this, [this, copySymbol, copiedSymbol, copyText] {
        copy();
        copySymbol->setVisible(!copied_);
        copiedSymbol->setVisible(copied_);
        copyText->setText(copied_ ? QStringLiteral("Copied") : QStringLiteral("Copy"));
    });
    connect(saveButton_, &QAbstractButton::clicked, this, [this] { saveToFile(); });
    connect(printButton_, &QAbstractButton::clicked, this, [this] { print(); });
}

RecoveryKeyView::~RecoveryKeyView() = default;

void RecoveryKeyView::copy() {
    platform_.clipboard->putSecret(key_);
    copied_ = true;
    error_->hide();
    notice_->setText(copiedNotice());
    notice_->show();
    // The clearing outlives the view: a key copied just before the pane
    // closes still leaves the clipboard on time. The latest copy's timer
    // replaces an earlier one.
    static Delay clearing;
    // The callback captures the key and the clipboard by value and not the view, which may be
    // destroyed before it runs. The application is its context object for the same reason.
    clearing = ViewClock::shared()->after(
        clipboardSeconds, QCoreApplication::instance(),
        [key = key_, clipboard = platform_.clipboard] { clearClipboardIfHolding(key, clipboard); });
}

// A null clipboard means the system one. The reference is bound to the conditional's temporary
// shared pointer, which keeps that pointer alive to the end of the function.
void RecoveryKeyView::clearClipboardIfHolding(const QString& key, const std::shared_ptr<SecretClipboard>& clipboard) {
    const auto& board = clipboard ? clipboard : SecretClipboard::system();
    // Something copied since belongs to the person: leave it.
    if (!key.isEmpty() && board->holdsSecret(key)) board->clear();
}

// A cancelled dialog leaves both labels as they were. A failed write shows the error and clears
// the notice, and a successful one does the reverse, so an old outcome never stands beside a new
// one.
void RecoveryKeyView::saveToFile() {
    if (!platform_.chooseFile) return;
    auto path = platform_.chooseFile(this, QString::fromUtf8(proposedFileName));
    if (!path) return;
    if (auto error = writeKeyFile(*path, key_)) {
        error_->setText(QStringLiteral("Couldn't save the recovery key: ") + QString::fromStdString(error.message()) +
                        QStringLiteral("."));
        error_->show();
        notice_->setText({});
        notice_->hide();
        return;
    }
    error_->setText({});
    error_->hide();
    // A deep folder is shortened in its middle so the card keeps its width.
    notice_->setText(QFontMetricsF(notice_->font()).elidedText(savedNotice(*path), Qt::ElideMiddle, 440));
    notice_->show();
}

QString RecoveryKeyView::copiedNotice() {
    return QStringLiteral("Copied. Tarnu clears it from the clipboard in a minute.");
}

QString RecoveryKeyView::savedNotice(const std::filesystem::path& path) {
    QString shown = QString::fromStdString(path.string());
    const QString home = QDir::homePath();
    // The slash is part of the comparison so that only whole folder names match: with the home
    // folder /home/me, /home/me/keys/k.txt is shown as ~/keys/k.txt, while /home/me2/k.txt stays
    // as it is. A home of "/" is left out, since it would shorten nothing.
    if (!home.isEmpty() && home != QStringLiteral("/") && shown.startsWith(home + QLatin1Char('/')))
        shown = QStringLiteral("~") + shown.mid(home.size());
    return QStringLiteral("Saved to ") + shown + QStringLiteral(".");
}

// isHidden() reports whether the label itself was hidden, not whether it is on screen, so the
// notice can be read even before the window is shown.
QString RecoveryKeyView::notice() const { return notice_->isHidden() ? QString() : notice_->text(); }

void RecoveryKeyView::print() {
    // Prints the same text that saving writes; without a print function the button does nothing.
    if (platform_.print) platform_.print(this, fileText(key_));
}

QString RecoveryKeyView::saveError() const { return error_->text(); }

}  // namespace tarnu
