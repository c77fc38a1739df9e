#pragma once

#include <QAbstractButton>
#include <QMessageBox>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

#include "Tarnu/Design/Animation.h"
#include "Tarnu/Design/StyledText.h"
#include "Tarnu/Store/DriveMounts.h"
#include "TarnuCore/Collaboration/Comment.h"
#include "TarnuCore/Teams/TeamTypes.h"

namespace tarnu {

class CommentsModel;
class PhotoStore;

// A comment's text with the mentions of current members picked out in the
// accent colour. The text is others' text: it is laid out as plain
// characters with formats over them (never read as markup), wraps to its
// full height and can be selected with the mouse and copied.
class MentionText : public QWidget {
  public:
    explicit MentionText(TextRuns runs, QWidget* parent = nullptr);
    QString text() const { return plainText(runs_); }
    const TextRuns& runs() const { return runs_; }
    QString selectedText() const;
    void selectAll();

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    struct Laid;
    Laid layout(int width) const;
    int cursorAt(QPoint point) const;
    TextRuns runs_;
    int anchor_ = 0, position_ = 0;
};

// One comment of the thread: avatar, who and when (or "Sending…" breathing),
// the trust mark, the quote of the comment it answers, its text with
// mentions, the earlier-version link, its reactions and what I may do with
// it. Everything is read from the model and the comment; every action is a
// call on the model. Main thread only.
class CommentRow : public QWidget {
    Q_OBJECT

  public:
    // `showVersions` opens the versions panel of the thread's file.
    CommentRow(CommentsModel* model, Comment comment, PhotoStore* store,
               std::function<void(const DriveFile&)> showVersions, QWidget* parent = nullptr);

    void setComment(const Comment& comment);
    const Comment& comment() const { return comment_; }
    bool confirmingDelete() const { return dialog_ != nullptr; }

    // The mention runs of a display text: pieces between spaces that start
    // with "@" and name a member's first name (or "team") are bold.
    static TextRuns mentionRuns(const QString& displayText, const std::vector<TeamMember>& members);
    // The sentence of a trust mark; empty for none.
    static QString trustSentence(Trust trust);

    // The parts as drawn now, for the panel and its tests; null when absent.
    struct Parts {
        QWidget* avatar = nullptr;
        QWidget* header = nullptr;
        QWidget* goneNote = nullptr;
        QWidget* stamp = nullptr;
        QWidget* trustMark = nullptr;
        QWidget* quote = nullptr;
        QWidget* deletedNote = nullptr;
        MentionText* text = nullptr;
        QAbstractButton* versionLink = nullptr;
        std::vector<QAbstractButton*> chips;
        QAbstractButton* react = nullptr;
        QAbstractButton* reply = nullptr;
        QAbstractButton* edit = nullptr;
        QAbstractButton* remove = nullptr;
    };
    const Parts& parts() const { return parts_; }
    QString stampText() const;
    // The stamp's cross-fade when a comment's sending ends (or starts again
    // for an edit): the text it replaces, and how far the new text has come
    // in (1 once only the new text shows).
    struct StampFade {
        QString leaving;
        double shown = 1;
    };
    StampFade stampFade() const;
    // The open delete confirmation, while there is one.
    QMessageBox* deleteDialog() const { return dialog_; }

  private:
    void rebuild();
    void confirmDelete();

    QPointer<CommentsModel> model_;
    Comment comment_;
    PhotoStore* store_;
    std::function<void(const DriveFile&)> showVersions_;
    QWidget* content_ = nullptr;
    Parts parts_;
    QString stamp_;
    // What the stamp showed last (unset before the first build), so that only
    // a change of sending cross-fades it, not every rebuild.
    std::optional<bool> stampSending_;
    QString leavingStamp_;
    AnimatedValue stampIn_{1};
    QPointer<QMessageBox> dialog_;
};

}  // namespace tarnu
