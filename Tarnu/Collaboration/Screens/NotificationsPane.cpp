/*
 * Builds a column of settings rows from the team list and keeps its controls in step with the
 * collaboration model. A change to the team list throws away the whole body and rebuilds it, while
 * a digest change touches just the holder widget of the e-mail row and a mentions change just the
 * switches. User input goes straight to the model, whose signals then bring back the state to
 * show.
 */
#include "Tarnu/Collaboration/Screens/NotificationsPane.h"

#include <QShowEvent>
#include <QVBoxLayout>

#include "Tarnu/Design/DesignMenu.h"
#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Design/Palette.h"
#include "Tarnu/Settings/Kit/SettingsWidgets.h"
#include "Tarnu/Teams/TeamsModel.h"

namespace tarnu {

// The position is the value: followDigest casts a digest to an index and a chosen index back, so
// adding or moving an entry needs the same change in EmailDigest.
QStringList NotificationsPane::digestOptions() { return {"Off", "Only @mentions", "Everything"}; }

NotificationsPane::NotificationsPane(CollabModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    setObjectName("notificationsPane");
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(0, 0, 0, 0);
    connect(&model_.teams(), &TeamsModel::workspacesChanged, this, &NotificationsPane::rebuild);
    connect(&model_, &CollabModel::digestChanged, this, &NotificationsPane::followDigest);
    connect(&model_, &CollabModel::overrideChanged, this, &NotificationsPane::followDigest);
    // A switch turned elsewhere (or refused) shows what the model holds.
    connect(&model_, &CollabModel::mentionsChanged, this, [this] {
        const auto& teams = model_.teams().workspaces();
        // Switch i belongs to team i of the last rebuild; both sizes bound the loop because the
        // model's list may have changed length since.
        for (std::size_t i = 0; i < switches_.size() && i < teams.size(); ++i) {
            const bool on = model_.mentions(teams[i]);
            if (switches_[i]->isChecked() != on) {
                // Keeps the switch's own signals quiet while it is set to a value that came from
                // the model.
                const QSignalBlocker quiet(switches_[i]);
                switches_[i]->setChecked(on);
            }
        }
    });
    rebuild();
}

void NotificationsPane::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Spontaneous show events come from the window system, such as a restored window, and do not
    // reload the digest.
    if (!event->spontaneous()) model_.loadDigest();
}

void NotificationsPane::rebuild() {
    // Deletes every control with the body, so the raw pointers to them must be cleared right
    // after; on the first call the body is null and nothing happens.
    delete body_;
    switches_.clear();
    picker_ = nullptr;
    placeholder_ = nullptr;
    body_ = new QWidget;
    auto* column = new QVBoxLayout(body_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(18);
    const std::vector<TeamWorkspace> teams = model_.teams().workspaces();
    if (teams.empty()) {
        auto* group = new RowGroup;
        group->add(new Row(noTeamsTitle, QString(noTeamsDetail)));
        column->addWidget(group);
    } else {
        auto* here = new RowGroup(QStringLiteral("On this computer"));
        for (const auto& team : teams) {
            const QString name = QString::fromStdString(team.name);
            // The callback keeps its own copy of the team, since the list it loops over ends with
            // this function.
            auto* toggle = new Switch("Notifications from " + name, model_.mentions(team),
                                      [this, team](bool on) { model_.setMentions(on, team); });
            toggle->setObjectName("notifications." + QString::fromStdString(team.id));
            switches_.push_back(toggle);
            here->add(new Row(name, QString(teamDetail), toggle));
        }
        column->addWidget(here);
        auto* email = new RowGroup(QStringLiteral("Email"));
        auto* holder = new QWidget;
        auto* stack = new QVBoxLayout(holder);
        stack->setContentsMargins(0, 0, 0, 0);
        holder->setObjectName("digestHolder");
        email->add(new Row(emailTitle, QString(emailDetail), holder));
        column->addWidget(email);
        auto* foot = new Footnote(footnote);
        column->addWidget(foot);
    }
    column->addStretch(1);
    column_->addWidget(body_);
    followDigest();
}

void NotificationsPane::followDigest() {
    auto* holder = body_ ? body_->findChild<QWidget*>("digestHolder") : nullptr;
    // Without teams there is no e-mail row, hence no holder to fill.
    if (!holder) return;
    const std::optional<EmailDigest>& digest = model_.digest();
    // A standing picker just moves its selection; the holder's content is replaced when the digest
    // appears or is absent.
    if (digest && picker_) {
        picker_->setCurrent(static_cast<int>(*digest));
        return;
    }
    QLayout* stack = holder->layout();
    // A layout item does not own its widget, so both are deleted.
    while (QLayoutItem* item = stack->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    picker_ = nullptr;
    placeholder_ = nullptr;
    if (digest) {
        picker_ = new MenuPicker(digestOptions(), static_cast<int>(*digest));
        picker_->setObjectName("digestPicker");
        connect(picker_, &MenuPicker::chosen, this,
                [this](int index) { model_.setDigest(static_cast<EmailDigest>(index)); });
        stack->addWidget(picker_);
    } else {
        placeholder_ = makeText(model_.service() ? QStringLiteral("\u2026") : QStringLiteral("With the next update"),
                                13, QFont::Normal, Palette::inkTertiary);
        placeholder_->setObjectName("digestPlaceholder");
        stack->addWidget(placeholder_);
    }
}

}  // namespace tarnu
