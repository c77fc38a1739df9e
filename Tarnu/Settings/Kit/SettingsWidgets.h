#pragma once

#include <QLabel>
#include <QString>
#include <QUrl>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>

#include "Tarnu/Design/Controls.h"
#include "Tarnu/Design/DangerButton.h"
#include "TarnuCore/Service/TarnuAPI.h"

class QVBoxLayout;

namespace tarnu {

// The small views every settings pane is built from.

// A title, an optional detail line under it and a trailing control; at least
// 46 points high. Texts are plain text, never read as markup.
class Row : public QWidget {
  public:
    Row(const QString& title, std::optional<QString> detail = std::nullopt, QWidget* trailing = nullptr,
        QWidget* parent = nullptr);
    static constexpr double minimumHeight = 46;
    QWidget* trailing() const { return trailing_; }

  private:
    QWidget* trailing_;
};

// Rows on one grouped surface with thin separators between them, under an
// optional label.
class RowGroup : public QWidget {
  public:
    explicit RowGroup(std::optional<QString> label = std::nullopt, QWidget* parent = nullptr);
    // Adds one child as the next entry; every entry but the last has a
    // separator under it.
    void add(QWidget* child);
    int count() const { return static_cast<int>(children_.size()); }
    // The separators drawn now (one fewer than the entries).
    std::vector<QWidget*> separators() const;
    QWidget* surface() const { return surface_; }

  private:
    void relayout();
    QVBoxLayout* column_;
    QWidget* surface_;
    QVBoxLayout* rows_;
    std::vector<QWidget*> children_;
    std::vector<QWidget*> separators_;
};

// The on/off switch of the settings screens; `label` names it for assistive
// technologies only (the row beside it shows the visible text).
class Switch : public InkSwitch {
  public:
    Switch(const QString& label, bool on, std::function<void(bool)> changed, QWidget* parent = nullptr);
};

// Opens a web or mail address with the desktop's opener (xdg-open, started
// directly, never through a shell). Nothing is reported back.
void openURL(const QUrl& url);
// What opens addresses; tests replace it to see what was asked for.
void setURLOpener(std::function<void(const QUrl&)> opener);

// A row that opens an address, with an arrow as its trailing view.
class LinkRow : public QAbstractButton {
  public:
    LinkRow(const QString& title, std::optional<QString> detail, QUrl url, QWidget* parent = nullptr);
    const QUrl& url() const { return url_; }
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent*) override {}

  private:
    QUrl url_;
    Row* row_;
};

// Plain text that wraps over as many lines as it needs, in one palette
// colour that follows the light or dark look.
class WrappedText : public QLabel {
  public:
    WrappedText(const QString& text, double size, AdaptiveColor color);

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    AdaptiveColor color_;
};

// Inline Markdown written by us (emphasis, code, links) as small tertiary
// text. Names that come from other people go in through `markdownEscaped`,
// so a name is shown as it is and never becomes a link or emphasis.
class Footnote : public QWidget {
  public:
    explicit Footnote(const QString& markdown, QWidget* parent = nullptr);
    QLabel* label() const { return label_; }
    // The Markdown rendered as Qt's rich text, for the label and for tests.
    static QString renderedHTML(const QString& markdown);

  private:
    QLabel* label_;
};
// `text` with every Markdown punctuation character escaped.
QString markdownEscaped(const QString& text);

// The signed-in person's round avatar `size` points wide: the initial of
// their name (else of their e-mail address) on the ink disc, the person
// symbol when the name is present but empty, the app mark signed out. The
// profile photo joins when the account screens keep photos.
class Avatar : public QWidget {
  public:
    using Account = TarnuAPI::Session::User;
    Avatar(double size, std::optional<Account> account, QWidget* parent = nullptr);
    void setAccount(std::optional<Account> account);

    enum class Glyph { initial, personSymbol, bracketMark };
    Glyph glyph() const { return glyph_; }
    // The initial shown, for Glyph::initial.
    const QString& initial() const { return initial_; }
    QWidget* glyphWidget() const { return glyphWidget_; }

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    double size_;
    Glyph glyph_ = Glyph::bracketMark;
    QString initial_;
    QWidget* glyphWidget_ = nullptr;
};

// A 48-point ink tile with the upper-cased first character of `name` (a
// whole grapheme, so an emoji stays one).
class InitialsTile : public QWidget {
  public:
    explicit InitialsTile(const QString& name, QWidget* parent = nullptr);
    const QString& initial() const { return initial_; }
    static QString initialOf(const QString& text);

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    QString initial_;
};

// The addresses the settings screens open. Only the web site is set in this
// build; rows of an absent address are not drawn.
struct SettingsLinks {
    QUrl website;
    std::optional<QUrl> feedback;
    std::optional<QUrl> privacy;
    std::optional<QUrl> releaseNotes;
};
const SettingsLinks& settingsLinks();

}  // namespace tarnu
