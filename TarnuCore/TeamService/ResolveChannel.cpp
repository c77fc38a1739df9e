/*
 * Computes the address that posting to and reading the resolve thread share, from constants and
 * the team id alone, so nobody has to exchange it.
 */
#include "TarnuCore/TeamService/ResolveChannel.h"

#include <string>

#include "TarnuCrypto/Digest.h"
#include "TarnuCrypto/PurposeLabels.h"

namespace tarnu::ResolveChannel {

UUID driveId() {
    static const UUID id = *UUID::parse("e3f0a5d1-7c2b-4e6a-9d10-5ec0f0f0f0f0");
    return id;
}

UUID itemId(std::string_view team) {
    std::string text(labels::resolveThread);
    // Hashed byte for byte: the same id in another letter case would give another thread.
    text += team;
    const auto digest = sha256(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    UUID id;
    std::copy_n(digest.begin(), id.bytes.size(), id.bytes.begin());
    // Overwrites only the version bits, so 0xAB becomes 0x4B; the variant bits below turn 0xFF
    // into 0xBF.
    id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);
    id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);
    return id;
}

CommentTarget target(std::string_view team) { return {driveId(), itemId(team), std::nullopt, std::nullopt}; }

}  // namespace tarnu::ResolveChannel
