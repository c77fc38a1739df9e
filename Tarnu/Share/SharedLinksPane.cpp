/*
 * Draws the shared links pane from the model and sends each button press back to it. Every
 * changed() signal runs rebuild(), which throws the old body away and builds a new one for the
 * model's content(): a message, an error row, placeholder rows or up to two sections of rows.
 * Because no row outlives a rebuild, the pane keeps what it showed before in shownRows_,
 * shownList_ and shownCopied_, and compares against them to decide what fades in. The turn-off
 * confirmation lies outside the body, as a layer over the pane, and stays while the model holds a
 * link in turningOff().
 */
#include "Tarnu/Share/SharedLinksPane.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QRegularExpression>
#include <QResizeEvent>
#include <QVBoxLayout>

#include "Tarnu/Design/Animation.h"
#include "Tarnu/Design/Controls.h"
#include "Tarnu/Design/DangerButton.h"
#include "Tarnu/Design/DesignMenu.h"
#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Design/ElidedLine.h"
#include "Tarnu/Design/Environment.h"
#include "Tarnu/Design/Palette.h"
#include "Tarnu/Design/Progress.h"
#include "Tarnu/Design/Surfaces.h"
#include "Tarnu/Design/Symbol.h"

namespace tarnu {
namespace {

// The row's 32-point tile with the link symbol.
class LinkTile : public QWidget {
  public:
    explicit LinkTile(QWidget* parent) : QWidget(parent) {
        setFixedSize(32, 32);
        auto* layout = new QHBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(new Symbol(QStringLiteral("link"), 14, false, Palette::inkSecondary, this), 0,
                          Qt::AlignCenter);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        prepare(painter, this);
        painter.fillPath(continuousRect(QRectF(rect()), 9), Palette::fill.resolve(this));
    }
};

// The hairline between two rows. It starts 16 points in, level with the row's left margin, and
// runs to the right edge.
class Separator : public QWidget {
  public:
    explicit Separator(QWidget* parent) : QWidget(parent) { setFixedHeight(1); }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter(this).fillRect(rect().adjusted(16, 0, 0, 0), Palette::hairline.resolve(this));
    }
};

// A label that breaks into as many lines as its width needs. The color is resolved once, when the
// label is made, not at each paint as in LinkTile.
QLabel* wrapping(const QString& text, double size, AdaptiveColor color, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);  // service error text is never markup
    label->setText(text);
    label->setWordWrap(true);
    label->setFont(designFont(size, QFont::Normal));
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color.resolve(label));
    label->setPalette(palette);
    return label;
}

// The dimmed layer over the pane with the turn-off question on a card.
class Confirmation : public QWidget {
  public:
    // Builds the card but gives the layer no size or position; place() must run before it is
    // shown.
    Confirmation(SharedLinksModel& model, QWidget* parent) : QWidget(parent) {
        setObjectName(QStringLiteral("turnOffConfirmation"));
        auto* content = new QWidget;
        content->setFixedWidth(300);
        auto* column = new QVBoxLayout(content);
        column->setContentsMargins(20, 20, 20, 20);
        column->setSpacing(8);
        column->addWidget(makeText(QStringLiteral("Turn off this link?"), 14, QFont::DemiBold, Palette::ink));
        column->addWidget(wrapping(QStringLiteral("People with the link can't open it anymore."), 12.5,
                                   Palette::inkSecondary, content));
        auto* buttons = new QHBoxLayout;
        buttons->setContentsMargins(0, 10, 0, 0);
        buttons->setSpacing(12);
        buttons->addStretch(1);
        auto* cancel = new QuietButton(QStringLiteral("Cancel"), content);
        cancel->setObjectName(QStringLiteral("cancelTurnOff"));
        auto* confirm = new DangerButton(QStringLiteral("Turn off"), content);
        confirm->setObjectName(QStringLiteral("confirmTurnOff"));
        buttons->addWidget(cancel);
        buttons->addWidget(confirm);
        column->addLayout(buttons);
        card_ = new RaisedCard(content, 14, this);
        // The buttons only tell the model. The layer itself goes away when a rebuild finds
        // turningOff() empty.
        QObject::connect(cancel, &QAbstractButton::clicked, &model, &SharedLinksModel::cancelTurnOff);
        QObject::connect(confirm, &QAbstractButton::clicked, &model, &SharedLinksModel::confirmTurnOff);
    }

    void place() {
        // The layer takes the pane's whole area, so the mouse can't reach the rows under it.
        setGeometry(parentWidget()->rect());
        // The card needs its final size first, since the position below is worked out from it.
        card_->adjustSize();
        // Centered across, with a third of the free height above the card but at least 24 points.
        // In a pane 600 high a card of 150 sits at 150; in one 180 high the third would be 10, so
        // it sits at 24.
        card_->move((width() - card_->width()) / 2, std::max(24, (height() - card_->height()) / 3));
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QColor dim = Palette::shadow.resolve(this);
        dim.setAlphaF(dim.alphaF() * 0.5f);
        QPainter(this).fillRect(rect(), dim);
    }

  private:
    QWidget* card_;
};

}  // namespace

QString SharedLinksPane::createdDate(std::int64_t createdAt) {
    const QLocale locale;
    // The locale's long date, its month names abbreviated and the weekday left
    // out: "Jan 5, 2026" in English, "5. Jan. 2026" in German.
    QString format = locale.dateFormat(QLocale::LongFormat);
    // Four d's stand for the weekday's full name, and they go together with the comma or dot and
    // the spaces after them. "dddd, MMMM d, yyyy" becomes "MMMM d, yyyy" here and "MMM d, yyyy"
    // after the next step; the single d of the day doesn't match.
    format.remove(QRegularExpression(QStringLiteral("d{4}[,.]?\\s*")));
    format.replace(QRegularExpression(QStringLiteral("M{4}")), QStringLiteral("MMM"));
    // The seconds are turned into a date in the local time zone. Trimming drops the space that is
    // left over when a locale puts the weekday last.
    return locale.toString(QDateTime::fromSecsSinceEpoch(createdAt).date(), format.trimmed());
}

// Keeps a reference to the model, which must therefore outlive the pane. The first rebuild() is
// called by hand, as no signal has come yet.
SharedLinksPane::SharedLinksPane(SharedLinksModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(16);
    column_->setAlignment(Qt::AlignTop);
    connect(&model_, &SharedLinksModel::changed, this, &SharedLinksPane::rebuild);
    rebuild();
}

void SharedLinksPane::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The pane lists when it appears; the model already lists on sign-in.
    if (!started_ && !model_.loading()) model_.load();
    // Set even when no load was started, so a listing that was already running counts as the first
    // one. Showing the pane again later doesn't list again.
    started_ = true;
}

// The confirmation is in no layout, so it has to be fitted to the new size by hand.
void SharedLinksPane::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeConfirmation();
}

QWidget* SharedLinksPane::message(const QString& text) {
    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(16, 16, 16, 16);
    auto* label = wrapping(text, 13, Palette::inkSecondary, content);
    label->setObjectName(QStringLiteral("message"));
    layout->addWidget(label);
    return groupSurface(content, 16);
}

QWidget* SharedLinksPane::errorRow(const QString& text) {
    auto* content = new QWidget;
    auto* layout = new QHBoxLayout(content);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(12);
    auto* label = wrapping(text, 12, Palette::warn, content);
    label->setObjectName(QStringLiteral("error"));
    layout->addWidget(label, 1);
    layout->addSpacing(12);
    auto* retry = new TileButton(QStringLiteral("Try again"), true, content);
    retry->setObjectName(QStringLiteral("tryAgain"));
    connect(retry, &QAbstractButton::clicked, &model_, &SharedLinksModel::load);
    layout->addWidget(retry, 0, Qt::AlignVCenter);
    return groupSurface(content, 16);
}

// Builds one link's row: tile, title with an optional lock, status and counts. Only a live row
// gets the copy and turn-off buttons. Besides building, it reads shownCopied_ and adds to
// shownRows_, so the result depends on what earlier rebuilds showed.
QWidget* SharedLinksPane::row(const Share& share, bool live) {
    auto* row = new QWidget;
    row->setObjectName(QString::fromStdString("row:" + share.id));
    row->setMinimumHeight(54);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(16, 10, 16, 10);
    layout->setSpacing(12);
    layout->addWidget(new LinkTile(row), 0, Qt::AlignVCenter);

    auto* details = new QVBoxLayout;
    details->setSpacing(2);
    auto* titleLine = new QHBoxLayout;
    titleLine->setSpacing(6);
    auto* title = new ElidedLine(model_.title(share), 14, QFont::Medium, Palette::ink, Qt::ElideMiddle, row);
    title->setObjectName(QStringLiteral("title"));
    titleLine->addWidget(title);
    if (share.password) {
        auto* lock = new Symbol(QStringLiteral("lock.fill"), 10, false, Palette::inkTertiary, row);
        lock->setToolTip(plainToolTip(QStringLiteral("Needs a password")));
        titleLine->addWidget(lock, 0, Qt::AlignVCenter);
    }
    titleLine->addStretch(1);
    details->addLayout(titleLine);
    auto* status = makeText(QStringLiteral("Created ") + createdDate(share.createdAt) + QStringLiteral(" \u00B7 ") +
                                SharedLinksModel::statusText(share, model_.now()),
                            12, QFont::Normal, Palette::inkSecondary);
    status->setObjectName(QStringLiteral("status"));
    details->addWidget(status);
    auto* counts = makeText(SharedLinksModel::countsText(share), 12, QFont::Normal, Palette::inkTertiary);
    counts->setObjectName(QStringLiteral("counts"));
    details->addWidget(counts);
    layout->addLayout(details, 1);
    layout->addSpacing(12);

    if (live) {
        // While nothing is copied the optional is empty and equals no id, so no row shows the
        // check mark.
        const bool copied = model_.copied() == share.id;
        auto* label = new QWidget;
        auto* labelRow = new QHBoxLayout(label);
        labelRow->setContentsMargins(0, 0, 0, 0);
        labelRow->setSpacing(5);
        if (copied) {
            auto* check = new Symbol(QStringLiteral("checkmark"), 12, true, std::nullopt, label);
            labelRow->addWidget(check);
            fadeIn(check, Animation::unlessReduced(Animation::quick, reduceMotion()));
        }
        auto* text =
            makeText(copied ? QStringLiteral("Link copied") : QStringLiteral("Copy link"), 12.5, QFont::Medium);
        text->setObjectName(QStringLiteral("copyLabel"));
        labelRow->addWidget(text);
        // The label cross-fades with the spring when the copied link changes.
        if ((copied || shownCopied_ == share.id) && model_.copied() != shownCopied_)
            fadeIn(label, Animation::unlessReduced(Animation::snap, reduceMotion()));
        auto* copy = new TileButton(label, true, row);
        copy->setObjectName(QStringLiteral("copy"));
        // A live link without an address to hand out keeps its button, but disabled.
        copy->setEnabled(model_.canCopy(share));
        // The share is captured by value: the model may replace its list while this button still
        // exists.
        connect(copy, &QAbstractButton::clicked, &model_, [this, share] { model_.copy(share); });
        layout->addWidget(copy, 0, Qt::AlignVCenter);
        auto* off = new QuietButton(QStringLiteral("Turn off"), row);
        off->setObjectName(QStringLiteral("turnOff"));
        connect(off, &QAbstractButton::clicked, &model_, [this, share] { model_.askTurnOff(share); });
        layout->addWidget(off, 0, Qt::AlignVCenter);
    }
    // Rows fade in when they first appear.
    if (!shownRows_.contains(share.id)) {
        // Each rebuild makes every row anew, so without this set all rows would fade in again at
        // every change, even at a mere copy.
        shownRows_.insert(share.id);
        fadeIn(row, Animation::unlessReduced(Animation::snap, reduceMotion()));
    }
    return row;
}

// Stacks the rows on one surface. The title decides more than the heading: an empty one marks the
// live section, and any other leaves the rows without buttons.
QWidget* SharedLinksPane::section(const std::vector<Share>& shares, const QString& title) {
    auto* section = new QWidget;
    auto* layout = new QVBoxLayout(section);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    if (!title.isEmpty()) {
        auto* heading = new QHBoxLayout;
        heading->setContentsMargins(4, 0, 0, 0);
        heading->addWidget(makeText(title, 12, QFont::Normal, Palette::inkTertiary));
        layout->addLayout(heading);
    }
    auto* rows = new QWidget;
    auto* stack = new QVBoxLayout(rows);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    const bool live = title.isEmpty();
    for (std::size_t index = 0; index < shares.size(); ++index) {
        // Lines go between rows only, so three rows get two lines and a single row none.
        if (index > 0) stack->addWidget(new Separator(rows));
        stack->addWidget(row(shares[index], live));
    }
    layout->addWidget(groupSurface(rows, 16));
    return section;
}

// Replaces the whole body, then brings the confirmation in line with the model. It runs at every
// changed(), so whatever must last from one run to the next has to be kept in a member and not in
// a widget of the body.
void SharedLinksPane::rebuild() {
    if (body_) {
        // Out of the tree at once, deleted later: the click that changed the
        // model may still be running in one of its buttons.
        column_->removeWidget(body_);
        body_->hide();
        body_->setParent(nullptr);
        body_->deleteLater();
    }
    body_ = new QWidget(this);
    auto* layout = new QVBoxLayout(body_);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(16);
    switch (model_.content()) {
        case SharedLinksModel::Content::signedOut:
            // Forgets the rows shown, so that links listed after the next sign-in fade in as new
            // ones. The placeholder case does the same; the error and empty cases keep the set,
            // and known rows come back without a fade.
            shownRows_.clear();
            layout->addWidget(message(QString::fromUtf8(signedOutMessage)));
            break;
        case SharedLinksModel::Content::error:
            // Dereferenced unchecked: content() may answer error only while error() is set. The
            // list case relies on shares() in the same way.
            layout->addWidget(errorRow(QString::fromStdString(*model_.error())));
            break;
        case SharedLinksModel::Content::placeholder:
            shownRows_.clear();
            layout->addWidget(new PlaceholderRows(3, 70, true, true, body_));
            break;
        case SharedLinksModel::Content::empty:
            layout->addWidget(message(QString::fromUtf8(emptyMessage)));
            break;
        case SharedLinksModel::Content::list: {
            // One line per link with its id and state, in the service's order. A link added,
            // removed, moved or changed in state gives another text, while new counts alone do
            // not.
            QString list;
            for (const auto& share : *model_.shares())
                list += QString::fromStdString(share.id + ":" + share.state + "\n");
            // Nothing fades here for the first list, as shownList_ is still empty and the rows
            // fade in by themselves.
            if (!shownList_.isEmpty() && list != shownList_)
                fadeIn(body_, Animation::unlessReduced(Animation::snap, reduceMotion()));
            // Stored only after the comparison, which needs the text of the list shown before.
            shownList_ = list;
            const auto live = model_.liveShares();
            const auto ended = model_.endedShares();
            if (!live.empty()) layout->addWidget(section(live, {}));
            if (!ended.empty()) {
                auto* endedSection = section(ended, QStringLiteral("Ended"));
                endedSection->setObjectName(QStringLiteral("ended"));
                // The dimming applies to the section as a whole, heading included.
                setDesignOpacity(endedSection, 0.55);
                layout->addWidget(endedSection);
            }
            break;
        }
    }
    // Updated only now, because row() compares the copied link with the one of the previous
    // rebuild. When it changes from link A to link B, the labels of both rows fade and the others
    // don't; a rebuild with B still copied fades none of them.
    shownCopied_ = model_.copied();
    column_->addWidget(body_);
    body_->show();

    // One confirmation serves for as long as a link is waiting. Rebuilds in the meantime leave it
    // alone, so it isn't made anew under the pointer.
    if (model_.turningOff() && !confirmation_) {
        confirmation_ = new Confirmation(model_, this);
        placeConfirmation();
        confirmation_->show();
    } else if (!model_.turningOff() && confirmation_) {
        // Deleted later for the same reason as the body: the click on Cancel or Turn off may still
        // be running in it.
        confirmation_->hide();
        confirmation_->setParent(nullptr);
        confirmation_->deleteLater();
        // The QPointer would clear itself only once the widget is really deleted. Until then a new
        // question would find it set and get no layer.
        confirmation_ = nullptr;
    }
    // The new body was added after the confirmation and would otherwise be drawn over it.
    if (confirmation_) confirmation_->raise();
}

void SharedLinksPane::placeConfirmation() {
    // The cast holds because rebuild() is the only place that sets confirmation_, and it sets a
    // Confirmation. The member has the plain widget type since the class is local here.
    if (confirmation_) static_cast<Confirmation*>(confirmation_.data())->place();
}

}  // namespace tarnu
