#include "Tarnu/Account/AccountRow.h"

#include <QBoxLayout>

#include "Tarnu/Design/Controls.h"
#include "Tarnu/Design/Drawing.h"

namespace tarnu {

AccountRow::AccountRow(std::optional<Account> account, std::function<void()> signIn, QWidget* parent)
    : QWidget(parent) {
    setObjectName("accountRow");
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 12, 16, 12);
    row->setSpacing(12);
    auto* lines = new QVBoxLayout;
    lines->setSpacing(2);
    if (!account) {
        lines->addWidget(makeText("Not signed in", 13, QFont::Medium, Palette::ink));
        lines->addWidget(makeText("Sign in to use your drives and teams.", 12, QFont::Normal, Palette::inkSecondary));
    } else {
        const auto& shown = account->email ? account->email : account->name;
        lines->addWidget(
            makeText(QString::fromStdString(shown.value_or("Tarnu account")), 13, QFont::Medium, Palette::ink));
    }
    row->addLayout(lines, 1);
    if (!account) {
        signIn_ = new PillButton("Sign in", PillButton::Options{std::nullopt, true});
        signIn_->setObjectName("signIn");
        signIn_->setAccessibleName("Sign in");
        connect(signIn_, &QAbstractButton::clicked, this, [signIn] {
            if (signIn) signIn();
        });
        row->addWidget(signIn_, 0, Qt::AlignVCenter);
    }
}

}  // namespace tarnu
