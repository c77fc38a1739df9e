/*
 * Turns a batch of activity events into its JSON body and back, and builds and parses the object
 * keys and signing contexts that belong to it. decode first tries decodeWritten, a forward-only
 * cursor that expects the key order encode produces; whatever that declines goes to decodeGeneral,
 * which builds a JSON tree and raises the decoding errors. The cursor functions must therefore
 * name the fields in the sorted order of encode's output, or written bodies lose the fast path.
 * Both readers have to yield the same batch for the same text. The counter in nextSeq is the only
 * state that changes between calls.
 */
#include "TarnuCore/Collaboration/ActivityBatch.h"

#include <charconv>
#include <cstdio>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>

#include "TarnuCore/Collaboration/BodyFields.h"
#include "TarnuCore/Platform/ISO8601.h"
#include "TarnuCrypto/Base64.h"
#include "TarnuCrypto/Digest.h"

namespace tarnu {

namespace {

using json = nlohmann::json;
using Date = std::chrono::system_clock::time_point;

// Being noreturn, it lets callers dereference a value right after the check that calls it, as
// decodeEvent does with the parsed kind.
[[noreturn]] void fail(const std::string& why) { throw ActivityError(ActivityError::Case::decoding, why); }

// Used by the general reading only; the cursor reading never throws a decoding error, it just
// gives up.
const BodyFields fields{"batch", fail};

json encodeEvent(const ActivityEvent& event) {
    json out = {{"kind", rawValue(event.kind)},
                {"name", event.name},
                {"path", event.path},
                {"by", event.by},
                {"at", activityDate(event.at)}};
    // Ids are written in upper case, so the same id gives the same bytes whatever case it was read
    // in.
    if (event.itemId) out["itemId"] = event.itemId->uppercased();
    if (event.driveId) out["driveId"] = event.driveId->uppercased();
    // Details that are present but hold nothing are still written, as "details":{}, so that they
    // read back as present and the event compares equal to the one encoded.
    if (event.details) {
        const auto& d = *event.details;
        json details = json::object();
        if (d.folder) details["folder"] = *d.folder;
        if (d.from) details["from"] = *d.from;
        if (d.versionSaved) details["versionSaved"] = activityDate(*d.versionSaved);
        if (d.source) details["source"] = *d.source;
        if (d.drive) details["drive"] = *d.drive;
        if (d.role) details["role"] = *d.role;
        if (d.actor) details["actor"] = *d.actor;
        out["details"] = std::move(details);
    }
    return out;
}

// The general counterpart of writtenEvent. Fields are looked up by name, so their order in the
// text does not matter here, and the first one that does not fit ends the whole batch with an
// error.
ActivityEvent decodeEvent(const json& value) {
    if (!value.is_object()) fail("an event is not an object");
    ActivityEvent event;
    const auto& kind = fields.text(fields.required(value, "kind"), "kind");
    auto parsed = parseActivityKind(kind);
    if (!parsed) fail("an event has an unknown kind");
    event.kind = *parsed;
    if (auto* item = BodyFields::optional(value, "itemId")) event.itemId = fields.uuid(*item, "itemId");
    if (auto* drive = BodyFields::optional(value, "driveId")) event.driveId = fields.uuid(*drive, "driveId");
    event.name = fields.text(fields.required(value, "name"), "name");
    event.path = fields.text(fields.required(value, "path"), "path");
    event.by = fields.text(fields.required(value, "by"), "by");
    event.at = fields.date(fields.required(value, "at"), "at");
    if (auto* details = BodyFields::optional(value, "details")) {
        if (!details->is_object()) fail("details is not an object");
        ActivityEvent::Details d;
        // An absent key leaves the member empty; a key that is present goes through the same text
        // check as a required field.
        auto textOf = [&](const char* key) -> std::optional<std::string> {
            if (auto* field = BodyFields::optional(*details, key)) return fields.text(*field, key);
            return std::nullopt;
        };
        if (auto* folder = BodyFields::optional(*details, "folder")) d.folder = fields.boolean(*folder, "folder");
        d.from = textOf("from");
        if (auto* saved = BodyFields::optional(*details, "versionSaved"))
            d.versionSaved = fields.date(*saved, "versionSaved");
        d.source = textOf("source");
        d.drive = textOf("drive");
        d.role = textOf("role");
        d.actor = textOf("actor");
        event.details = std::move(d);
    }
    return event;
}

// Spelled out as ASCII ranges so that the answer does not depend on the locale. Neither "." nor
// "/" passes, which keeps a device tag a single piece of the object key.
bool isTagCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// Splits without keeping empty pieces: "a//b/" by "/" gives "a" and "b". The views point into the
// caller's text and must not outlive it.
std::vector<std::string_view> pieces(std::string_view text, char separator) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    // The bound includes text.size() so that a text ending in a separator passes through here once
    // more, finds an empty piece and stops.
    while (start <= text.size()) {
        auto end = text.find(separator, start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// Reads a whole text as a signed decimal number. "+7" and "007" both give 7, while a lone sign,
// "--7", "7a" and anything beyond 64 signed bits give nothing.
std::optional<std::int64_t> decimal(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    // Read with the sign, so that the most negative number fits.
    std::string signedText = (negative ? "-" : "") + std::string(text);
    // from_chars takes no leading "+", which is why the text was rebuilt with at most a "-". An
    // overflow such as 9223372036854775808 comes back as an error and not as a wrapped number.
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(signedText.data(), signedText.data() + signedText.size(), value);
    if (error != std::errc() || end != signedText.data() + signedText.size()) return std::nullopt;
    return value;
}

}  // namespace

// ---- Dates -------------------------------------------------------------------------------

std::string activityDate(Date at) {
    using namespace std::chrono;
    // floor, unlike a cast, rounds down before 1970 too: one nanosecond before the epoch becomes
    // 1969-12-31T23:59:59.999Z. It also keeps ms - day from being negative, so the time fields
    // print without a sign.
    const auto ms = floor<milliseconds>(at);
    const auto day = floor<days>(ms);
    const year_month_day ymd{day};
    const hh_mm_ss time{ms - day};
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", int(ymd.year()), unsigned(ymd.month()),
                  unsigned(ymd.day()), int(time.hours().count()), int(time.minutes().count()),
                  int(time.seconds().count()), int(time.subseconds().count()));
    return buffer;
}

// Splits a fraction off by hand and lets the whole-second parser check everything else.
// "2024-05-01T12:00:00.5Z" is parsed as "2024-05-01T12:00:00Z", and then 500,000,000 nanoseconds
// are added.
std::optional<Date> parseActivityDate(std::string_view text) {
    // "YYYY-MM-DDTHH:MM:SS" is 19 characters; a fraction follows as "." and
    // digits, then the zone.
    if (text.size() > 20 && text[19] == '.') {
        std::size_t end = 20;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
        const std::size_t digits = end - 20;
        if (digits < 1 || digits > 9) return std::nullopt;
        // The 19 leading characters joined to the zone form a text without a fraction, so both
        // forms of date pass the same check of calendar, time and zone.
        auto whole = parseWholeSecondISO8601(std::string(text.substr(0, 19)) + std::string(text.substr(end)),
                                             ISO8601Zones::anyOffset);
        if (!whole) return std::nullopt;
        std::int64_t nanos = 0;
        // Always runs nine steps, filling missing digits with 0 to scale the fraction to
        // nanoseconds: ".25" becomes 250000000.
        for (std::size_t i = 20; i < 29; ++i) nanos = nanos * 10 + (i < end ? text[i] - '0' : 0);
        // The cast drops whatever is finer than the system clock's tick. The fraction is added
        // forwards for dates before 1970 as well, which matches the rounding down in activityDate.
        return *whole +
               std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(nanos));
    }
    return parseWholeSecondISO8601(text, ISO8601Zones::anyOffset);
}

// ---- The batch ---------------------------------------------------------------------------

std::vector<std::string> ActivityBatch::signingContext() const {
    // Must list the same parts in the same order as ActivityKeys::signingContext, because one side
    // builds the context from the batch and the other from its key. A difference in any element
    // would make the two contexts disagree.
    std::vector<std::string> context{workspaceId, day, userId, device, std::to_string(seq)};
    if (accessId) context.push_back("d:" + *accessId);
    return context;
}

Bytes ActivityBatch::encode() const {
    json events = json::array();
    for (const auto& event : this->events) events.push_back(encodeEvent(event));
    // nlohmann's objects keep their keys sorted, and dump() adds no white space.
    json out = {{"v", v},           {"workspaceId", workspaceId}, {"userId", userId},
                {"device", device}, {"deviceName", deviceName},   {"day", day},
                {"seq", seq},       {"events", std::move(events)}};
    // Each optional is written only when set, so a batch without it has no such key at all, and
    // false for relayed stays distinct from absent.
    if (accessId) out["accessId"] = *accessId;
    if (rewrittenBy) out["rewrittenBy"] = *rewrittenBy;
    if (relayed) out["relayed"] = *relayed;
    if (teamHead) out["teamHead"] = BodyFields::encodeHead(*teamHead);
    if (driveHead) out["driveHead"] = BodyFields::encodeHead(*driveHead);
    return toBytes(out.dump());
}

ActivityBatch ActivityBatch::decode(ByteView body) {
    // Checked before either reader runs, so an oversized body is reported as tooLarge and not as a
    // text that failed to parse.
    if (body.size() > maxBytes) throw ActivityError(ActivityError::Case::tooLarge, "the batch is too large");
    // Nothing from decodeWritten is no error in itself; the general reading decides whether the
    // body is bad.
    if (auto written = decodeWritten(body)) return std::move(*written);
    return decodeGeneral(body);
}

// ---- The written form --------------------------------------------------------------------

namespace {

// A cursor over the exact text encode() writes. Each read either takes what
// it expects and moves on, or answers nothing and the whole text goes to the
// general reading: nothing here decides that a text is bad.
class WrittenText {
  public:
    explicit WrittenText(std::string_view text) : text_(text) {}

    bool done() const { return at_ == text_.size(); }
    // Leaves the cursor in place when the character differs, so callers can use it to test for one
    // of several continuations, such as "]" or an event.
    bool take(char c) {
        if (at_ >= text_.size() || text_[at_] != c) return false;
        ++at_;
        return true;
    }
    bool sees(char c) const { return at_ < text_.size() && text_[at_] == c; }

    // `"name":`, after a "," unless it is the object's first key. The keys
    // come in encode()'s sorted order, so a key that is not next is absent
    // (or the text is not the written form, which a later read finds).
    bool key(bool& first, std::string_view name) {
        // Works on a copy of the position, so a key that is not next leaves both the cursor and
        // first untouched and the next candidate can be tried from the same comma.
        std::size_t at = at_;
        if (!first) {
            if (at >= text_.size() || text_[at] != ',') return false;
            ++at;
        }
        // The 3 stands for two quotes and the colon: "seq": takes 6 characters for a name of 3.
        // The length test comes first and keeps the later indexing inside the text.
        if (text_.size() - at < name.size() + 3 || text_[at] != '"' || text_.compare(at + 1, name.size(), name) != 0 ||
            text_[at + 1 + name.size()] != '"' || text_[at + 2 + name.size()] != ':')
            return false;
        at_ = at + name.size() + 3;
        first = false;
        return true;
    }

    // A string without escapes or control characters, its bytes UTF-8 as
    // the general parser requires; an escape is left to the general reading.
    std::optional<std::string_view> text() {
        // The cursor may already have moved when this gives up, so a caller must then abandon the
        // whole text and not try another field.
        if (!take('"')) return std::nullopt;
        const std::size_t start = at_;
        while (at_ < text_.size()) {
            const auto c = static_cast<unsigned char>(text_[at_]);
            // The length uses the position before the increment, which then steps over the closing
            // quote. The result is a view into the body, so it has to be copied before it is kept.
            if (c == '"') return text_.substr(start, at_++ - start);
            if (c == '\\' || c < 0x20) return std::nullopt;
            if (c < 0x80) {
                ++at_;
                continue;
            }
            const std::size_t length = utf8Length(at_);
            if (length == 0) return std::nullopt;
            at_ += length;
        }
        return std::nullopt;
    }

    // An integer as JSON writes one (no "+", no leading zero) that fits in
    // 64 signed bits; a fraction or exponent fails at the next read.
    std::optional<std::int64_t> integer() {
        const std::size_t start = at_;
        std::size_t at = at_;
        if (at < text_.size() && text_[at] == '-') ++at;
        const std::size_t digits = at;
        while (at < text_.size() && text_[at] >= '0' && text_[at] <= '9') ++at;
        // Refuses "-" alone and "01", while "0" and "-0" pass. The cursor has not moved yet,
        // because the scan ran on a copy.
        if (at == digits || (text_[digits] == '0' && at - digits > 1)) return std::nullopt;
        std::int64_t value = 0;
        auto [end, error] = std::from_chars(text_.data() + start, text_.data() + at, value);
        if (error != std::errc() || end != text_.data() + at) return std::nullopt;
        at_ = at;
        return value;
    }

    // Takes only the leading word; in "trues" the stray letter is caught by the next read, which
    // expects a comma or a brace. The position never exceeds the text's size, which compare needs
    // in order not to throw.
    std::optional<bool> boolean() {
        if (text_.compare(at_, 4, "true") == 0) {
            at_ += 4;
            return true;
        }
        if (text_.compare(at_, 5, "false") == 0) {
            at_ += 5;
            return false;
        }
        return std::nullopt;
    }

  private:
    // The length of the well-formed UTF-8 sequence at `at`, 0 for none
    // (the ranges of RFC 3629, as the general parser checks them).
    std::size_t utf8Length(std::size_t at) const {
        // Past the end this gives 0, which lies in none of the ranges below, so a sequence cut
        // short counts as malformed and the cursor cannot run beyond the text.
        auto byte = [&](std::size_t i) -> unsigned {
            return at + i < text_.size() ? static_cast<unsigned char>(text_[at + i]) : 0u;
        };
        auto in = [](unsigned b, unsigned low, unsigned high) { return b >= low && b <= high; };
        // The first byte narrows the range of the second: this rules out overlong forms (E0, F0),
        // surrogates (ED) and values above U+10FFFF (F4). E2 82 AC passes with length 3, ED A0 80
        // gives 0.
        const unsigned c = byte(0);
        if (in(c, 0xC2, 0xDF)) return in(byte(1), 0x80, 0xBF) ? 2 : 0;
        if (in(c, 0xE0, 0xEF)) {
            const unsigned low = c == 0xE0 ? 0xA0 : 0x80, high = c == 0xED ? 0x9F : 0xBF;
            return in(byte(1), low, high) && in(byte(2), 0x80, 0xBF) ? 3 : 0;
        }
        if (in(c, 0xF0, 0xF4)) {
            const unsigned low = c == 0xF0 ? 0x90 : 0x80, high = c == 0xF4 ? 0x8F : 0xBF;
            return in(byte(1), low, high) && in(byte(2), 0x80, 0xBF) && in(byte(3), 0x80, 0xBF) ? 4 : 0;
        }
        return 0;
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

// Reads a required field: an absent key and an unreadable value both answer false. The text is
// copied into out, so the batch does not depend on the body's lifetime.
bool writtenText(WrittenText& in, bool& first, std::string_view name, std::string& out) {
    if (!in.key(first, name)) return false;
    auto value = in.text();
    if (!value) return false;
    out.assign(*value);
    return true;
}

// An optional text field: true when it is absent or read, false when the
// text is not the written form.
bool writtenOptionalText(WrittenText& in, bool& first, std::string_view name, std::optional<std::string>& out) {
    if (!in.key(first, name)) return true;
    auto value = in.text();
    if (!value) return false;
    out.emplace(*value);
    return true;
}

bool writtenDate(WrittenText& in, Date& out) {
    auto value = in.text();
    if (!value) return false;
    auto parsed = parseActivityDate(*value);
    if (!parsed) return false;
    out = *parsed;
    return true;
}

bool writtenUUID(WrittenText& in, std::optional<UUID>& out) {
    auto value = in.text();
    if (!value) return false;
    out = UUID::parse(*value);
    return out.has_value();
}

// Takes exactly {"hash":…,"seq":…}; out is set only after the closing brace, so a failed read
// leaves it empty.
bool writtenHead(WrittenText& in, std::optional<AnchorHead>& out) {
    bool first = true;
    if (!in.take('{') || !in.key(first, "hash")) return false;
    auto hashText = in.text();
    if (!hashText) return false;
    auto hash = base64Decode(*hashText);
    if (!hash || !in.key(first, "seq")) return false;
    auto seq = in.integer();
    if (!seq || !in.take('}')) return false;
    out.emplace(*seq, std::move(*hash));
    return true;
}

// Keys are tried in sorted order: actor, drive, folder, from, role, source, versionSaved. A key
// out of that order is passed over as absent and then stops the read at the closing brace.
bool writtenDetails(WrittenText& in, ActivityEvent::Details& out) {
    bool first = true;
    if (!in.take('{')) return false;
    if (!writtenOptionalText(in, first, "actor", out.actor) || !writtenOptionalText(in, first, "drive", out.drive))
        return false;
    if (in.key(first, "folder")) {
        out.folder = in.boolean();
        if (!out.folder) return false;
    }
    if (!writtenOptionalText(in, first, "from", out.from) || !writtenOptionalText(in, first, "role", out.role) ||
        !writtenOptionalText(in, first, "source", out.source))
        return false;
    if (in.key(first, "versionSaved")) {
        Date saved;
        if (!writtenDate(in, saved)) return false;
        out.versionSaved = saved;
    }
    return in.take('}');
}

bool writtenEvent(WrittenText& in, ActivityEvent& out) {
    bool first = true;
    if (!in.take('{') || !in.key(first, "at") || !writtenDate(in, out.at) || !writtenText(in, first, "by", out.by))
        return false;
    if (in.key(first, "details")) {
        // Set before its content is read, so that {} yields details that are present but empty, as
        // in decodeEvent.
        out.details.emplace();
        if (!writtenDetails(in, *out.details)) return false;
    }
    // An absent key skips the id, while a key whose value is no UUID ends the written reading.
    if (in.key(first, "driveId") && !writtenUUID(in, out.driveId)) return false;
    if (in.key(first, "itemId") && !writtenUUID(in, out.itemId)) return false;
    if (!in.key(first, "kind")) return false;
    auto kind = in.text();
    if (!kind) return false;
    auto parsed = parseActivityKind(*kind);
    if (!parsed) return false;
    out.kind = *parsed;
    return writtenText(in, first, "name", out.name) && writtenText(in, first, "path", out.path) && in.take('}');
}

}  // namespace

std::optional<ActivityBatch> ActivityBatch::decodeWritten(ByteView body) {
    // Repeated here because this function can be called without going through decode.
    if (body.size() > maxBytes) return std::nullopt;
    WrittenText in(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    ActivityBatch batch;
    bool first = true;
    if (!in.take('{') || !writtenOptionalText(in, first, "accessId", batch.accessId) ||
        !writtenText(in, first, "day", batch.day) || !writtenText(in, first, "device", batch.device) ||
        !writtenText(in, first, "deviceName", batch.deviceName))
        return std::nullopt;
    if (in.key(first, "driveHead") && !writtenHead(in, batch.driveHead)) return std::nullopt;
    if (!in.key(first, "events") || !in.take('[')) return std::nullopt;
    // An empty list is taken first, since the loop needs at least one event. A trailing comma
    // fails because writtenEvent then finds no opening brace.
    if (!in.take(']')) {
        do {
            // Filled in place to spare a move; a half-read event does no harm, as the whole batch
            // is dropped on failure.
            ActivityEvent& event = batch.events.emplace_back();
            if (!writtenEvent(in, event)) return std::nullopt;
        } while (in.take(','));
        if (!in.take(']')) return std::nullopt;
    }
    if (in.key(first, "relayed")) {
        batch.relayed = in.boolean();
        if (!batch.relayed) return std::nullopt;
    }
    if (!writtenOptionalText(in, first, "rewrittenBy", batch.rewrittenBy) || !in.key(first, "seq")) return std::nullopt;
    auto seq = in.integer();
    if (!seq) return std::nullopt;
    batch.seq = *seq;
    if (in.key(first, "teamHead") && !writtenHead(in, batch.teamHead)) return std::nullopt;
    if (!writtenText(in, first, "userId", batch.userId) || !in.key(first, "v")) return std::nullopt;
    auto v = in.integer();
    if (!v) return std::nullopt;
    batch.v = *v;
    // Anything after the closing brace, even a line break, sends the body to the general reading.
    if (!writtenText(in, first, "workspaceId", batch.workspaceId) || !in.take('}') || !in.done()) return std::nullopt;
    return batch;
}

ActivityBatch ActivityBatch::decodeGeneral(ByteView body) {
    if (body.size() > maxBytes) throw ActivityError(ActivityError::Case::tooLarge, "the batch is too large");
    // The last argument turns parse exceptions off, so bad JSON comes back as a discarded value
    // and is reported through fail as an ActivityError.
    json value = json::parse(body.begin(), body.end(), nullptr, false);
    if (value.is_discarded() || !value.is_object()) fail("the batch is not a JSON object");
    ActivityBatch batch;
    batch.v = fields.integer(fields.required(value, "v"), "v");
    batch.workspaceId = fields.text(fields.required(value, "workspaceId"), "workspaceId");
    batch.userId = fields.text(fields.required(value, "userId"), "userId");
    batch.device = fields.text(fields.required(value, "device"), "device");
    batch.deviceName = fields.text(fields.required(value, "deviceName"), "deviceName");
    batch.day = fields.text(fields.required(value, "day"), "day");
    batch.seq = fields.integer(fields.required(value, "seq"), "seq");
    const auto& events = fields.required(value, "events");
    if (!events.is_array()) fail("events is not a list");
    batch.events.reserve(events.size());
    for (const auto& event : events) batch.events.push_back(decodeEvent(event));
    if (auto* access = BodyFields::optional(value, "accessId")) batch.accessId = fields.text(*access, "accessId");
    if (auto* by = BodyFields::optional(value, "rewrittenBy")) batch.rewrittenBy = fields.text(*by, "rewrittenBy");
    if (auto* relayed = BodyFields::optional(value, "relayed")) batch.relayed = fields.boolean(*relayed, "relayed");
    if (auto* team = BodyFields::optional(value, "teamHead")) batch.teamHead = fields.head(*team, "teamHead");
    if (auto* drive = BodyFields::optional(value, "driveHead")) batch.driveHead = fields.head(*drive, "driveHead");
    return batch;
}

// ---- Keys --------------------------------------------------------------------------------

std::string ActivityKeys::key(const std::string& workspace, const std::string& day, const std::string& user,
                              const std::string& device, std::int64_t seq, const std::optional<std::string>& access) {
    // For workspace w, access a, user u, device t and number 7 the result is
    // workspaces/w/d/a/activity/2024-05-01/u.t.7.enc; without access the d/a/ part is missing.
    std::string out = "workspaces/" + workspace + "/";
    if (access) out += "d/" + *access + "/";
    out += "activity/" + day + "/" + user + "." + device + "." + std::to_string(seq) + ".enc";
    return out;
}

std::optional<ActivityKeyParts> ActivityKeys::parse(std::string_view key) {
    auto path = pieces(key, '/');
    std::optional<std::string> access;
    // Removing the "d" piece and the access id leaves the same five pieces as an unrestricted key,
    // so one check serves both layouts.
    if (path.size() == 7 && path[2] == "d") {
        access = std::string(path[3]);
        path.erase(path.begin() + 2, path.begin() + 4);
    }
    if (path.size() != 5 || path[0] != "workspaces" || path[2] != "activity") return std::nullopt;
    auto name = pieces(path[4], '.');
    // Exactly four pieces are needed, which is why a "." inside the user or device part makes a
    // key unreadable.
    if (name.size() != 4 || name[3] != "enc") return std::nullopt;
    auto seq = decimal(name[2]);
    if (!seq) return std::nullopt;
    return ActivityKeyParts{std::string(path[3]), std::string(name[0]), std::string(name[1]), *seq, std::move(access)};
}

std::string ActivityKeys::deviceTag(std::string_view deviceId) {
    bool plain = !deviceId.empty() && deviceId.size() <= 64;
    // An empty id never enters this loop and stays not plain from the line above, so it is hashed.
    for (char c : deviceId) plain = plain && isTagCharacter(c);
    if (plain) return std::string(deviceId);
    auto digest = sha256(asBytes(deviceId));
    // Sixteen digits and a terminator. Each snprintf writes two digits and a zero byte that the
    // next round overwrites, the last one landing in hex[16].
    char hex[17];
    for (int i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return std::string(hex, 16);
}

std::int64_t ActivityKeys::nextSeq(Date at) {
    static std::mutex mutex;
    static std::int64_t last = 0;  // guarded by mutex
    const auto ms = std::chrono::floor<std::chrono::milliseconds>(at).time_since_epoch().count();
    std::lock_guard guard(mutex);
    // Calls at 1000, 1000, 990 and 5000 ms give 1000, 1001, 1002 and 5000. Reading and updating
    // last under one lock is what keeps two threads from drawing the same number.
    last = std::max<std::int64_t>(ms, last + 1);
    return last;
}

// The workspace comes from the caller because parse does not return it. Order and the "d:" prefix
// must stay as in ActivityBatch::signingContext.
std::vector<std::string> ActivityKeys::signingContext(const std::string& workspace, const ActivityKeyParts& parts) {
    std::vector<std::string> context{workspace, parts.day, parts.user, parts.device, std::to_string(parts.seq)};
    if (parts.access) context.push_back("d:" + *parts.access);
    return context;
}

// With user "a.b" the file name splits into five pieces, with "a/b" the path gains one, and an
// empty user leaves only three name pieces; parse rejects all of these.
void ActivityKeys::checkUserId(std::string_view userId) {
    if (userId.empty() || userId.find_first_of("/.") != std::string_view::npos)
        throw ActivityError(ActivityError::Case::userId,
                            "Can't record activity for the user id \"" + std::string(userId) +
                                "\": it is empty or holds \"/\" or \".\", which a batch's key can't carry.");
}

}  // namespace tarnu
