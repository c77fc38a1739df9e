#pragma once

// Where comments and reactions live in a team's object store, and the
// context each is sealed and signed under. All objects of one file share
// the prefix up to the item id; a person's reactions to a comment sit beside
// the comment:
//   workspaces/<team>/c/<drive>/<item>/<comment>.enc
//   workspaces/<team>/c/<drive>/<item>/<comment>.r.<user>.enc
// UUIDs are lower-case in keys and contexts.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TarnuCrypto/UUID.h"

namespace tarnu {

struct CommentKey {
    enum class Purpose { comment, reaction };

    Purpose purpose = Purpose::comment;
    std::vector<std::string> context;

    bool operator==(const CommentKey&) const = default;
};

namespace CommentKeys {

// 16 random bytes as 32 lower-case hexadecimal digits.
std::string newId();
std::string key(const std::string& workspace, const UUID& drive, const UUID& item, const std::string& comment);
std::string reactionKey(const std::string& workspace, const UUID& drive, const UUID& item, const std::string& comment,
                        const std::string& user);
// The purpose and context of a key of this workspace; nothing for any other
// key. Empty pieces between "/" and between "." are dropped.
std::optional<CommentKey> parse(std::string_view key, const std::string& workspace);

std::vector<std::string> commentContext(const std::string& workspace, const UUID& drive, const UUID& item,
                                        const std::string& comment);
std::vector<std::string> reactionContext(const std::string& workspace, const UUID& drive, const UUID& item,
                                         const std::string& comment, const std::string& user);
// The label a purpose seals and signs under.
std::string_view label(CommentKey::Purpose purpose);
// Whether a comment or user id can stand in a key that parses back to it:
// not empty, no "/" and no ".".
bool isKeyPart(std::string_view id);

}  // namespace CommentKeys

}  // namespace tarnu
