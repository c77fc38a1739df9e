#pragma once

// The two sheets of a split history: asking to keep one of the two
// histories, and moving this computer onto the one the admins kept. Both act
// only through the team model and show its error text.

#include <QLineEdit>

#include "Tarnu/Trust/Screens/TrustKit.h"
#include "Tarnu/Trust/TeamTrust.h"

namespace tarnu {

class ResolveSheet : public FramedSheet {
  public:
    ResolveSheet(TeamScreensHost& host, TeamWorkspace ws, TeamTrustState::Fork::Option option,
                 std::function<void()> onDone, QWidget* parent = nullptr);

    // The detail for `option`, given the signed-in person's address.
    static QString detailFor(const TeamTrustState::Fork::Option& option, const std::optional<std::string>& myEmail,
                             const QString& teamName);
    static constexpr const char* askedText = "Asked. It's kept once enough admins approve, from their Tarnu.";

    bool posted() const { return posted_; }
    const QString& reason() const { return reason_; }
    QLineEdit* reasonField() const { return field_; }
    // "Keep it"; none once posted.
    QAbstractButton* keepButton() const { return keep_; }

  protected:
    TextRuns title() const override;
    QString detail() const override;
    QString cancelTitle() const override { return posted_ ? QStringLiteral("Close") : QStringLiteral("Cancel"); }
    QWidget* makeContent() override;
    QWidget* makeAction() override;

  private:
    void keep();

    TeamWorkspace ws_;
    TeamTrustState::Fork::Option option_;
    QString reason_;
    bool posted_ = false;
    QLineEdit* field_ = nullptr;
    QAbstractButton* keep_ = nullptr;
};

class SwitchHistorySheet : public FramedSheet {
  public:
    SwitchHistorySheet(TeamScreensHost& host, TeamWorkspace ws, std::function<void()> onDone,
                       QWidget* parent = nullptr);
    QAbstractButton* switchButton() const { return switch_; }

  protected:
    TextRuns title() const override;
    QString detail() const override;
    QString cancelTitle() const override;
    QWidget* makeContent() override { return nullptr; }
    QWidget* makeAction() override;

  private:
    TeamWorkspace ws_;
    QAbstractButton* switch_ = nullptr;
};

}  // namespace tarnu
