/*
 * Shows the deletions as a list in a fixed-size sheet and passes Restore and Delete now on to the
 * model. The sheet owns its model, listens to its three signals and builds the whole list anew
 * when rows or labels change, while an error only updates one text. Permanent deletion passes
 * through a confirmation first. present() puts the sheet on a dimming overlay that is a child of
 * the window; closing deletes the overlay, and the sheet and model go with it.
 */
#include "Tarnu/DrivesPane/RecentlyDeletedSheet.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QVBoxLayout>

#include "Tarnu/Design/Controls.h"
#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Design/Environment.h"
#include "Tarnu/Design/Progress.h"
#include "Tarnu/Design/Surfaces.h"
#include "Tarnu/Settings/Kit/SettingsWidgets.h"

namespace tarnu {
namespace {

// The length is passed along because a string_view need not end in a null character.
QString qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// The 32-point tile of a row: a folder or a document in the secondary ink.
class KindTile : public QWidget {
  public:
    explicit KindTile(bool folder) : folder_(folder) { setFixedSize(32, 32); }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        prepare(painter, this);
        painter.fillPath(continuousRect(rect(), 9), Palette::fieldFill.resolve(this));
        QPen pen(Palette::inkSecondary.resolve(this), 1.3);
        pen.setJoinStyle(Qt::RoundJoin);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        QPainterPath path;
        // The folder's upper edge steps down from y 12 to 13.5 between x 14 and 15.5, which leaves
        // a tab on the left. Coordinates are fixed to the 32-point tile.
        if (folder_) {
            path.moveTo(9, 12);
            path.lineTo(14, 12);
            path.lineTo(15.5, 13.5);
            path.lineTo(23, 13.5);
            path.lineTo(23, 21);
            path.lineTo(9, 21);
            path.closeSubpath();
        } else {
            path.moveTo(11, 9);
            path.lineTo(18, 9);
            path.lineTo(21, 12);
            path.lineTo(21, 23);
            path.lineTo(11, 23);
            path.closeSubpath();
            // A second, open stroke draws the turned-down corner inside the cut made by the line
            // from (18, 9) to (21, 12).
            path.moveTo(18, 9);
            path.lineTo(18, 12);
            path.lineTo(21, 12);
        }
        painter.drawPath(path);
    }

  private:
    bool folder_;
};

class Hairline : public QWidget {
  public:
    Hairline() { setFixedHeight(1); }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        // The inset of 60 is a row's left margin of 16, the 32-point tile and the spacing of 12,
        // so the line starts where the names start. Changing one of these in makeRow means
        // changing it here too.
        painter.fillRect(rect().adjusted(60, 0, 0, 0), Palette::hairline.resolve(this));
    }
};

}  // namespace

RecentlyDeletedSheet::RecentlyDeletedSheet(std::shared_ptr<RecentlyDeletedHost> host, std::function<void()> onDone,
                                           QWidget* parent)
    : QWidget(parent), model_(new RecentlyDeletedModel(std::move(host), this)), onDone_(std::move(onDone)) {
    setObjectName(QStringLiteral("recentlyDeleted"));
    setFixedSize(width, height);
    // Asks in a modal box and returns true only for the Delete now button; Cancel and closing the
    // box both count as no. The button is compared while the box still exists, since the box owns
    // it.
    confirm_ = [](QWidget* parent, const QString& title, const QString& message) {
        QMessageBox box(QMessageBox::Warning, title, title, QMessageBox::NoButton, parent);
        box.setInformativeText(message);
        auto* remove = box.addButton(QStringLiteral("Delete now"), QMessageBox::DestructiveRole);
        box.addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
        box.exec();
        return box.clickedButton() == remove;
    };

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(12);
    auto* title =
        makeText(QStringLiteral("Recently deleted"), 24, QFont::Normal, Palette::ink, FontDesign::serif, -0.3);
    title->setContentsMargins(4, 0, 0, 0);
    column->addWidget(title);

    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->viewport()->setAutoFillBackground(false);
    auto* content = new QWidget;
    content->setAutoFillBackground(false);
    list_ = new QVBoxLayout(content);
    list_->setContentsMargins(0, 0, 0, 0);
    list_->setSpacing(12);
    error_ = new WrappedText({}, 12, Palette::warn);
    error_->setObjectName(QStringLiteral("recentlyDeletedError"));
    error_->setContentsMargins(4, 0, 0, 0);
    error_->hide();
    // The layout holds the error, the footnote and a stretch in this order, and rebuild() puts the
    // list area in front of them at index 0. The stretch takes up spare height, so short lists
    // stay at the top.
    list_->addWidget(error_);
    auto* footnote = new WrappedText(qs(RecentlyDeletedModel::footnoteText), 11.5, Palette::inkTertiary);
    footnote->setContentsMargins(4, 0, 4, 0);
    list_->addWidget(footnote);
    list_->addStretch(1);
    scroll->setWidget(content);
    // The sheet's own fill shows through the list (setWidget turns the fill on).
    content->setAutoFillBackground(false);
    scroll->setAutoFillBackground(false);
    column->addWidget(scroll, 1);

    auto* bar = new QHBoxLayout;
    bar->addStretch(1);
    auto* done = new PillButton(QStringLiteral("Done"), {QStringLiteral("esc"), true});
    done->setObjectName(QStringLiteral("done"));
    done->setAccessibleName(QStringLiteral("Done"));
    connect(done, &QAbstractButton::clicked, this, [this] {
        if (onDone_) onDone_();
    });
    bar->addWidget(done);
    column->addLayout(bar);
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    // Escape clicks the button instead of calling the callback itself, so both ways of closing run
    // the same code.
    connect(escape, &QShortcut::activated, done, &QAbstractButton::click);

    // Connected before the load below. The first rebuild() finds no entries yet and draws the
    // placeholder, which stays until the gathering reports back.
    connect(model_, &RecentlyDeletedModel::entriesChanged, this, &RecentlyDeletedSheet::rebuild);
    connect(model_, &RecentlyDeletedModel::labelsChanged, this, &RecentlyDeletedSheet::rebuild);
    connect(model_, &RecentlyDeletedModel::errorChanged, this, [this] {
        const auto& error = model_->error();
        static_cast<QLabel*>(error_)->setText(error ? QString::fromStdString(*error) : QString());
        // The hidden text takes no room in the layout, so the list closes up again when the error
        // is cleared.
        error_->setVisible(error.has_value());
    });
    rebuild();
    model_->load();
}

QString RecentlyDeletedSheet::confirmTitle(const RecentlyDeletedEntry& entry) {
    return QStringLiteral("Delete \u201C") + QString::fromStdString(entry.item.name) + QStringLiteral("\u201D now?");
}

void RecentlyDeletedSheet::confirmDelete(const RecentlyDeletedEntry& entry) {
    // The question runs its own event loop, in which the sheet may be closed and deleted. The
    // guarded pointer turns null then, and the model is not touched after the sheet has gone.
    QPointer<RecentlyDeletedSheet> self(this);
    const bool go = confirm_ && confirm_(this, confirmTitle(entry), QStringLiteral("It can't be brought back."));
    if (self && go) model_->deleteNow(entry);
}

void RecentlyDeletedSheet::rebuild() {
    if (listArea_) {
        // Out of the sheet at once; deleted later, as a click on one of its
        // rows may be what rebuilds it.
        list_->removeWidget(listArea_);
        listArea_->hide();
        listArea_->setParent(nullptr);
        listArea_->deleteLater();
    }
    const auto& entries = model_->entries();
    // No list yet and an empty list are different states: the first shows placeholder rows while
    // the gathering runs, the second says that nothing was deleted.
    if (!entries) {
        listArea_ = new PlaceholderRows(4, 54, true, true);
    } else if (entries->empty()) {
        auto* text = makeText(qs(RecentlyDeletedModel::emptyText), 13, QFont::Normal, Palette::inkSecondary);
        text->setObjectName(QStringLiteral("recentlyDeletedEmpty"));
        auto* box = new QWidget;
        auto* padding = new QVBoxLayout(box);
        padding->setContentsMargins(16, 16, 16, 16);
        padding->addWidget(text);
        listArea_ = groupSurface(box, 16);
    } else {
        // Rows keep the model's order and touch each other, with the hairline as the only divider;
        // the last row is told so and leaves its line out.
        auto* rows = new QWidget;
        auto* stack = new QVBoxLayout(rows);
        stack->setContentsMargins(0, 0, 0, 0);
        stack->setSpacing(0);
        for (std::size_t i = 0; i < entries->size(); ++i)
            stack->addWidget(makeRow((*entries)[i], i + 1 == entries->size()));
        listArea_ = groupSurface(rows, 16);
    }
    // Index 0 keeps the area above the error and the footnote, whichever of the three kinds was
    // built.
    list_->insertWidget(0, listArea_);
}

QWidget* RecentlyDeletedSheet::makeRow(const RecentlyDeletedEntry& entry, bool last) {
    auto* outer = new QWidget;
    outer->setObjectName(QStringLiteral("deletedRow"));
    auto* wrap = new QVBoxLayout(outer);
    wrap->setContentsMargins(0, 0, 0, 0);
    wrap->setSpacing(0);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(16, 10, 16, 10);
    row->setSpacing(12);
    row->addWidget(new KindTile(entry.item.folder));
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    // Long names and details give way to the buttons.
    for (auto* text :
         {makeText(QString::fromStdString(entry.item.name), 14, QFont::Medium, Palette::ink),
          makeText(QString::fromStdString(model_->details(entry)), 12, QFont::Normal, Palette::inkSecondary)}) {
        // With an ignored width the text asks for no room of its own, so a long name can't push
        // the buttons out of the fixed-width sheet; the stretch of 1 below gives it what is left.
        text->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        texts->addWidget(text);
    }
    row->addLayout(texts, 1);
    row->addSpacing(12);
    // A row already acted on shows its progress in place of both buttons, so it can't be asked for
    // twice while its request is waiting.
    if (auto label = model_->label(entry.id())) {
        row->addWidget(makeText(QString::fromStdString(*label), 12, QFont::Normal, Palette::inkSecondary));
    } else {
        auto* remove = new QuietButton(QStringLiteral("Delete now"));
        remove->setObjectName(QStringLiteral("deleteNow"));
        remove->setAccessibleName(QStringLiteral("Delete now"));
        // The entry is captured by value, because a later gathering may replace the model's list
        // while this row is still on screen.
        connect(remove, &QAbstractButton::clicked, this, [this, entry] { confirmDelete(entry); });
        auto* restore = new TileButton(QStringLiteral("Restore"), true);
        restore->setObjectName(QStringLiteral("restore"));
        restore->setAccessibleName(QStringLiteral("Restore"));
        connect(restore, &QAbstractButton::clicked, this, [this, entry] { model_->restore(entry); });
        row->addWidget(remove);
        row->addWidget(restore);
    }
    auto* line = new QWidget;
    line->setLayout(row);
    // The tile and the margins come to 32 + 10 + 10 = 52, so the minimum of 54 decides the height
    // unless the two texts need more.
    line->setMinimumHeight(54);
    wrap->addWidget(line);
    if (!last) wrap->addWidget(new Hairline);
    return outer;
}

void RecentlyDeletedSheet::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    prepare(painter, this);
    // Only the rounded shape is filled, so the overlay's dimming stays visible at the corners.
    painter.fillPath(continuousRect(rect(), 16), Palette::canvas.resolve(this));
}

namespace {

// Dims the window under a sheet and keeps the sheet in its middle.
class SheetOverlay : public QWidget {
  public:
    explicit SheetOverlay(QWidget* window) : QWidget(window) {
        setGeometry(window->rect());
        // A child widget doesn't follow its parent's size by itself, so the overlay watches the
        // window for resize events.
        window->installEventFilter(this);
    }
    // Null until present() sets it: the sheet needs the overlay as its parent and so is made after
    // it. place() therefore checks it, as a resize may come earlier.
    QWidget* sheet = nullptr;

  protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Resize) {
            setGeometry(parentWidget()->rect());
            place();
        }
        // The event is only observed; returning true would keep the window from handling its own
        // resize.
        return false;
    }
    void resizeEvent(QResizeEvent*) override { place(); }
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), Palette::shadow.resolve(this));
    }

  private:
    void place() {
        // A 500-wide sheet in a 900-wide window lands at x = (900 - 500) / 2 = 200. In a window
        // narrower than the sheet the result is negative, and the sheet hangs over both sides
        // evenly.
        if (sheet) sheet->move((width() - sheet->width()) / 2, (height() - sheet->height()) / 2);
    }
};

}  // namespace

RecentlyDeletedSheet* RecentlyDeletedSheet::present(QWidget* window, std::shared_ptr<RecentlyDeletedHost> host,
                                                    std::function<void()> closed) {
    // The window owns the overlay and the overlay owns the sheet, so the returned pointer is valid
    // only until the sheet is closed or the window goes.
    auto* overlay = new SheetOverlay(window);
    QPointer<SheetOverlay> guard(overlay);
    auto* sheet = new RecentlyDeletedSheet(
        std::move(host),
        [guard, closed] {
            // Deleted later, not at once: this runs inside the click of the Done button, which is
            // itself a descendant of the overlay.
            if (guard) guard->deleteLater();
            if (closed) closed();
        },
        overlay);
    overlay->sheet = sheet;
    overlay->resize(window->size());
    // Centred by hand, because the overlay took the window's size in its constructor and resizing
    // it to the same size need not bring a resize event.
    sheet->move((window->width() - width) / 2, (window->height() - height) / 2);
    overlay->show();
    // Puts the overlay above the window's other children, so that it covers them and takes their
    // clicks.
    overlay->raise();
    sheet->setFocus();
    return sheet;
}

}  // namespace tarnu
