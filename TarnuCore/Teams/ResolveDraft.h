#pragma once

// A member's request to keep one side of a split history, and the signed
// approvals it gathers. The request is the resolve entry that would follow
// the kept head, without its approvals: every approver signs those bytes, so
// approvals can be collected in any order before one member writes the
// entry. Requests and approvals travel as the text of team comments; what a
// comment says is only a claim until its approval verifies with the signing
// key the verified team state holds for the approver.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "TarnuCore/Teams/Anchor.h"
#include "TarnuCore/Teams/LogHead.h"
#include "TarnuCore/Teams/TeamLogEntry.h"
#include "TarnuCrypto/Bytes.h"
#include "TarnuCrypto/JCS.h"
#include "TarnuCrypto/LogObject.h"
#include "TarnuCrypto/Primitives.h"

namespace tarnu {

struct ResolveDraft {
    std::string team;
    std::int64_t seq = 0;  // the seq the resolve entry takes: the kept head's plus 1
    Bytes prev;            // the kept head's hash
    std::int64_t at = 0;
    std::string by;     // the member who asks, the entry's writer
    AnchorHead losing;  // the losing history's first differing entry
    std::string reason;

    static ResolveDraft make(std::string team, const LogHead& kept, std::int64_t at, std::string by,
                             const LogHead& losing, std::string reason);

    LogHead kept() const { return {seq - 1, prev}; }
    // The resolve entry with these approvals, sorted by approver in UTF-16
    // code units whatever order they come in.
    TeamLogEntry entry(std::span<const LogApproval> approvals) const;
    // The canonical entry with no approvals: what approvers sign.
    Bytes unsignedBytes() const;
    // The lower-case hexadecimal text of the unsigned bytes' hash (64 digits),
    // which also names the request carrying the draft; approvals never change
    // it. The approval's sentence shows its first 16.
    std::string id() const;
    // Throws what the platform's signing throws.
    LogApproval approve(const std::string& as, const Ed25519PrivateKey& key) const;
    // Whether the approval's signature is over this draft for the resolve
    // purpose under `signingKey`; it does not look at the approval's `by`,
    // the caller picks that member's key from the verified state.
    bool verify(const LogApproval& approval, ByteView signingKey) const noexcept;
    // The resolve entry signed by its writer, ready to append.
    LogObject signedWith(std::span<const LogApproval> approvals, const Ed25519PrivateKey& key) const;

    JSONValue json() const;

    bool operator==(const ResolveDraft&) const = default;
};

// One request or approval as a resolve-thread comment carries it.
struct ResolveMessage {
    enum class Kind { draft, approval };

    std::int64_t v = 1;
    Kind kind = Kind::draft;
    ResolveDraft draft;
    std::string by;  // the approver
    Bytes sig;       // the approver's signature over the draft's unsigned bytes

    ResolveMessage() = default;
    ResolveMessage(Kind kind, ResolveDraft draft, const LogApproval& approval)
        : kind(kind), draft(std::move(draft)), by(approval.by), sig(approval.sig) {}

    LogApproval approval() const { return {by, sig}; }

    // The comment text: a readable line for people, then the encoded message.
    std::string text(const std::string& teamName) const;
    // The message a comment's text carries, read only from its encoded part;
    // nothing for any text that is not a well-formed version-1 message.
    static std::optional<ResolveMessage> fromText(std::string_view text);

    bool operator==(const ResolveMessage&) const = default;

  private:
    static std::optional<ResolveMessage> readAfter(std::string_view encoded);
};

// "draft", "approval"; any other text gives nothing.
std::string_view rawValue(ResolveMessage::Kind kind);
std::optional<ResolveMessage::Kind> resolveMessageKindFromRawValue(std::string_view text);

}  // namespace tarnu
