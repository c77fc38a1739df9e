/*
 * Reads and writes the sealed record of a bridge round as JSON, and works out the comparison base
 * and the follow-up state for the next round. Decoding goes through a streaming handler first and
 * turns to a document tree when that handler gives no record; the generation lookup in a catalogue
 * has the same two stages. A round takes its generation from the catalogue, asks for the base kept
 * under that number, and builds the next state from what it shows.
 */
#include "TarnuCore/Scopes/BridgeState.h"

#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string_view>

#include "TarnuCore/Catalog/JSONEvents.h"
#include "TarnuCrypto/Base64.h"

namespace tarnu {

namespace {

using nlohmann::json;

// The type test is exact, and the library counts signed and unsigned integers as different types.
// It therefore suits objects and arrays, while "format" is tested apart with is_number_integer.
// The answer refers into `object`, which must outlive it.
const json& member(const json& object, const char* name, json::value_t type) {
    auto found = object.find(name);
    if (found == object.end()) throw std::invalid_argument(std::string("bridge state without ") + name);
    if (found->type() != type) throw std::invalid_argument(std::string("bridge state member of another type: ") + name);
    return *found;
}

// The whole text has to be one number in range: "12" gives 12 and "-3" gives -3, while "12x",
// "+1", " 1" and an empty text give nothing.
std::optional<std::int64_t> parseGeneration(std::string_view text) {
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

std::int64_t baseGeneration(const std::string& text) {
    auto value = parseGeneration(text);
    if (!value) throw std::invalid_argument("bridge state base of no generation: " + text);
    return *value;
}

// The record read through a document tree: the general parser's wording of
// what is wrong with a record.
BridgeState decodeDocument(ByteView bytes) {
    json document;
    try {
        document = json::parse(bytes.begin(), bytes.end());
    } catch (const json::exception& error) {
        throw std::invalid_argument(std::string("bridge state is not JSON: ") + error.what());
    }
    if (!document.is_object()) throw std::invalid_argument("bridge state is not an object");
    BridgeState state;
    // A missing "format" becomes a null value, which the integer test below refuses like any other
    // wrong type. The conditional yields a temporary, kept alive by the reference.
    const json& format = document.find("format") != document.end() ? document["format"] : json();
    if (!format.is_number_integer()) throw std::invalid_argument("bridge state without an integer format");
    state.format = format.get<std::int64_t>();
    for (const auto& [name, value] : member(document, "bases", json::value_t::object).items()) {
        if (!value.is_string()) throw std::invalid_argument("bridge state base that is not text");
        auto catalogue = base64Decode(value.get<std::string>());
        if (!catalogue) throw std::invalid_argument("bridge state base that is not base64");
        // emplace keeps an entry already there. The names "01" and "1" both mean generation 1, and
        // "01" sorts first, so its catalogue stays.
        state.bases.emplace(baseGeneration(name), std::move(*catalogue));
    }
    for (const auto& each : member(document, "exposed", json::value_t::array)) {
        auto id = each.is_string() ? UUID::parse(each.get<std::string>()) : std::nullopt;
        if (!id) throw std::invalid_argument("bridge state exposes no id");
        state.exposed.insert(*id);
    }
    for (const auto& each : member(document, "allowed", json::value_t::array)) {
        if (!each.is_string()) throw std::invalid_argument("bridge state allows no key");
        state.allowed.insert(each.get<std::string>());
    }
    return state;
}

// The record read in one pass of the catalogue's event reader, without a
// document tree: the record carries up to two whole catalogues as base64
// text, which the general parser would copy character by character into a
// tree first, and every bridge round reads it. It takes only a record of
// the right shape (the last of repeated members counts, as in a tree) and
// stops at anything else, which decodeDocument then words.
class StateEvents final : public nlohmann::json_sax<json> {
  public:
    // The record, once the text has ended with every member read.
    std::optional<BridgeState> take() {
        // An ended text is not enough: each of the four members must have been read to its end.
        // The state is moved out, so call this once.
        if (!ended_ || !format_ || !bases_ || !exposed_ || !allowed_) return std::nullopt;
        return std::move(state_);
    }

    bool null() override { return ignored(); }
    bool boolean(bool) override { return ignored(); }
    bool number_integer(json::number_integer_t value) override { return number(value); }
    bool number_unsigned(json::number_unsigned_t value) override { return number(static_cast<std::int64_t>(value)); }
    bool number_float(json::number_float_t, const std::string&) override { return ignored(); }
    bool binary(json::binary_t&) override { return false; }
    // At depth 2 a string belongs to the open member: a catalogue for the generation named just
    // before it, a content id or an object key. At depth 1 it passes only as the value of a member
    // not listed. Answering false stops the pass.
    bool string(std::string& value) override {
        if (skip_ > 0) return true;
        if (depth_ != 2) return ignored();
        switch (member_) {
            case Member::bases: {
                auto catalogue = base64Decode(value);
                if (!catalogue) return false;
                state_.bases.insert_or_assign(generation_, std::move(*catalogue));
                return true;
            }
            case Member::exposed: {
                auto id = UUID::parse(value);
                if (!id) return false;
                state_.exposed.insert(*id);
                return true;
            }
            case Member::allowed:
                state_.allowed.insert(std::move(value));
                return true;
            default:
                return false;
        }
    }
    // The skip test comes first, so nothing inside a member not listed can touch the state.
    // Otherwise an object is taken in two places only: as the record itself, once, and as the
    // value of "bases". Clearing there makes a repeated "bases" replace the earlier one instead of
    // adding to it.
    bool start_object(std::size_t) override {
        if (skip_ > 0 || (depth_ == 1 && member_ == Member::other)) return openSkipped();
        if (depth_ == 0 && !ended_) {
            depth_ = 1;
            return true;
        }
        if (depth_ != 1 || member_ != Member::bases) return false;
        state_.bases.clear();
        depth_ = 2;
        return true;
    }
    // A name at depth 1 decides how the next value is read. At depth 2 names occur only in
    // "bases", and one that is no generation ends the pass.
    bool key(std::string& name) override {
        if (skip_ > 0) return true;
        if (depth_ == 1) {
            member_ = name == "format"    ? Member::format
                      : name == "bases"   ? Member::bases
                      : name == "exposed" ? Member::exposed
                      : name == "allowed" ? Member::allowed
                                          : Member::other;
            return true;
        }
        auto generation = depth_ == 2 && member_ == Member::bases ? parseGeneration(name) : std::nullopt;
        if (!generation) return false;
        generation_ = *generation;
        return true;
    }
    // Closing depth 2 completes "bases", since the only other containers at that depth are arrays.
    // Closing depth 1 ends the record.
    bool end_object() override {
        if (skip_ > 0) return closeSkipped();
        if (depth_ == 2) {
            bases_ = true;
            depth_ = 1;
            member_ = Member::none;
            return true;
        }
        if (depth_ != 1) return false;
        depth_ = 0;
        ended_ = true;
        return true;
    }
    // The set is emptied at the opening bracket, so of two "allowed" arrays only the second
    // counts. An array inside an array arrives at depth 2 and is refused.
    bool start_array(std::size_t) override {
        if (skip_ > 0 || (depth_ == 1 && member_ == Member::other)) return openSkipped();
        if (depth_ != 1) return false;
        if (member_ == Member::exposed) {
            state_.exposed.clear();
        } else if (member_ == Member::allowed) {
            state_.allowed.clear();
        } else {
            return false;
        }
        depth_ = 2;
        return true;
    }
    bool end_array() override {
        if (skip_ > 0) return closeSkipped();
        if (depth_ != 2) return false;
        (member_ == Member::exposed ? exposed_ : allowed_) = true;
        depth_ = 1;
        member_ = Member::none;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  private:
    // `none` holds before a name and after its value; `other` stands for a member not listed,
    // whose value is passed over.
    enum class Member { none, format, bases, exposed, allowed, other };

    bool number(std::int64_t value) {
        if (skip_ > 0) return true;
        if (depth_ != 1 || member_ != Member::format) return ignored();
        state_.format = value;
        format_ = true;
        member_ = Member::none;
        return true;
    }
    // A value the record has no use for: fine as a member not listed, else
    // the wrong shape.
    bool ignored() {
        if (skip_ > 0) return true;
        if (depth_ != 1 || member_ != Member::other) return false;
        member_ = Member::none;
        return true;
    }
    bool openSkipped() {
        ++skip_;
        return true;
    }
    // The skipped member is finished only when its outermost container closes: for [[1], {}] the
    // count runs 1, 2, 1, 2, 1, 0.
    bool closeSkipped() {
        if (--skip_ == 0) member_ = Member::none;
        return true;
    }

    BridgeState state_;
    // 0 outside the record, 1 among its members, 2 inside "bases", "exposed" or "allowed". Skipped
    // containers do not change it.
    int depth_ = 0;
    // Nesting inside a member not listed.
    int skip_ = 0;
    Member member_ = Member::none;
    // Set by the latest name in "bases" and used by the string that follows it.
    std::int64_t generation_ = 0;
    bool ended_ = false, format_ = false, bases_ = false, exposed_ = false, allowed_ = false;
};

// The top-level "bridge" member of a catalogue, found in one pass of the
// catalogue's event reader: its integer value (the last one when repeated),
// or nothing when it is missing or not an integer. Everything below the top
// level is passed over without building a value.
class GenerationEvents final : public nlohmann::json_sax<json> {
  public:
    std::optional<std::int64_t> generation;

    bool null() override { return scalar(std::nullopt); }
    bool boolean(bool) override { return scalar(std::nullopt); }
    bool number_integer(json::number_integer_t value) override { return scalar(value); }
    bool number_unsigned(json::number_unsigned_t value) override {
        // Past every count a round reaches: read as 0, like a missing one.
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return scalar(std::nullopt);
        return scalar(static_cast<std::int64_t>(value));
    }
    bool number_float(json::number_float_t, const std::string&) override { return scalar(std::nullopt); }
    bool string(std::string&) override { return scalar(std::nullopt); }
    bool binary(json::binary_t&) override { return scalar(std::nullopt); }
    bool start_object(std::size_t) override { return open(); }
    // Only names at depth 1 count, so a "bridge" deeper in the catalogue is ignored. Whatever
    // value comes next clears the mark again.
    bool key(std::string& name) override {
        if (depth_ == 1) atBridge_ = name == "bridge";
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  private:
    // A later value replaces an earlier one even when it is no integer: with "bridge" given as 5
    // and then as "x", the result is nothing.
    bool scalar(std::optional<std::int64_t> value) {
        if (depth_ == 1 && atBridge_) generation = value;
        atBridge_ = false;
        return true;
    }
    // A container as the value of "bridge" also wipes an earlier number, so the last one counts
    // here too.
    bool open() {
        if (depth_ == 1 && atBridge_) generation.reset();
        atBridge_ = false;
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }

    int depth_ = 0;
    bool atBridge_ = false;
};

}  // namespace

// The empty object and array are made explicitly because a default json value is null, which
// decode refuses. Names sort as text, so generation "10" comes before "9". dump throws when an
// allowed key is not valid UTF-8.
Bytes BridgeState::encode() const {
    json bases_ = json::object();
    for (const auto& [generation, catalogue] : bases) bases_[std::to_string(generation)] = base64Encode(catalogue);
    json exposed_ = json::array();
    for (const UUID& id : exposed) exposed_.push_back(id.uppercased());
    json document{{"allowed", allowed}, {"bases", bases_}, {"exposed", exposed_}, {"format", format}};
    return toBytes(document.dump());
}

// Whatever the events gathered is dropped when the pass fails. The second reading either throws
// with the exact reason or accepts a record that only the quick reader refused.
BridgeState BridgeState::decode(ByteView bytes) {
    StateEvents events;
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (readJSONEvents(text, events)) {
        if (auto state = events.take()) return std::move(*state);
    }
    return decodeDocument(bytes);
}

std::int64_t BridgeState::generationOf(ByteView plain) {
    GenerationEvents events;
    if (readJSONEvents(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()), events)) {
        const auto value = events.generation.value_or(0);
        return value >= 0 && value < std::numeric_limits<std::int32_t>::max() ? value : 0;
    }
    // A text the quick reader does not take (a number it refuses): the
    // general parser reads it.
    try {
        // Depth 1 key events are the names of the top-level object; answering false drops that
        // member, so the tree holds little more than "bridge".
        json::parser_callback_t keepBridge = [](int depth, json::parse_event_t event, json& parsed) {
            if (depth == 1 && event == json::parse_event_t::key) return parsed == "bridge";
            return true;
        };
        const json document = json::parse(plain.begin(), plain.end(), keepBridge);
        if (!document.is_object()) return 0;
        auto found = document.find("bridge");
        if (found == document.end() || !found->is_number_integer()) return 0;
        // Tested while still unsigned, because a conversion to a signed type first could turn a
        // huge number negative. 2147483646 is kept and 2147483647 gives 0, so generation + 1 stays
        // within 2^31 - 1.
        if (found->is_number_unsigned()) {
            const auto value = found->get<std::uint64_t>();
            return value < static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())
                       ? static_cast<std::int64_t>(value)
                       : 0;
        }
        const auto value = found->get<std::int64_t>();
        return value >= 0 && value < std::numeric_limits<std::int32_t>::max() ? value : 0;
    } catch (const std::exception&) {
        return 0;
    }
}

// With bases 5 and 6 kept, asking for 5 or 6 decodes that catalogue, and asking for 7 answers
// `current`. A base that fails to decode takes the same way out, so damage to one does not stop
// the round.
SyncManifest BridgeState::base(std::int64_t generation, const std::optional<SyncManifest>& current) const {
    if (auto kept = bases.find(generation); kept != bases.end()) {
        try {
            return SyncManifest::decode(kept->second);
        } catch (const std::exception&) {
            // An unreadable base counts as none.
        }
    }
    return current.value_or(SyncManifest{});
}

// From bases {4, 5} and generation 5 the result holds {5, 6}; 4 is dropped, so at most two remain.
// After a round cut short the catalogue still says 5 while the bases are {5, 6}: running again
// with 5 keeps base 5 and replaces the 6 that no catalogue carried.
BridgeState BridgeState::next(std::int64_t generation, const SyncManifest& projection,
                              std::set<std::string> allowedNow) const {
    BridgeState state;
    state.format = format;
    state.bases.emplace(generation + 1, projection.encode());
    if (auto kept = bases.find(generation); kept != bases.end()) state.bases.emplace(*kept);
    for (const auto& [id, item] : projection.items) {
        // Ids are gathered afresh from the projection, so content no longer shown leaves the set.
        // Items without a content id add nothing.
        if (item.contentId) state.exposed.insert(*item.contentId);
    }
    state.allowed = std::move(allowedNow);
    return state;
}

}  // namespace tarnu
