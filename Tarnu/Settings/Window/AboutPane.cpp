/*
 * Puts the About pane together once, in its constructor: a card with the app mark, wordmark,
 * version and tagline, and under it a group of link rows. The pane holds no changing state; clicks
 * are handled by the LinkRow widgets, which open their addresses through openURL().
 */
#include "Tarnu/Settings/Window/AboutPane.h"

#include <QPainter>
#include <QVBoxLayout>

#include "Tarnu/Design/Brand.h"
#include "Tarnu/Design/Environment.h"
#include "Tarnu/Design/Surfaces.h"

namespace tarnu {
namespace {

// The app mark in inverted ink: a dark tile with a white mark in the light
// look, a light tile with a dark mark in the dark one.
class MarkTile : public QWidget {
  public:
    // The 30-point mark is a child centred in the 64-point tile, and paintEvent() fills the
    // rounded square behind it.
    MarkTile() {
        setFixedSize(64, 64);
        setForeground(this, Palette::onSolid);
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(new BracketMark(30), 0, Qt::AlignCenter);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        prepare(painter, this);
        painter.fillPath(continuousRect(rect(), 17), Palette::solid.resolve(this));
    }
};

}  // namespace

// `links` is only read while the pane is built, since each LinkRow keeps its own copy of its
// address, so the caller's object need not outlive the call.
AboutPane::AboutPane(const std::string& version, const SettingsLinks& links, QWidget* parent) : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(20);

    auto* card = new QWidget;
    auto* stack = new QVBoxLayout(card);
    stack->setContentsMargins(0, 28, 0, 28);
    stack->setSpacing(10);
    stack->addWidget(new MarkTile, 0, Qt::AlignHCenter);
    stack->addWidget(new Wordmark(92), 0, Qt::AlignHCenter);
    // The version is shown exactly as passed, read as UTF-8: "1.4" gives "Version 1.4", and an
    // empty string leaves just the word.
    auto* versionText = makeText(QStringLiteral("Version ") + QString::fromStdString(version), 12, QFont::Normal,
                                 Palette::inkSecondary);
    stack->addWidget(versionText, 0, Qt::AlignHCenter);
    stack->addWidget(makeText(QString::fromUtf8(tagline), 15, QFont::Normal, Palette::inkSecondary, FontDesign::serif),
                     0, Qt::AlignHCenter);
    column->addWidget(groupSurface(card, 16));

    // Holds one to three rows, with Website always first. With the default settingsLinks() it is
    // the only one, so the group has no separator.
    links_ = new RowGroup(QStringLiteral("Links"));
    links_->add(new LinkRow(QStringLiteral("Website"), std::nullopt, links.website));
    if (links.feedback)
        links_->add(new LinkRow(QStringLiteral("Send feedback"), QStringLiteral("Opens an email to the team."),
                                *links.feedback));
    if (links.privacy) links_->add(new LinkRow(QStringLiteral("Privacy"), std::nullopt, *links.privacy));
    column->addWidget(links_);
}

}  // namespace tarnu
