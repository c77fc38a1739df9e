#include "Tarnu/Settings/Window/SettingsWindow.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Design/Environment.h"
#include "Tarnu/Design/Symbol.h"
#include "Tarnu/Settings/Window/AboutPane.h"

namespace tarnu {
namespace {

QString qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// The search line: a glass, the field and its fill.
class SearchLine : public QWidget {
  public:
    SearchLine() {
        setFixedHeight(28);
        auto* line = new QHBoxLayout(this);
        line->setContentsMargins(8, 0, 8, 0);
        line->setSpacing(6);
        line->addWidget(new Symbol(QStringLiteral("magnifyingglass"), 11, true, Palette::inkTertiary));
        edit = new QLineEdit;
        edit->setFrame(false);
        edit->setPlaceholderText(QStringLiteral("Search"));
        edit->setAccessibleName(QStringLiteral("Search settings"));
        edit->setFont(designFont(13, QFont::Normal));
        edit->setAttribute(Qt::WA_MacShowFocusRect, false);
        edit->setStyleSheet(QStringLiteral("background: transparent;"));
        line->addWidget(edit, 1);
    }
    QLineEdit* edit;

  protected:
    void paintEvent(QPaintEvent*) override {
        // The field's inks follow the look the window is drawn in.
        QPalette palette = edit->palette();
        const QColor ink = Palette::ink.resolve(this), placeholder = Palette::inkTertiary.resolve(this);
        if (palette.color(QPalette::Text) != ink || palette.color(QPalette::PlaceholderText) != placeholder) {
            palette.setColor(QPalette::Text, ink);
            palette.setColor(QPalette::PlaceholderText, placeholder);
            edit->setPalette(palette);
        }
        QPainter painter(this);
        prepare(painter, this);
        painter.fillPath(continuousRect(rect(), 7), Palette::fill.resolve(this));
    }
};

// The sidebar's floating panel.
class SidebarPanel : public QWidget {
  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        prepare(painter, this);
        painter.fillPath(continuousRect(rect(), 18), Palette::searchFill.resolve(this));
        strokeInside(painter, rect(), 18, 0.5, Palette::hairline.resolve(this));
    }
};

// The version line that leads to About.
class Footer : public QAbstractButton {
  public:
    Footer(const QString& text, bool selected) {
        setFixedHeight(22);
        setCursor(Qt::PointingHandCursor);
        auto* line = new QHBoxLayout(this);
        line->setContentsMargins(8, 0, 8, 0);
        auto* label = makeText(text, 11, selected ? QFont::Medium : QFont::Normal,
                               selected ? Palette::ink : Palette::inkTertiary);
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
        line->addWidget(label);
        line->addStretch();
        setAccessibleName(text);
    }

  protected:
    void paintEvent(QPaintEvent*) override {}
};

}  // namespace

QWidget* SettingsPanes::make(SettingsPane pane) const {
    auto found = factories_.find(pane);
    return found == factories_.end() ? nullptr : found->second();
}

SidebarRow::SidebarRow(const QString& symbol, const QString& title, bool selected, QWidget* parent)
    : QAbstractButton(parent), selected_(selected) {
    setFixedHeight(static_cast<int>(height));
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(title);
    auto* line = new QHBoxLayout(this);
    line->setContentsMargins(8, 0, 8, 0);
    line->setSpacing(9);
    auto* glyphColumn = new QWidget;
    glyphColumn->setFixedWidth(18);
    auto* glyphLayout = new QHBoxLayout(glyphColumn);
    glyphLayout->setContentsMargins(0, 0, 0, 0);
    glyphLayout->addWidget(new Symbol(symbol, 12.5, false, selected ? Palette::ink : Palette::inkSecondary), 0,
                           Qt::AlignCenter);
    line->addWidget(glyphColumn);
    line->addWidget(makeText(title, 13, selected ? QFont::Medium : QFont::Normal, Palette::ink));
    line->addStretch();
    for (auto* child : findChildren<QWidget*>()) child->setAttribute(Qt::WA_TransparentForMouseEvents);
}

void SidebarRow::paintEvent(QPaintEvent*) {
    if (!selected_) return;
    QPainter painter(this);
    prepare(painter, this);
    painter.fillPath(continuousRect(rect(), radius), Palette::selection.resolve(this));
}

SettingsView::SettingsView(SettingsHost& host, const SettingsPanes& panes, QWidget* parent)
    : QWidget(parent), host_(host), panes_(panes), shown_(host.settingsPane()) {
    setFixedSize(contentWidth, contentHeight);
    setWindowTitle(QString::fromUtf8(windowName));
    setSettingsLook(this, true);

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    // The panel floats 8 in from the leading, top and bottom edges.
    auto* panelHolder = new QWidget;
    auto* panelLayout = new QVBoxLayout(panelHolder);
    panelLayout->setContentsMargins(8, 8, 0, 8);

    sidebar_ = new SidebarPanel;
    sidebar_->setFixedWidth(static_cast<int>(sidebarWidth));
    auto* column = new QVBoxLayout(sidebar_);
    column->setContentsMargins(10, 36, 10, 8);
    column->setSpacing(1);
    auto* searchLine = new SearchLine;
    search_ = searchLine->edit;
    column->addWidget(searchLine);
    column->addSpacing(8);
    // The shell's head stays across sidebar rebuilds: it may hold an open
    // switcher or sheet.
    if (panes_.head().make) {
        auto* holder = new QWidget;
        auto* holderLayout = new QVBoxLayout(holder);
        holderLayout->setContentsMargins(0, 0, 0, 4);
        head_ = panes_.head().make(shown_ == SettingsPane::account);
        holderLayout->addWidget(head_);
        column->addWidget(holder);
    }
    sections_ = new QWidget;
    sectionsLayout_ = new QVBoxLayout(sections_);
    sectionsLayout_->setContentsMargins(0, 0, 0, 0);
    sectionsLayout_->setSpacing(1);
    column->addWidget(sections_);
    column->addStretch(1);
    panelLayout->addWidget(sidebar_);
    row->addWidget(panelHolder);

    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidgetResizable(true);
    scroll->viewport()->setAutoFillBackground(false);
    scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    auto* page = new QWidget;
    page->setAutoFillBackground(false);
    auto* pageLayout = new QHBoxLayout(page);
    pageLayout->setContentsMargins(40, 42, 32, 28);
    auto* columnWidget = new QWidget;
    columnWidget->setMaximumWidth(580);
    detail_ = new QVBoxLayout(columnWidget);
    detail_->setContentsMargins(0, 0, 0, 0);
    detail_->setSpacing(20);
    auto* header = new QWidget;
    auto* headerLayout = new QVBoxLayout(header);
    headerLayout->setContentsMargins(2, 0, 0, 4);
    headerLayout->setSpacing(5);
    title_ = makeText({}, 28, QFont::Normal, Palette::ink, FontDesign::serif, -0.4);
    subtitle_ = makeText({}, 13, QFont::Normal, Palette::inkSecondary);
    headerLayout->addWidget(title_);
    headerLayout->addWidget(subtitle_);
    detail_->addWidget(header);
    detail_->addStretch(1);
    // As wide as the detail allows up to 580, at the top leading corner.
    columnWidget->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    pageLayout->addWidget(columnWidget, 1, Qt::AlignTop);
    pageLayout->addStretch(0);
    scroll->setWidget(page);
    // The scroll area would fill the detail with the window colour; the
    // sheet background shows through instead.
    page->setAutoFillBackground(false);
    scroll->viewport()->setAutoFillBackground(false);
    row->addWidget(scroll, 1);
    // The footer is the sidebar's last item, below the flexible space.
    column->addSpacing(0);

    connect(search_, &QLineEdit::textChanged, this, [this] { rebuildSidebar(); });
    connect(search_, &QLineEdit::returnPressed, this, [this] { selectFirstMatch(); });
    connect(&host_, &SettingsHost::settingsPaneChanged, this, [this] {
        if (host_.settingsPane() == shown_) return;
        shown_ = host_.settingsPane();
        if (head_ && panes_.head().select) panes_.head().select(head_, shown_ == SettingsPane::account);
        showPane();
        rebuildSidebar();
    });
    showPane();
    rebuildSidebar();
}

void SettingsView::setQuery(const QString& query) { search_->setText(query); }
QString SettingsView::query() const { return search_->text(); }

std::vector<SettingsPane> SettingsView::visiblePanes() const {
    return visibleSettingsPanes(search_->text().toStdString());
}

void SettingsView::selectFirstMatch() {
    if (auto first = firstSettingsMatch(search_->text().toStdString())) select(*first);
}

void SettingsView::select(SettingsPane pane) {
    if (host_.settingsPane() != pane) host_.setSettingsPane(pane);
}

std::vector<QString> SettingsView::shownSections() const { return sectionTitles_; }

SidebarRow* SettingsView::rowOf(SettingsPane pane) const {
    auto found = rows_.find(pane);
    return found == rows_.end() ? nullptr : found->second;
}

void SettingsView::rebuildSidebar() {
    // Rows are made afresh: few, and each draws only its own state.
    // A row may be the one whose click led here, so rows go once control
    // is back in the event loop; hidden now, they are not drawn meanwhile.
    auto retire = [](QWidget* widget) {
        widget->hide();
        widget->deleteLater();
    };
    while (auto* item = sectionsLayout_->takeAt(0)) {
        if (auto* widget = item->widget()) retire(widget);
        delete item;
    }
    rows_.clear();
    sectionTitles_.clear();

    // The least workspace header where the shell placed no head of its own.
    if (!head_) {
        auto* headerHolder = new QWidget;
        auto* headerLayout = new QVBoxLayout(headerHolder);
        headerLayout->setContentsMargins(0, 0, 0, 4);
        header_ = new SidebarRow(qs(symbol(SettingsPane::account)), QStringLiteral("Personal"),
                                 shown_ == SettingsPane::account);
        connect(header_, &QAbstractButton::clicked, this, [this] { select(SettingsPane::account); });
        headerLayout->addWidget(header_);
        sectionsLayout_->addWidget(headerHolder);
    }

    for (const auto& section : visibleSettingsSections(visiblePanes())) {
        sectionTitles_.push_back(qs(section.title));
        auto* title = new QWidget;
        auto* titleLayout = new QHBoxLayout(title);
        titleLayout->setContentsMargins(8, 8, 8, 2);
        titleLayout->addWidget(makeText(qs(section.title), 11, QFont::Medium, Palette::inkTertiary));
        sectionsLayout_->addWidget(title);
        for (SettingsPane pane : section.panes) {
            auto* row = new SidebarRow(qs(symbol(pane)), qs(tarnu::title(pane)), pane == shown_);
            connect(row, &QAbstractButton::clicked, this, [this, pane] { select(pane); });
            rows_[pane] = row;
            sectionsLayout_->addWidget(row);
        }
    }
    sectionsLayout_->addStretch(1);
    // The footer sits at the bottom of the panel.
    if (footer_) retire(footer_);
    footer_ = new Footer(
        QStringLiteral("Tarnu ") + QString::fromStdString(host_.appVersion()) + QString::fromUtf8(" · About"),
        shown_ == SettingsPane::about);
    connect(footer_, &QAbstractButton::clicked, this, [this] { select(SettingsPane::about); });
    static_cast<QVBoxLayout*>(sidebar_->layout())->addWidget(footer_);
}

void SettingsView::showPane() {
    title_->setText(qs(tarnu::title(shown_)));
    subtitle_->setText(qs(subtitle(shown_)));
    // A pane's own state (sheets, typed text) goes with its view.
    if (content_) {
        detail_->removeWidget(content_);
        content_->hide();
        content_->deleteLater();
        content_ = nullptr;
    }
    content_ = panes_.make(shown_);
    if (content_) detail_->insertWidget(1, content_);
}

void SettingsView::paintEvent(QPaintEvent*) {
    // As a window it lays the sheet background over the window's own; hosted
    // (the renderer puts the same colour behind it) it draws none.
    if (!isWindow()) return;
    QPainter painter(this);
    prepare(painter, this);
    painter.fillRect(rect(), Palette::canvas.resolve(this));
}

SettingsWindow::SettingsWindow(SettingsHost& host, QObject* parent)
    : QObject(parent), host_(host), needsOnboarding_(host.needsOnboarding()) {
    panes_.add(SettingsPane::about, [this] { return new AboutPane(host_.appVersion()); });
    connect(&host_, &SettingsHost::accountChanged, this, &SettingsWindow::accountChanged);
}

SettingsWindow::~SettingsWindow() { delete view_.data(); }

void SettingsWindow::open() {
    // Never shown for a moment while it would close itself at once: a window
    // that flashes up takes the focus from the onboarding it hands over to,
    // and the next Ctrl+, would then reach no window of ours.
    if (host_.needsOnboarding()) return closeIfNeedsOnboarding();
    if (view_) {
        view_->raise();
        view_->activateWindow();
        return;
    }
    auto* view = new SettingsView(host_, panes_);
    view->setAttribute(Qt::WA_DeleteOnClose);
    view_ = view;
    ++made_;
    view->show();
    view->raise();
    view->activateWindow();
    // On appearing: the window serves only the account this computer was
    // set up with, and the team workspaces are brought up to date.
    closeIfNeedsOnboarding();
    if (view_) host_.refreshTeams();
    if (view_ && onOpen_) onOpen_(*view_);
}

void SettingsWindow::openAt(SettingsPane pane) {
    if (host_.settingsPane() != pane) host_.setSettingsPane(pane);
    open();
}

void SettingsWindow::close() {
    if (view_) view_->close();
}

void SettingsWindow::reload(SettingsPane pane) {
    if (view_ && view_->shownPane() == pane) view_->reloadPane();
}

void SettingsWindow::closeIfNeedsOnboarding() {
    if (!host_.needsOnboarding()) return;
    close();
    host_.openWelcome();
}

void SettingsWindow::accountChanged() {
    const bool needs = host_.needsOnboarding();
    if (needs == needsOnboarding_) return;
    needsOnboarding_ = needs;
    if (view_) closeIfNeedsOnboarding();
}

}  // namespace tarnu
