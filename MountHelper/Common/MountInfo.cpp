/*
 * Reads the kernel's mount table into entries that own their text, and finds the mount on top at a
 * given path. Each line is cut at its spaces, the fields of interest are located around the "-"
 * separator and their escapes undone, and for FUSE types the owner is taken from the super
 * options.
 */
#include "MountHelper/Common/MountInfo.h"

#include <charconv>
#include <fstream>
#include <sstream>

#include "MountHelper/Common/MountHelperProtocol.h"

namespace tarnu {

namespace {

// The kernel writes space, tab, line feed and backslash in paths as "\ooo".
std::string unescape(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        auto digit = [&](std::size_t at) { return field[at] >= '0' && field[at] <= '7'; };
        // For "\040" this gives 0 * 64 + 4 * 8 + 0 = 32, a space. A backslash without three octal
        // digits after it is copied as it stands.
        if (field[i] == '\\' && i + 3 < field.size() && digit(i + 1) && digit(i + 2) && digit(i + 3)) {
            out.push_back(
                static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
            i += 3;
            continue;
        }
        out.push_back(field[i]);
    }
    // Repair comes last, so that bytes produced by the escapes are checked together with their
    // neighbours.
    return lossyUTF8(out);
}

// Runs of spaces give no empty fields. The views point into the line, so its text must outlive
// them.
std::vector<std::string_view> splitFields(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t at = 0;
    while (at < line.size()) {
        auto end = line.find(' ', at);
        if (end == std::string_view::npos) end = line.size();
        if (end > at) fields.push_back(line.substr(at, end - at));
        at = end + 1;
    }
    return fields;
}

// "rw,user_id=1000,group_id=1000" gives 1000. Without a usable user_id the answer is 0, root.
uid_t fuseOwner(std::string_view options) {
    std::size_t at = 0;
    while (at <= options.size()) {
        auto end = options.find(',', at);
        if (end == std::string_view::npos) end = options.size();
        auto option = options.substr(at, end - at);
        constexpr std::string_view key = "user_id=";
        if (option.starts_with(key)) {
            auto digits = option.substr(key.size());
            uid_t value = 0;
            auto [ptr, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
            // Conversion stops at the first character that isn't a digit, so the end is compared
            // too: "10x" is passed over, as is a number too large for uid_t, and the search goes
            // on with the next option.
            if (error == std::errc() && ptr == digits.data() + digits.size()) return value;
        }
        at = end + 1;
    }
    return 0;
}

}  // namespace

std::vector<MountInfoEntry> parseMountInfo(std::string_view text) {
    std::vector<MountInfoEntry> entries;
    std::size_t at = 0;
    while (at < text.size()) {
        auto end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        auto fields = splitFields(text.substr(at, end - at));
        at = end + 1;
        // id parent major:minor root mount-point options [optional...] - type source super-options
        std::size_t separator = 6;
        while (separator < fields.size() && fields[separator] != "-") ++separator;
        // With one optional field the "-" is at index 7, the type at 8 and the source at 9. If no
        // "-" is found, the index equals the field count and the line is skipped here as well.
        if (separator + 2 >= fields.size()) continue;
        MountInfoEntry entry;
        entry.mountPoint = unescape(fields[4]);
        entry.type = unescape(fields[separator + 1]);
        entry.source = unescape(fields[separator + 2]);
        if (entry.type == "fuse" || entry.type.starts_with("fuse.") || entry.type == "fuseblk") {
            // The super options may be missing from a line that is otherwise accepted, so their
            // index is checked first.
            entry.owner = separator + 3 < fields.size() ? fuseOwner(fields[separator + 3]) : 0;
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::vector<MountInfoEntry> readMountInfo(const std::filesystem::path& table) {
    std::ifstream in(table, std::ios::binary);
    if (!in) return {};
    std::stringstream buffer;
    buffer << in.rdbuf();
    return parseMountInfo(buffer.str());
}

std::optional<MountInfoEntry> mountAt(const std::vector<MountInfoEntry>& table, std::string_view path) {
    // Later lines are later mounts, and one made over the same path hides those before it, so the
    // search runs from the end.
    for (auto entry = table.rbegin(); entry != table.rend(); ++entry) {
        if (entry->mountPoint == path) return *entry;
    }
    return std::nullopt;
}

}  // namespace tarnu
