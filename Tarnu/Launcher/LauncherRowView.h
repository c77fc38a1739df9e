#pragma once

#include <QFont>
#include <QWidget>
#include <optional>

#include "Tarnu/Launcher/LauncherLabels.h"
#include "Tarnu/Launcher/LauncherRows.h"

namespace tarnu {

class ElidedLine;
class Shimmer;

// A section header of the launcher's list: the text in the 15-point serif ink.
class LauncherSectionHeader : public QWidget {
  public:
    explicit LauncherSectionHeader(QWidget* parent = nullptr);
    void setTitle(const QString& title);
    const QString& title() const { return title_; }
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    QString title_;
};

// The getting-started header: "Get started" and how many of the steps are done.
class LauncherChecklistHeader : public QWidget {
  public:
    explicit LauncherChecklistHeader(QWidget* parent = nullptr);
    void setCounts(int done, int total);
    QString countText() const;
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    int done_ = 0;
    int total_ = 5;
};

// One launcher row, refilled in place as the list's window moves: the icon,
// the title with the second line under it, and the trailing chip, key or
// word. Names and paths from catalogues and other people are drawn as plain
// text. The row runs nothing itself; it reports clicks.
class LauncherRowView : public QWidget {
    Q_OBJECT
  public:
    explicit LauncherRowView(LauncherHost& host, QWidget* parent = nullptr);

    void setRow(const LauncherRow& row, bool selected, bool picked, bool next);
    const LauncherRow& row() const { return row_; }
    bool selected() const { return selected_; }
    bool picked() const { return picked_; }
    bool next() const { return next_; }
    const QString& title() const;
    // The line under the title; empty for one-line rows.
    const QString& secondLine() const { return second_; }
    const TrailingLabel& trailing() const { return trailing_; }
    QWidget* trailingWidget() const { return trailingWidget_; }
    Shimmer* shimmer() const { return shimmer_; }

    // The second line's text for a row.
    static QString secondLineOf(const LauncherRow& row);
    // Whether a drive item's drive is connected, by its workspace's list.
    static bool driveConnected(LauncherHost& host, const PageItem& item);
    // Whether a member item is the signed-in person (by id, or e-mail in any case).
    static bool isMe(LauncherHost& host, const TeamMember& member);
    // What a row's icon reads from the host beside the row: a drive item's
    // connection, a member item's being the signed-in person; none otherwise.
    static std::optional<bool> hostMark(LauncherHost& host, const LauncherRow& row);

    QSize sizeHint() const override;

  signals:
    void clicked(int modifiers);
    void doubleClicked();

  protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

  private:
    void placeChildren();
    void paintIcon(QPainter& painter, const QRectF& box);

    // The second line as last drawn: shortened once per text, width and font.
    struct Elided {
        QString text;
        int width = -1;
        QFont font;
        QString shown;
    };

    LauncherHost& host_;
    bool bound_ = false;
    std::optional<bool> hostMark_;
    Elided elided_;
    LauncherRow row_;
    bool selected_ = false;
    bool picked_ = false;
    bool next_ = false;
    QString second_;
    TrailingLabel trailing_;
    QWidget* trailingWidget_ = nullptr;
    ElidedLine* title_;
    Shimmer* shimmer_;
};

}  // namespace tarnu
