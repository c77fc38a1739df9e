/*
 * Keeps one audience value and draws two option buttons from it, with a people editor below when
 * the audience is a list. Clicks and editor callbacks compute a new audience from the current one
 * and hand it to choose, which stores it, rebuilds the body and then reports it. setAudience takes
 * the same path without the report. The options and the editor are made anew on each rebuild, so
 * pointers to them hold only until the next change.
 */
#include "Tarnu/DriveAccess/Views/AudiencePicker.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>
#include <algorithm>

#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Design/ElidedLine.h"
#include "Tarnu/Design/Environment.h"
#include "Tarnu/DriveAccess/Views/AccessSymbol.h"
#include "Tarnu/DriveAccess/Views/AccessViewSupport.h"
#include "Tarnu/DriveAccess/Views/PeopleEditor.h"

namespace tarnu {

namespace AudienceEdits {

// Works on a copy, as the two edits below do: the audience passed in is left unchanged and a new
// value comes back.
DriveAudience added(const DriveAudience& audience, const DrivePerson& person) {
    if (audience.kind != DriveAudience::Kind::only) return audience;
    auto people = audience.people;
    people.push_back(person);
    return DriveAudience::only(std::move(people));
}

DriveAudience withRole(const DriveAudience& audience, const DrivePerson& person, DriveRole role) {
    if (audience.kind != DriveAudience::Kind::only) return audience;
    auto people = audience.people;
    for (auto& each : people)
        if (each.id == person.id) each.role = role;
    return DriveAudience::only(std::move(people));
}

DriveAudience without(const DriveAudience& audience, const DrivePerson& person) {
    if (audience.kind != DriveAudience::Kind::only) return audience;
    auto people = audience.people;
    // With ids a, b, a, removing a leaves b; those that stay keep their order.
    std::erase_if(people, [&](const DrivePerson& each) { return each.id == person.id; });
    return DriveAudience::only(std::move(people));
}

std::vector<DrivePerson> onlyMe(const std::vector<TeamMember>& members, const std::optional<std::string>& me) {
    // An unknown id and an id missing from the members both give an empty list, which the picker
    // still shows as "Only some people".
    if (!me) return {};
    auto found = std::find_if(members.begin(), members.end(), [&](const TeamMember& m) { return m.id == *me; });
    if (found == members.end()) return {};
    return DrivePersonRules::onlyMe(*found);
}

}  // namespace AudienceEdits

AudienceOption::AudienceOption(const QString& symbol, const QString& title, bool selected, QWidget* parent)
    : QAbstractButton(parent), selected_(selected) {
    // The button's own text is not painted, as paintEvent draws just the box; the label added
    // below shows the title.
    setText(title);
    setAccessibleName(title);
    setCursor(Qt::PointingHandCursor);
    setFixedHeight(optionHeight);
    setForeground(this, Palette::ink);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 0, 12, 0);
    row->setSpacing(8);
    row->addWidget(accessSymbol(symbol, 12, true, Palette::ink), 0, Qt::AlignVCenter);
    // A team's name may be long: the title is shortened with "…", never cut.
    auto* label = new ElidedLine(title, 13, QFont::Medium, Palette::ink, Qt::ElideRight);
    label->setObjectName(QStringLiteral("optionTitle"));
    // Lets the mouse through to the button, so a click on the title counts as a click on the
    // option.
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(label, 1, Qt::AlignVCenter);
    row->addWidget(selected ? accessSymbol(QStringLiteral("checkmark.circle.fill"), 14, false, Palette::ink)
                            : accessSymbol(QStringLiteral("circle"), 14, false, Palette::inkTertiary),
                   0, Qt::AlignVCenter);
}

void AudienceOption::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    prepare(painter, this);
    const QRectF box(rect());
    painter.fillPath(continuousRect(box, 10), (selected_ ? Palette::selection : Palette::fill).resolve(this));
    // The chosen option gets an edge of ink at half strength in place of the hairline.
    const QColor edge = selected_ ? withAlpha(Palette::ink.resolve(this), 0.5) : Palette::hairline.resolve(this);
    strokeInside(painter, box, 10, 1, edge);
}

AudiencePicker::AudiencePicker(QString team, std::vector<TeamMember> members, std::optional<std::string> me,
                               DriveAudience audience, Changed changed, QWidget* parent)
    : QWidget(parent),
      team_(std::move(team)),
      members_(std::move(members)),
      me_(std::move(me)),
      audience_(std::move(audience)),
      changed_(std::move(changed)) {
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(0, 0, 0, 0);
    rebuild();
}

void AudiencePicker::setAudience(DriveAudience audience) {
    // A caller may pass back the value it was just told of. That value is equal by then, so the
    // editor is not rebuilt under the user's hands.
    if (audience == audience_) return;
    audience_ = std::move(audience);
    rebuild();
}

// Takes the audience by value, so the new one is complete before the member it was computed from
// is replaced.
void AudiencePicker::choose(DriveAudience audience) {
    audience_ = std::move(audience);
    // The editor that asked may still be in its own menu's action.
    rebuild();
    // Comes last, so a callback that reads the picker finds the new audience and the new editor.
    // The callback may be empty.
    if (changed_) changed_(audience_);
}

void AudiencePicker::rebuild() {
    // The column stays and only the body in it is swapped. The old body is deleted later, since
    // the click that led here may come from a widget inside it.
    if (body_) retire(body_);
    body_ = new QWidget(this);
    auto* column = new QVBoxLayout(body_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);

    auto* caption = makeText(QStringLiteral("Who can open it"), 12, QFont::Normal, Palette::inkTertiary);
    caption->setContentsMargins(4, 0, 0, 0);
    column->addWidget(caption);

    const bool only = audience_.kind == DriveAudience::Kind::only;
    auto* options = new QHBoxLayout;
    options->setSpacing(8);
    everyone_ = new AudienceOption(QStringLiteral("person.3"), QStringLiteral("Everyone in ") + team_, !only);
    everyone_->setObjectName(QStringLiteral("everyone"));
    only_ = new AudienceOption(QStringLiteral("lock"), QStringLiteral("Only some people"), only);
    only_->setObjectName(QStringLiteral("onlySome"));
    // "Only some people" keeps its width; the team's option takes the rest,
    // its name shortened with "…" when the row is too narrow for it whole,
    // never cut off.
    everyone_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    only_->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
    options->addWidget(everyone_);
    options->addWidget(only_);
    column->addLayout(options);
    QPointer<AudiencePicker> self(this);
    connect(everyone_, &QAbstractButton::clicked, this, [self] {
        if (self) self->choose(DriveAudience::everyone());
    });
    connect(only_, &QAbstractButton::clicked, this, [self] {
        // Without this test, a click on the choice already taken would replace the edited list
        // with the starting list of just me.
        if (!self || self->audience_.kind == DriveAudience::Kind::only) return;
        self->choose(DriveAudience::only(AudienceEdits::onlyMe(self->members_, self->me_)));
    });

    // The previous editor goes with the old body, so the pointer must not outlive it when the
    // audience is everyone.
    editor_ = nullptr;
    if (only) {
        // The callbacks read the audience when they are called, not when the editor is built. Each
        // one ends in a rebuild that retires the very editor that called it.
        PeopleEditor::Callbacks callbacks;
        callbacks.onAdd = [self](const DrivePerson& person) {
            if (self) self->choose(AudienceEdits::added(self->audience_, person));
        };
        callbacks.onRole = [self](const DrivePerson& person, DriveRole role) {
            if (self) self->choose(AudienceEdits::withRole(self->audience_, person, role));
        };
        callbacks.onRemove = [self](const DrivePerson& person) {
            if (self) self->choose(AudienceEdits::without(self->audience_, person));
        };
        editor_ = new PeopleEditor(members_, audience_.people, me_, true, true, std::move(callbacks));
        column->addWidget(editor_);
    }
    column_->addWidget(body_);
}

}  // namespace tarnu
