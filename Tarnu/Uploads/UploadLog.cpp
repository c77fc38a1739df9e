/*
 * Turns an event's text into one redacted, time-stamped line and adds it to a log file that is
 * rotated by size. The short append finds the shared folder and hands over to the longer one,
 * which has line build the entry; line cuts the text, blanks its control characters and then runs
 * redacted over it. A single mutex is the state shared between calls, held from the size check to
 * the last write so that threads neither rotate twice nor mix their lines. A failure ends the
 * append without a report.
 */
#include "Tarnu/Uploads/UploadLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>

#include "Tarnu/Store/DriveScope.h"
#include "TarnuCore/Platform/ISO8601.h"
#include "TarnuCore/Platform/PathSafety.h"
#include "TarnuCore/Platform/UniqueFd.h"

namespace tarnu::UploadLog {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string lowered(std::string_view text) {
    std::string out(text);
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // bytes above 0x7F would be where char is signed.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

bool isSecretName(std::string_view name) {
    static constexpr std::array<std::string_view, 7> words{"signature", "credential",    "token", "secret",
                                                           "password",  "authorization", "apikey"};
    // Matches by substring in any letter case, so "X-Amz-Signature" and "sessionToken" both count.
    const auto lower = lowered(name);
    return std::any_of(words.begin(), words.end(),
                       [&](std::string_view word) { return lower.find(word) != std::string::npos; });
}

bool isNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.'; }

// Where a link starts at `i`: a scheme of letters, digits, '+', '-', '.'
// after a letter, then "://"; the length of the scheme part, or 0.
std::size_t schemeLength(std::string_view text, std::size_t i) {
    // A name character just before `i` means the middle of a word, where no link may begin.
    if (i > 0 && isNameChar(text[i - 1])) return 0;
    if (i >= text.size() || !std::isalpha(static_cast<unsigned char>(text[i]))) return 0;
    std::size_t j = i + 1;
    while (j < text.size() &&
           (std::isalnum(static_cast<unsigned char>(text[j])) || text[j] == '+' || text[j] == '-' || text[j] == '.'))
        ++j;
    return text.substr(j, 3) == "://" ? j + 3 - i : 0;
}

// Stops at the separator without taking it: in "token=abc&x=1" the value is "abc", and "&x=1" goes
// on to be scanned as ordinary text.
std::size_t valueEnd(std::string_view text, std::size_t from) {
    std::size_t end = from;
    while (end < text.size() && !isBlank(text[end]) && text[end] != '&' && text[end] != ',' && text[end] != ';') ++end;
    return end;
}

// Cuts `text` to at most `limit` bytes without splitting a UTF-8 sequence.
std::string_view cut(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text;
    // `text[end]` is the first byte dropped; while it is a continuation byte, the cut would split
    // a sequence. With limit 4 and "abc€" (six bytes), `end` steps from 4 to 3 and "abc" remains.
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

std::mutex appendMutex;

}  // namespace

std::string redacted(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        // Links are tried before names, since the name branch would copy "https" and leave the
        // rest of the address in the line.
        if (auto scheme = schemeLength(text, i)) {
            std::size_t end = i + scheme;
            while (end < text.size() && !isBlank(text[end])) ++end;
            out += "<link>";
            i = end;
            continue;
        }
        if (text.size() - i > 7 && lowered(text.substr(i, 7)) == "bearer " && (i == 0 || !isNameChar(text[i - 1]))) {
            out.append(text.substr(i, 7));
            std::size_t from = i + 7;
            while (from < text.size() && text[from] == ' ') ++from;
            out += "<redacted>";
            i = valueEnd(text, from);
            continue;
        }
        if (isNameChar(text[i]) && (i == 0 || !isNameChar(text[i - 1]))) {
            std::size_t end = i;
            while (end < text.size() && isNameChar(text[end])) ++end;
            const auto name = text.substr(i, end - i);
            std::size_t separator = end;
            if (separator < text.size() && (text[separator] == '=' || text[separator] == ':') && isSecretName(name)) {
                std::size_t from = separator + 1;
                while (from < text.size() && text[from] == ' ') ++from;
                out.append(text.substr(i, from - i));
                // "Authorization: Bearer abc": the whole credential goes.
                if (text.size() - from > 7 && lowered(text.substr(from, 7)) == "bearer ") {
                    from += 7;
                    while (from < text.size() && text[from] == ' ') ++from;
                }
                out += "<redacted>";
                i = valueEnd(text, from);
                continue;
            }
            // An ordinary name is copied whole, so the next round starts after it.
            out.append(name);
            i = end;
            continue;
        }
        out += text[i++];
    }
    return out;
}

std::string line(std::string_view text, Date now) {
    const auto kept = cut(text, maxTextBytes);
    // One event, one line: a file name or an error text with a line break or
    // another control character could otherwise forge lines of its own.
    std::string single(kept);
    std::replace_if(
        single.begin(), single.end(),
        [](char c) { return static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) == 0x7F; }, ' ');
    std::string result = wholeSecondISO8601(now);
    result += ' ';
    // Redaction can lengthen the text, and the time and ellipsis come on top, so an entry may be
    // longer than maxTextBytes.
    result += redacted(single);
    if (kept.size() < text.size()) result += "…";
    result += '\n';
    return result;
}

void append(const std::filesystem::path& folder, std::string_view text, Date now, std::uint64_t limit) {
    const auto entry = line(text, now);
    const auto file = folder / fileName;
    std::lock_guard lock(appendMutex);
    struct stat info {};
    // An empty file is not rotated, so an entry longer than `limit` still gets written. With limit
    // 100 and 80 bytes in the file, an entry of 20 bytes stays and one of 21 rotates first.
    if (::stat(file.c_str(), &info) == 0 && info.st_size > 0 &&
        static_cast<std::uint64_t>(info.st_size) + entry.size() > limit)
        ::rename(file.c_str(), (folder / previousFileName).c_str());
    // Never through a link, and only into a regular file: a FIFO in its place
    // would hold the writer.
    std::error_code error;
    UniqueFd fd = openRegular(file, O_WRONLY | O_APPEND | O_CREAT, 0600, error);
    if (!fd) return;
    std::size_t written = 0;
    while (written < entry.size()) {
        auto n = ::write(fd.get(), entry.data() + written, entry.size() - written);
        // EINTR wrote nothing, so the same bytes are tried again; a short write goes on from
        // `written`.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        written += static_cast<std::size_t>(n);
    }
}

void append(std::string_view text, Date now) {
    if (auto folder = sharedDriveFolder()) append(*folder, text, now);
}

}  // namespace tarnu::UploadLog
