#pragma once

#include <QAbstractButton>
#include <QPointer>
#include <QWidget>
#include <vector>

#include "Tarnu/Collaboration/CollabRules.h"

class QVBoxLayout;

namespace tarnu {

class CommentsModel;
class PhotoStore;

// The people (and the whole team) offered while a mention is typed, above
// the comment field: one row per suggestion of the thread model, in its
// order, the model's highlighted row on a rounded tile. Picking a row writes
// the mention's token and a space into the draft, which closes the list.
// Shown only while the model has suggestions. Main thread only.
class MentionList : public QWidget {
    Q_OBJECT

  public:
    explicit MentionList(CommentsModel* model, PhotoStore* store = nullptr, QWidget* parent = nullptr);
    // Writes the suggestion into the model's draft.
    void pick(const CollabRules::Suggestion& suggestion);
    // The rows as drawn now, first to last.
    std::vector<QAbstractButton*> rows() const { return rows_; }

  private:
    void rebuild();
    void restyle();

    QPointer<CommentsModel> model_;
    PhotoStore* store_;
    QVBoxLayout* stack_;
    std::vector<QAbstractButton*> rows_;
    std::vector<CollabRules::Suggestion> shown_;
};

}  // namespace tarnu
