/*
 * Converts a proposal to discard an upgrade into text people can paste, and back, and words the
 * errors shown when pasted trust data is refused. The fields become a JSON object and then base64;
 * read undoes those steps in the opposite order and turns each failed check into badToken. It
 * judges only the form of a request: whether it names the right team or comes from a manager is
 * not decided in read.
 */
#include "Tarnu/Trust/TeamTrustBackend.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <nlohmann/json.hpp>

#include "TarnuCrypto/Base64.h"

namespace tarnu {

TrustBackendError TrustBackendError::badToken() {
    return {Case::badToken, "That isn't a request to redo the upgrade from Tarnu. Copy all of it."};
}
TrustBackendError TrustBackendError::badApprovals() {
    return {Case::badApprovals,
            "Those approvals aren't complete. Each one looks like someone's id, a colon, and a long code."};
}
TrustBackendError TrustBackendError::badKeyHashes() {
    return {Case::badKeyHashes, "That isn't what Tarnu reports for a missing key version. It looks like 2=\u2026"};
}
TrustBackendError TrustBackendError::otherTeam() { return {Case::otherTeam, "That request is for another team."}; }
// Equality compares the sentence as well as the kind, so two of these errors for different team
// names are unequal.
TrustBackendError TrustBackendError::notManager(const std::string& teamName) {
    return {Case::notManager, "That request isn't from an owner or admin of " + teamName + "."};
}

namespace AbandonTokens {

namespace {

// The text without Unicode white space (line breaks included) at either end.
std::string_view trimmed(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    std::int32_t start = 0, end = static_cast<std::int32_t>(text.size());
    while (start < end) {
        std::int32_t next = start;
        UChar32 c;
        U8_NEXT(bytes, next, end, c);
        // A negative c marks ill-formed UTF-8. Trimming stops there and the bytes stay in the
        // text.
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        start = next;
    }
    // Stops at start, so text made only of white space ends with start equal to end and gives the
    // empty view isBlank tests for.
    while (end > start) {
        std::int32_t previous = end;
        UChar32 c;
        U8_PREV(bytes, start, previous, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = previous;
    }
    return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

// The result refers into object, so the JSON value must outlive it and stay unmodified while it is
// used.
const std::string& member(const nlohmann::json& object, const char* name) {
    auto it = object.find(name);
    if (it == object.end() || !it->is_string()) throw TrustBackendError::badToken();
    return it->get_ref<const std::string&>();
}

}  // namespace

std::string encode(const TeamTrust::AbandonToken& token) {
    try {
        nlohmann::json json{{"team", token.team},
                            {"genesis", token.genesis},
                            {"reason", token.reason},
                            {"at", token.at},
                            {"by", token.by}};
        // dump throws on a string that is not valid UTF-8; the catch below turns that into an
        // empty result, which callers must treat as failure.
        const auto text = json.dump();
        return base64Encode(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    } catch (const nlohmann::json::exception&) {
        return {};
    }
}

std::string encode(const Abandon& abandon) {
    // The genesis is raw bytes, which JSON strings cannot carry, so it is base64 encoded here and
    // then again as part of the whole text.
    return encode(
        TeamTrust::AbandonToken{abandon.team, base64Encode(abandon.genesis), abandon.reason, abandon.at, abandon.by});
}

bool isBlank(std::string_view text) { return trimmed(text).empty(); }

Abandon read(std::string_view text) {
    // Measured before trimming, so surrounding white space counts: 65536 bytes pass, 65537 are
    // refused.
    if (text.size() > TeamTrust::maxPastedBytes) throw TrustBackendError::badToken();
    auto bytes = base64Decode(trimmed(text));
    if (!bytes) throw TrustBackendError::badToken();
    // With exceptions turned off, malformed JSON comes back as a discarded value, so callers see
    // badToken and not a parser exception.
    auto json = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
    if (json.is_discarded() || !json.is_object()) throw TrustBackendError::badToken();
    Abandon abandon;
    abandon.team = member(json, "team");
    const auto& genesis = member(json, "genesis");
    abandon.reason = member(json, "reason");
    abandon.by = member(json, "by");
    auto at = json.find("at");
    if (at == json.end() || !at->is_number_integer()) throw TrustBackendError::badToken();
    // The parser keeps non-negative integers as unsigned 64-bit values. 9223372036854775808 is one
    // above INT64_MAX and would turn negative in the conversion below, so it is refused first.
    if (at->is_number_unsigned() && at->get<std::uint64_t>() > std::uint64_t(INT64_MAX))
        throw TrustBackendError::badToken();
    abandon.at = at->get<std::int64_t>();
    auto decoded = base64Decode(genesis);
    if (!decoded || decoded->size() != 32) throw TrustBackendError::badToken();
    abandon.genesis = std::move(*decoded);
    return abandon;
}

}  // namespace AbandonTokens

// Standard base64 contains no colon, so the last colon in the line is the separator.
std::string approvalLine(const LogApproval& approval) { return approval.by + ":" + base64Encode(approval.sig); }

}  // namespace tarnu
