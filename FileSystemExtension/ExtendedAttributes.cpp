/*
 * Converts extended attributes between in-memory maps and two byte formats: an XML property list
 * keyed by item UUID, written and read back here, and AppleDouble data, which is only read. Both
 * readers give nothing when the outer structure is wrong. Past that they differ: the property list
 * reader skips entries it cannot use, while the AppleDouble reader gives up on the whole input
 * once a range points outside it.
 */
#include "FileSystemExtension/ExtendedAttributes.h"

#include <plist/plist.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

namespace tarnu {

namespace {

// Freeing a node frees the tree below it, so only a root belongs in a `Plist`; a nested node held
// in one would be freed twice.
struct PlistFree {
    void operator()(plist_t node) const { plist_free(node); }
};
using Plist = std::unique_ptr<void, PlistFree>;

}  // namespace

std::string encodeXattrsPlist(const StoredXattrs& xattrs) {
    Plist top(plist_new_dict());
    for (const auto& [key, attributes] : xattrs) {
        plist_t inner = plist_new_dict();
        for (const auto& [name, value] : attributes)
            plist_dict_set_item(inner, name.c_str(),
                                plist_new_data(reinterpret_cast<const char*>(value.data()), value.size()));
        // Hands `inner` over to `top`, which is why it was kept as a plain pointer. Keys are
        // written in lower case.
        plist_dict_set_item(top.get(), key.lowercased().c_str(), inner);
    }
    char* text = nullptr;
    std::uint32_t length = 0;
    plist_to_xml(top.get(), &text, &length);
    // A failed conversion gives an empty string, which `decodeXattrsPlist` in turn rejects.
    if (!text) return {};
    std::string result(text, length);
    plist_to_xml_free(text);
    return result;
}

std::optional<StoredXattrs> decodeXattrsPlist(ByteView data) {
    // The parser takes a 32-bit length, so a larger buffer would be cut short by the cast below.
    if (data.empty() || data.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    plist_t parsed = nullptr;
    plist_from_memory(reinterpret_cast<const char*>(data.data()), static_cast<std::uint32_t>(data.size()), &parsed);
    Plist top(parsed);
    if (!top || plist_get_node_type(top.get()) != PLIST_DICT) return std::nullopt;
    StoredXattrs result;
    plist_dict_iter outer = nullptr;
    plist_dict_new_iter(top.get(), &outer);
    for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(top.get(), outer, &key, &value);
        // A null key marks the end of the dictionary. Otherwise the key is a copy that the caller
        // must free, while `value` still belongs to the dictionary.
        if (!key) break;
        std::unique_ptr<char, decltype(&std::free)> keyText(key, &std::free);
        auto id = UUID::parse(key);
        if (!id || !value || plist_get_node_type(value) != PLIST_DICT) continue;
        AttributeMap attributes;
        plist_dict_iter inner = nullptr;
        plist_dict_new_iter(value, &inner);
        for (;;) {
            char* name = nullptr;
            plist_t item = nullptr;
            plist_dict_next_item(value, inner, &name, &item);
            if (!name) break;
            std::unique_ptr<char, decltype(&std::free)> nameText(name, &std::free);
            if (!item || plist_get_node_type(item) != PLIST_DATA) continue;
            char* bytes = nullptr;
            std::uint64_t length = 0;
            plist_get_data_val(item, &bytes, &length);
            std::unique_ptr<char, decltype(&std::free)> owned(bytes, &std::free);
            auto* begin = reinterpret_cast<const std::uint8_t*>(bytes);
            // An item without bytes is kept as an empty attribute, so its name is not lost.
            attributes.insert_or_assign(name, bytes ? Bytes(begin, begin + length) : Bytes{});
        }
        std::free(inner);
        result.insert_or_assign(*id, std::move(attributes));
    }
    std::free(outer);
    return result;
}

namespace {

// Big-endian reads that never leave the bytes: every caller checks the
// range first, and `fits` does so without overflowing.
bool fits(ByteView data, std::uint64_t offset, std::uint64_t length) {
    // Comparing the offset first keeps the subtraction from wrapping. With 100 bytes, offset 90
    // and length 20, the test is 20 <= 10 and fails; adding offset and length instead could
    // overflow.
    return offset <= data.size() && length <= data.size() - offset;
}
std::uint32_t be32(ByteView data, std::size_t at) {
    return std::uint32_t(data[at]) << 24 | std::uint32_t(data[at + 1]) << 16 | std::uint32_t(data[at + 2]) << 8 |
           data[at + 3];
}
std::uint16_t be16(ByteView data, std::size_t at) { return std::uint16_t(data[at] << 8 | data[at + 1]); }

constexpr std::uint32_t appleDoubleMagic = 0x00051607;
constexpr std::uint32_t resourceForkEntry = 2;
constexpr std::uint32_t finderInfoEntry = 9;
constexpr std::uint32_t emptyResourceForkLength = 286;

// The text with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string validUTF8(std::string_view text) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
        .toUTF8String(out);
    return out;
}

}  // namespace

std::optional<AttributeMap> appleDoubleAttributes(ByteView data) {
    // The fixed header takes 26 bytes, with the entry count in its last two. Descriptors of 12
    // bytes follow, so the second one (k = 1) starts at 38.
    if (data.size() < 26 || be32(data, 0) != appleDoubleMagic) return std::nullopt;
    AttributeMap result;
    std::uint16_t count = be16(data, 24);
    for (std::uint32_t k = 0; k < count; ++k) {
        std::uint64_t descriptor = 26 + 12 * std::uint64_t(k);
        if (!fits(data, descriptor, 12)) return std::nullopt;
        auto id = be32(data, descriptor);
        std::uint64_t offset = be32(data, descriptor + 4);
        std::uint64_t length = be32(data, descriptor + 8);
        if (!fits(data, offset, length)) return std::nullopt;
        auto entry = data.subspan(offset, length);
        if (id == resourceForkEntry) {
            // A fork of 0 or 286 bytes is taken as empty by its length alone and yields no
            // attribute.
            if (length != 0 && length != emptyResourceForkLength)
                result.insert_or_assign("com.apple.ResourceFork", Bytes(entry.begin(), entry.end()));
        } else if (id == finderInfoEntry && length > 31) {
            auto info = entry.first(32);
            if (std::any_of(info.begin(), info.end(), [](std::uint8_t b) { return b != 0; }))
                result.insert_or_assign("com.apple.FinderInfo", Bytes(info.begin(), info.end()));
            // The attribute table sits behind the 32 bytes of Finder info and 2 more, marked by
            // "ATTR". Without the marker, or with too few bytes for the table's header, the entry
            // is passed over and what was gathered so far stays. The ranges are checked against
            // the whole data, not against the entry's own length.
            if (length < 35 || !fits(data, offset, 38) || std::memcmp(&data[offset + 34], "ATTR", 4) != 0 ||
                !fits(data, offset, 70))
                continue;
            std::uint16_t attributes = be16(data, offset + 68);
            std::uint64_t at = offset + 70;
            for (std::uint32_t a = 0; a < attributes; ++a) {
                // Each record starts on a 4-byte boundary counted from the start of the data: 141
                // becomes 144, while 144 stays.
                at = (at + 3) & ~std::uint64_t(3);
                if (!fits(data, at, 11)) return std::nullopt;
                std::uint64_t valueOffset = be32(data, at);
                std::uint64_t valueLength = be32(data, at + 4);
                std::uint64_t nameLength = data[at + 10];
                // The name length includes a closing byte, so anything below 2 leaves no name. The
                // value's offset counts from the start of the data, not from this entry.
                if (nameLength < 2 || !fits(data, at + 11, nameLength) || !fits(data, valueOffset, valueLength))
                    return std::nullopt;
                std::string_view raw(reinterpret_cast<const char*>(&data[at + 11]), nameLength - 1);
                auto value = data.subspan(valueOffset, valueLength);
                // Names that become equal once repaired share one key, and the later value wins.
                result.insert_or_assign(validUTF8(raw), Bytes(value.begin(), value.end()));
                // Steps over the 11 fixed bytes and the name: from 120 with a name length of 10 it
                // lands on 141, which the next round aligns.
                at += 11 + nameLength;
            }
        }
    }
    return result;
}

}  // namespace tarnu
