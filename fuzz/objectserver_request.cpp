// The object server's reading of a request: the target and its query, the
// headers (Range, the signature's fields, header-signed or presigned) and the
// multipart completion body. The input is "METHOD TARGET\n", header lines
// "Name: value\n", an empty line and the body. Nothing may crash, and what
// is accepted keeps its bounds.
#include <chrono>
#include <string>

#include "ObjectServer/Server/RequestSignature.h"
#include "ObjectServer/Server/S3Request.h"
#include "fuzz/FuzzSupport.h"

using namespace tarnu;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input = fuzz::text(data, size);
    auto lineEnd = input.find('\n');
    std::string_view first = input.substr(0, lineEnd);
    std::string_view rest = lineEnd == std::string_view::npos ? std::string_view() : input.substr(lineEnd + 1);
    S3Request request;
    auto space = first.find(' ');
    request.method = std::string(first.substr(0, space));
    request.target = space == std::string_view::npos ? std::string() : std::string(first.substr(space + 1));
    while (!rest.empty()) {
        auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.empty()) break;
        auto colon = line.find(':');
        std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }

    if (auto target = parseTarget(request.target)) {
        fuzz::expect(request.target.size() <= S3Limits::maxTargetBytes, "a target is bounded");
        isValidBucketName(target->bucket);
        isValidObjectKey(target->key);
    }
    loggableTarget(request.target).find('?') == std::string::npos ? void() : fuzz::broken("no query is logged");
    RangeAnswer range = resolveRange(request.header("Range"), 1000);
    if (range.kind == RangeAnswer::Kind::partial)
        fuzz::expect(range.length > 0 && range.offset + range.length <= 1000, "a range stays inside the object");

    static const AccessKeys keys{"AKIDTARNUSTORE000001", "a-secret-of-forty-characters-0123456789x"};
    const auto now = std::chrono::system_clock::from_time_t(1798372800);
    // The signature is checked over the target as parsed for acting on it;
    // a target that does not parse is refused before any signature check.
    if (auto target = parseTarget(request.target)) {
        SignatureCheck check = checkSignature(request, *target, keys, now);
        if (!check.accepted()) fuzz::expect(check.refusal().status == 403, "a refused signature answers 403");
    }

    if (auto parts = parseCompletionBody(rest)) {
        fuzz::expect(!parts->empty() && parts->size() <= static_cast<std::size_t>(S3Limits::maxParts),
                     "a completion names 1 to 10000 parts");
        for (const auto& part : *parts)
            fuzz::expect(part.partNumber >= 1 && part.partNumber <= S3Limits::maxParts, "part numbers are bounded");
    }
    return 0;
}
