#include "ServiceServer/Server/ServiceExchange.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "TarnuCore/Net/URL.h"

namespace tarnu {

ServiceResponse jsonAnswer(int status, const nlohmann::json& body) {
    ServiceResponse response;
    response.status = status;
    response.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    response.headers.emplace_back("Content-Type", "application/json");
    return response;
}

ServiceResponse refusalAnswer(int status, std::string_view code, std::string_view message) {
    nlohmann::json body{{"error", code}};
    if (!message.empty()) body["message"] = message;
    ServiceResponse response = jsonAnswer(status, body);
    response.errorCode = code;
    return response;
}

bool isWellFormedUTF8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        std::uint32_t point = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            length = 2;
            point = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3;
            point = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4;
            point = c & 0x07;
        } else {
            return false;
        }
        if (i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            point = (point << 6) | (next & 0x3F);
        }
        const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (point < least[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

bool isServiceText(std::string_view text) {
    return text.find('\0') == std::string_view::npos && isWellFormedUTF8(text);
}

bool holdsOnlyServiceText(const nlohmann::json& value) {
    // A stack of its own: a body of nested arrays is as deep as it is long.
    std::vector<const nlohmann::json*> pending{&value};
    while (!pending.empty()) {
        const nlohmann::json& next = *pending.back();
        pending.pop_back();
        if (next.is_string() && !isServiceText(next.get_ref<const std::string&>())) return false;
        if (!next.is_structured()) continue;
        for (auto item = next.begin(); item != next.end(); ++item) {
            if (next.is_object() && !isServiceText(item.key())) return false;
            pending.push_back(&*item);
        }
    }
    return true;
}

std::optional<std::string> ServiceTarget::value(std::string_view name) const {
    for (const auto& [key, value] : query)
        if (key == name) return value;
    return std::nullopt;
}

std::optional<ServiceTarget> parseServiceTarget(std::string_view target) {
    if (target.empty() || target.front() != '/' || target.size() > ServiceLimits::maxTargetBytes) return std::nullopt;
    ServiceTarget parsed;
    std::string_view path = target;
    if (auto mark = target.find('?'); mark != std::string_view::npos) {
        path = target.substr(0, mark);
        std::string_view rest = target.substr(mark + 1);
        while (!rest.empty()) {
            auto amp = rest.find('&');
            std::string_view item = rest.substr(0, amp);
            rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
            if (item.empty()) continue;
            auto equals = item.find('=');
            std::string name = percentDecode(item.substr(0, equals));
            std::string value =
                equals == std::string_view::npos ? std::string() : percentDecode(item.substr(equals + 1));
            if (!isServiceText(name) || !isServiceText(value)) return std::nullopt;
            parsed.query.emplace_back(std::move(name), std::move(value));
        }
    }
    path.remove_prefix(1);
    while (true) {
        auto slash = path.find('/');
        std::string segment = percentDecode(path.substr(0, slash));
        if (!isServiceText(segment)) return std::nullopt;
        parsed.segments.push_back(std::move(segment));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return parsed;
}

// Whether JSON must escape something in `text`: a control character, a
// quote or a backslash; or it holds bytes past ASCII, which go through the
// JSON library's check of UTF-8. Sixteen bytes at a time where the processor
// has SSE2, eight otherwise: the answer to a links call is tens of kilobytes
// of links.
namespace {

bool needsEscapes(std::string_view text) {
    std::size_t at = 0;
#if defined(__SSE2__)
    // Signed bytes: those past ASCII are negative, so "below 0x20" takes them too.
    const __m128i space = _mm_set1_epi8(0x20), quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'),
                  del = _mm_set1_epi8(0x7F);
    for (; at + 16 <= text.size(); at += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at));
        const __m128i bad = _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(v, del)),
                                         _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
        if (_mm_movemask_epi8(bad) != 0) return true;
    }
#endif
    constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    auto anyZero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
    for (; at + 8 <= text.size(); at += 8) {
        std::uint64_t v;
        std::memcpy(&v, text.data() + at, 8);
        // Below 0x20 (v has no high bit where it counts: tested apart), 0x7F
        // or above, '"', '\\'.
        const std::uint64_t below = (v - ones * 0x20) & ~v & highs;
        if (below | (v & highs) | anyZero(v ^ (ones * 0x7F)) | anyZero(v ^ (ones * '"')) | anyZero(v ^ (ones * '\\')))
            return true;
    }
    for (; at < text.size(); ++at) {
        const auto c = static_cast<unsigned char>(text[at]);
        if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') return true;
    }
    return false;
}

}  // namespace

// A text as a JSON string. Links are plain ASCII that needs no escape, and
// the answer to a links call is mostly links, so such texts are copied as
// they are; anything else goes through the JSON library.
void appendJSONString(std::string& out, std::string_view text) {
    if (needsEscapes(text)) {
        out += nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        return;
    }
    out.push_back('"');
    out.append(text);
    out.push_back('"');
}

}  // namespace tarnu
