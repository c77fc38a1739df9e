#pragma once

#include <QPlainTextEdit>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Tarnu/Store/DriveMounts.h"

class QScrollArea;
class QVBoxLayout;
class QAbstractButton;

namespace tarnu {

class CommentsModel;
class CommentRow;
class MentionList;
class PhotoStore;
class PlaceholderRows;
class StyledText;
class ElidedLine;

// The comment field: grows from one to five lines and then scrolls, and
// takes the mention keys while the model has suggestions (Up, Down, Tab,
// Return, Escape). Plain Return sends; Shift- and Alt-Return go to the field.
class CommentField : public QPlainTextEdit {
  public:
    explicit CommentField(CommentsModel* model, QWidget* parent = nullptr);

  protected:
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    bool acceptHighlighted();
    void fit();
    QPointer<CommentsModel> model_;
};

// The floating comments panel's content for one file: header, recent
// activity, the thread, and the composer with mention completion, on the
// panel surface inside a transparent 30-point margin (460 × 660 in all).
// It reads everything from the model and sends every action to it; the
// close control runs `onDone`. Main thread only.
class CommentsView : public QWidget {
    Q_OBJECT

  public:
    enum class Surface { glass, flat };
    struct Options {
        PhotoStore* photos = nullptr;
        std::function<void(const DriveFile&)> showVersions;
        // The flat surface of the render harness ("--render-collab") or glass.
        Surface surface = Surface::glass;
    };
    static constexpr int margin = 30;
    static constexpr QSize surfaceSize{400, 600};
    static constexpr QSize panelSize{460, 660};

    CommentsView(CommentsModel* model, std::function<void()> onDone, Options options, QWidget* parent = nullptr);
    ~CommentsView() override;
    // The surface the command line asks for.
    static Surface surfaceFor(const QStringList& arguments);

    CommentField* field() const { return field_; }
    QAbstractButton* sendButton() const { return send_; }
    QAbstractButton* closeButton() const { return close_; }
    QScrollArea* thread() const { return thread_; }
    MentionList* mentionList() const { return mentions_; }
    QWidget* surface() const { return surface_; }
    // The rows in the model's order.
    std::vector<CommentRow*> rows() const;
    // Every text the panel draws now, in order (a test reads what shows).
    QStringList shownTexts() const;

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    class Slides;
    class RowItem;

    void syncHeader();
    void syncActivity();
    void syncThread();
    void syncComposer();
    void scrollToLast();
    void scrollTo(int value);
    void leave(CommentRow* row);

    QPointer<CommentsModel> model_;
    std::function<void()> onDone_;
    Options options_;
    QWidget* surface_ = nullptr;
    QWidget* tile_ = nullptr;
    ElidedLine* fileName_ = nullptr;
    ElidedLine* filePlace_ = nullptr;
    QAbstractButton* close_ = nullptr;
    QWidget* activity_ = nullptr;
    QVBoxLayout* activityLines_ = nullptr;
    QWidget* refusalBox_ = nullptr;
    StyledText* refusal_ = nullptr;
    QScrollArea* thread_ = nullptr;
    QVBoxLayout* threadRows_ = nullptr;
    PlaceholderRows* placeholders_ = nullptr;
    StyledText* empty_ = nullptr;
    QWidget* errorBox_ = nullptr;
    StyledText* error_ = nullptr;
    QWidget* composer_ = nullptr;
    MentionList* mentions_ = nullptr;
    QWidget* banner_ = nullptr;
    ElidedLine* bannerText_ = nullptr;
    CommentField* field_ = nullptr;
    QAbstractButton* send_ = nullptr;
    std::map<std::string, CommentRow*> rows_;
    // The comment ids the rows stand for, in order: a change of them moves
    // the rows that stay.
    std::vector<std::string> shownIds_;
    std::unique_ptr<Slides> slides_;
    std::size_t shownCount_ = 0;
    // Set when the number of comments changed, until the thread reached its
    // end once its size settled; an edit or a reaction clears it.
    bool followEnd_ = false;
    bool scrolling_ = false;
};

}  // namespace tarnu
