/*
 * One exception type carries every refusal: a static function per case fixes the case and its
 * sentence, and the private constructor leaves no other way to build one from its parts. Code that
 * catches it branches on kind() and shows what(), so a sentence can be reworded without touching
 * the callers' logic.
 */
#pragma once

#include <stdexcept>
#include <string>

namespace tarnu {

// The refusals of agent folder scopes, on the owner's computer and on the
// joining one alike. `what()` is the sentence shown to people. Equal when the
// case is equal and, for noSuchScope, the name too.
class ScopeError : public std::runtime_error {
  public:
    // Each value has a static function of the same name below; a new case needs one too, as the
    // constructor is private.
    enum class Case {
        noSuchScope,
        readOnly,
        noKey,
        badJoin,
        alreadyJoined,
        notJoined,
        notConfirmed,
        notLetIn,
        revoked,
        folderGone,
        personalOnly,
    };

    // `name` is the scope id in upper-case text; empty where there is none.
    static ScopeError noSuchScope(const std::string& name) {
        // The id goes into the sentence and, apart from it, into name(), so callers need not cut
        // it out of the text.
        return ScopeError(Case::noSuchScope, "There's no folder access called " + name + ".", name);
    }
    static ScopeError readOnly() {
        return ScopeError(Case::readOnly, "This computer has read-only access to this folder.");
    }
    static ScopeError noKey() {
        return ScopeError(Case::noKey,
                          "This folder's key isn't one its owner granted to this computer. Ask them to grant access "
                          "again.");
    }
    // ScopeAgent::joinRequest throws this for a token that does not parse.
    static ScopeError badJoin() {
        return ScopeError(Case::badJoin,
                          "The join didn't check: the token is wrong, or someone else's keys were sent. Make a new "
                          "token.");
    }
    static ScopeError alreadyJoined() {
        return ScopeError(Case::alreadyJoined, "A computer has already joined with this token.");
    }
    static ScopeError notJoined() { return ScopeError(Case::notJoined, "No computer has joined with this token yet."); }
    // Speaks to the owner, who still has to act; notLetIn below tells the joined computer about
    // the same wait.
    static ScopeError notConfirmed() {
        return ScopeError(Case::notConfirmed,
                          "A computer joined, and you haven't let it in yet. Check its key, then let it in "
                          "(Settings \u2192 Agents).");
    }
    static ScopeError notLetIn() {
        return ScopeError(Case::notLetIn,
                          "The folder's owner hasn't let this computer in yet. They check its name and key, then let "
                          "it in (Settings \u2192 Agents).");
    }
    static ScopeError revoked() {
        return ScopeError(Case::revoked, "This computer's access to the folder was revoked.");
    }
    // ScopeProjection::apply throws this when the root is missing, deleted or not a folder.
    static ScopeError folderGone() {
        return ScopeError(Case::folderGone, "The shared folder isn't on the drive any more.");
    }
    static ScopeError personalOnly() {
        return ScopeError(Case::personalOnly, "Folder access for agents works on your own drives only for now.");
    }

    Case kind() const { return case_; }
    const std::string& name() const { return name_; }
    // The sentence is left out: it follows from the case and the name.
    bool operator==(const ScopeError& other) const { return case_ == other.case_ && name_ == other.name_; }

  private:
    ScopeError(Case kind, const std::string& text, std::string name = {})
        : std::runtime_error(text), case_(kind), name_(std::move(name)) {}

    Case case_;
    std::string name_;
};

}  // namespace tarnu
