/*
 * Builds the object-store keys of comments and reactions and takes them apart again. The key
 * builders and parse follow one layout, so a key made from comment and user ids that pass
 * isKeyPart parses back to its own purpose and ids. parse makes its result through the same
 * context functions that serve a caller with the ids at hand, so both ways give equal contexts.
 */
#include "TarnuCore/Collaboration/CommentKeys.h"

#include "TarnuCrypto/Digest.h"
#include "TarnuCrypto/PurposeLabels.h"
#include "TarnuCrypto/SecureRandom.h"

namespace tarnu {

namespace {

// The views point into the text and last only as long as its characters do. A separator at the end
// or two in a row add nothing: "a//b/" gives "a" and "b".
std::vector<std::string_view> pieces(std::string_view text, char separator) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(separator, start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::string prefix(const std::string& workspace, const UUID& drive, const UUID& item, const std::string& comment) {
    return "workspaces/" + workspace + "/c/" + drive.lowercased() + "/" + item.lowercased() + "/" + comment;
}

}  // namespace

std::string CommentKeys::newId() { return hexLower(SecureRandom::bytes(16)); }

std::string CommentKeys::key(const std::string& workspace, const UUID& drive, const UUID& item,
                             const std::string& comment) {
    return prefix(workspace, drive, item, comment) + ".enc";
}

std::string CommentKeys::reactionKey(const std::string& workspace, const UUID& drive, const UUID& item,
                                     const std::string& comment, const std::string& user) {
    return prefix(workspace, drive, item, comment) + ".r." + user + ".enc";
}

std::vector<std::string> CommentKeys::commentContext(const std::string& workspace, const UUID& drive, const UUID& item,
                                                     const std::string& comment) {
    return {workspace, drive.lowercased(), item.lowercased(), comment};
}

std::vector<std::string> CommentKeys::reactionContext(const std::string& workspace, const UUID& drive, const UUID& item,
                                                      const std::string& comment, const std::string& user) {
    return {workspace, drive.lowercased(), item.lowercased(), comment, user};
}

std::string_view CommentKeys::label(CommentKey::Purpose purpose) {
    return purpose == CommentKey::Purpose::comment ? labels::comment : labels::reaction;
}

// pieces would drop an empty id, and a separator inside one changes the number of parts parse
// counts: comment "a.b" makes the name "a.b.enc", whose three parts match neither form.
bool CommentKeys::isKeyPart(std::string_view id) {
    return !id.empty() && id.find('/') == std::string_view::npos && id.find('.') == std::string_view::npos;
}

std::optional<CommentKey> CommentKeys::parse(std::string_view key, const std::string& workspace) {
    const std::string start = "workspaces/" + workspace + "/c/";
    // substr stops at the end of a shorter key, so such a key just differs from the start and
    // gives nothing.
    if (key.substr(0, start.size()) != start) return std::nullopt;
    const auto path = pieces(key.substr(start.size()), '/');
    if (path.size() != 3) return std::nullopt;
    const auto drive = UUID::parse(path[0]);
    const auto item = UUID::parse(path[1]);
    if (!drive || !item) return std::nullopt;
    const auto name = pieces(path[2], '.');
    // The number of parts and the fixed words tell the forms apart: "c1.enc" has two parts,
    // "c1.r.u1.enc" four.
    if (name.size() == 2 && name[1] == "enc")
        return CommentKey{CommentKey::Purpose::comment, commentContext(workspace, *drive, *item, std::string(name[0]))};
    if (name.size() == 4 && name[1] == "r" && name[3] == "enc")
        return CommentKey{CommentKey::Purpose::reaction,
                          reactionContext(workspace, *drive, *item, std::string(name[0]), std::string(name[2]))};
    return std::nullopt;
}

}  // namespace tarnu
