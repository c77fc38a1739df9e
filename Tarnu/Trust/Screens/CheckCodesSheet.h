#pragma once

#include <QAbstractButton>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <vector>

#include "Tarnu/Trust/TeamTrust.h"

namespace tarnu {

class BusyLabel;
class CodeBlock;
class StyledText;
class TeamScreensHost;
class TeamSheet;

// Where a person compares the codes their computer shows with another
// member's and records that they match. Everything it shows comes from the
// team model and is drawn again whenever the model's trust state, people or
// error text change; its own states (mismatch, details, working) survive
// that.
class CheckCodesSheet : public QWidget {
  public:
    CheckCodesSheet(TeamScreensHost& host, TeamWorkspace ws, TeamTrust::CheckMode mode, std::function<void()> onDone,
                    QWidget* parent = nullptr);

    static QString titleFor(TeamTrust::CheckMode mode, const QString& teamName);
    static QString mismatchText(TeamTrust::CheckMode mode, const QString& teamName);

    bool mismatch() const { return mismatch_; }
    bool details() const { return details_; }
    bool working() const { return working_; }
    TeamSheet* frame() const { return frame_; }
    std::vector<CodeBlock*> blocks() const { return blocks_; }
    QAbstractButton* detailsButton() const { return detailsButton_; }
    QAbstractButton* mismatchButton() const { return mismatchButton_; }
    QAbstractButton* matchButton() const { return matchButton_; }
    // The mismatch sentence, while shown.
    StyledText* mismatchLine() const { return mismatchLine_; }
    QString detailText() const;

  private:
    void rebuild();
    void confirm();

    TeamScreensHost& host_;
    TeamWorkspace ws_;
    TeamTrust::CheckMode mode_;
    std::function<void()> onDone_;
    bool mismatch_ = false;
    bool details_ = false;
    bool working_ = false;
    TeamSheet* frame_ = nullptr;
    std::vector<CodeBlock*> blocks_;
    QAbstractButton* detailsButton_ = nullptr;
    QAbstractButton* mismatchButton_ = nullptr;
    QAbstractButton* matchButton_ = nullptr;
    StyledText* mismatchLine_ = nullptr;
};

}  // namespace tarnu
