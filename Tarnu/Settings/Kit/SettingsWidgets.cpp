/*
 * Builds the rows, switches, footnotes and avatars that settings panes are put together from, on
 * top of Qt layouts and the palette colours. Colours are resolved while painting, so a change
 * between light and dark needs no rebuilding. Addresses from LinkRow and Footnote both go through
 * openURL() to one replaceable opener, so a single setURLOpener() call redirects them all. Child
 * widgets are made with plain `new` and belong to their parent once a layout takes them in.
 */
#include "Tarnu/Settings/Kit/SettingsWidgets.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QTextBoundaryFinder>
#include <QTextDocument>
#include <QVBoxLayout>
#include <cmath>

#include "Tarnu/Design/Brand.h"
#include "Tarnu/Design/Environment.h"
#include "Tarnu/Design/Surfaces.h"
#include "Tarnu/Design/Symbol.h"
#include "TarnuCore/Platform/DesktopOpen.h"

#ifndef TARNU_WEBSITE_URL
// Used when the build defines no address. A build's own value must be a quoted string literal,
// because settingsLinks() passes it to QStringLiteral.
#define TARNU_WEBSITE_URL "https://tarnu.app"
#endif

namespace tarnu {
namespace {

// Rounds to the nearest whole pixel, halves away from zero: 46 stays 46, 20.5 becomes 21.
int px(double points) { return static_cast<int>(std::lround(points)); }

void desktopOpen(const QUrl& url) {
    // The address is one argument of the opener, never a command line.
    openWithDesktop(url.toString(QUrl::FullyEncoded).toStdString());
}

// The single place the current opener is kept. It returns a reference so that setURLOpener() can
// replace what openURL() calls; it starts out as desktopOpen on first use.
std::function<void(const QUrl&)>& opener() {
    static std::function<void(const QUrl&)> open = desktopOpen;
    return open;
}

// A separator under a row: 0.5 high, in from the leading edge by 14.
class Separator : public QWidget {
  public:
    explicit Separator(QWidget* parent = nullptr) : QWidget(parent) {
        // Widget heights are whole numbers, so the widget is 1 high and paintEvent() fills only
        // the upper 0.5. In a 300-wide group the line runs from 14 to the right edge, 286 long.
        setFixedHeight(1);
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        prepare(painter, this);
        painter.fillRect(QRectF(14, 0, width() - 14, 0.5), Palette::hairline.resolve(this));
    }
};

// A wrapping label in a palette colour resolved against where it is drawn,
// so a window switched between light and dark shows the matching ink.
class InkLabel : public QLabel {
  public:
    InkLabel(const QString& text, Qt::TextFormat format, double size, AdaptiveColor color)
        : QLabel(text), color_(color) {
        setTextFormat(format);
        setWordWrap(true);
        setFont(designFont(size, QFont::Normal));
    }

  protected:
    void paintEvent(QPaintEvent* event) override {
        const QColor ink = color_.resolve(this);
        // Compared first, so a repaint in an unchanged look leaves the palette alone. After a
        // switch of look, the new ink has to be set before QLabel paints, because the label takes
        // its text colour from the palette.
        if (palette().color(QPalette::WindowText) != ink) {
            QPalette changed = palette();
            changed.setColor(QPalette::WindowText, ink);
            changed.setColor(QPalette::Text, ink);
            setPalette(changed);
        }
        QLabel::paintEvent(event);
    }

  private:
    AdaptiveColor color_;
};

}  // namespace

// Lays out the texts on the left and the control on the right. A `trailing` widget becomes a child
// of the row through the layout and is deleted with it; null simply leaves the place empty.
Row::Row(const QString& title, std::optional<QString> detail, QWidget* trailing, QWidget* parent)
    : QWidget(parent), trailing_(trailing) {
    auto* line = new QHBoxLayout(this);
    line->setContentsMargins(14, 10, 14, 10);
    line->setSpacing(12);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->setContentsMargins(0, 0, 0, 0);
    texts->addWidget(makeText(title, 13, QFont::Medium, Palette::ink));
    if (detail) {
        // Details wrap; plain text, so a name in them is never read as markup.
        texts->addWidget(new InkLabel(*detail, Qt::PlainText, 12, Palette::inkSecondary));
    }
    // The stretch of 1 gives the texts all spare width, which pushes the trailing control to the
    // right edge.
    line->addLayout(texts, 1);
    line->addSpacing(16);
    if (trailing_) line->addWidget(trailing_, 0, Qt::AlignVCenter);
    setMinimumHeight(px(minimumHeight));
    // A one-line row keeps its height when the group around it grows.
    if (!detail) setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
}

RowGroup::RowGroup(std::optional<QString> label, QWidget* parent) : QWidget(parent) {
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(8);
    if (label) {
        auto* text = makeText(*label, 12, QFont::Medium, Palette::inkSecondary);
        text->setContentsMargins(2, 0, 0, 0);
        auto* holder = new QHBoxLayout;
        holder->setContentsMargins(2, 0, 0, 0);
        holder->addWidget(text);
        holder->addStretch();
        column_->addLayout(holder);
    }
    auto* content = new QWidget;
    // The rows' layout sits inside `content`, so add() can go on filling the group after
    // groupSurface() has wrapped it.
    rows_ = new QVBoxLayout(content);
    rows_->setContentsMargins(0, 0, 0, 0);
    rows_->setSpacing(0);
    surface_ = groupSurface(content, 16);
    column_->addWidget(surface_);
}

// Three calls lay out child, separator, child, separator, child: count() is 3 and separators() has
// 2 entries. The first child gets no separator before it.
void RowGroup::add(QWidget* child) {
    // A separator goes between the last entry and the new one. The ones
    // there stay: separators made again would leave the old ones drawn at
    // their places until the event loop deletes them.
    if (!children_.empty()) {
        auto* separator = new Separator;
        separators_.push_back(separator);
        rows_->addWidget(separator);
    }
    children_.push_back(child);
    rows_->addWidget(child);
}

std::vector<QWidget*> RowGroup::separators() const { return separators_; }

Switch::Switch(const QString& label, bool on, std::function<void(bool)> changed, QWidget* parent)
    : InkSwitch(label, parent) {
    // Set before connecting, so the starting state does not call `changed`. Later changes do,
    // including those made in code with setChecked().
    setChecked(on);
    // An empty function is not connected, since calling one throws std::bad_function_call.
    if (changed) connect(this, &QAbstractButton::toggled, this, [changed](bool value) { changed(value); });
}

void openURL(const QUrl& url) { opener()(url); }
void setURLOpener(std::function<void(const QUrl&)> open) {
    // An empty argument brings back the desktop opener, so the stored function is never empty and
    // openURL() can call it unchecked.
    opener() = open ? std::move(open) : std::function<void(const QUrl&)>(desktopOpen);
}

LinkRow::LinkRow(const QString& title, std::optional<QString> detail, QUrl url, QWidget* parent)
    : QAbstractButton(parent), url_(std::move(url)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    row_ =
        new Row(title, std::move(detail), new Symbol(QStringLiteral("arrow.up.right"), 11, true, Palette::inkTertiary));
    // The row covers the whole button; letting mouse events through it is what makes a click reach
    // the button underneath.
    row_->setAttribute(Qt::WA_TransparentForMouseEvents);
    layout->addWidget(row_);
    // The visible title belongs to the inner row and the button has no text of its own, so
    // assistive technologies need the name set here.
    setAccessibleName(title);
    setCursor(Qt::PointingHandCursor);
    // The opener is looked up at the click, so one set after the row was built still applies.
    connect(this, &QAbstractButton::clicked, this, [this] { openURL(url_); });
}

QSize LinkRow::sizeHint() const { return row_->sizeHint(); }

// Puts a backslash before each ASCII punctuation character: "a_b*" becomes "a\_b\*". Letters,
// spaces and line breaks pass unchanged, as do the halves of surrogate pairs, which never match
// the list.
QString markdownEscaped(const QString& text) {
    static const QString punctuation = QStringLiteral("\\`*_{}[]()<>#+-.!|~&\"'$%,/:;=?@^");
    QString out;
    // The worst case is a backslash for each character, so twice the length avoids growing the
    // string again.
    out.reserve(text.size() * 2);
    for (QChar c : text) {
        if (punctuation.contains(c)) out += QLatin1Char('\\');
        out += c;
    }
    return out;
}

QString Footnote::renderedHTML(const QString& markdown) {
    // CommonMark, not the GitHub dialect: it has no bare-address autolinks,
    // so only links we write ourselves become links.
    QTextDocument document;
    document.setMarkdown(markdown, QTextDocument::MarkdownDialectCommonMark);
    return document.toHtml();
}

WrappedText::WrappedText(const QString& text, double size, AdaptiveColor color) : QLabel(text), color_(color) {
    // Without a fixed format QLabel guesses, and text that looks like HTML would be shown as
    // markup.
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    setFont(designFont(size, QFont::Normal));
}

void WrappedText::paintEvent(QPaintEvent* event) {
    QPalette palette = this->palette();
    palette.setColor(QPalette::WindowText, color_.resolve(this));
    setPalette(palette);
    QLabel::paintEvent(event);
}

Footnote::Footnote(const QString& markdown, QWidget* parent) : QWidget(parent) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(4, 0, 4, 0);
    label_ = new InkLabel(renderedHTML(markdown), Qt::RichText, 11.5, Palette::inkTertiary);
    // With this on, QLabel would open links itself and not emit linkActivated, going around
    // openURL() and any opener set for tests.
    label_->setOpenExternalLinks(false);
    connect(label_, &QLabel::linkActivated, this, [](const QString& link) { openURL(QUrl(link)); });
    layout->addWidget(label_);
}

Avatar::Avatar(double size, std::optional<Account> account, QWidget* parent) : QWidget(parent), size_(size) {
    setFixedSize(px(size), px(size));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setAlignment(Qt::AlignCenter);
    setForeground(this, Palette::onSolid);
    // Comes last because setAccount() adds the glyph to the layout made above.
    setAccount(std::move(account));
}

void Avatar::setAccount(std::optional<Account> account) {
    // Deleting a widget also takes it out of the layout, so there is one glyph at a time. On the
    // first call the pointer is null and this does nothing.
    delete glyphWidget_;
    glyphWidget_ = nullptr;
    initial_.clear();
    if (!account) {
        glyph_ = Glyph::bracketMark;
        glyphWidget_ = new BracketMark(size_ * 0.5);
    } else {
        // A name that is present wins even when empty: an empty name gives the person symbol
        // whatever the e-mail address is. With no name, an address starting with "z" gives "Z";
        // with neither, the person symbol again.
        const std::optional<std::string>& text = account->name ? account->name : account->email;
        const QString chosen = text ? QString::fromStdString(*text) : QString();
        if (chosen.isEmpty()) {
            glyph_ = Glyph::personSymbol;
            glyphWidget_ = new Symbol(QStringLiteral("person.fill"), size_ * 0.42, false, Palette::onSolid);
        } else {
            glyph_ = Glyph::initial;
            initial_ = InitialsTile::initialOf(chosen);
            glyphWidget_ = makeText(initial_, size_ * 0.44, QFont::Medium, Palette::onSolid);
        }
    }
    layout()->addWidget(glyphWidget_);
    layout()->setAlignment(glyphWidget_, Qt::AlignCenter);
    update();
}

// Draws only the disc; the glyph is a child widget, and Qt paints children over their parent.
void Avatar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    prepare(painter, this);
    painter.fillPath(circle(rect()), Palette::solid.resolve(this));
}

QString InitialsTile::initialOf(const QString& text) {
    if (text.isEmpty()) return {};
    // Finds where the first visible character ends, so an "e" followed by a combining accent stays
    // together. The result can be longer than one character even so: "ß" in upper case is "SS".
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
    const qsizetype end = graphemes.toNextBoundary();
    return text.left(end > 0 ? end : 1).toUpper();
}

InitialsTile::InitialsTile(const QString& name, QWidget* parent) : QWidget(parent), initial_(initialOf(name)) {
    setFixedSize(48, 48);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* text = makeText(initial_, 22, QFont::Normal, Palette::onSolid, FontDesign::serif);
    text->setAlignment(Qt::AlignCenter);
    layout->addWidget(text, 0, Qt::AlignCenter);
}

void InitialsTile::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    prepare(painter, this);
    painter.fillPath(continuousRect(rect(), 13), Palette::solid.resolve(this));
}

const SettingsLinks& settingsLinks() {
    // Worked out once, on the first call. The optional addresses are left unset, so a pane that
    // checks them leaves out their rows.
    static const SettingsLinks links = [] {
        SettingsLinks made;
        // A build setting; anything but an absolute https address falls back
        // to the product's own.
        QUrl website(QStringLiteral(TARNU_WEBSITE_URL));
        // QUrl gives the scheme in lower case, so "HTTPS" passes too. A plain http address, or one
        // without a host, is replaced by the fallback.
        if (!website.isValid() || website.scheme() != QLatin1String("https") || website.host().isEmpty())
            website = QUrl(QStringLiteral("https://tarnu.app"));
        made.website = website;
        return made;
    }();
    return links;
}

}  // namespace tarnu
