#pragma once

#include <stop_token>
#include <string>
#include <vector>

#include "TarnuCore/Collaboration/Comment.h"
#include "TarnuCore/Teams/TeamTypes.h"

namespace tarnu {

// Comment threads, comment writes, read marks and counts, as the comments
// panel reaches them.
class CommentService {
  public:
    virtual ~CommentService() = default;

    virtual std::vector<Comment> comments(const CommentTarget& target, const TeamWorkspace& team,
                                          std::stop_token stop = {}) = 0;
    virtual Comment post(const std::string& text, const CommentTarget& target, const std::optional<Comment>& replyingTo,
                         const TeamWorkspace& team, std::stop_token stop = {}) = 0;
    virtual Comment edit(const Comment& comment, const std::string& text, const TeamWorkspace& team,
                         std::stop_token stop = {}) = 0;
    virtual void remove(const Comment& comment, const TeamWorkspace& team, std::stop_token stop = {}) = 0;
    // `on` adds the reaction, otherwise removes it; the comment with this
    // user's reactions updated.
    virtual Comment react(Reaction reaction, bool on, const Comment& comment, const TeamWorkspace& team,
                          std::stop_token stop = {}) = 0;
    virtual void markRead(const CommentTarget& target, const TeamWorkspace& team, std::stop_token stop = {}) = 0;
    virtual std::vector<CommentCount> counts(const TeamWorkspace& team, std::stop_token stop = {}) = 0;
};

}  // namespace tarnu
