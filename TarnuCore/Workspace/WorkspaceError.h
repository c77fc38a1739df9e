#pragma once

#include <stdexcept>
#include <string>

namespace tarnu {

// The errors of a workspace's drive list (also reachable as
// Workspace::WorkspaceError). `what()` is the sentence shown to the person.
class WorkspaceError : public std::runtime_error {
  public:
    enum class Case { noSuchDrive, nameTaken, badName, mainDrive, otherVault, otherWorkspace, unreadableCatalog };

    static WorkspaceError noSuchDrive(const std::string& name) {
        return WorkspaceError(Case::noSuchDrive, name, "There's no drive called " + name + ".");
    }
    static WorkspaceError nameTaken(const std::string& name) {
        return WorkspaceError(Case::nameTaken, name, "There's already a drive called " + name + ".");
    }
    static WorkspaceError badName() {
        return WorkspaceError(Case::badName, {},
                              "Drive names can't be empty, contain \"/\" or be longer than 64 characters.");
    }
    static WorkspaceError mainDrive() {
        return WorkspaceError(Case::mainDrive, {}, "The main drive can't be deleted.");
    }
    // `object` names the sealed object that did not open.
    static WorkspaceError otherVault(const std::string& object = "drives.enc") {
        return WorkspaceError(Case::otherVault, {}, object + " was made with a different vault; not touching it.");
    }
    static WorkspaceError otherWorkspace() {
        return WorkspaceError(Case::otherWorkspace, {}, "drives.enc belongs to another workspace; not touching it.");
    }

    // A drive's file list that this computer cannot read or open, so it
    // cannot tell what the drive still refers to.
    static WorkspaceError unreadableCatalog(const std::string& name, const std::string& reason) {
        return WorkspaceError(Case::unreadableCatalog, name,
                              "Couldn't read the file list of the drive " + name + ": " + reason);
    }

    Case kind() const { return case_; }
    // The drive name of noSuchDrive, nameTaken and unreadableCatalog; empty otherwise.
    const std::string& name() const { return name_; }

    bool operator==(const WorkspaceError& other) const { return case_ == other.case_ && name_ == other.name_; }

  private:
    WorkspaceError(Case kind, std::string name, const std::string& text)
        : std::runtime_error(text), case_(kind), name_(std::move(name)) {}

    Case case_;
    std::string name_;
};

}  // namespace tarnu
