#include "Tarnu/Onboarding/RecoveryKeyView.h"

#include <QClipboard>
#include <QEvent>
#include <QFileDialog>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QMimeData>
#include <QPainter>
#include <QPrintDialog>
#include <QPrinter>
#include <QStandardPaths>
#include <QTextDocument>
#include <QVBoxLayout>

#include "Tarnu/Design/Controls.h"
#include "Tarnu/Design/Symbol.h"
#include "TarnuCore/Platform/AtomicFile.h"

namespace tarnu {

namespace {

QClipboard* applicationClipboard() {
    // Without a GUI application there is no clipboard to use.
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return nullptr;
    return QGuiApplication::clipboard();
}

std::optional<std::filesystem::path> askForFile(QWidget* parent, const QString& proposedName) {
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    const QString chosen = QFileDialog::getSaveFileName(parent, QString(), folder + "/" + proposedName,
                                                        QStringLiteral("Plain text (*.txt)"));
    if (chosen.isEmpty()) return std::nullopt;
    return std::filesystem::path(chosen.toStdString());
}

void printText(QWidget* parent, const QString& text) {
    QPrinter printer;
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

RecoveryKeyView::Platform RecoveryKeyView::Platform::standard() { return {askForFile, printText}; }

QString RecoveryKeyView::fileText(const QString& key) {
    return QStringLiteral("Tarnu recovery key\n\n") + key +
           QStringLiteral(
               "\n\nKeep this somewhere safe. With it, anyone can read your Tarnu files; without it, a "
               "forgotten passphrase can't be recovered.\n");
}

std::error_code RecoveryKeyView::writeKeyFile(const std::filesystem::path& path, const QString& key) {
    const QByteArray bytes = fileText(key).toUtf8();
    return writeFileAtomically(
        path,
        ByteView(reinterpret_cast<const std::uint8_t*>(bytes.constData()), static_cast<std::size_t>(bytes.size())),
        0600);
}

RecoveryKeyView::RecoveryKeyView(const QString& key, Platform platform, QWidget* parent)
    : QWidget(parent), key_(key), platform_(std::move(platform)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);

    // The key on its own tile, in a monospaced face so that 0 and O differ.
    auto* tile = new QWidget;
    auto* tileRow = new QHBoxLayout(tile);
    tileRow->setContentsMargins(12, 10, 12, 10);
    auto* keyText = makeText(key_, 12.5, QFont::Medium, Palette::ink, FontDesign::monospaced);
    keyText->setObjectName(QStringLiteral("recoveryKey"));
    tileRow->addWidget(keyText);
    tileRow->addStretch();
    auto* background = new FilledShape(Palette::fill, FilledShape::Shape::rounded, 10, tile);
    background->lower();
    column->addWidget(tile);
    tile->setMinimumHeight(keyText->sizeHint().height() + 20);
    // The tile's fill follows its size.
    fillFollowsSize(tile, background);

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
    buttons->addStretch();
    column->addLayout(buttons);

    error_ = makeText({}, 12, QFont::Normal, Palette::warn);
    error_->hide();
    column->addWidget(error_);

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
    auto* clipboard = applicationClipboard();
    if (!clipboard) return;
    clipboard->clear();
    auto* data = new QMimeData;
    data->setText(key_);
    // Clipboard managers leave out entries marked so from their history.
    data->setData(secretHintType, QByteArrayLiteral("secret"));
    clipboard->setMimeData(data);
    copied_ = true;
    // The clearing outlives the view: a key copied just before the pane
    // closes still leaves the clipboard on time. The latest copy's timer
    // replaces an earlier one.
    static Delay clearing;
    clearing = ViewClock::shared()->after(clipboardSeconds, QCoreApplication::instance(),
                                          [key = key_] { clearClipboardIfHolding(key); });
}

void RecoveryKeyView::clearClipboardIfHolding(const QString& key) {
    auto* clipboard = applicationClipboard();
    if (!clipboard) return;
    const QMimeData* now = clipboard->mimeData();
    // Something copied since belongs to the person: leave it.
    if (now && now->hasFormat(secretHintType) && now->text() == key) clipboard->clear();
}

void RecoveryKeyView::saveToFile() {
    if (!platform_.chooseFile) return;
    auto path = platform_.chooseFile(this, QString::fromUtf8(proposedFileName));
    if (!path) return;
    if (auto error = writeKeyFile(*path, key_)) {
        error_->setText(QStringLiteral("Couldn't save the recovery key: ") + QString::fromStdString(error.message()) +
                        QStringLiteral("."));
        error_->show();
        return;
    }
    error_->setText({});
    error_->hide();
}

void RecoveryKeyView::print() {
    if (platform_.print) platform_.print(this, fileText(key_));
}

QString RecoveryKeyView::saveError() const { return error_->text(); }

}  // namespace tarnu
