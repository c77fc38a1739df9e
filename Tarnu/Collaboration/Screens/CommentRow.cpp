/*
 * Shows one comment as a small tree of widgets, from the avatar and time stamp down to the
 * reactions and action buttons. Any change, be it a signal of the model or a new comment, ends in
 * rebuild, which throws the old content away and builds it anew from the comment and the model's
 * present state. Presses go the other way: they hand the model a copy of the comment and leave the
 * row as it is until the model signals or the comment is replaced. Only the stamp's text and fade
 * are carried from one build to the next. The comment's text lays itself out afresh for each size,
 * paint or hit test and keeps just its selection.
 */
#include "Tarnu/Collaboration/Screens/CommentRow.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QTextLayout>
#include <QVBoxLayout>
#include <chrono>
#include <cmath>
#include <set>

#include "Tarnu/Collaboration/CollabRules.h"
#include "Tarnu/Collaboration/CommentsModel.h"
#include "Tarnu/Collaboration/Screens/PersonAvatar.h"
#include "Tarnu/Design/Controls.h"
#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Design/Environment.h"
#include "Tarnu/Design/RollingText.h"
#include "Tarnu/Design/Surfaces.h"
#include "Tarnu/Design/Symbol.h"
#include "Tarnu/Design/ViewClock.h"

namespace tarnu {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

// Keeps a missing text apart from an empty one, for values such as a photo that may not be there.
std::optional<QString> q(const std::optional<std::string>& text) {
    return text ? std::optional(QString::fromStdString(*text)) : std::nullopt;
}

// A button without chrome whose label is `label`; the whole label takes clicks.
class PlainButton : public DesignButton {
  public:
    explicit PlainButton(QWidget* label, QWidget* parent = nullptr) : DesignButton(label, parent) {
        setCursor(Qt::PointingHandCursor);
        // Neither a click nor Tab moves the keyboard focus here, so it stays where the user had
        // it.
        setFocusPolicy(Qt::NoFocus);
    }

  protected:
    // Draws nothing of its own; the label is a child widget and still paints itself.
    void paintEvent(QPaintEvent*) override {}
};

// A reaction's count on its capsule: mine in the accent tint.
class ReactionChip : public DesignButton {
  public:
    // The text's colour is picked here once from `mine`, so a chip can't switch sides later: a
    // changed reaction needs a new chip, which the row's rebuild makes.
    ReactionChip(const QString& text, bool mine, QWidget* parent = nullptr)
        : DesignButton(makeText(text, 11.5, QFont::Medium, mine ? Palette::accent : Palette::inkSecondary), parent),
          mine_(mine) {
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::NoFocus);
        setFixedHeight(22);
        row()->setContentsMargins(7, 0, 7, 0);
    }
    bool mine() const { return mine_; }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        prepare(painter, this);
        // The colour is resolved against this widget at every paint and not kept, so a repaint is
        // enough to pick up another look.
        painter.fillPath(capsule(QRectF(rect())), (mine_ ? Palette::accentSoft : Palette::fill).resolve(this));
    }

  private:
    bool mine_;
};

// "Couldn't confirm who wrote this" and the like, in the warning colours.
class TrustMark : public QWidget {
  public:
    explicit TrustMark(const QString& sentence, QWidget* parent = nullptr) : QWidget(parent) {
        setObjectName(QStringLiteral("trustMark"));
        setFixedHeight(22);
        auto* line = new QHBoxLayout(this);
        line->setContentsMargins(8, 0, 8, 0);
        line->setSpacing(4);
        auto* symbol = new Symbol(QStringLiteral("exclamationmark.shield"), 11.5, true, Palette::warn);
        symbol->setFixedSize(13, 13);
        line->addWidget(symbol);
        line->addWidget(makeText(sentence, 11.5, QFont::Medium, Palette::warn));
        // Fixed both ways, so the capsule hugs its sentence and doesn't stretch with the column.
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        prepare(painter, this);
        painter.fillPath(capsule(QRectF(rect())), Palette::warnSoft.resolve(this));
    }
};

// The stamp: one line of text that, when sending ends, cross-fades from
// "Sending…" to the time in the same place (the old text going out as the
// new one comes in). Wide enough for both while they fade, so neither is
// cut; the header's stretch takes the difference.
class StampText : public Text {
  public:
    // An empty `leaving` means no fade: the frame loop is made but not started. `in` is copied
    // with its progress, so a stamp built in the middle of a fade goes on from that point and
    // doesn't start over.
    StampText(const QString& text, QString leaving, AnimatedValue in)
        : Text(text), leaving_(std::move(leaving)), in_(in) {
        setObjectName(QStringLiteral("stamp"));
        setFont(designFont(11.5, QFont::Normal));
        setColor(Palette::inkTertiary);
        // The frames run on a hidden helper of its own: the breathing asks
        // frames for the stamp itself, and the fade ending must not stop them.
        auto* ticker = new QWidget(this);
        ticker->hide();
        auto* loop = new FrameLoop(ticker, [this](double now) {
            // Asked for before the test below, so the frame in which the fade settles is painted
            // too.
            update();
            if (in_.moving(now)) return true;
            // Settled: back to the new text's own width.
            leaving_.clear();
            updateGeometry();
            return false;
        });
        if (!leaving_.isEmpty()) loop->run();
    }

    QSize sizeHint() const override {
        QSize size = Text::sizeHint();
        // Takes the wider of the two texts. With an old text of 51.2 and a new one of 40 the stamp
        // is 52 wide during the fade, rounded up so the last letter isn't clipped, and 40 after
        // it.
        if (!leaving_.isEmpty())
            size.setWidth(std::max(size.width(), int(std::ceil(QFontMetricsF(font()).horizontalAdvance(leaving_)))));
        return size;
    }

  protected:
    void paintEvent(QPaintEvent* event) override {
        const double shown = in_.value(ViewClock::shared()->now());
        // Without a fade, or once it is complete, the base class draws the text in the usual way.
        if (leaving_.isEmpty() || shown >= 1) return Text::paintEvent(event);
        QPainter painter(this);
        painter.setRenderHint(QPainter::TextAntialiasing);
        painter.setPen(Palette::inkTertiary.resolve(this));
        painter.setFont(font());
        // A painter's setOpacity replaces the earlier value and doesn't multiply it, so the
        // widget's own opacity has to go into both factors. At opacity 0.5 and a quarter of the
        // way through, the old text is drawn at 0.375 and the new one at 0.125.
        const double opacity = effectiveOpacity(this);
        const int flags = int(Qt::AlignLeft | Qt::AlignVCenter);
        painter.setOpacity(opacity * (1 - shown));
        painter.drawText(rect(), flags, leaving_);
        painter.setOpacity(opacity * shown);
        painter.drawText(rect(), flags, text());
    }

  private:
    QString leaving_;
    AnimatedValue in_;
};

// Falls back to a general wording while the model has no team, so sentences built with it still
// read well.
QString teamName(const CommentsModel& model) { return model.ws() ? q(model.ws()->name) : QStringLiteral("the team"); }

// Strips marks from the two ends only: "mia)," becomes "mia", while "a.b" keeps its inner dot.
QString punctuationTrimmed(QString word) {
    static const QString marks = QStringLiteral(",.;:!?)");
    // Both loops are bounded by the other index, so a word made of marks alone ends with from
    // equal to to and gives an empty text.
    qsizetype from = 0, to = word.size();
    while (from < to && marks.contains(word[from])) ++from;
    while (to > from && marks.contains(word[to - 1])) --to;
    return word.mid(from, to - from);
}

}  // namespace

// ---- MentionText ------------------------------------------------------------

struct MentionText::Laid {
    // Held by pointer because a QTextLayout can't be copied, while a Laid is returned by value.
    std::unique_ptr<QTextLayout> layout;
    int height = 0;
};

MentionText::MentionText(TextRuns runs, QWidget* parent) : QWidget(parent), runs_(std::move(runs)) {
    setObjectName(QStringLiteral("commentText"));
    // A click must give this widget the focus, or the copy and select-all keys would not reach it.
    setFocusPolicy(Qt::ClickFocus);
    setCursor(Qt::IBeamCursor);
    setFont(designFont(13, QFont::Normal));
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    // The height depends on the width through wrapping, so the layout has to ask heightForWidth
    // instead of trusting one fixed hint.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

// Builds the whole layout on every call from the runs, the font and the present colours. Nothing
// is cached, so nothing has to be invalidated, and measuring, painting and hit testing agree as
// long as they pass the same width.
MentionText::Laid MentionText::layout(int width) const {
    // A line feed is a forced break for the layout only as the line separator;
    // both are one code unit, so the runs' positions hold.
    QString text = plainText(runs_);
    text.replace(QChar('\n'), QChar::LineSeparator);
    Laid laid;
    laid.layout = std::make_unique<QTextLayout>(text, font());
    QList<QTextLayout::FormatRange> formats;
    // Counts UTF-16 code units, as QTextLayout does. Runs "Hi " and "@mia " give the mention the
    // range that starts at 3 and is 5 long.
    int at = 0;
    for (const TextRun& run : runs_) {
        if (run.bold) {
            QTextCharFormat mention;
            mention.setForeground(Palette::accent.resolve(this));
            mention.setFontWeight(QFont::Medium);
            formats.push_back({at, int(run.text.size()), mention});
        }
        at += int(run.text.size());
    }
    // Set before the lines are made, because the heavier weight of a mention changes widths and so
    // where lines break.
    laid.layout->setFormats(formats);
    QTextOption option;
    // A word longer than the line, such as a long address, is broken inside instead of running out
    // of the widget.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    laid.layout->setTextOption(option);
    laid.layout->beginLayout();
    double y = 0;
    for (QTextLine line = laid.layout->createLine(); line.isValid(); line = laid.layout->createLine()) {
        // A line gets its content, and with it its height, only once its width is set, so this
        // comes before the height is added. At least 1, since a widget may be asked at width 0.
        line.setLineWidth(std::max(1, width));
        line.setPosition(QPointF(0, y));
        y += line.height();
    }
    laid.layout->endLayout();
    laid.height = int(std::ceil(y));
    return laid;
}

int MentionText::heightForWidth(int width) const { return layout(width).height; }

QSize MentionText::sizeHint() const {
    // Uses the present width once there is a real one: 480 stays 480, 20 is raised to 50, and 0 or
    // 1 counts as not laid out yet and becomes 300.
    const int width = std::max(50, this->width() > 1 ? this->width() : 300);
    return {width, heightForWidth(width)};
}

// Lets the row shrink to 20 wide, while the height is that of the text wrapped at the present
// width.
QSize MentionText::minimumSizeHint() const { return {20, heightForWidth(std::max(20, width()))}; }

QString MentionText::selectedText() const {
    // The anchor is where the selection began and the position where it ends, and a drag may go
    // backwards: from 9 to 4 yields the five units starting at 4.
    const int from = std::min(anchor_, position_), to = std::max(anchor_, position_);
    return text().mid(from, to - from);
}

void MentionText::selectAll() {
    anchor_ = 0;
    position_ = int(text().size());
    update();
}

int MentionText::cursorAt(QPoint point) const {
    const Laid laid = layout(width());
    for (int i = 0; i < laid.layout->lineCount(); ++i) {
        const QTextLine line = laid.layout->lineAt(i);
        // Takes the first line whose lower edge is below the point. A point above the text
        // therefore falls in the first line, and one below it in the last, so a drag past the edge
        // still selects.
        if (point.y() < line.y() + line.height() || i == laid.layout->lineCount() - 1) return line.xToCursor(point.x());
    }
    return 0;
}

void MentionText::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    prepare(painter, this);
    painter.setPen(foreground(this).resolve(this));
    const Laid laid = layout(width());
    QList<QTextLayout::FormatRange> selections;
    if (anchor_ != position_) {
        QTextCharFormat selected;
        // Only the background is set, so mentions keep their accent colour inside a selection.
        selected.setBackground(Palette::accentSoft.resolve(this));
        selections.push_back({std::min(anchor_, position_), std::abs(position_ - anchor_), selected});
    }
    laid.layout->draw(&painter, QPointF(0, 0), selections);
}

void MentionText::mousePressEvent(QMouseEvent* event) {
    // Both ends move together, which drops the earlier selection and starts an empty one.
    anchor_ = position_ = cursorAt(event->position().toPoint());
    update();
}

void MentionText::mouseMoveEvent(QMouseEvent* event) {
    // Mouse tracking is not switched on, so moves arrive only while a button is held. The anchor
    // stays and the selection grows or shrinks from it.
    position_ = cursorAt(event->position().toPoint());
    update();
}

void MentionText::keyPressEvent(QKeyEvent* event) {
    // With nothing selected the key goes on to the base class, which ignores it and so lets a
    // parent handle it.
    if (event->matches(QKeySequence::Copy) && anchor_ != position_) {
        QString copied = selectedText();
        copied.replace(QChar::LineSeparator, QChar('\n'));
        QGuiApplication::clipboard()->setText(copied);
        return;
    }
    if (event->matches(QKeySequence::SelectAll)) return selectAll();
    QWidget::keyPressEvent(event);
}

void MentionText::changeEvent(QEvent* event) {
    // Another font changes the wrapped height, so the surrounding layout must ask again.
    if (event->type() == QEvent::FontChange) updateGeometry();
    QWidget::changeEvent(event);
}

// ---- CommentRow -------------------------------------------------------------

CommentRow::CommentRow(CommentsModel* model, Comment comment, PhotoStore* store,
                       std::function<void(const DriveFile&)> showVersions, QWidget* parent)
    : QWidget(parent),
      model_(model),
      comment_(std::move(comment)),
      store_(store),
      showVersions_(std::move(showVersions)) {
    setObjectName(QStringLiteral("comment ") + q(comment_.id));
    // Holds a single item, the content widget, which rebuild swaps through layout(); this must
    // exist before the first rebuild.
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    if (model) {
        // Only what this row shows: the pending mark of its own comment, the
        // people, my identity and role, and the current version.
        connect(model, &CommentsModel::pendingChanged, this, [this] {
            const bool sending = model_->pending().count(comment_.id) > 0;
            // The pending set covers other comments too, so the row compares its own state with
            // the stamp it shows and rebuilds only when they differ. The text must stay the same
            // as the one rebuild writes, or the test would misfire.
            if (sending != (stamp_ == QStringLiteral("Sending\u2026"))) rebuild();
        });
        // The braces deduce one pointer type, so a signal added here needs the same signature as
        // the others.
        for (auto signal : {&CommentsModel::membersChanged, &CommentsModel::formerChanged, &CommentsModel::meChanged,
                            &CommentsModel::wsChanged, &CommentsModel::currentVersionChanged})
            connect(model, signal, this, &CommentRow::rebuild);
    }
    rebuild();
}

void CommentRow::setComment(const Comment& comment) {
    // Equal content keeps the widgets as they are; a rebuild would lose a text selection.
    if (comment == comment_) return;
    comment_ = comment;
    rebuild();
}

// An empty result means that no mark is shown, and rebuild tests for that.
QString CommentRow::trustSentence(Trust trust) {
    switch (trust) {
        case Trust::unconfirmed:
            return QStringLiteral("Couldn't confirm who wrote this");
        case Trust::unreadable:
            return QStringLiteral("Couldn't open this");
        case Trust::verified:
        case Trust::service:
            break;
    }
    return {};
}

// A word is a mention if it begins with "@" and the rest, trimmed of marks and lower-cased, is
// "team" or the first word of a member's display name. With a member Mia, "Hi @Mia, ok" gives "Hi
// " plain, "@Mia, " bold and "ok" plain.
TextRuns CommentRow::mentionRuns(const QString& displayText, const std::vector<TeamMember>& members) {
    std::set<QString> words{QStringLiteral("team")};
    for (const TeamMember& member : members) {
        const QStringList parts = q(CollabRules::displayName(member)).split(QChar(' '), Qt::SkipEmptyParts);
        words.insert(parts.isEmpty() ? QString() : parts.front().toLower());
    }
    TextRuns runs;
    // Empty pieces are kept so that the runs joined together give back the exact text: two spaces
    // in a row yield an empty piece that gets its own space again below.
    const QStringList pieces = displayText.split(QChar(' '), Qt::KeepEmptyParts);
    for (qsizetype i = 0; i < pieces.size(); ++i) {
        const QString& piece = pieces[i];
        QString text = piece;
        if (i + 1 < pieces.size()) text += QChar(' ');
        const bool mention =
            piece.startsWith(QChar('@')) && words.count(punctuationTrimmed(piece.mid(1)).toLower()) > 0;
        // Neighbouring runs of one look are one run.
        if (!runs.empty() && runs.back().bold == mention)
            runs.back().text += text;
        else
            runs.push_back({text, mention});
    }
    return runs;
}

QString CommentRow::stampText() const { return stamp_; }

CommentRow::StampFade CommentRow::stampFade() const {
    const double now = ViewClock::shared()->now();
    // Outside a fade the result is the default one, with no leaving text.
    if (!stampIn_.moving(now)) return {};
    return {leavingStamp_, stampIn_.value(now)};
}

void CommentRow::rebuild() {
    // A rebuild can start from a press on a button inside this very content, so the widget is
    // deleted later, when control is back in the event loop. It is hidden at once so that old and
    // new are not seen together.
    if (content_) {
        layout()->removeWidget(content_);
        content_->hide();
        content_->deleteLater();
    }
    // These pointers lead into the old content and must not outlive it. Parts that the new build
    // leaves out stay empty.
    parts_ = {};
    content_ = new QWidget;
    layout()->addWidget(content_);
    // A row without a model stays empty, but it still has a content widget for the next rebuild to
    // replace.
    if (!model_) return;
    const CommentsModel& model = *model_;
    // A reference for this call only: the handlers below capture `this` and read comment_ when
    // pressed.
    const Comment& c = comment_;

    const TeamMember* author = nullptr;
    for (const TeamMember& member : model.members())
        if (member.id == c.author) {
            author = &member;
            break;
        }
    // Looks among the present members first, then the former ones, and asks nameOf last. The name
    // label further down uses nameOf directly, so the two may differ.
    QString avatarName;
    if (author)
        avatarName = q(CollabRules::displayName(*author));
    else if (auto it = model.former().find(c.author); it != model.former().end())
        avatarName = q(CollabRules::name(it->second));
    else
        avatarName = q(model.nameOf(c.author));
    // My own comments are excepted, so they don't get the note when the member list lacks me.
    const bool gone = !model.isMember(c.author) && !(model.me() && *model.me() == c.author);
    const bool sending = model.pending().count(c.id) > 0;
    const TeamWorkspace::Role role = model.ws() ? model.ws()->role : TeamWorkspace::Role::member;

    auto* line = new QHBoxLayout(content_);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(10);
    // No alignment for the line itself: an aligned layout is given its size
    // hint's height, not its height for the row's width, and that cuts a
    // comment's wrapped text. The avatar alone keeps to the top.
    auto* avatar = new PersonAvatar(avatarName, 26, gone, author ? std::optional(q(author->id)) : std::nullopt,
                                    author ? q(author->photo) : std::nullopt, store_);
    parts_.avatar = avatar;
    line->addWidget(avatar, 0, Qt::AlignTop);
    auto* column = new QVBoxLayout;
    column->setSpacing(5);
    column->setContentsMargins(0, 0, 0, 0);
    line->addLayout(column, 1);

    // Who and when.
    auto* header = new QWidget;
    auto* headerLine = new QHBoxLayout(header);
    headerLine->setContentsMargins(0, 0, 0, 0);
    headerLine->setSpacing(6);
    auto* name = makeText(q(model.nameOf(c.author)), 13, QFont::Medium, Palette::ink);
    name->setObjectName(QStringLiteral("author"));
    headerLine->addWidget(name);
    if (gone) {
        parts_.goneNote = makeText(QStringLiteral("(no longer in ") + teamName(model) + QStringLiteral(")"), 12,
                                   QFont::Normal, Palette::inkTertiary);
        headerLine->addWidget(parts_.goneNote);
    }
    // Saved before stamp_ is overwritten, as it is the text that fades out.
    const QString stampWas = stamp_;
    stamp_ = sending
                 ? QStringLiteral("Sending\u2026")
                 : q(CollabRules::commentMeta(c, std::chrono::system_clock::now(), CollabRules::Calendar::current()));
    // Only a change of sending fades the stamp; a rebuild for a reaction or a
    // new name, or a time that moved on, shows the new text at once.
    const double now = ViewClock::shared()->now();
    // On the first build stampSending_ is empty, so the row appears without a fade. Later a flip
    // in either direction starts one, unless motion is reduced.
    if (stampSending_ && *stampSending_ != sending && !reduceMotion()) {
        leavingStamp_ = stampWas;
        stampIn_ = AnimatedValue(0);
        // The quick ease-out of 0.24 s, as other swaps of a text.
        stampIn_.animateTo(1, now, Animation::quick);
    } else if (!stampIn_.moving(now) || (stampSending_ && *stampSending_ != sending)) {
        // Reached when no fade runs, or when sending flipped with reduced motion, which also ends
        // a running fade. A rebuild in the middle of a fade without a flip enters neither branch,
        // and the new stamp carries the fade on.
        leavingStamp_.clear();
        stampIn_.jumpTo(1);
    }
    // Set after the comparison above, which needs the value of the previous build.
    stampSending_ = sending;
    auto* stamp = new StampText(stamp_, stampIn_.moving(now) ? leavingStamp_ : QString(), stampIn_);
    // The breathing follows the reduce-motion setting itself.
    Breathing::apply(stamp, sending, 0.5);
    parts_.stamp = stamp;
    headerLine->addWidget(stamp);
    headerLine->addStretch(1);
    parts_.header = header;
    column->addWidget(header);

    if (!c.deleted) {
        if (const QString sentence = trustSentence(c.trust); !sentence.isEmpty()) {
            parts_.trustMark = new TrustMark(sentence);
            column->addWidget(parts_.trustMark, 0, Qt::AlignLeft);
        }
    }
    if (c.replyTo) {
        auto* quote = new QWidget;
        quote->setObjectName(QStringLiteral("quote"));
        auto* quoteLine = new QHBoxLayout(quote);
        quoteLine->setContentsMargins(0, 0, 0, 0);
        quoteLine->setSpacing(8);
        auto* bar = new FilledShape(Palette::fillStrong, FilledShape::Shape::capsule);
        bar->setFixedWidth(2);
        quoteLine->addWidget(bar);
        auto* quoted = new StyledText(
            plainRuns(q(CollabRules::commentLine(model.parent(c), model.members(), model.me(), model.former()))), 12,
            QFont::Normal, Palette::inkSecondary, true);
        quoted->setObjectName(QStringLiteral("quoteText"));
        quoteLine->addWidget(quoted, 1);
        parts_.quote = quote;
        column->addWidget(quote);
    }
    // A deleted comment ends here. It keeps its header and quote but gets no text, version link,
    // reactions or actions.
    if (c.deleted) {
        auto* note = makeText(QStringLiteral("Comment deleted"), 13, QFont::Normal, Palette::inkTertiary);
        QFont italic = note->font();
        italic.setItalic(true);
        note->setFont(italic);
        parts_.deletedNote = note;
        column->addWidget(note);
        return;
    }
    // An unreadable comment has no text: no empty line for it.
    if (!c.text.empty()) {
        parts_.text =
            new MentionText(mentionRuns(q(CollabRules::displayText(c.text, model.members())), model.members()));
        column->addWidget(parts_.text);
    }

    // Without a known current version there is nothing to compare with, so no link is shown.
    if (model.currentVersion() && c.isOnEarlierVersion(model.currentVersion())) {
        auto* label = new QWidget;
        auto* labelLine = new QHBoxLayout(label);
        labelLine->setContentsMargins(0, 0, 0, 0);
        labelLine->setSpacing(4);
        auto* clock = new Symbol(QStringLiteral("clock.arrow.circlepath"), 11.5, true, Palette::accent);
        clock->setFixedSize(13, 13);
        labelLine->addWidget(clock);
        labelLine->addWidget(makeText(QStringLiteral("On an earlier version"), 11.5, QFont::Medium, Palette::accent));
        auto* link = new PlainButton(label);
        link->setObjectName(QStringLiteral("earlierVersion"));
        link->setAccessibleName(QStringLiteral("On an earlier version"));
        connect(link, &QAbstractButton::clicked, this, [this] {
            // Tested at the press, since the link appears whether or not a handler was given.
            if (model_ && showVersions_) showVersions_(model_->file());
        });
        parts_.versionLink = link;
        column->addWidget(link, 0, Qt::AlignLeft);
    }
    // A comment still being sent offers nothing to press below its text. When it leaves the
    // pending set the stamp no longer matches, and the rebuild that follows adds the chips and
    // buttons.
    if (sending) return;

    auto* actions = new QHBoxLayout;
    actions->setContentsMargins(0, 0, 0, 0);
    actions->setSpacing(6);
    // The list fixes the order of the chips, whatever order the reactions are stored in. A
    // reaction left with no people is skipped: two thumbs up, nobody at done and one love make two
    // chips.
    for (Reaction reaction : {Reaction::thumbsUp, Reaction::done, Reaction::looking, Reaction::love}) {
        auto found = c.reactions.find(reaction);
        if (found == c.reactions.end() || found->second.empty()) continue;
        const bool mine = model.hasReacted(reaction, c);
        auto* chip = new ReactionChip(
            q(std::string(rawValue(reaction))) + QChar(' ') + QString::number(qlonglong(found->second.size())), mine);
        QStringList who;
        for (const std::string& id : found->second) who << q(model.nameOf(id));
        // Qt reads a tooltip that looks like markup as rich text; names are
        // others' text.
        chip->setToolTip(who.join(QStringLiteral(", ")).toHtmlEscaped());
        chip->setAccessibleName(q(std::string(rawValue(reaction))));
        connect(chip, &QAbstractButton::clicked, this, [this, reaction] {
            // A copy: the answer replaces this row's comment while the call runs.
            if (model_) model_->react(reaction, Comment(comment_));
        });
        parts_.chips.push_back(chip);
        actions->addWidget(chip);
    }
    auto* smile = new Symbol(QStringLiteral("face.smiling"), 11, true, Palette::inkTertiary);
    smile->setFixedSize(14, 14);
    auto* react = new PlainButton(smile);
    react->setObjectName(QStringLiteral("react"));
    react->setToolTip(QStringLiteral("React"));
    react->setAccessibleName(QStringLiteral("React"));
    // A child of the button, so it goes away with the content at the next rebuild.
    auto* menu = new QMenu(react);
    for (Reaction reaction : {Reaction::thumbsUp, Reaction::done, Reaction::looking, Reaction::love})
        menu->addAction(q(std::string(rawValue(reaction))), this, [this, reaction] {
            // A copy: the answer replaces this row's comment while the call runs.
            if (model_) model_->react(reaction, Comment(comment_));
        });
    // The button is also the connection's context, so the captured pointers can't be used after it
    // is gone. popup returns at once, so no call waits here while a rebuild removes the menu.
    connect(react, &QAbstractButton::clicked, react,
            [react, menu] { menu->popup(react->mapToGlobal(QPoint(0, react->height()))); });
    parts_.react = react;
    actions->addWidget(react);

    // Appends to the action line, so the order of the calls is the order on screen. The object
    // name is the title in lower case, "Reply" giving "reply".
    auto textButton = [&](const QString& title) {
        auto* label = makeText(title, 11.5, QFont::Medium, Palette::inkTertiary);
        label->setContentsMargins(4, 0, 0, 0);
        auto* button = new PlainButton(label);
        button->setObjectName(title.toLower());
        button->setAccessibleName(title);
        actions->addWidget(button);
        return button;
    };
    parts_.reply = textButton(QStringLiteral("Reply"));
    connect(parts_.reply, &QAbstractButton::clicked, this, [this] {
        if (model_) model_->reply(Comment(comment_));
    });
    if (CollabRules::canChange(c, model.me())) {
        parts_.edit = textButton(QStringLiteral("Edit"));
        connect(parts_.edit, &QAbstractButton::clicked, this, [this] {
            if (model_) model_->edit(Comment(comment_));
        });
    }
    const bool mine = model.me() && *model.me() == c.author;
    // Whoever can manage the team may delete other people's comments as well. While my identity is
    // unknown no comment counts as mine, and the role alone decides.
    if (mine || canManage(role)) {
        parts_.remove = textButton(QStringLiteral("Delete"));
        connect(parts_.remove, &QAbstractButton::clicked, this, &CommentRow::confirmDelete);
    }
    actions->addStretch(1);
    column->addLayout(actions);
}

void CommentRow::confirmDelete() {
    // One dialog at a time: a second press while it is open does nothing.
    if (!model_ || dialog_) return;
    auto* dialog = new QMessageBox(this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(QStringLiteral("Delete this comment?"));
    // The team's name is others' text: shown as typed, never as markup.
    dialog->setTextFormat(Qt::PlainText);
    dialog->setText(QStringLiteral("Everyone on ") + teamName(*model_) +
                    QStringLiteral(" sees \u201CComment deleted\u201D in its place."));
    auto* remove = dialog->addButton(QStringLiteral("Delete"), QMessageBox::DestructiveRole);
    dialog->addButton(QMessageBox::Cancel);
    // Captures the comment as it was when the question was asked, so the answer applies to that
    // one even if the row's comment is replaced while the dialog is open.
    connect(remove, &QAbstractButton::clicked, this, [this, comment = comment_] {
        if (model_) model_->deleteComment(comment);
    });
    dialog_ = dialog;
    // Returns at once, so the answer arrives through the connection above, which has to be made
    // first. As a child of the row the dialog goes away with it.
    dialog->open();
}

}  // namespace tarnu
