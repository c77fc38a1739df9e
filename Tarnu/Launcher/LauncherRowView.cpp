/*
 * Draws one launcher row and two kinds of header. setRow() takes in new state: it compares it with
 * what is bound, derives the second line, title colour and trailing label, then places the
 * children and asks for a repaint. paintEvent() draws the card, icon and second line from that
 * stored state, while the title and trailing label are child widgets. Drive and member rows also
 * depend on the host's current state, which hostMark() reduces to one value so that a change there
 * counts as a change of the row.
 */
#include "Tarnu/Launcher/LauncherRowView.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <cmath>

#include "Tarnu/Account/PhotoPaint.h"
#include "Tarnu/Account/PhotoStore.h"
#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Design/ElidedLine.h"
#include "Tarnu/Design/Metrics.h"
#include "Tarnu/Design/Progress.h"
#include "Tarnu/Design/Surfaces.h"
#include "Tarnu/Design/Symbol.h"
#include "Tarnu/Launcher/LauncherModel.h"
#include "Tarnu/Launcher/LauncherSections.h"
#include "Tarnu/Settings/Kit/SettingsWidgets.h"

namespace tarnu {

namespace {

// placeChildren() and paintEvent() both build on these, so the text column starts at 12 + 32 + 12
// = 56 in each.
constexpr double padding = 12, spacing = 12, iconSide = 32, tileRadius = 9, rowRadius = 12;
constexpr double titleSize = 14, secondSize = 12, symbolSize = 14;

QString text(const std::string& value) { return QString::fromStdString(value); }

double lineHeight(double size, QFont::Weight weight, FontDesign design = FontDesign::standard) {
    return QFontMetricsF(designFont(size, weight, design)).height();
}

// The symbol box of `size` centred in `box`, as a Symbol widget would sit.
QRectF symbolBox(const QRectF& box, double size) {
    // Rounded up to a whole side: size 14 gives 16.8, so a box of 17; size 22 gives 27.
    const double side = std::ceil(size * 1.2);
    return {box.center().x() - side / 2, box.center().y() - side / 2, side, side};
}

void paintTile(QPainter& painter, const QRectF& box, const std::string& symbol, bool outlined, const QColor& ink,
               const QWidget* widget) {
    if (outlined)
        strokeInside(painter, box, tileRadius, 1, Palette::fillStrong.resolve(widget));
    else
        painter.fillPath(continuousRect(box, tileRadius), Palette::fill.resolve(widget));
    Symbol::paint(painter, text(symbol), symbolSize, false, ink, symbolBox(box, symbolSize));
}

// `shape` is what gets filled and `box` only centres the letter, so the same code serves the
// rounded tile of a team and the disc of a member.
void paintLetter(QPainter& painter, const QRectF& box, const QPainterPath& shape, const QString& letter,
                 const QColor& fill, const QColor& ink, double size, QFont::Weight weight) {
    painter.fillPath(shape, fill);
    painter.setFont(designFont(size, weight));
    painter.setPen(ink);
    painter.drawText(box, Qt::AlignCenter, letter);
}

// Returns null for a label of kind none, and callers must allow for that. Otherwise the new widget
// belongs to `parent`.
QWidget* makeTrailing(const TrailingLabel& label, QWidget* parent) {
    QWidget* widget = nullptr;
    switch (label.kind) {
        case TrailingLabel::Kind::none:
            return nullptr;
        case TrailingLabel::Kind::chip:
            widget = new Chip(text(label.text), label.tone, label.dot, false);
            break;
        case TrailingLabel::Kind::key:
            widget = new KeyChip(text(label.text));
            break;
        case TrailingLabel::Kind::word:
            widget = makeText(text(label.text), secondSize, QFont::Normal, Palette::inkTertiary);
            break;
    }
    widget->setParent(parent);
    // Presses on the label pass through to the row, which would otherwise miss them.
    widget->setAttribute(Qt::WA_TransparentForMouseEvents);
    widget->adjustSize();
    // A child added to a parent that is already visible stays hidden until it is shown.
    widget->show();
    return widget;
}

}  // namespace

LauncherSectionHeader::LauncherSectionHeader(QWidget* parent) : QWidget(parent) {}

void LauncherSectionHeader::setTitle(const QString& title) {
    if (title == title_) return;
    title_ = title;
    update();
}

QSize LauncherSectionHeader::sizeHint() const {
    // The 8 above and 4 below are the insets paintEvent() takes off again; change them together or
    // the text loses its line height. The width is just the current one, so the hint really speaks
    // for the height.
    return {width(), static_cast<int>(std::ceil(8 + lineHeight(15, QFont::Normal, FontDesign::serif) + 4))};
}

void LauncherSectionHeader::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    prepare(painter, this);
    painter.setFont(designFont(15, QFont::Normal, FontDesign::serif));
    painter.setPen(Palette::ink.resolve(this));
    const QRectF area = QRectF(rect()).adjusted(12, 8, -12, -4);
    painter.drawText(area, Qt::AlignLeft | Qt::AlignVCenter,
                     painter.fontMetrics().elidedText(title_, Qt::ElideRight, static_cast<int>(area.width())));
}

LauncherChecklistHeader::LauncherChecklistHeader(QWidget* parent) : QWidget(parent) {}

void LauncherChecklistHeader::setCounts(int done, int total) {
    if (done == done_ && total == total_) return;
    done_ = done;
    total_ = total;
    update();
}

QString LauncherChecklistHeader::countText() const { return QString("%1 of %2").arg(done_).arg(total_); }

QSize LauncherChecklistHeader::sizeHint() const {
    // Here 12 and 6 are the insets that paintEvent() must match.
    return {width(), static_cast<int>(std::ceil(12 + lineHeight(15, QFont::Normal, FontDesign::serif) + 6))};
}

void LauncherChecklistHeader::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    prepare(painter, this);
    // Title and count share this one rectangle, one aligned left and the other right.
    const QRectF area = QRectF(rect()).adjusted(12, 12, -12, -6);
    const QFont title = designFont(15, QFont::Normal, FontDesign::serif);
    painter.setFont(title);
    painter.setPen(Palette::ink.resolve(this));
    painter.drawText(area, Qt::AlignLeft | Qt::AlignVCenter, "Get started");
    QFont counts = designFont(12, QFont::Normal);
    painter.setFont(counts);
    painter.setPen(Palette::inkTertiary.resolve(this));
    painter.drawText(area, Qt::AlignRight | Qt::AlignVCenter, countText());
}

LauncherRowView::LauncherRowView(LauncherHost& host, QWidget* parent) : QWidget(parent), host_(host) {
    // A member's photo arriving replaces the initial.
    PhotoStore::shared().observe(this, [this] {
        if (row_.kind == LauncherRow::Kind::item) update();
    });
    title_ = new ElidedLine({}, titleSize, QFont::Medium, Palette::ink, Qt::ElideMiddle);
    // The shimmer wraps the title, so placeChildren() sets the shimmer's geometry and never the
    // title's.
    shimmer_ = new Shimmer(title_, false, this);
    shimmer_->setAttribute(Qt::WA_TransparentForMouseEvents);
    title_->setAttribute(Qt::WA_TransparentForMouseEvents);
}

const QString& LauncherRowView::title() const { return title_->text(); }

QString LauncherRowView::secondLineOf(const LauncherRow& row) {
    // Tested before the compact check, so a setup row with its item shows the hint whether or not
    // it is compact.
    if (row.kind == LauncherRow::Kind::setup)
        if (const auto* item = row.as<ChecklistItem>()) return text(checklistHint(*item));
    if (isCompactRow(row)) return {};
    return text(row.detail.value_or(row.location()));
}

// False for an item without a drive. A workspace id is looked up in the host's list before its
// drives are asked for, so an item whose workspace is not listed counts as not connected.
bool LauncherRowView::driveConnected(LauncherHost& host, const PageItem& item) {
    if (!item.drive) return false;
    LauncherDrives* drives = &host.personalDrives();
    if (item.workspaceId) {
        bool known = false;
        for (const auto& team : host.workspaces()) known = known || team.id == *item.workspaceId;
        drives = known ? host.teamDrives(*item.workspaceId) : nullptr;
    }
    return drives && drives->isMounted(*item.drive);
}

bool LauncherRowView::isMe(LauncherHost& host, const TeamMember& member) {
    const auto me = host.me();
    if (!me) return false;
    // Either match is enough: the same id, or the same email whatever its case.
    return me->id == member.id ||
           QString::fromStdString(me->email).compare(text(member.email), Qt::CaseInsensitive) == 0;
}

// No value means the row's picture does not depend on the host. For a drive the value says whether
// it is connected, for a member whether it is the user; both change the colours in paintIcon().
std::optional<bool> LauncherRowView::hostMark(LauncherHost& host, const LauncherRow& row) {
    if (row.kind != LauncherRow::Kind::item) return std::nullopt;
    const auto* item = row.as<PageItem>();
    if (!item) return std::nullopt;
    if (item->which == PageItem::Case::drive) return driveConnected(host, *item);
    if (item->which == PageItem::Case::member && item->member) return isMe(host, *item->member);
    return std::nullopt;
}

void LauncherRowView::setRow(const LauncherRow& row, bool selected, bool picked, bool next) {
    // A row bound again to what it already draws keeps its picture: on a
    // change of selection only the two rows whose selection changed repaint.
    auto mark = hostMark(host_, row);
    // `bound_` keeps the first call from returning early when the row happens to equal the default
    // one. The mark is compared because a drive can be mounted while its row stays equal: stored
    // false against true now goes on to repaint.
    if (bound_ && selected == selected_ && picked == picked_ && next == next_ && mark == hostMark_ && row == row_)
        return;
    bound_ = true;
    hostMark_ = mark;
    // Has to be worked out before `row_` is overwritten.
    const bool sizeChanged = isCompactRow(row) != isCompactRow(row_);
    row_ = row;
    selected_ = selected;
    picked_ = picked;
    next_ = next;
    second_ = secondLineOf(row_);
    title_->setText(text(row_.title), next_ ? Palette::inkSecondary : Palette::ink);
    shimmer_->setActive(next_);
    auto label = trailingLabel(row_, selected_);
    // The label depends on the selection as well as the row, and its widget is rebuilt only when
    // the label differs. The second test covers a label equal to the stored one for which no
    // widget exists yet.
    if (!(label == trailing_) || (!trailingWidget_ && label.kind != TrailingLabel::Kind::none)) {
        delete trailingWidget_;
        trailing_ = label;
        trailingWidget_ = makeTrailing(trailing_, this);
    }
    // Makes a surrounding layout ask for sizeHint() again, since compact and full rows differ in
    // height.
    if (sizeChanged) updateGeometry();
    // New text or a new label changes the layout without a resize event, so the children are
    // placed here too.
    placeChildren();
    update();
}

QSize LauncherRowView::sizeHint() const {
    return {width(), static_cast<int>(isCompactRow(row_) ? compactRowHeight : rowHeight)};
}

void LauncherRowView::resizeEvent(QResizeEvent*) { placeChildren(); }

// Works from the right edge inwards. In a row 400 wide without a label, the title may run from 56
// to 376; a label 40 wide sits at 348 and moves that limit to 336.
void LauncherRowView::placeChildren() {
    double right = width() - padding;
    if (trailingWidget_) {
        const QSize size = trailingWidget_->sizeHint();
        trailingWidget_->setGeometry(static_cast<int>(right - size.width()), (height() - size.height()) / 2,
                                     size.width(), size.height());
        right -= size.width() + spacing;
    } else {
        right -= spacing;
    }
    const double left = padding + iconSide + spacing;
    const double titleHeight = lineHeight(titleSize, QFont::Medium);
    // The lines are centred as one block, with a gap of 2 between title and second line. Heights
    // 18 and 15 in a row of 50 make a block of 35, whose top of 7.5 is rounded to 8.
    const double column = second_.isEmpty() ? titleHeight : titleHeight + 2 + lineHeight(secondSize, QFont::Normal);
    const double top = (height() - column) / 2;
    // Takes no more than the title's own width, so the shimmer does not run on past the text. The
    // inner max keeps a very narrow row from giving a negative width.
    const double wanted = std::min<double>(title_->sizeHint().width(), std::max(0.0, right - left));
    shimmer_->setGeometry(static_cast<int>(left), static_cast<int>(std::round(top)), static_cast<int>(wanted),
                          static_cast<int>(std::ceil(titleHeight)));
}

// Cases that return have drawn their own icon, or deliberately leave the box empty when the row's
// payload is absent; cases that break get the plain filled tile at the end.
void LauncherRowView::paintIcon(QPainter& painter, const QRectF& box) {
    using Kind = LauncherRow::Kind;
    const QColor secondary = Palette::inkSecondary.resolve(this);
    switch (row_.kind) {
        case Kind::file:
        case Kind::local:
        case Kind::folder:
        case Kind::application: {
            const QIcon icon = IconCache::shared().icon(row_);
            const QRectF inner = box.adjusted(1, 1, -1, -1);
            // A null icon falls back to a symbol, so the row still shows its kind.
            if (!icon.isNull()) {
                painter.setRenderHint(QPainter::SmoothPixmapTransform);
                icon.paint(&painter, inner.toRect());
            } else {
                const QString name = row_.kind == Kind::folder ? "folder" : "doc";
                Symbol::paint(painter, name, 22, false, secondary, symbolBox(box, 22));
            }
            return;
        }
        case Kind::setup:
            if (const auto* item = row_.as<ChecklistItem>())
                paintTile(painter, box, checklistSymbol(*item), true, secondary, this);
            return;
        case Kind::page:
            // Only a team page shows an initial; other pages break to the common tile.
            if (const auto* page = row_.as<LauncherPage>(); page && page->which == LauncherPage::Case::team) {
                paintLetter(painter, box, continuousRect(box, tileRadius), InitialsTile::initialOf(text(row_.title)),
                            Palette::fill.resolve(this), secondary, 14, QFont::DemiBold);
                return;
            }
            break;
        case Kind::item:
            if (const auto* item = row_.as<PageItem>()) {
                switch (item->which) {
                    case PageItem::Case::drive: {
                        const bool on = driveConnected(host_, *item);
                        paintTile(painter, box, "externaldrive", false,
                                  (on ? Palette::inkSecondary : Palette::inkTertiary).resolve(this), this);
                        return;
                    }
                    case PageItem::Case::member:
                        if (item->member) {
                            // The member's photo once the store has it (asking starts its
                            // fetch), else the disc with the initial.
                            const auto& member = *item->member;
                            if (member.photo) {
                                auto image = PhotoStore::shared().image(text(member.id), text(*member.photo));
                                if (image && !image->isNull()) {
                                    paintPersonPhoto(painter, box, *image, this);
                                    return;
                                }
                            }
                            // The email stands in for an absent name, and "?" for text that yields
                            // no initial.
                            QString initial = InitialsTile::initialOf(text(member.name.value_or(member.email)));
                            if (initial.isEmpty()) initial = "?";
                            const bool me = isMe(host_, member);
                            paintLetter(painter, box, circle(box), initial,
                                        (me ? Palette::solid : Palette::fillStrong).resolve(this),
                                        (me ? Palette::onSolid : Palette::ink).resolve(this), 13, QFont::Medium);
                        }
                        return;
                    case PageItem::Case::invited: {
                        QPen pen(withAlpha(Palette::inkTertiary.resolve(this), 0.7), 1);
                        // Dash lengths count in pen widths; at width 1 that is 2.5 drawn and 2.5
                        // left open.
                        pen.setDashPattern({2.5, 2.5});
                        painter.setPen(pen);
                        painter.setBrush(Qt::NoBrush);
                        // The stroke straddles its path, so half a pen width of inset keeps it
                        // within the box.
                        painter.drawEllipse(box.adjusted(0.5, 0.5, -0.5, -0.5));
                        Symbol::paint(painter, "envelope", 12, true, secondary, symbolBox(box, 12));
                        return;
                    }
                    case PageItem::Case::newDrive:
                    case PageItem::Case::invite:
                        paintTile(painter, box, rowSymbol(row_), true, secondary, this);
                        return;
                }
            }
            return;
        default:
            break;
    }
    paintTile(painter, box, rowSymbol(row_), false, secondary, this);
}

void LauncherRowView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    prepare(painter, this);
    const QRectF whole = QRectF(rect());
    // Selection wins over a pick: a row that is both gets the card, not the flat fill.
    if (selected_) {
        // The raised card, its soft shadow kept inside the row so that
        // neighbouring rows do not paint over it.
        const QRectF card = whole.adjusted(1, 0, -1, -2);
        const QColor shade = Palette::shadow.resolve(this);
        // The rings overlap, so the shade is denser next to the card and fades outwards.
        for (int ring = 2; ring >= 1; --ring)
            painter.fillPath(continuousRect(card.adjusted(0, ring, 0, ring), rowRadius), withAlpha(shade, 0.35 / 3));
        paintRaisedFill(painter, card, rowRadius, this);
        QLinearGradient edge(card.topLeft(), card.bottomLeft());
        edge.setColorAt(0, Palette::highlight.resolve(this));
        edge.setColorAt(1, Palette::hairline.resolve(this));
        strokeInside(painter, card, rowRadius, metrics::raisedBorder, edge);
    } else if (picked_) {
        painter.fillPath(continuousRect(whole, rowRadius), Palette::fill.resolve(this));
    }
    const QRectF box(padding, (height() - iconSide) / 2, iconSide, iconSide);
    // paintIcon() changes the pen, brush and render hints, which must not carry over to the text.
    painter.save();
    paintIcon(painter, box);
    painter.restore();
    if (!second_.isEmpty()) {
        // The second line hangs from the geometry placeChildren() gave the shimmer, and `right`
        // repeats the limit worked out there; keep the two in step.
        const QRect title = shimmer_->geometry();
        const double left = padding + iconSide + spacing;
        const double right = trailingWidget_ ? trailingWidget_->x() - spacing : width() - padding - spacing;
        // QRect::bottom() is one less than the real edge, hence the + 1 before the gap of 2. A
        // title at 8 with height 18 has bottom() 25, and the line starts at 28.
        const QRectF line(left, title.bottom() + 1 + 2, std::max(0.0, right - left),
                          lineHeight(secondSize, QFont::Normal));
        painter.setFont(designFont(secondSize, QFont::Normal));
        painter.setPen(Palette::inkTertiary.resolve(this));
        const int width = static_cast<int>(line.width());
        // Eliding measures text, so the result is kept until the text, width or font changes.
        // Cutting on the left leaves the end of a path readable.
        if (elided_.text != second_ || elided_.width != width || elided_.font != painter.font())
            elided_ = {second_, width, painter.font(), painter.fontMetrics().elidedText(second_, Qt::ElideLeft, width)};
        painter.drawText(line, Qt::AlignLeft | Qt::AlignVCenter, elided_.shown);
    }
}

// Acts on the press, not the release, and translates Qt's modifiers into the bits
// LauncherModel::click() tests. Both may be set at once.
void LauncherRowView::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    int modifiers = 0;
    if (event->modifiers() & Qt::ShiftModifier) modifiers |= LauncherModel::shift;
    if (event->modifiers() & Qt::ControlModifier) modifiers |= LauncherModel::command;
    emit clicked(modifiers);
}

// Qt sends an ordinary press first and this event in place of the second, so a double click emits
// clicked() once and then doubleClicked().
void LauncherRowView::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mouseDoubleClickEvent(event);
    emit doubleClicked();
}

}  // namespace tarnu
