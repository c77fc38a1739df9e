/*
 * Turns a drive entry into its one JSON form and back. For writing, json builds the common fields,
 * OpWriter adds those of the operation, and bytes encodes the result for signedWith to sign. For
 * reading, fromJSON passes a single reader through the common fields and readOp, and then refuses
 * whatever was left unread. The two directions must name the same fields, or an entry written here
 * would be refused when it is read back.
 */
#include "TarnuCore/Teams/DriveLogEntry.h"

#include <array>

#include "TarnuCore/Teams/LogJSON.h"
#include "TarnuCrypto/Base64.h"

namespace tarnu {

namespace {

[[noreturn]] void refuse() { throw LogError(LogError::Case::schema); }

// Indexed by the variant's position, so the order must be that of DriveOp::Payload: Key is
// alternative 6 and gives "key". Two names swapped here would still compile and write the wrong
// operation. readOp compares with the same words.
constexpr std::array<std::string_view, std::variant_size_v<DriveOp::Payload>> opNames = {
    "genesis", "fork", "add", "role", "remove", "keyPending", "key", "pin"};

JSONValue base64(ByteView bytes) { return JSONValue(base64Encode(bytes)); }

// The operation's fields land beside "seq" and "by" in the same object, not in one of their own,
// so their names must not clash with the common ones. std::visit needs an overload for each
// alternative; a pin has no fields, but still needs its empty one.
struct OpWriter {
    JSONValue::Object& out;

    void operator()(const DriveOp::Genesis& op) const {
        JSONValue::Array people;
        for (const auto& person : op.people)
            people.push_back(JSONValue::Object{{"userId", person.userId}, {"role", rawValue(person.role)}});
        out.push_back({"salt", base64(op.salt)});
        out.push_back({"people", std::move(people)});
        // A genesis names key version 1 and no other.
        out.push_back({"d", JSONValue::Object{{"version", 1}, {"hash", base64(op.d)}}});
    }
    void operator()(const DriveOp::Fork& op) const { out.push_back({"driveId", op.driveId}); }
    void operator()(const DriveOp::Add& op) const {
        out.push_back({"userId", op.userId});
        out.push_back({"role", rawValue(op.role)});
    }
    void operator()(const DriveOp::Role& op) const {
        out.push_back({"userId", op.userId});
        out.push_back({"role", rawValue(op.role)});
    }
    void operator()(const DriveOp::Remove& op) const { out.push_back({"userId", op.userId}); }
    void operator()(const KeyPendingOp& op) const {
        out.push_back({"version", op.version});
        out.push_back({"hash", base64(op.hash)});
        out.push_back({"recipients", JSONValue::Array(op.recipients.begin(), op.recipients.end())});
        out.push_back({"pendingId", base64(op.pendingId)});
    }
    void operator()(const DriveOp::Key& op) const {
        out.push_back({"version", op.version});
        out.push_back({"pendingId", base64(op.pendingId)});
    }
    void operator()(const DriveOp::Pin&) const {}
};

DriveRole driveRole(LogJSON::ObjectReader& reader) {
    auto role = driveRoleFromRawValue(LogJSON::string("role", reader, 1024, false));
    if (!role) refuse();
    return *role;
}

DriveOp::Genesis readGenesis(LogJSON::ObjectReader& reader) {
    DriveOp::Genesis op;
    std::vector<std::string> ids;
    for (const auto& element : LogJSON::list("people", reader)) {
        auto nested = LogJSON::object(element);
        DriveOp::Person person;
        person.userId = LogJSON::name("userId", nested);
        person.role = driveRole(nested);
        // Each nested object has its own reader and needs its own check for unread fields, here
        // and for "d" below.
        nested.requireComplete();
        ids.push_back(person.userId);
        op.people.push_back(std::move(person));
    }
    // A fixed order gives the same set of people a single form, and so a single hash.
    if (!LogJSON::isSorted(ids)) refuse();
    auto d = LogJSON::object(LogJSON::value("d", reader));
    if (LogJSON::integer("version", d, 1) != 1) refuse();
    op.d = LogJSON::data("hash", d, 32);
    d.requireComplete();
    op.salt = LogJSON::data("salt", reader, 32);
    return op;
}

// Reads just the fields its kind has and leaves the rest to the final check in fromJSON. A "pin"
// that carries a "userId" is refused there, since nothing here read it. An unknown name is refused
// at once.
DriveOp readOp(std::string_view name, LogJSON::ObjectReader& reader) {
    if (name == "genesis") return {readGenesis(reader)};
    if (name == "fork") return {DriveOp::Fork{LogJSON::name("driveId", reader)}};
    // Both kinds have the same fields, and the name alone decides which one is built.
    if (name == "add" || name == "role") {
        auto userId = LogJSON::name("userId", reader);
        auto role = driveRole(reader);
        if (name == "add") return {DriveOp::Add{std::move(userId), role}};
        return {DriveOp::Role{std::move(userId), role}};
    }
    if (name == "remove") return {DriveOp::Remove{LogJSON::name("userId", reader)}};
    if (name == "keyPending") return {LogJSON::keyPending(reader)};
    if (name == "key") {
        DriveOp::Key op;
        op.version = LogJSON::integer("version", reader, 1);
        op.pendingId = LogJSON::data("pendingId", reader, 16);
        return {std::move(op)};
    }
    if (name == "pin") return {DriveOp::Pin{}};
    refuse();
}

}  // namespace

std::string_view DriveOp::name() const { return opNames[payload.index()]; }

JSONValue DriveLogEntry::json() const {
    JSONValue::Object out{
        {"v", 1},         {"log", "drive"},
        {"team", team},   {"access", access},
        {"seq", seq},     {"at", at},
        {"by", by},       {"teamRef", JSONValue::Object{{"seq", teamRef.seq}, {"hash", base64(teamRef.hash)}}},
        {"op", op.name()}};
    // Without a previous hash the field is left out, not written as null, which is what fromJSON
    // expects of a genesis.
    if (prev) out.push_back({"prev", base64(*prev)});
    std::visit(OpWriter{out}, op.payload);
    return out;
}

Bytes DriveLogEntry::bytes() const { return JCS::encode(json()); }

// Signs exactly what bytes returns, under the purpose DriveLog::step verifies with; another
// purpose here would make every entry fail there.
LogObject DriveLogEntry::signedWith(const Ed25519PrivateKey& key) const {
    return LogObject::signing(bytes(), LogPurpose::entry, key);
}

DriveLogEntry DriveLogEntry::fromJSON(const JSONValue& json) {
    auto reader = LogJSON::object(json);
    if (LogJSON::integer("v", reader, 1) != 1) refuse();
    if (LogJSON::string("log", reader, 1024, false) != "drive") refuse();
    // Read ahead of the other fields because it decides whether "prev" is required, and later
    // which fields readOp asks for.
    auto opName = LogJSON::string("op", reader, 1024, false);
    DriveLogEntry entry;
    entry.team = LogJSON::id("team", reader);
    entry.access = LogJSON::uuid("access", reader);
    // A genesis leaves "prev" unread, so carrying it fails the final check.
    if (opName != "genesis") entry.prev = LogJSON::data("prev", reader, 32);
    entry.seq = LogJSON::integer("seq", reader, 1);
    entry.at = LogJSON::integer("at", reader, 0);
    entry.by = LogJSON::name("by", reader);
    entry.teamRef = LogJSON::head("teamRef", reader);
    entry.op = readOp(opName, reader);
    reader.requireComplete();
    return entry;
}

}  // namespace tarnu
