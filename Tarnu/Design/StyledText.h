#pragma once

#include <QFont>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <optional>
#include <vector>

#include "Tarnu/Design/Palette.h"

namespace tarnu {

// One run of a styled text: plain characters, bold or not. A run is never
// read as markup, so a name or an address shows exactly as it was given.
struct TextRun {
    QString text;
    bool bold = false;
    bool operator==(const TextRun&) const = default;
};
using TextRuns = std::vector<TextRun>;

// The runs of one of our own templates: text between double asterisks is
// bold, and "%1" to "%9" take the matching argument as a plain run in the
// style around the placeholder. Arguments are never scanned for asterisks or
// placeholders, so only the template decides what is bold.
TextRuns templateRuns(const QString& markup, const QStringList& arguments = {});
TextRuns plainRuns(const QString& text);
QString plainText(const TextRuns& runs);

// A text of styled runs drawn as plain characters (never as rich text). On
// one line it is shortened in the middle when it does not fit; wrapping, it
// takes as many lines as its width needs.
class StyledText : public QWidget {
  public:
    StyledText(TextRuns runs, double size, QFont::Weight weight, AdaptiveColor color, bool wraps,
               QWidget* parent = nullptr);

    void setRuns(TextRuns runs);
    const TextRuns& runs() const { return runs_; }
    QString text() const { return plainText(runs_); }
    // What one line shows at the current width (the whole text when it fits).
    QString shownText() const;
    void setColor(AdaptiveColor color);
    AdaptiveColor color() const { return color_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return wraps_; }
    int heightForWidth(int width) const override;

  protected:
    void paintEvent(QPaintEvent*) override;
    void changeEvent(QEvent* event) override;

  private:
    QFont boldFont() const;
    TextRuns elided(int width) const;
    TextRuns runs_;
    AdaptiveColor color_;
    bool wraps_;
};

}  // namespace tarnu
