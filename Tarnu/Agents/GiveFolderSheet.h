#pragma once

// The give-folder sheet: in one sheet, the form (drive, folder, name,
// access, end of access), the join command to run on the agent's computer,
// the joined computer's key to compare, and the done view. Which step it
// shows follows the agents model each time it changes; the sheet keeps only
// the form's values and whether it is making a token or copied the command.

#include <QWidget>
#include <functional>
#include <optional>
#include <string>

#include "Tarnu/Agents/AgentsModel.h"

class QVBoxLayout;

namespace tarnu {

class AgentsHost;
class TeamSheet;

class GiveFolderSheet : public QWidget {
    Q_OBJECT
  public:
    enum class Step { form, command, keyCheck, done };
    enum class Expiry { never, day, week, month };
    // "Never", "In a day", "In a week", "In 30 days".
    static const char* expiryText(Expiry expiry);
    // Nothing for never, else `now` plus a day, a week or 30 days.
    static std::optional<AgentsModel::Date> expiryDate(Expiry expiry, AgentsModel::Date now);

    GiveFolderSheet(AgentsHost& host, std::function<void()> onDone, QWidget* parent = nullptr);

    Step step() const;
    TeamSheet* frame() const { return frame_; }

    // The form's values, as the person set them.
    void chooseDrive(const UUID& drive);
    void chooseFolder(const std::string& path);
    void setLabel(const std::string& label);
    void setWrite(bool write);
    void setExpiry(Expiry expiry);
    const std::string& path() const { return path_; }
    const std::string& label() const { return label_; }
    bool working() const { return working_; }
    bool copied() const { return copied_; }

    // The buttons' actions.
    void make();
    void copy();
    void letIn();
    // Closing from a token step forgets the token.
    void close();

  private:
    void rebuild();
    const AgentsModel::DriveFolders* selectedDrive() const;
    const AgentsModel::Row* madeRow() const;
    QWidget* makeForm();

    AgentsHost& host_;
    AgentsModel& model_;
    std::function<void()> onDone_;
    QVBoxLayout* layout_;
    TeamSheet* frame_ = nullptr;
    std::optional<UUID> driveId_;
    std::string path_;
    bool write_ = true;
    std::string label_;
    Expiry expiry_ = Expiry::never;
    bool working_ = false;
    bool copied_ = false;
};

}  // namespace tarnu
