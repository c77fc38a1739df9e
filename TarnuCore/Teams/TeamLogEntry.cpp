/*
 * Converts a team log entry between its C++ form and the one JSON object that is signed, stored
 * and hashed. Writing puts down the shared members, lets OpWriter add those of the operation, and
 * encodes the result with JCS. Reading picks a reader by the "op" word and finishes by requiring
 * that every member was read, which is how unexpected ones are refused. A reader must therefore
 * ask for exactly the members its writer puts out, and a change to one side needs the same change
 * on the other.
 */
#include "TarnuCore/Teams/TeamLogEntry.h"

#include <algorithm>
#include <chrono>

#include "TarnuCore/Teams/LogJSON.h"
#include "TarnuCrypto/Base64.h"

namespace tarnu {

namespace {

// Being noreturn, it can end readOp in place of a return value, and code after a failed check can
// rely on the check having held.
[[noreturn]] void refuse() { throw LogError(LogError::Case::schema); }

// Indexed by the enumerator's value, so the order must follow TeamRole: viewer is 0 and owner is
// 3.
constexpr std::array<std::string_view, 4> roleNames = {"viewer", "member", "admin", "owner"};
// Indexed by the variant's index, so the order must follow TeamOp::Payload: KeyPendingOp is
// alternative 7 and finds "keyPending". The size follows the variant, but an alternative added
// without a name here still compiles and gets an empty one. readOp needs a branch for each word as
// well.
constexpr std::array<std::string_view, std::variant_size_v<TeamOp::Payload>> opNames = {
    "genesis",  "invite",     "join", "add",     "role",    "remove",
    "identity", "keyPending", "key",  "resolve", "confirm", "owner"};

JSONValue base64(ByteView bytes) { return JSONValue(base64Encode(bytes)); }

// Gives a bare member list, so a person can be written flat into a join or add entry, or nested as
// the owner or writer of a genesis.
JSONValue::Object personMembers(const LogPerson& person) {
    return {{"userId", person.userId},
            {"email", person.email},
            {"x25519", base64(person.x25519)},
            {"ed25519", base64(person.ed25519)}};
}

JSONValue headObject(const LogHead& head) { return JSONValue::Object{{"seq", head.seq}, {"hash", base64(head.hash)}}; }

// Appends without looking for a name that is already there, so callers must not pass the same
// member twice.
void append(JSONValue::Object& out, JSONValue::Object more) {
    for (auto& member : more) out.push_back(std::move(member));
}

// The operation's members, beside the entry's own.
struct OpWriter {
    // The object TeamLogEntry::json is building. It already holds the entry's own members, so an
    // operation must not use v, log, seq, at, by, op, team or prev as a name.
    JSONValue::Object& out;

    void operator()(const TeamOp::Genesis& op) const {
        JSONValue::Array k;
        for (const auto& version : op.k)
            k.push_back(JSONValue::Object{{"version", version.version}, {"hash", base64(version.hash)}});
        append(out,
               {{"salt", base64(op.salt)}, {"owner", personMembers(op.owner)}, {"name", op.name}, {"k", std::move(k)}});
        // An absent optional is left out altogether, not written as null; readGenesis asks whether
        // the member is there.
        if (op.legacyTeam) out.push_back({"legacyTeam", *op.legacyTeam});
        if (op.writer) out.push_back({"writer", personMembers(*op.writer)});
    }
    void operator()(const TeamOp::Invite& op) const {
        append(out, {{"inviteId", op.inviteId},
                     {"email", op.email},
                     {"role", rawValue(op.role)},
                     {"kind", rawValue(op.kind)},
                     {"expires", op.expires}});
        // Written whenever it is set, whatever the kind; readInvite accepts it only for a link
        // invite.
        if (op.joinKey) out.push_back({"joinKey", base64(*op.joinKey)});
    }
    void operator()(const TeamOp::Join& op) const {
        append(out, personMembers(op.person));
        append(out, {{"inviteId", op.inviteId}, {"inviteSig", base64(op.inviteSig)}});
    }
    void operator()(const TeamOp::Add& op) const {
        append(out, personMembers(op.person));
        out.push_back({"role", rawValue(op.role)});
        // The three members of an e-mail approval are written together or not at all, matching
        // readAdd.
        if (op.email)
            append(out,
                   {{"inviteId", op.email->inviteId}, {"commit", base64(op.email->commit)}, {"sas", op.email->sas}});
    }
    void operator()(const TeamOp::Role& op) const { append(out, {{"userId", op.userId}, {"role", rawValue(op.role)}}); }
    void operator()(const TeamOp::Remove& op) const { out.push_back({"userId", op.userId}); }
    void operator()(const TeamOp::Identity& op) const {
        append(out, {{"userId", op.userId}, {"x25519", base64(op.x25519)}, {"ed25519", base64(op.ed25519)}});
    }
    void operator()(const KeyPendingOp& op) const {
        // The recipients keep the order they are given in; nothing is sorted here, so the caller
        // must supply them ascending.
        JSONValue::Array recipients(op.recipients.begin(), op.recipients.end());
        append(out, {{"version", op.version},
                     {"hash", base64(op.hash)},
                     {"recipients", std::move(recipients)},
                     {"pendingId", base64(op.pendingId)}});
    }
    void operator()(const TeamOp::Key& op) const {
        append(out, {{"version", op.version}, {"pendingId", base64(op.pendingId)}});
    }
    void operator()(const TeamOp::Resolve& op) const {
        JSONValue::Array approvals;
        for (const auto& approval : op.approvals)
            approvals.push_back(JSONValue::Object{{"by", approval.by}, {"sig", base64(approval.sig)}});
        // Without approvals this still writes an empty array rather than leaving the member out,
        // which is the form the approvers sign.
        append(out, {{"losing", headObject(op.losing)}, {"reason", op.reason}, {"approvals", std::move(approvals)}});
    }
    void operator()(const TeamOp::Confirm& op) const {
        JSONValue::Array members;
        for (const auto& member : op.members)
            members.push_back(JSONValue::Object{
                {"userId", member.userId}, {"role", rawValue(member.role)}, {"ed25519", base64(member.ed25519)}});
        append(out, {{"upTo", headObject(op.upTo)}, {"members", std::move(members)}});
    }
    void operator()(const TeamOp::Owner& op) const {
        append(out, {{"userId", op.userId},
                     {"accept", JSONValue::Object{{"expires", op.accept.expires}, {"sig", base64(op.accept.sig)}}}});
    }
};

// A role a member may be given: any but owner, which only a hand-over grants.
TeamRole grantedRole(LogJSON::ObjectReader& reader) {
    // An unknown word gives nothing and "owner" gives a valid role, so both halves of the test
    // below are needed.
    auto role = logTeamRoleFromRawValue(LogJSON::string("role", reader, 1024, false));
    if (!role || *role == TeamRole::owner) refuse();
    return *role;
}

// A nested object holding exactly a person.
LogPerson nestedPerson(std::string_view key, LogJSON::ObjectReader& reader) {
    // The nested object has its own reader, and the completeness check on that reader is what
    // refuses an extra member inside it.
    auto nested = LogJSON::object(LogJSON::value(key, reader));
    auto person = LogJSON::person(nested);
    nested.requireComplete();
    return person;
}

TeamOp::Genesis readGenesis(LogJSON::ObjectReader& reader, std::string_view by) {
    TeamOp::Genesis op;
    op.owner = nestedPerson("owner", reader);
    for (const auto& element : LogJSON::list("k", reader)) {
        auto nested = LogJSON::object(element);
        KeyVersionHash version;
        version.version = LogJSON::integer("version", nested, 1);
        version.hash = LogJSON::data("hash", nested, 32);
        nested.requireComplete();
        // Versions must rise strictly but may have gaps: 1, 3, 4 passes and 1, 3, 3 is refused.
        if (!op.k.empty() && version.version <= op.k.back().version) refuse();
        op.k.push_back(std::move(version));
    }
    // Read ahead of the rules below, which all depend on whether this is an upgrade.
    if (reader.has("legacyTeam")) op.legacyTeam = LogJSON::id("legacyTeam", reader);
    // A new team starts at key version 1; only an upgrade brings older versions.
    if (!op.legacyTeam && (op.k.size() != 1 || op.k.front().version != 1)) refuse();
    if (reader.has("writer")) {
        op.writer = nestedPerson("writer", reader);
        // A writer is allowed only in an upgrade that someone other than the owner signs, and must
        // be that signer. With owner "a" and writer "b", an entry by "b" passes; one by "a" is
        // refused, because the owner's own genesis must leave the writer out.
        if (!op.legacyTeam || by == op.owner.userId || by != op.writer->userId) refuse();
    } else if (op.legacyTeam && by != op.owner.userId) {
        // An upgrade signed by anyone but the owner has to name its writer.
        refuse();
    }
    op.salt = LogJSON::data("salt", reader, 32);
    op.name = LogJSON::string("name", reader, 1024, false);
    return op;
}

TeamOp::Invite readInvite(LogJSON::ObjectReader& reader) {
    TeamOp::Invite op;
    // The kind is read first because it decides whether "joinKey" is expected.
    auto kind = logInviteKindFromRawValue(LogJSON::string("kind", reader, 1024, false));
    if (!kind) refuse();
    op.kind = *kind;
    // An e-mail invite's "joinKey" stays unread, so the final check refuses it.
    if (op.kind == LogInviteKind::link) op.joinKey = LogJSON::data("joinKey", reader, 32);
    op.inviteId = LogJSON::name("inviteId", reader);
    op.email = LogJSON::address("email", reader);
    op.role = grantedRole(reader);
    op.expires = LogJSON::integer("expires", reader, 0);
    return op;
}

TeamOp::Add readAdd(LogJSON::ObjectReader& reader) {
    TeamOp::Add op;
    op.person = LogJSON::person(reader);
    op.role = grantedRole(reader);
    // Any one of the three makes all of them required, so an entry with only "sas" is refused
    // instead of being read as an add without an approval.
    if (reader.has("inviteId") || reader.has("commit") || reader.has("sas")) {
        TeamOp::EmailApproval email;
        email.sas = LogJSON::string("sas", reader, 1024, false);
        // The length counts bytes, and together with the digit test it means exactly six ASCII
        // digits: "042917" passes, "42917" does not. It stays a string, so leading zeros survive
        // writing it again.
        if (email.sas.size() != 6 || !LogJSON::isDigits(email.sas)) refuse();
        email.inviteId = LogJSON::name("inviteId", reader);
        email.commit = LogJSON::data("commit", reader, 32);
        op.email = std::move(email);
    }
    return op;
}

TeamOp::Resolve readResolve(LogJSON::ObjectReader& reader) {
    TeamOp::Resolve op;
    std::vector<std::string> signers;
    for (const auto& element : LogJSON::list("approvals", reader)) {
        auto nested = LogJSON::object(element);
        LogApproval approval;
        approval.by = LogJSON::name("by", nested);
        approval.sig = LogJSON::data("sig", nested, 64);
        nested.requireComplete();
        // Copied before the approval is moved away on the next line; the order of the names is
        // checked once the list is complete.
        signers.push_back(approval.by);
        op.approvals.push_back(std::move(approval));
    }
    // A fixed order gives the same set of approvals only one stored form.
    if (!LogJSON::isSorted(signers)) refuse();
    op.losing = LogJSON::head("losing", reader);
    op.reason = LogJSON::string("reason", reader, 1024, false);
    return op;
}

TeamOp::Confirm readConfirm(LogJSON::ObjectReader& reader) {
    TeamOp::Confirm op;
    std::vector<std::string> ids;
    for (const auto& element : LogJSON::list("members", reader)) {
        auto nested = LogJSON::object(element);
        TeamOp::ConfirmedMember member;
        member.userId = LogJSON::name("userId", nested);
        // grantedRole is not used here: a confirmation lists the members as they stand, and the
        // owner is one of them.
        auto role = logTeamRoleFromRawValue(LogJSON::string("role", nested, 1024, false));
        if (!role) refuse();
        member.role = *role;
        member.ed25519 = LogJSON::data("ed25519", nested, 32);
        nested.requireComplete();
        ids.push_back(member.userId);
        op.members.push_back(std::move(member));
    }
    // As with approvals, the order is part of the format, so a list in another order is refused
    // and not sorted.
    if (!LogJSON::isSorted(ids)) refuse();
    op.upTo = LogJSON::head("upTo", reader);
    return op;
}

TeamOp::Owner readOwner(LogJSON::ObjectReader& reader) {
    TeamOp::Owner op;
    // The acceptance is an object of its own, completed separately from the entry around it.
    auto accept = LogJSON::object(LogJSON::value("accept", reader));
    op.accept.expires = LogJSON::integer("expires", accept, 0);
    op.accept.sig = LogJSON::data("sig", accept, 64);
    accept.requireComplete();
    op.userId = LogJSON::name("userId", reader);
    return op;
}

// The words must match opNames, which the writer uses. The signer's id is passed along only for a
// genesis, whose rules depend on who wrote it.
TeamOp readOp(std::string_view name, LogJSON::ObjectReader& reader, std::string_view by) {
    if (name == "genesis") return {readGenesis(reader, by)};
    if (name == "invite") return {readInvite(reader)};
    if (name == "join") {
        TeamOp::Join op;
        op.inviteId = LogJSON::name("inviteId", reader);
        op.person = LogJSON::person(reader);
        op.inviteSig = LogJSON::data("inviteSig", reader, 64);
        return {std::move(op)};
    }
    if (name == "add") return {readAdd(reader)};
    if (name == "role") {
        TeamOp::Role op;
        op.userId = LogJSON::name("userId", reader);
        op.role = grantedRole(reader);
        return {std::move(op)};
    }
    if (name == "remove") return {TeamOp::Remove{LogJSON::name("userId", reader)}};
    if (name == "identity") {
        TeamOp::Identity op;
        op.userId = LogJSON::name("userId", reader);
        op.x25519 = LogJSON::data("x25519", reader, 32);
        op.ed25519 = LogJSON::data("ed25519", reader, 32);
        return {std::move(op)};
    }
    if (name == "keyPending") return {LogJSON::keyPending(reader)};
    if (name == "key") {
        TeamOp::Key op;
        op.version = LogJSON::integer("version", reader, 1);
        op.pendingId = LogJSON::data("pendingId", reader, 16);
        return {std::move(op)};
    }
    if (name == "resolve") return {readResolve(reader)};
    if (name == "confirm") return {readConfirm(reader)};
    if (name == "owner") return {readOwner(reader)};
    // Reached by any word not listed above, including one that differs only in case.
    refuse();
}

}  // namespace

std::string_view rawValue(TeamRole role) { return roleNames[static_cast<std::size_t>(role)]; }

std::optional<TeamRole> logTeamRoleFromRawValue(std::string_view text) {
    // Goes through rawValue, so roleNames is the single table for both directions.
    for (auto role : allTeamRoles)
        if (rawValue(role) == text) return role;
    return std::nullopt;
}

TeamWorkspace::Role workspaceRole(TeamRole role) {
    // The two enumerations hold the same four names.
    return *teamRoleFromRawValue(rawValue(role));
}

// The optional is dereferenced unchecked, here and in workspaceRole. A role added to only one of
// the two enumerations would make that undefined behaviour, so both must change together.
TeamRole logTeamRole(TeamWorkspace::Role role) { return *logTeamRoleFromRawValue(rawValue(role)); }

std::string_view rawValue(LogInviteKind kind) { return kind == LogInviteKind::link ? "link" : "email"; }

std::optional<LogInviteKind> logInviteKindFromRawValue(std::string_view text) {
    if (text == "link") return LogInviteKind::link;
    if (text == "email") return LogInviteKind::email;
    return std::nullopt;
}

// A default-made TeamOp holds the first alternative and so answers "genesis".
std::string_view TeamOp::name() const { return opNames[payload.index()]; }

Bytes TeamOp::ownerAcceptance(std::string_view team, std::string_view from, std::string_view to, std::int64_t expires) {
    // The order of the members here does not matter: JCS sorts them, so the signer and whoever
    // verifies the statement build the same bytes.
    return JCS::encode(JSONValue::Object{{"team", team}, {"from", from}, {"to", to}, {"expires", expires}});
}

std::int64_t TeamLogEntry::atNow(Date now, std::int64_t previous) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    // With a previous time of 1200, a clock at 1000 gives 1200 and a clock at 1300 gives 1300; two
    // entries may share a time.
    return std::max<std::int64_t>(seconds, previous);
}

JSONValue TeamLogEntry::json() const {
    JSONValue::Object out{{"v", 1}, {"log", "team"}, {"seq", seq}, {"at", at}, {"by", by}, {"op", op.name()}};
    if (team) out.push_back({"team", *team});
    if (prev) out.push_back({"prev", base64(*prev)});
    // The payload's type selects the overload, so an alternative without one in OpWriter does not
    // compile.
    std::visit(OpWriter{out}, op.payload);
    return out;
}

Bytes TeamLogEntry::bytes() const { return JCS::encode(json()); }

LogObject TeamLogEntry::signedWith(const Ed25519PrivateKey& key) const {
    return LogObject::signing(bytes(), LogPurpose::entry, key);
}

TeamLogEntry TeamLogEntry::fromJSON(const JSONValue& json) {
    auto reader = LogJSON::object(json);
    // The 1 passed in is the lowest value accepted, so the comparison is what refuses version 2
    // and above.
    if (LogJSON::integer("v", reader, 1) != 1) refuse();
    if (LogJSON::string("log", reader, 1024, false) != "team") refuse();
    // Read before the rest because it decides whether "team" and "prev" are expected.
    auto opName = LogJSON::string("op", reader, 1024, false);
    TeamLogEntry entry;
    // A genesis leaves both unread, so carrying either fails the final check.
    if (opName != "genesis") {
        entry.team = LogJSON::id("team", reader);
        entry.prev = LogJSON::data("prev", reader, 32);
    }
    entry.seq = LogJSON::integer("seq", reader, 1);
    entry.at = LogJSON::integer("at", reader, 0);
    // Must be read before the operation, since readGenesis compares it with the owner and the
    // writer.
    entry.by = LogJSON::name("by", reader);
    entry.op = readOp(opName, reader, entry.by);
    // Has to stay last: a member counts as unexpected if nothing above has read it.
    reader.requireComplete();
    return entry;
}

}  // namespace tarnu
