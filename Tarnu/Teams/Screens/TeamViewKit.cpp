/*
 * Lays out and paints the shared pieces of the team screens from values their callers pass in.
 * PersonLine picks MemberAvatar or InviteMark as its picture and puts the texts and the caller's
 * controls beside it. TeamSheet arranges the caller's content and action around its own cancel
 * button. SendButton also animates: setLit sets an animated value going, the shared view clock
 * drives the frames, and paintEvent draws the current blend and ends the frames once it rests.
 */
#include "Tarnu/Teams/Screens/TeamViewKit.h"

#include <QBoxLayout>
#include <QKeyEvent>
#include <QPainter>

#include "Tarnu/Design/Controls.h"
#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Design/Environment.h"
#include "Tarnu/Design/Glyph.h"
#include "Tarnu/Design/Surfaces.h"
#include "Tarnu/Design/ViewClock.h"
#include "Tarnu/Settings/Kit/SettingsWidgets.h"

namespace tarnu {
namespace {

constexpr double avatarSize = 32;
// The header's sizeHint repeats this 28 as a literal, so the two change together.
constexpr double sendSize = 28;

// A free function because PersonPhoto takes its finished look in its constructor, before any
// member of MemberAvatar could be used.
PersonPhoto::Look avatarLook(const QString& email, bool isMe, const std::optional<QString>& name,
                             const std::optional<QString>& userID, const std::optional<QString>& photo) {
    PersonPhoto::Look look;
    look.userID = userID;
    look.photo = photo;
    look.initial = MemberAvatar::initialFor(name, email);
    look.size = avatarSize;
    // Only the signed-in person stands out; everyone else gets the same disc.
    look.ink = isMe ? Palette::onSolid : Palette::ink;
    look.fill = isMe ? Palette::solid : Palette::fillStrong;
    look.font = designFont(13, QFont::Medium);
    return look;
}

}  // namespace

MemberAvatar::MemberAvatar(const QString& email, bool isMe, const std::optional<QString>& name,
                           const std::optional<QString>& userID, const std::optional<QString>& photo, QWidget* parent)
    : PersonPhoto(avatarLook(email, isMe, name, userID, photo), parent) {}

QString MemberAvatar::initialFor(const std::optional<QString>& name, const QString& email) {
    // The name is chosen before its length is looked at: an empty name is "?".
    const QString& source = name ? *name : email;
    // One user-perceived character, so an accented or surrogate letter stays whole.
    return source.isEmpty() ? QStringLiteral("?") : InitialsTile::initialOf(source);
}

void RoundedFill::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    prepare(painter, this);
    painter.fillPath(continuousRect(QRectF(rect()), 12), fill_.resolve(this));
}

InviteMark::InviteMark(QWidget* parent) : QWidget(parent) {
    setFixedSize(int(avatarSize), int(avatarSize));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* envelope = new Glyph(QStringLiteral("envelope"), 12, Palette::inkSecondary);
    layout->addWidget(envelope, 0, Qt::AlignCenter);
}

void InviteMark::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    prepare(painter, this);
    QPen pen(withAlpha(Palette::inkTertiary.resolve(this), 0.7), 1);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    // The 1-wide pen is centred on its path, so the half-unit inset keeps the stroke within 0 to
    // 32 instead of clipped at the widget's edge.
    painter.drawEllipse(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
}

QString PersonLine::titleFor(const Person& person) { return person.name ? *person.name : person.email; }

QString PersonLine::detailFor(const Person& person) {
    if (!person.name) return person.detail;
    return person.email + QStringLiteral(" \u00B7 ") + person.detail;
}

// `trailing` may be null; otherwise the layout makes it a child of this line, which deletes it
// along with itself. A pending person gets the envelope even when a photo is known.
PersonLine::PersonLine(Person person, QWidget* trailing, QWidget* parent) : QWidget(parent), trailing_(trailing) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 11, 16, 11);
    row->setSpacing(12);
    if (person.pending)
        picture_ = new InviteMark;
    else
        picture_ = new MemberAvatar(person.email, person.isMe, person.name, person.userID, person.photo);
    row->addWidget(picture_, 0, Qt::AlignVCenter);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(6);
    title_ = new StyledText(plainRuns(titleFor(person)), 14, QFont::Medium, Palette::ink, false);
    titleRow->addWidget(title_);
    if (person.isMe) {
        you_ = new Chip(QStringLiteral("You"), Chip::Tone::good);
        titleRow->addWidget(you_, 0, Qt::AlignVCenter);
    }
    titleRow->addStretch(1);
    texts->addLayout(titleRow);
    detail_ = new StyledText(plainRuns(detailFor(person)), 12, QFont::Normal, Palette::inkSecondary, false);
    texts->addWidget(detail_);
    row->addLayout(texts, 1);
    // At least 12 points before the controls, which never give way.
    row->addSpacing(12);
    if (trailing_) {
        trailing_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        row->addWidget(trailing_, 0, Qt::AlignVCenter);
    }
}

// `content`, `action` and `error` may each be absent and then add nothing. The layout makes the
// passed widgets children of the sheet, so deleting the sheet deletes them too.
TeamSheet::TeamSheet(TextRuns title, const QString& detail, const std::optional<QString>& error, const QString& cancel,
                     std::function<void()> onCancel, QWidget* content, QWidget* action, QWidget* parent)
    : QWidget(parent) {
    setFixedWidth(440);
    setAutoFillBackground(false);
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(24, 24, 24, 24);
    stack->setSpacing(14);
    title_ = new StyledText(std::move(title), 24, QFont::Normal, Palette::ink, true);
    title_->setFont(designFont(24, QFont::Normal, FontDesign::serif, -0.3));
    stack->addWidget(title_);
    stack->addWidget(new StyledText(plainRuns(detail), 13, QFont::Normal, Palette::inkSecondary, true));
    if (content) stack->addWidget(content);
    if (error) {
        error_ = new StyledText(plainRuns(*error), 12, QFont::Normal, Palette::danger, true);
        stack->addWidget(error_);
    }
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    cancel_ = new TileButton(cancel, true);
    connect(cancel_, &QAbstractButton::clicked, this, [onCancel] {
        if (onCancel) onCancel();
    });
    buttons->addWidget(cancel_);
    if (action) buttons->addWidget(action);
    stack->addLayout(buttons);
}

// Qt hands a key up to the sheet when the focused child does not take it. click() gives Escape the
// same path as the mouse, and returning without the base call keeps the event accepted, so an
// enclosing dialog does not act on it as well.
void TeamSheet::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        cancel_->click();
        return;
    }
    QWidget::keyPressEvent(event);
}

// `label` must not be null, since setLabel uses it unchecked. The member starts as null so that
// the first setLabel call finds nothing to remove, and the layout is installed before that call
// because setLabel adds to it.
SendButton::SendButton(QWidget* label, QWidget* parent) : QAbstractButton(parent), label_(nullptr) {
    setFixedSize(int(sendSize), int(sendSize));
    setCursor(Qt::PointingHandCursor);
    setForeground(this, Palette::inkTertiary);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    setLabel(label);
    // A press dims the whole button, its label included, at once.
    connect(this, &QAbstractButton::pressed, this, [this] { setDesignOpacity(this, 0.7); });
    connect(this, &QAbstractButton::released, this, [this] { setDesignOpacity(this, 1.0); });
}

void SendButton::setLabel(QWidget* label) {
    if (label_) {
        layout()->removeWidget(label_);
        label_->deleteLater();
    }
    label_ = label;
    label_->setAttribute(Qt::WA_TransparentForMouseEvents);
    static_cast<QHBoxLayout*>(layout())->addWidget(label_, 0, Qt::AlignCenter);
}

// lit_ and the foreground switch at once, while the disc follows through amount_. The early return
// keeps repeated calls with the same state from restarting the animation.
void SendButton::setLit(bool lit) {
    if (lit == lit_) return;
    lit_ = lit;
    setForeground(this, lit ? Palette::onSolid : Palette::inkTertiary);
    auto* clock = ViewClock::shared();
    amount_.animateTo(lit ? 1 : 0, clock->now(), Animation::unlessReduced(Animation::quick, reduceMotion()));
    if (amount_.moving(clock->now())) clock->startFrames(this);
    update();
}

double SendButton::litAmount() const { return amount_.value(ViewClock::shared()->now()); }

// The widget is a 28 square but only its disc takes clicks: the point (2, 2) lies about 17 from
// the centre at (14, 14), beyond the radius of 14, so it misses.
bool SendButton::hitButton(const QPoint& pos) const { return circle(rect()).contains(pos); }

void SendButton::paintEvent(QPaintEvent*) {
    auto* clock = ViewClock::shared();
    const double t = amount_.value(clock->now());
    // Ends the frames that setLit started, at the first paint that finds the value at rest.
    if (!amount_.moving(clock->now())) clock->stopFrames(this);
    QPainter painter(this);
    prepare(painter, this);
    // The faint disc blends into the ink disc as the button lights.
    const QColor faint = Palette::fill.resolve(this), ink = Palette::solid.resolve(this);
    // Linear blend per channel, alpha included: from 0.2 to 1.0 at t = 0.25 gives 0.2 + 0.8 * 0.25
    // = 0.4.
    auto mix = [t](double a, double b) { return a + (b - a) * t; };
    QColor fill = QColor::fromRgbF(mix(faint.redF(), ink.redF()), mix(faint.greenF(), ink.greenF()),
                                   mix(faint.blueF(), ink.blueF()), mix(faint.alphaF(), ink.alphaF()));
    painter.fillPath(circle(rect()), fill);
}

}  // namespace tarnu
