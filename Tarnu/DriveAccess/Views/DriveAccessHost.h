#pragma once

namespace tarnu {

class TeamsModel;

// What the drive access screens need of the root model, which implements it:
// the team model, whose members and signed-in person the screens read. Each
// drive's own model (`WorkspaceDrives`) comes with the drive the screens are
// opened for; the screens keep no pointer into the shell beyond this.
class DriveAccessHost {
  public:
    virtual ~DriveAccessHost() = default;
    virtual TeamsModel& teamModel() = 0;
};

}  // namespace tarnu
