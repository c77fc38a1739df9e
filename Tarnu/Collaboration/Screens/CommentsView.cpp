/*
 * Shows one file's comment thread and keeps it in step with its model. The constructor builds the
 * widgets once and connects the model's signals to four sync methods, which read the model afresh
 * and redraw their part. Input travels the other way, as calls on the model whose signals bring
 * the result back to the widgets. Rows are kept by comment id, so an edited comment keeps its row,
 * while helpers fade rows in and out and slide the ones whose place changed. Two flags,
 * `followEnd_` and `scrolling_`, decide together whether the thread holds at its end.
 */
#include "Tarnu/Collaboration/Screens/CommentsView.h"

#include <QAbstractTextDocumentLayout>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextBlock>
#include <QVBoxLayout>
#include <chrono>

#include "Tarnu/Collaboration/CollabRules.h"
#include "Tarnu/Collaboration/CommentsModel.h"
#include "Tarnu/Collaboration/Screens/CommentRow.h"
#include "Tarnu/Collaboration/Screens/MentionList.h"
#include "Tarnu/Design/Controls.h"
#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Design/ElidedLine.h"
#include "Tarnu/Design/Environment.h"
#include "Tarnu/Design/FieldInk.h"
#include "Tarnu/Design/GlassPanel.h"
#include "Tarnu/Design/PanelSurface.h"
#include "Tarnu/Design/Progress.h"
#include "Tarnu/Design/RollingText.h"
#include "Tarnu/Design/StyledText.h"
#include "Tarnu/Design/Symbol.h"
#include "Tarnu/Design/ViewClock.h"

namespace tarnu {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

// Whitespace alone counts as blank, so a draft of two spaces and a line break cannot enable the
// Send button.
bool blank(const std::string& draft) { return QString::fromStdString(draft).trimmed().isEmpty(); }

QString symbolOf(ActivityEvent::Kind kind) {
    using Kind = ActivityEvent::Kind;
    switch (kind) {
        case Kind::add:
            return QStringLiteral("plus");
        case Kind::edit:
            return QStringLiteral("pencil");
        case Kind::move:
            return QStringLiteral("arrow.right");
        case Kind::rename:
            return QStringLiteral("character.cursor.ibeam");
        case Kind::remove:
            return QStringLiteral("trash");
        case Kind::restore:
        case Kind::versionRestore:
            return QStringLiteral("clock.arrow.circlepath");
        case Kind::fork:
            return QStringLiteral("arrow.triangle.branch");
        case Kind::driveCreate:
        case Kind::driveDelete:
            return QStringLiteral("externaldrive");
        case Kind::join:
        case Kind::leave:
        case Kind::role:
            return QStringLiteral("person");
    }
    // The switch has no default, so a compiler that warns about unhandled enumerators points here
    // when a kind is added. The empty name serves a value outside the enum.
    return {};
}

// The render harness's flat surface: the opaque panel colour with its edge,
// and the lighter shadow, so pictures do not depend on what is behind.
class FlatSurface : public QWidget {
  public:
    FlatSurface() {
        setAttribute(Qt::WA_TranslucentBackground);
        setGraphicsEffect(new PaletteShadow(Palette::shadow, 0.5, 20, {0, 10}, this));
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        prepare(painter, this);
        paintPanelSurface(painter, QRectF(rect()), 22, false, this);
    }
};

// The file's picture, or the page symbol, on a rounded tile.
class FileTile : public QWidget {
  public:
    explicit FileTile(CommentsModel* model) : model_(model) {
        setObjectName(QStringLiteral("fileTile"));
        setFixedSize(44, 44);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        prepare(painter, this);
        const QPainterPath shape = continuousRect(QRectF(rect()), 11);
        painter.fillPath(shape, Palette::fill.resolve(this));
        if (model_ && model_->preview()) {
            // The picture is stretched to the full 44 by 44 square whatever its proportions, and
            // the clip cuts its corners to the tile's shape. The early return keeps the page
            // symbol from being drawn over it.
            painter.setClipPath(shape);
            painter.setRenderHint(QPainter::SmoothPixmapTransform);
            painter.drawImage(QRectF(rect()), *model_->preview());
            return;
        }
        const QRectF box(rect().center().x() - 11, rect().center().y() - 11, 22, 22);
        Symbol::paint(painter, QStringLiteral("doc"), 18, false, Palette::inkSecondary.resolve(this), box);
    }

  private:
    // Guarded, because the controller drops the model at once while the panel's widgets wait for
    // their deferred deletion and may still paint.
    QPointer<CommentsModel> model_;
};

// The comment field's rounded well.
class FieldWell : public QWidget {
  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        prepare(painter, this);
        painter.fillPath(continuousRect(QRectF(rect()), 12), Palette::fieldFill.resolve(this));
        strokeInside(painter, QRectF(rect()), 12, 1, Palette::hairline.resolve(this));
    }
};

// A button without chrome around its label.
class PlainButton : public DesignButton {
  public:
    explicit PlainButton(QWidget* label) : DesignButton(label) {
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::NoFocus);
    }

  protected:
    void paintEvent(QPaintEvent*) override {}
};

// An opacity transition of `widget` from `from` to `to` with the spring the
// thread's changes use, at once with reduce motion; `done` runs once it is
// there. It runs its own frames, so it moves even when nothing else animates.
void fade(QWidget* widget, double from, double to, std::function<void()> done = {}) {
    auto* clock = ViewClock::shared();
    AnimatedValue value(from);
    value.animateTo(to, clock->now(), Animation::unlessReduced(Animation::snap, reduceMotion()));
    // The callback has to delete the loop that runs it, but the loop's address is not known until
    // it is constructed. This shared holder is captured empty and filled below, before `run`.
    auto self = std::make_shared<QPointer<FrameLoop>>();
    auto* loop = new FrameLoop(widget, [widget, value, done = std::move(done), self](double now) {
        // The opacity is set before the test for movement, so the last frame leaves the widget at
        // the value where the spring ended. The loop then asks for its own deletion with
        // `deleteLater`, since it is still executing this callback, and `done` comes last because
        // it may dispose of the widget.
        setDesignOpacity(widget, value.value(now));
        if (value.moving(now)) return true;
        if (*self) (*self)->deleteLater();
        if (done) done();
        return false;
    });
    // `leave` finds a running fade by this name among the row's direct children, so the name must
    // match there.
    loop->setObjectName(QStringLiteral("fade"));
    *self = loop;
    loop->run();
}

}  // namespace

// Where the thread's rows are drawn. The layout says where each row belongs;
// for a moment after the list of comments changed, a row whose place changed
// travels there from where it was drawn, on the thread's spring, instead of
// jumping. Any other relayout (a row that grew, the panel restyled) places
// rows at once.
class CommentsView::Slides {
  public:
    explicit Slides(QWidget* rows) : loop_(new FrameLoop(rows, [this](double now) { return step(now); })) {}

    // Layouts from now until a spring has had time to settle move rows.
    void arm() { armedUntil_ = ViewClock::shared()->now() + Animation::snap.settleTime(); }

    // The y at which `row` is drawn when the layout puts it at `laid`.
    int place(QWidget* row, int laid) {
        const double now = ViewClock::shared()->now();
        // Entries of rows that were destroyed are dropped first, so the list does not grow as
        // comments come and go.
        std::erase_if(slides_, [](const Slide& s) { return s.row.isNull(); });
        auto found = std::find_if(slides_.begin(), slides_.end(), [row](const Slide& s) { return s.row == row; });
        if (found == slides_.end()) {
            // A row seen for the first time appears where it belongs.
            slides_.push_back({row, AnimatedValue(laid)});
            return laid;
        }
        AnimatedValue& y = found->y;
        // A change of target while armed starts the spring. For example, a row drawn at 82 that
        // the layout now puts at 14 stays near 82 in this call and travels in the frames after it.
        // A repeated layout with the same target leaves the running spring alone. Once the time is
        // over a new target is taken at once, but a spring still on its way to the same target may
        // finish.
        const bool armed = armedUntil_ && now <= *armedUntil_;
        if (armed && y.target() != laid)
            y.animateTo(laid, now, Animation::snap);
        else if (!armed && (y.target() != laid || !y.moving(now)))
            y.jumpTo(laid);
        // Widgets sit on whole pixels. `step` rounds in the same way, so a layout pass and a frame
        // at the same moment agree on the place.
        const int at = int(std::lround(y.value(now)));
        if (y.moving(now)) loop_->run();
        return at;
    }

    // A row that left the thread keeps where it is.
    void forget(QWidget* row) {
        std::erase_if(slides_, [row](const Slide& s) { return s.row.isNull() || s.row == row; });
    }

  private:
    bool step(double now) {
        bool moving = false;
        for (Slide& slide : slides_) {
            if (!slide.row) continue;
            const int at = int(std::lround(slide.y.value(now)));
            // Only y is animated; x stays as the layout set it. Rows whose rounded place did not
            // change are not moved again.
            if (slide.row->y() != at) slide.row->move(slide.row->x(), at);
            moving = moving || slide.y.moving(now);
        }
        // True asks for another frame, so the loop goes on until the last row has come to rest.
        return moving;
    }

    // The target of `y` is where the layout wants the row, and its current value is where the row
    // is drawn.
    struct Slide {
        QPointer<QWidget> row;
        AnimatedValue y;
    };
    std::vector<Slide> slides_;
    // Unset until the first `arm`, so rows laid out before then are placed without sliding.
    std::optional<double> armedUntil_;
    FrameLoop* loop_;
};

// A row's place in the thread's column, drawn where its slide has got to.
class CommentsView::RowItem : public QWidgetItem {
  public:
    RowItem(QWidget* row, Slides* slides) : QWidgetItem(row), slides_(slides) {}
    void setGeometry(const QRect& rect) override {
        // The rectangle keeps the width and height the layout gave and is shifted by the distance
        // still to travel. A row laid at 14 but still drawn at 82 is moved down by 68.
        QWidgetItem::setGeometry(rect.translated(0, slides_->place(widget(), rect.y()) - rect.y()));
    }

  private:
    Slides* slides_;
};

// ---- CommentField -------------------------------------------------------------

CommentField::CommentField(CommentsModel* model, QWidget* parent) : QPlainTextEdit(parent), model_(model) {
    setObjectName(QStringLiteral("commentField"));
    setAccessibleName(QStringLiteral("Comment"));
    setPlaceholderText(QStringLiteral("Add a comment, @ to mention"));
    setFrameShape(QFrame::NoFrame);
    // Without this the editor would insert a tab character. `event` gets the key first, to
    // complete a mention.
    setTabChangesFocus(true);
    setFont(designFont(13, QFont::Normal));
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setBackgroundVisible(false);
    viewport()->setAutoFillBackground(false);
    // `fit` computes the height from lines alone plus two pixels, so a document margin would make
    // the field too short for its text.
    document()->setDocumentMargin(0);
    if (model) {
        // Filled before `textChanged` is connected, so taking over an existing draft is not
        // reported back to the model as typing.
        setPlainText(q(model->draft()));
        connect(this, &QPlainTextEdit::textChanged, this, [this] {
            if (!model_) return;
            const std::string text = toPlainText().toStdString();
            // The two comparisons, here and in the slot below, end the round trip. Typing sets the
            // draft, the model announces it, and the other slot finds the field already equal and
            // stops.
            if (text != model_->draft()) model_->setDraft(text);
        });
        connect(model, &CommentsModel::draftChanged, this, [this] {
            const QString draft = q(model_->draft());
            // Setting equal text again would throw away the cursor position and the undo history
            // on each key typed.
            if (toPlainText() == draft) return;
            setPlainText(draft);
            // `setPlainText` leaves the cursor at the start. After a mention was completed or a
            // draft replaced, typing should go on at the end.
            moveCursor(QTextCursor::End);
        });
    }
    // The document's size also changes when text wraps differently, so the height follows more
    // than the typed line breaks.
    connect(document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this, &CommentField::fit);
    fit();
}

void CommentField::fit() {
    // One to five lines; beyond that the field scrolls.
    const QFontMetricsF metrics(font());
    const double lineHeight = metrics.lineSpacing();
    int lines = 0;
    // Counts lines as wrapped, not paragraphs, and takes a block that has no layout lines yet as
    // one.
    for (QTextBlock block = document()->begin(); block.isValid(); block = block.next())
        lines += std::max(1, block.layout() ? block.layout()->lineCount() : 1);
    // Three paragraphs of which one wraps onto a second line make 4. With a line spacing of 15.6
    // that is 62.4, rounded up to 63, plus 2, so 65 pixels. Seven lines are held at 5.
    lines = std::clamp(lines, 1, 5);
    setFixedHeight(int(std::ceil(lineHeight * lines)) + 2);
}

void CommentField::paintEvent(QPaintEvent* event) {
    followFieldInk(this);
    QPlainTextEdit::paintEvent(event);
}

// Returns false when there is no model or the highlight lies outside the list, so the key that
// asked can keep its ordinary meaning. The field is not edited here: the new draft comes back
// through `draftChanged`, which also puts the cursor at the end.
bool CommentField::acceptHighlighted() {
    if (!model_) return false;
    const auto suggestions = model_->suggestions();
    const int at = model_->highlighted();
    if (at < 0 || at >= int(suggestions.size())) return false;
    model_->setDraft(CollabRules::insert(suggestions[std::size_t(at)], model_->draft(), model_->members()));
    return true;
}

bool CommentField::event(QEvent* event) {
    // Tab completes the highlighted mention before focus handling sees it.
    if (event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        // Shift+Tab and Ctrl+Tab are left to the base class even with the list up. A plain Tab
        // with nothing to complete goes there too and moves the focus.
        if (key->key() == Qt::Key_Tab && !(key->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier)) &&
            acceptHighlighted()) {
            key->accept();
            return true;
        }
    }
    return QPlainTextEdit::event(event);
}

void CommentField::keyPressEvent(QKeyEvent* event) {
    const bool suggesting = model_ && !model_->suggestions().empty();
    switch (event->key()) {
        case Qt::Key_Up:
        case Qt::Key_Down:
            // The arrows move the highlight while suggestions are up and otherwise fall through to
            // the editor, where they move the cursor.
            if (suggesting) {
                model_->moveHighlight(event->key() == Qt::Key_Up ? -1 : 1);
                return;
            }
            break;
        // Escape works in two stages. With suggestions up it is used here and the panel stays;
        // without them the event is ignored, so Qt passes it up the parents to
        // `CommentsWindow::keyPressEvent`.
        case Qt::Key_Escape:
            if (suggesting) {
                // Ends the typed mention, keeping what was typed.
                model_->setDraft(model_->draft() + " ");
                return;
            }
            // The panel closes on it.
            event->ignore();
            return;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            // Enter with Shift or Alt goes to the editor and does not send.
            if (event->modifiers() & (Qt::ShiftModifier | Qt::AltModifier)) break;
            // While suggestions are up Enter does not send. It completes the highlighted one, or
            // goes to the editor when the highlight is out of range.
            if (suggesting) {
                if (acceptHighlighted()) return;
                break;
            }
            if (model_) model_->send();
            return;
        default:
            break;
    }
    QPlainTextEdit::keyPressEvent(event);
}

// ---- CommentsView ---------------------------------------------------------------

CommentsView::Surface CommentsView::surfaceFor(const QStringList& arguments) {
    return arguments.contains(QStringLiteral("--render-collab")) ? Surface::flat : Surface::glass;
}

CommentsView::CommentsView(CommentsModel* model, std::function<void()> onDone, Options options, QWidget* parent)
    : QWidget(parent), model_(model), onDone_(std::move(onDone)), options_(std::move(options)) {
    setObjectName(QStringLiteral("commentsView"));
    setAttribute(Qt::WA_TranslucentBackground);
    setFixedSize(panelSize);
    auto* outer = new QVBoxLayout(this);
    // The margin leaves room around the surface for its shadow, which would otherwise be cut off
    // at the window's edge.
    outer->setContentsMargins(margin, margin, margin, margin);
    if (options_.surface == Surface::flat)
        surface_ = new FlatSurface;
    else
        surface_ = new GlassPanel(22, true);
    surface_->setObjectName(QStringLiteral("panelSurface"));
    surface_->setFixedSize(surfaceSize);
    outer->addWidget(surface_);

    auto* column = new QVBoxLayout(surface_);
    column->setContentsMargins(18, 18, 18, 18);
    column->setSpacing(0);

    // Header.
    // The header keeps its height; what is left goes to the thread (or the
    // refusal in its place).
    auto* headerBox = new QWidget;
    headerBox->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    auto* header = new QHBoxLayout(headerBox);
    header->setSpacing(12);
    header->setContentsMargins(0, 0, 0, 14);
    tile_ = new FileTile(model);
    header->addWidget(tile_, 0, Qt::AlignVCenter);
    auto* titles = new QWidget;
    auto* titleColumn = new QVBoxLayout(titles);
    titleColumn->setContentsMargins(0, 0, 0, 0);
    titleColumn->setSpacing(2);
    // Elided in the middle, so both the start of a long name and its extension stay readable.
    auto* name = new ElidedLine({}, 15, QFont::Medium, Palette::ink, Qt::ElideMiddle);
    name->setObjectName(QStringLiteral("fileName"));
    auto* place = new ElidedLine({}, 12, QFont::Normal, Palette::inkSecondary, Qt::ElideMiddle);
    place->setObjectName(QStringLiteral("filePlace"));
    titleColumn->addWidget(name);
    titleColumn->addWidget(place);
    fileName_ = name;
    filePlace_ = place;
    header->addWidget(titles, 1, Qt::AlignVCenter);
    // The round button of the design system, with the cross drawn as a symbol.
    auto* close = new IconButton(QString(), 26);
    auto* closeCross = new Symbol(QStringLiteral("xmark"), 11, true, Palette::inkSecondary, close);
    // Centres the 12-pixel cross by hand, as no layout places it: in a 26-pixel button it starts
    // at (26 - 12) / 2 = 7 on both axes.
    closeCross->setGeometry(
        QRect(QPoint(0, 0), QSize(12, 12)).translated((close->width() - 12) / 2, (close->height() - 12) / 2));
    close->setObjectName(QStringLiteral("close"));
    close->setToolTip(QStringLiteral("Close (esc)"));
    close->setAccessibleName(QStringLiteral("Close"));
    // The buttons around the composer take no focus, so a click on one leaves the cursor in the
    // comment field.
    close->setFocusPolicy(Qt::NoFocus);
    connect(close, &QAbstractButton::clicked, this, [this] {
        if (onDone_) onDone_();
    });
    close_ = close;
    header->addWidget(close, 0, Qt::AlignVCenter);
    column->addWidget(headerBox);

    // Recent activity.
    activity_ = new QWidget;
    activity_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    activityLines_ = new QVBoxLayout(activity_);
    activityLines_->setContentsMargins(0, 0, 0, 12);
    activityLines_->setSpacing(4);
    column->addWidget(activity_);

    auto* hairline = new FilledShape(Palette::hairline, FilledShape::Shape::rectangle);
    hairline->setFixedHeight(1);
    column->addWidget(hairline);

    refusalBox_ = new QWidget;
    auto* refusalLayout = new QVBoxLayout(refusalBox_);
    refusalLayout->setContentsMargins(0, 16, 0, 16);
    refusal_ = new StyledText({}, 13, QFont::Normal, Palette::inkSecondary, true);
    refusal_->setObjectName(QStringLiteral("refusal"));
    refusalLayout->addWidget(refusal_);
    // Shown only in place of the thread: it takes the thread's height, its
    // text at the top.
    refusalLayout->addStretch(1);
    column->addWidget(refusalBox_, 1);

    // The thread.
    thread_ = new QScrollArea;
    thread_->setObjectName(QStringLiteral("thread"));
    thread_->setFrameShape(QFrame::NoFrame);
    thread_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    thread_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The rows widget follows the viewport's width, so long comments wrap instead of running out
    // of sight, where no horizontal bar would reach them.
    thread_->setWidgetResizable(true);
    thread_->setAttribute(Qt::WA_TranslucentBackground);
    thread_->viewport()->setAutoFillBackground(false);
    auto* rows = new QWidget;
    rows->setAutoFillBackground(false);
    threadRows_ = new QVBoxLayout(rows);
    threadRows_->setContentsMargins(0, 14, 0, 14);
    threadRows_->setSpacing(16);
    // The order in this layout is fixed: placeholders at 0, the empty text at 1, then the
    // comments, then the stretch. `syncThread` inserts rows from index 2 and relies on it.
    placeholders_ = new PlaceholderRows(3, 52, true, false);
    threadRows_->addWidget(placeholders_);
    empty_ = new StyledText(plainRuns(QStringLiteral("No comments yet. Start one below; type @ to bring someone in.")),
                            12.5, QFont::Normal, Palette::inkSecondary, true);
    empty_->setObjectName(QStringLiteral("emptyThread"));
    threadRows_->addWidget(empty_);
    // Keeps a short thread at the top instead of spreading its rows over the whole height.
    threadRows_->addStretch(1);
    thread_->setWidget(rows);
    slides_ = std::make_unique<Slides>(rows);
    // The scroll area paints its widget's background unless told otherwise;
    // the surface shows through the thread.
    rows->setAutoFillBackground(false);
    column->addWidget(thread_, 1);
    QScrollBar* bar = thread_->verticalScrollBar();
    connect(bar, &QScrollBar::rangeChanged, this, [this, bar](int, int maximum) {
        // Wrapped text and new rows reach their full height only after later layout passes, so the
        // end is sought again each time the range changes.
        if (followEnd_) scrollTo(maximum);
    });
    // Moved away from the end by anyone but the view (the person, a test):
    // the thread stays where it was left.
    connect(bar, &QScrollBar::valueChanged, this, [this, bar](int value) {
        // `scrollTo` raises `scrolling_` around its own change, so the view's moves do not count
        // as leaving the end. Scrolling back to the end does not resume following; that takes a
        // change in the number of comments or the panel being shown again.
        if (!scrolling_ && value != bar->maximum()) followEnd_ = false;
    });

    errorBox_ = new QWidget;
    auto* errorLayout = new QVBoxLayout(errorBox_);
    errorLayout->setContentsMargins(0, 0, 0, 8);
    error_ = new StyledText({}, 12, QFont::Normal, Palette::warn, true);
    error_->setObjectName(QStringLiteral("errorLine"));
    errorLayout->addWidget(error_);
    column->addWidget(errorBox_);

    // The composer.
    composer_ = new QWidget;
    auto* composer = new QVBoxLayout(composer_);
    composer->setContentsMargins(0, 4, 0, 0);
    composer->setSpacing(6);
    mentions_ = new MentionList(model, options_.photos);
    composer->addWidget(mentions_);
    banner_ = new QWidget;
    auto* bannerLine = new QHBoxLayout(banner_);
    bannerLine->setContentsMargins(4, 0, 4, 0);
    bannerLine->setSpacing(6);
    auto* bannerText = new ElidedLine({}, 11.5, QFont::Normal, Palette::inkSecondary, Qt::ElideRight);
    bannerText->setObjectName(QStringLiteral("banner"));
    bannerText_ = bannerText;
    bannerLine->addWidget(bannerText, 1);
    auto* cross = new Symbol(QStringLiteral("xmark"), 9, true, Palette::inkTertiary);
    cross->setFixedSize(12, 12);
    auto* cancel = new PlainButton(cross);
    cancel->setObjectName(QStringLiteral("cancelCompose"));
    cancel->setAccessibleName(QStringLiteral("Cancel"));
    connect(cancel, &QAbstractButton::clicked, this, [this] {
        if (model_) model_->cancelCompose();
    });
    bannerLine->addWidget(cancel);
    composer->addWidget(banner_);

    auto* input = new QHBoxLayout;
    input->setSpacing(8);
    input->setContentsMargins(0, 0, 0, 0);
    auto* well = new FieldWell;
    auto* wellLayout = new QHBoxLayout(well);
    wellLayout->setContentsMargins(12, 9, 12, 9);
    field_ = new CommentField(model);
    wellLayout->addWidget(field_);
    input->addWidget(well, 1, Qt::AlignBottom);
    auto* sendTitle = makeText(QStringLiteral("Send"), 13, QFont::Medium);
    sendTitle->setObjectName(QStringLiteral("sendTitle"));
    auto* send = new PillButton(sendTitle, PillButton::Options{QStringLiteral("\u21B5"), true});
    send->setObjectName(QStringLiteral("send"));
    send->setAccessibleName(QStringLiteral("Send"));
    send->setFocusPolicy(Qt::NoFocus);
    connect(send, &QAbstractButton::clicked, this, [this] {
        if (model_) model_->send();
    });
    send_ = send;
    auto* sendBox = new QVBoxLayout;
    sendBox->setContentsMargins(0, 0, 0, 3);
    sendBox->addWidget(send);
    input->addLayout(sendBox);
    composer->addLayout(input);
    column->addWidget(composer_);

    if (model) {
        // The list works because these signals share one signature. A signal with other parameters
        // needs its own `connect`.
        for (auto signal : {&CommentsModel::nameChanged, &CommentsModel::placeChanged, &CommentsModel::previewChanged})
            connect(model, signal, this, &CommentsView::syncHeader);
        connect(model, &CommentsModel::activityChanged, this, &CommentsView::syncActivity);
        for (auto signal : {&CommentsModel::commentsChanged, &CommentsModel::loadingChanged,
                            &CommentsModel::refusalChanged, &CommentsModel::errorChanged})
            connect(model, signal, this, &CommentsView::syncThread);
        // Members and former members belong here because the reply banner builds its line from
        // them.
        for (auto signal :
             {&CommentsModel::draftChanged, &CommentsModel::sendingChanged, &CommentsModel::replyingToChanged,
              &CommentsModel::editingChanged, &CommentsModel::membersChanged, &CommentsModel::formerChanged})
            connect(model, signal, this, &CommentsView::syncComposer);
    }
    // Draws what the model already held before the connections were made, for which no signal will
    // come. Without a model three of these return at once, and `syncActivity` just hides its empty
    // box.
    syncHeader();
    syncActivity();
    syncThread();
    syncComposer();
    // Focus given to the view as a whole lands in the comment field.
    setFocusProxy(field_);
}

// Defined here because the unique pointer to `Slides` needs the complete class to delete it, and
// that class is defined in this source.
CommentsView::~CommentsView() = default;

void CommentsView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    field_->setFocus(Qt::OtherFocusReason);
    // Set before scrolling, so range changes that arrive after the first layout still pull the
    // thread to its end.
    followEnd_ = true;
    scrollToLast();
}

void CommentsView::syncHeader() {
    if (!model_) return;
    fileName_->setText(q(model_->name()), Palette::ink);
    filePlace_->setText(model_->place().empty() ? QStringLiteral("Comments") : q(model_->place()),
                        Palette::inkSecondary);
    // The tile reads the preview while painting, so a repaint is enough to pick up a new picture.
    tile_->update();
}

void CommentsView::syncActivity() {
    // `takeAt` hands over the layout item but not its widget, so both are disposed of. The widget
    // is hidden at once because `deleteLater` acts later, and old lines would otherwise show among
    // the new ones.
    while (QLayoutItem* item = activityLines_->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
    // The conditional yields a temporary vector in either case, and binding it to a const
    // reference keeps it alive to the end of the method.
    const auto& lines = model_ ? model_->activity() : std::vector<CollabRules::ActivityLine>{};
    // One reading of the clock serves all lines, so their ages agree. The ages are plain texts
    // fixed here and do not advance until the next call.
    const auto now = std::chrono::system_clock::now();
    const auto calendar = CollabRules::Calendar::current();
    for (const auto& line : lines) {
        auto* row = new QWidget;
        row->setObjectName(QStringLiteral("activityLine"));
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(6);
        auto* symbol = new Symbol(symbolOf(line.kind), 10, true, Palette::inkTertiary);
        symbol->setFixedSize(14, 12);
        layout->addWidget(symbol);
        layout->addWidget(new ElidedLine(q(line.text), 12, QFont::Normal, Palette::inkSecondary, Qt::ElideMiddle), 1);
        layout->addWidget(makeText(QStringLiteral(" \u00B7 ") + q(CollabRules::ago(line.at, now, calendar)), 12,
                                   QFont::Normal, Palette::inkTertiary));
        activityLines_->addWidget(row);
    }
    // Hidden when empty, so that its bottom margin of 12 takes no room above the hairline.
    activity_->setVisible(!lines.empty());
}

void CommentsView::syncThread() {
    if (!model_) return;
    const bool refused = model_->refusal().has_value();
    refusal_->setRuns(plainRuns(refused ? q(*model_->refusal()) : QString()));
    refusalBox_->setVisible(refused);
    thread_->setVisible(!refused);
    composer_->setVisible(!refused);
    // A refusal outranks an error: while one is shown, the thread and composer are hidden and the
    // error line stays empty.
    const bool failed = model_->error().has_value() && !refused;
    error_->setRuns(plainRuns(failed ? q(*model_->error()) : QString()));
    errorBox_->setVisible(failed);

    const auto& comments = model_->comments();
    // Both states must be read before the `setVisible` calls below change them. `isHidden` reports
    // the widget's own flag, whether or not the panel is on screen.
    const bool wasLoading = !placeholders_->isHidden();
    const bool emptyWasHidden = empty_->isHidden();
    placeholders_->setVisible(model_->loading() && comments.empty());
    empty_->setVisible(!model_->loading() && comments.empty());
    // Loaded empty: the placeholders give way to the empty text, which comes
    // in as rows would (new rows fade in below).
    if (wasLoading && emptyWasHidden && !empty_->isHidden() && isVisible()) fade(empty_, 0, 1);

    // Compared as an ordered list, so a mere change of order also counts as a change. Arming has
    // to come before the rows are inserted, because the layout passes that follow ask `Slides` for
    // their places.
    std::vector<std::string> ids;
    ids.reserve(comments.size());
    for (const Comment& comment : comments) ids.push_back(comment.id);
    // A comment added or taken out: the rows that stay move to their new
    // places; an edit or a reaction, which keeps the list, moves nothing, and
    // neither does the first list the panel shows.
    if (ids != shownIds_ && !shownIds_.empty() && isVisible() && !reduceMotion()) slides_->arm();
    shownIds_ = std::move(ids);

    std::map<std::string, CommentRow*> kept;
    // Takes the rows out of the layout but keeps the widgets, so that they can go back in the
    // model's order.
    for (auto& [id, row] : rows_) threadRows_->removeWidget(row);
    int at = 2;  // after the placeholders and the empty text
    for (const Comment& comment : comments) {
        CommentRow* row = nullptr;
        if (auto found = rows_.find(comment.id); found != rows_.end()) {
            row = found->second;
            // What remains in `rows_` after the loop are the rows whose comments are gone. With
            // rows A, B, C and comments A, C, D, the rows of A and C are reused, D gets a new one,
            // and B is left over for `leave`.
            rows_.erase(found);
            row->setComment(comment);
        } else {
            // `insertItem`, unlike `insertWidget`, neither gives the row a parent nor shows it, so
            // both happen here.
            row = new CommentRow(model_, comment, options_.photos, options_.showVersions, threadRows_->parentWidget());
            row->show();
            fade(row, 0, 1);
        }
        threadRows_->insertItem(at++, new RowItem(row, slides_.get()));
        kept.emplace(comment.id, row);
    }
    for (auto& [id, row] : rows_) leave(row);
    rows_ = std::move(kept);

    // A change in the count, a removal included, brings the thread to its end. With an equal count
    // the thread is not scrolled here.
    if (comments.size() != shownCount_) {
        shownCount_ = comments.size();
        followEnd_ = true;
        scrollToLast();
    } else {
        // An edit or a reaction scrolls nothing; a thread already held at its
        // end stays there while the changed row settles.
        QScrollBar* bar = thread_->verticalScrollBar();
        followEnd_ = followEnd_ && bar->value() == bar->maximum();
    }
    syncComposer();
}

void CommentsView::leave(CommentRow* row) {
    // The row has already left the layout. Once its slide is forgotten too, no frame moves it
    // while it fades.
    slides_->forget(row);
    if (reduceMotion() || !row->isVisible()) {
        row->hide();
        row->deleteLater();
        return;
    }
    // It fades where it was, under the rows that move over its place, and
    // takes no clicks meanwhile.
    row->lower();
    row->setAttribute(Qt::WA_TransparentForMouseEvents);
    for (QWidget* child : row->findChildren<QWidget*>()) child->setAttribute(Qt::WA_TransparentForMouseEvents);
    // A fade-in still running gives way to the fade-out.
    delete row->findChild<FrameLoop*>(QStringLiteral("fade"), Qt::FindDirectChildrenOnly);
    QPointer<CommentRow> leaving(row);
    // Starts from the opacity the row has now: one removed while fading in at 0.4 goes from 0.4 to
    // 0 and does not flash to full first.
    fade(row, designOpacity(row), 0, [leaving] {
        if (!leaving) return;
        leaving->hide();
        leaving->deleteLater();
    });
}

void CommentsView::scrollToLast() {
    if (rows_.empty()) return;
    // The range grows once the new row is laid out; rangeChanged follows it.
    threadRows_->activate();
    // The layout was activated just before so that a pending change is not missed. Growth that
    // comes later is followed by the `rangeChanged` slot while `followEnd_` holds.
    scrollTo(thread_->verticalScrollBar()->maximum());
}

void CommentsView::scrollTo(int value) {
    // The earlier value is restored, not plain false, so a call nested inside another through the
    // scroll bar's signals does not lower the flag while the outer one is still at work.
    const bool was = scrolling_;
    scrolling_ = true;
    thread_->verticalScrollBar()->setValue(value);
    scrolling_ = was;
}

void CommentsView::syncComposer() {
    if (!model_) return;
    const auto& editing = model_->editing();
    const auto& replying = model_->replyingTo();
    ElidedLine* banner = bannerText_;
    // Editing takes precedence over replying. With neither, the old text stays in the banner,
    // which is hidden below.
    if (editing)
        banner->setText(QStringLiteral("Editing your comment"), Palette::inkSecondary);
    else if (replying)
        banner->setText(QStringLiteral("Replying to ") +
                            q(CollabRules::commentLine(*replying, model_->members(), model_->me(), model_->former())),
                        Palette::inkSecondary);
    banner_->setVisible(editing || replying);
    // Found by the object name given in the constructor. The result is used without a test, so the
    // two names must stay the same.
    auto* title = send_->findChild<Text*>(QStringLiteral("sendTitle"));
    title->setText(editing ? QStringLiteral("Save") : QStringLiteral("Send"));
    send_->setAccessibleName(title->text());
    // Governs the button alone: Enter in the field calls the model's `send` directly.
    send_->setEnabled(!blank(model_->draft()) && !model_->sending());
}

std::vector<CommentRow*> CommentsView::rows() const {
    std::vector<CommentRow*> out;
    if (!model_) return out;
    // `rows_` is ordered by id, so the model's list is walked to give the rows in thread order.
    // Rows fading out are no longer in the map and are left out.
    for (const Comment& comment : model_->comments())
        if (auto found = rows_.find(comment.id); found != rows_.end()) out.push_back(found->second);
    return out;
}

QStringList CommentsView::shownTexts() const {
    QStringList texts;
    // Asks whether a widget would show if the view did, so the answer does not depend on the
    // window being on screen. Qt takes a non-const ancestor here, hence the cast.
    const auto visibleTo = [this](const QWidget* widget) {
        return widget->isVisibleTo(const_cast<CommentsView*>(this));
    };
    // A row still fading out remains a visible child, so its texts are listed until it is hidden.
    for (QWidget* widget : findChildren<QWidget*>()) {
        if (!visibleTo(widget)) continue;
        if (auto* text = qobject_cast<Text*>(widget))
            texts << text->text();
        else if (auto* line = dynamic_cast<ElidedLine*>(widget))
            texts << line->text();
        else if (auto* styled = dynamic_cast<StyledText*>(widget))
            texts << styled->text();
        else if (auto* mention = dynamic_cast<MentionText*>(widget))
            texts << mention->text();
    }
    return texts;
}

}  // namespace tarnu
