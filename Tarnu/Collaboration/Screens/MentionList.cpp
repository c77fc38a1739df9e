/*
 * Shows the model's mention suggestions as a column of clickable rows and writes the picked one
 * into the draft. Changes to the draft, the members, the workspace or the signed-in user run a
 * rebuild, while a moved highlight only restyles the rows already there. The rows stand in the
 * same order as the suggestions, so the model's highlighted index applies to both. The widget
 * hides itself when there is nothing to suggest.
 */
#include "Tarnu/Collaboration/Screens/MentionList.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "Tarnu/Collaboration/CommentsModel.h"
#include "Tarnu/Collaboration/Screens/PersonAvatar.h"
#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Design/Surfaces.h"
#include "Tarnu/Design/Symbol.h"

namespace tarnu {

namespace {

constexpr double rowHeight = 32;
constexpr double avatarSize = 22;

// The everyone entry's mark: the people symbol on a faint disc.
class TeamMark : public QWidget {
  public:
    explicit TeamMark(QWidget* parent = nullptr) : QWidget(parent) { setFixedSize(int(avatarSize), int(avatarSize)); }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        prepare(painter, this);
        painter.fillPath(circle(rect()), Palette::fill.resolve(this));
        Symbol::paint(painter, QStringLiteral("person.3"), 10, true, Palette::inkSecondary.resolve(this), rect());
    }
};

// One suggestion: a plain button whose whole rectangle takes clicks, on the
// rounded tile while highlighted.
class MentionRow : public QAbstractButton {
  public:
    explicit MentionRow(QWidget* parent = nullptr) : QAbstractButton(parent) {
        setFixedHeight(int(rowHeight));
        setCursor(Qt::PointingHandCursor);
        // A click must not take the keyboard focus away from the field being typed in.
        setFocusPolicy(Qt::NoFocus);
    }
    void setHighlighted(bool on) {
        if (highlighted_ == on) return;
        highlighted_ = on;
        update();
    }
    bool highlighted() const { return highlighted_; }

  protected:
    // Paints only the highlight tile; the avatar and the texts are child widgets laid out on top.
    void paintEvent(QPaintEvent*) override {
        if (!highlighted_) return;
        QPainter painter(this);
        prepare(painter, this);
        painter.fillPath(continuousRect(rect(), 8), Palette::fill.resolve(this));
    }

  private:
    bool highlighted_ = false;
};

}  // namespace

MentionList::MentionList(CommentsModel* model, PhotoStore* store, QWidget* parent)
    : QWidget(parent), model_(model), store_(store) {
    setObjectName(QStringLiteral("mentionList"));
    setAccessibleName(QStringLiteral("Mention suggestions"));
    auto* content = new QWidget;
    stack_ = new QVBoxLayout(content);
    stack_->setContentsMargins(5, 5, 5, 5);
    stack_->setSpacing(2);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(groupSurface(content, 12));
    // Without a model nothing is connected, and the rebuild below leaves an empty, hidden list.
    if (model) {
        for (auto signal : {&CommentsModel::draftChanged, &CommentsModel::membersChanged, &CommentsModel::wsChanged,
                            &CommentsModel::meChanged})
            connect(model, signal, this, &MentionList::rebuild);
        connect(model, &CommentsModel::highlightedChanged, this, &MentionList::restyle);
    }
    rebuild();
}

// Replaces the whole draft with the text that has the mention inserted. The rows are not touched
// here; they follow the model's signals.
void MentionList::pick(const CollabRules::Suggestion& suggestion) {
    if (!model_) return;
    model_->setDraft(CollabRules::insert(suggestion, model_->draft(), model_->members()));
}

void MentionList::rebuild() {
    std::vector<CollabRules::Suggestion> now = model_ ? model_->suggestions() : std::vector<CollabRules::Suggestion>{};
    // Unchanged suggestions keep their row widgets, so typing on does not recreate them. An empty
    // list always goes on, because the widget still has to be hidden at the end.
    if (now == shown_ && !rows_.empty()) return restyle();
    shown_ = std::move(now);
    // A clicked row is still running its click: rows go once it returns.
    for (auto* row : rows_) {
        stack_->removeWidget(row);
        // Deletion waits for the event loop, so the old row is hidden now; otherwise it could show
        // among the new ones until then.
        row->hide();
        row->deleteLater();
    }
    rows_.clear();
    for (const auto& suggestion : shown_) {
        auto* row = new MentionRow;
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(8, 0, 8, 0);
        line->setSpacing(9);
        QString title, detail;
        if (suggestion.kind == CollabRules::Suggestion::Kind::team) {
            line->addWidget(new TeamMark);
            title = QStringLiteral("@team");
            // model_ is not null here: without a model the suggestions are empty and this loop
            // does not run.
            const std::optional<TeamWorkspace>& team = model_->ws();
            detail = QStringLiteral("Everyone in ") +
                     (team ? QString::fromStdString(team->name) : QStringLiteral("the team"));
        } else {
            const TeamMember& member = suggestion.member;
            title = QString::fromStdString(CollabRules::displayName(member));
            detail = QString::fromStdString(member.email);
            // Keeps a missing photo apart from an empty text when converting to QString.
            auto toQ = [](const std::optional<std::string>& text) {
                return text ? std::optional(QString::fromStdString(*text)) : std::nullopt;
            };
            line->addWidget(new PersonAvatar(title, avatarSize, false, QString::fromStdString(member.id),
                                             toQ(member.photo), store_));
        }
        // Names and addresses are drawn as plain text.
        line->addWidget(makeText(title, 13, QFont::Medium, Palette::ink));
        line->addWidget(makeText(detail, 12, QFont::Normal, Palette::inkSecondary));
        line->addStretch(1);
        const QString token = QString::fromStdString(
            CollabRules::mentionText(suggestion, model_ ? model_->members() : std::vector<TeamMember>{}));
        row->setObjectName(QStringLiteral("mention ") + token);
        row->setAccessibleName(title);
        // The suggestion is captured by value. Picking changes the draft, which can lead to a
        // rebuild that replaces shown_ while this click is still running, and a reference into it
        // would dangle.
        connect(row, &QAbstractButton::clicked, this, [this, suggestion] { pick(suggestion); });
        stack_->addWidget(row);
        rows_.push_back(row);
    }
    setVisible(!shown_.empty());
    restyle();
}

void MentionList::restyle() {
    // Minus one matches no row, so without a model nothing is highlighted.
    const int highlighted = model_ ? model_->highlighted() : -1;
    for (std::size_t i = 0; i < rows_.size(); ++i)
        static_cast<MentionRow*>(rows_[i])->setHighlighted(int(i) == highlighted);
}

}  // namespace tarnu
