/*
 * Shows how much space kept versions take and opens the sheet of deleted files. The constructor
 * lays out the size line, the explanation and the button; `setKeptBytes` later rewrites only the
 * size line. The button runs `showDeleted`, which builds a fresh host and keeps the presented
 * sheet in `sheet_`, and `listChanged` reloads that sheet's model while it exists.
 */
#include "Tarnu/DrivesPane/VersionsStorageCard.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include "Tarnu/Design/Controls.h"
#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Settings/Kit/SettingsFormat.h"

namespace tarnu {
namespace {

class Explanation : public QLabel {
  public:
    explicit Explanation(const QString& text) : QLabel(text) {
        setTextFormat(Qt::PlainText);
        setWordWrap(true);
        setFont(designFont(12, QFont::Normal));
    }

  protected:
    void paintEvent(QPaintEvent* event) override {
        // The ink is resolved against this widget at each paint, not once in the constructor, so a
        // changed resolution shows at the next paint.
        QPalette palette = this->palette();
        palette.setColor(QPalette::WindowText, Palette::inkSecondary.resolve(this));
        setPalette(palette);
        QLabel::paintEvent(event);
    }
};

}  // namespace

VersionsStorageCard::VersionsStorageCard(std::uint64_t keptBytes,
                                         std::function<std::shared_ptr<RecentlyDeletedHost>()> makeHost,
                                         QWidget* parent)
    : QWidget(parent), makeHost_(std::move(makeHost)) {
    setObjectName(QStringLiteral("versionsStorage"));
    setMinimumHeight(54);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 10, 16, 10);
    row->setSpacing(12);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    title_ = makeText({}, 14, QFont::Medium, Palette::ink);
    title_->setObjectName(QStringLiteral("versionsUse"));
    texts->addWidget(title_);
    texts->addWidget(new Explanation(QString::fromUtf8(explanationText.data(), explanationText.size())));
    row->addLayout(texts, 1);
    row->addSpacing(12);
    auto* open = new TileButton(QStringLiteral("Recently deleted…"), true);
    open->setObjectName(QStringLiteral("recentlyDeletedButton"));
    open->setAccessibleName(QStringLiteral("Recently deleted…"));
    connect(open, &QAbstractButton::clicked, this, &VersionsStorageCard::showDeleted);
    row->addWidget(open, 0, Qt::AlignVCenter);
    setKeptBytes(keptBytes);
}

QString VersionsStorageCard::title() const { return title_->text(); }

void VersionsStorageCard::setKeptBytes(std::uint64_t bytes) {
    title_->setText(QStringLiteral("Versions use ") + QString::fromStdString(byteCountText(bytes)));
}

void VersionsStorageCard::listChanged() {
    // `sheet_` is a `QPointer`: it turns null when the sheet is destroyed, so no stale model is
    // reached.
    if (sheet_) sheet_->model()->load();
}

void VersionsStorageCard::showDeleted() {
    // An open sheet blocks a second one. An empty `makeHost_` must stop here too, since calling an
    // empty `std::function` throws.
    if (sheet_ || !makeHost_) return;
    sheet_ = RecentlyDeletedSheet::present(window(), makeHost_());
}

}  // namespace tarnu
