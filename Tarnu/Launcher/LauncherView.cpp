#include "Tarnu/Launcher/LauncherView.h"

#include <QLabel>
#include <QVBoxLayout>

#include "Tarnu/Launcher/LauncherModel.h"

namespace tarnu {

LauncherView::LauncherView(LauncherModel& model, std::function<void()> onDone, QWidget* parent)
    : QWidget(parent), model_(model), onDone_(std::move(onDone)) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(24, 24, 24, 24);
    card_ = new QWidget(this);
    card_->setObjectName("launcherCard");
    card_->setAttribute(Qt::WA_StyledBackground);
    card_->setStyleSheet("#launcherCard { background: rgba(250, 250, 252, 240); border-radius: 22px; }");
    outer->addWidget(card_);
    auto* layout = new QVBoxLayout(card_);
    layout->setContentsMargins(20, 18, 20, 18);
    field_ = new QLineEdit(card_);
    field_->setObjectName("launcherField");
    field_->setAccessibleName("Search");
    field_->setPlaceholderText("Search your drives");
    field_->setFrame(false);
    line_ = new QLabel(card_);
    line_->setObjectName("launcherLine");
    line_->setTextFormat(Qt::PlainText);
    line_->setWordWrap(true);
    layout->addWidget(field_);
    line_->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    layout->addWidget(line_, 1);
    connect(field_, &QLineEdit::textEdited, this,
            [this](const QString& text) { model_.setFieldText(text.toStdString()); });
    for (auto signal :
         {&LauncherModel::resultsChanged, &LauncherModel::selectionChanged, &LauncherModel::confirmingChanged,
          &LauncherModel::screenChanged, &LauncherModel::queryChanged, &LauncherModel::draftChanged})
        connect(&model_, signal, this, &LauncherView::refresh);
    refresh();
}

void LauncherView::refresh() {
    auto text = QString::fromStdString(model_.fieldText());
    if (field_->text() != text) field_->setText(text);
    if (const auto& confirm = model_.confirming()) {
        line_->setText(QString::fromStdString(confirm->title + "\n" + confirm->detail + "\n[" + confirm->button + "]"));
    } else if (auto row = model_.selectedRow()) {
        line_->setText(QString::fromStdString(row->title + "\n" + row->location()));
    } else {
        line_->clear();
    }
}

}  // namespace tarnu
