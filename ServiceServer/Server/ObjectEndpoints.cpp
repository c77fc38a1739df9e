// Object links and the brokered store. The caller names objects by its own
// keys; the service puts them under the account's prefix in the one bucket
// it holds keys for, so an account can reach nothing but its own objects,
// and hands out presigned links or runs the step itself (multipart create,
// complete and abort, delete, head). Uploads in progress are kept in the
// database, so any service process (or a restarted one) continues them.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <map>

#include "ServiceServer/Server/ServiceServer.h"
#include "ServiceServer/Server/StoredObjects.h"
#include "ServiceServer/Server/TeamAccess.h"
#include "TarnuCore/Collaboration/ActivityBatch.h"
#include "TarnuCore/Collaboration/CommentKeys.h"

namespace tarnu {

using nlohmann::json;

namespace {

ObjectBroker& broker(ServiceServer& server) {
    if (!server.objects())
        throw ServiceRefusal(503, "no_store", "This service has no object store. Give it one with --store-keys.");
    return *server.objects();
}

// The caller's key, checked: 1 to 1024 bytes of UTF-8 without control
// characters, and no "." or ".." segment (some stores resolve those, which
// would step out of the account's prefix).
std::string checkedKey(const json& value) {
    if (!value.is_string()) throw ServiceRefusal(400, "bad_key", "Object keys are text.");
    const auto& key = value.get_ref<const std::string&>();
    if (key.empty() || key.size() > ServiceLimits::maxKeyBytes)
        throw ServiceRefusal(400, "bad_key", "That object key isn't valid.");
    // One pass over the bytes for control characters; the UTF-8 check only
    // for a key with bytes past ASCII (a links call checks a thousand keys).
    unsigned char bytes = 0;
    for (unsigned char c : key) {
        if (c < 0x20 || c == 0x7F) throw ServiceRefusal(400, "bad_key", "That object key isn't valid.");
        bytes |= c;
    }
    if ((bytes & 0x80) != 0 && !isWellFormedUTF8(key))
        throw ServiceRefusal(400, "bad_key", "That object key isn't valid.");
    std::size_t start = 0;
    while (start <= key.size()) {
        auto slash = key.find('/', start);
        std::string_view segment(key.data() + start, (slash == std::string::npos ? key.size() : slash) - start);
        if (segment == "." || segment == "..") throw ServiceRefusal(400, "bad_key", "That object key isn't valid.");
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return key;
}

// What a team's viewer may write or delete under its prefix: their drives
// are read-only, but they comment, react and record activity. So a comment
// object, their own reactions, their own activity batches (the team's or a
// restricted drive's) and the team's member list, to which a person who
// joins adds their own entry (so they may replace it, never delete it: that
// would take the whole team's list). Only a key that joins back from its
// parts counts, so no spelling of another object passes.
bool viewerWrites(const std::string& key, const std::string& team, const std::string& account, bool removing) {
    if (key == "workspaces/" + team + "/members.enc") return !removing;
    if (auto comment = CommentKeys::parse(key, team)) {
        const auto& context = comment->context;
        const auto drive = UUID::parse(context[1]), item = UUID::parse(context[2]);
        if (comment->purpose == CommentKey::Purpose::comment)
            return CommentKeys::key(team, *drive, *item, context[3]) == key;
        return context[4] == account && CommentKeys::reactionKey(team, *drive, *item, context[3], account) == key;
    }
    if (auto batch = ActivityKeys::parse(key))
        return batch->user == account &&
               ActivityKeys::key(team, batch->day, batch->user, batch->device, batch->seq, batch->access) == key;
    return false;
}

// Maps the caller's keys to the bucket's. "workspaces/<team>/..." is that
// team's prefix, shared by its members and reached by nobody else (under
// "d/<access>/", a restricted drive's content, only by the people on that
// drive; a viewer writes there only what viewerWrites allows); every other
// key lives under the account's own prefix. Each team or drive is looked up
// once per call.
class BucketKeys {
  public:
    BucketKeys(ServiceServer& server, const Caller& caller)
        : server_(server), caller_(caller), ownPrefix_(server.ownPrefix(caller.account)) {}

    // Whether the key is one of the account's own objects (not a team's):
    // those count towards its usage.
    bool own(const std::string& key) const { return caller_.scope || !key.starts_with("workspaces/"); }

    // `removing`: the key is to be deleted, not written.
    std::string operator()(const std::string& key, ScopeUse use, bool removing = false) {
        std::string out;
        append(out, key, use, removing);
        return out;
    }
    // The same bucket key appended to `out`: a links call puts a batch's
    // keys side by side in one text rather than a string each.
    void append(std::string& out, const std::string& key, ScopeUse use, bool removing = false) {
        // A scope's session reaches only what its scope allows, in the owner's prefix.
        if (caller_.scope) {
            server_.database().reading(
                [&](SQLTransaction& sql) { checkScopeObject(sql, caller_, key, use, server_.now()); });
            return appendOwnKey(out, key);
        }
        constexpr std::string_view teams = "workspaces/";
        if (key.compare(0, teams.size(), teams) != 0) return appendOwnKey(out, key);
        std::vector<std::string> segments;
        for (std::size_t start = 0;;) {
            auto slash = key.find('/', start);
            segments.push_back(key.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
            if (slash == std::string::npos) break;
            start = slash + 1;
        }
        std::string team = segments.size() > 1 ? segments[1] : std::string();
        std::string access;
        if (segments.size() > 4 && segments[2] == "d") {
            access = segments[3];
            for (char& c : access) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        const std::string scope = team + "/" + access;
        auto known = allowed_.find(scope);
        if (known == allowed_.end()) {
            Reach reach;
            if (!team.empty())
                server_.database().reading([&](SQLTransaction& sql) {
                    const auto role = TeamAccess::roleOf(sql, team, caller_.account);
                    reach.allowed = role && (access.empty() || TeamAccess::onDrive(sql, team, access, caller_.account));
                    reach.viewer = role == TeamAccess::Role::viewer;
                });
            known = allowed_.emplace(scope, reach).first;
        }
        if (!known->second.allowed) throw ServiceRefusal(403, "forbidden", "You can't reach that team's files.");
        if (use == ScopeUse::write && known->second.viewer) {
            if (!viewerWrites(key, team, caller_.account, removing) || othersComment(key, team))
                throw ServiceRefusal(403, "forbidden", "A viewer can't change that team's files.");
        }
        out += key;
    }

    // What a key's bucket key can take beyond the key itself.
    std::size_t mostAdded() const { return ownPrefix_.size(); }

  private:
    // The key under the account's own prefix. At the bucket's root (the
    // store's owner) the other accounts' prefixes are not the owner's.
    void appendOwnKey(std::string& out, const std::string& key) const {
        if (ownPrefix_.empty() && key.starts_with("accounts/"))
            throw ServiceRefusal(403, "forbidden", "That object is another account's.");
        out.append(ownPrefix_).append(key);
    }
    struct Reach {
        bool allowed = false;
        bool viewer = false;
    };
    // A comment object another person wrote: the service keeps each
    // comment's author, so a viewer writes a new comment or their own.
    bool othersComment(const std::string& key, const std::string& team) const {
        auto comment = CommentKeys::parse(key, team);
        if (!comment || comment->purpose != CommentKey::Purpose::comment) return false;
        bool others = false;
        server_.database().reading([&](SQLTransaction& sql) {
            auto row = sql.row("SELECT author FROM comments WHERE team_id = ? AND id = ?", {team, comment->context[3]});
            others = row && row->text(0) != caller_.account;
        });
        return others;
    }
    ServiceServer& server_;
    const Caller& caller_;
    std::string ownPrefix_;
    std::map<std::string, Reach> allowed_;
};

std::string bucketKey(ServiceServer& server, const Caller& caller, const std::string& key, ScopeUse use) {
    return BucketKeys(server, caller)(key, use);
}

const json& member(const json& body, const char* name) {
    auto found = body.find(name);
    if (found == body.end()) throw ServiceRefusal(400, "bad_request", "The request lacks " + std::string(name) + ".");
    return *found;
}

// The optional "proxy" member of a put or an upload: an editing proxy's
// object, counted apart from the person's files.
bool proxyFlag(const json& item) {
    auto found = item.find("proxy");
    if (found == item.end() || found->is_null()) return false;
    if (!found->is_boolean()) throw ServiceRefusal(400, "bad_request", "proxy is true or false.");
    return found->get<bool>();
}

std::vector<std::string> checkedKeys(const json& list) {
    if (!list.is_array() || list.size() > ServiceLimits::maxKeysPerCall)
        throw ServiceRefusal(400, "bad_request", "keys must be a list of at most 1000 keys.");
    std::vector<std::string> keys;
    for (const auto& value : list) keys.push_back(checkedKey(value));
    return keys;
}

// A store that fails answers 502; the caller tries again later.
template <class Work>
auto atStore(Work&& work) -> decltype(work()) {
    try {
        return work();
    } catch (const ServiceRefusal&) {
        throw;
    } catch (const std::exception&) {
        throw ServiceRefusal(502, "store_unavailable", "Tarnu's object store didn't answer. Try again.");
    }
}

// Byte order, as std::string's: where both keys have eight bytes, those
// bytes as one big-endian number decide most comparisons without a call.
bool keyBefore(const std::string* a, const std::string* b) {
    if (a->size() >= 8 && b->size() >= 8) {
        std::uint64_t x, y;
        std::memcpy(&x, a->data(), 8);
        std::memcpy(&y, b->data(), 8);
        if constexpr (std::endian::native == std::endian::little) {
            x = __builtin_bswap64(x);
            y = __builtin_bswap64(y);
        }
        if (x != y) return x < y;
    }
    return *a < *b;
}

// The keys in order, each once: a key asked for twice gets one link. The
// order is of pointers into `keys`, so sorting moves no text.
std::vector<const std::string*> inKeyOrder(const std::vector<std::string>& keys) {
    std::vector<const std::string*> order;
    order.reserve(keys.size());
    for (const auto& key : keys) order.push_back(&key);
    std::sort(order.begin(), order.end(), keyBefore);
    order.erase(
        std::unique(order.begin(), order.end(), [](const std::string* a, const std::string* b) { return *a == *b; }),
        order.end());
    return order;
}

// Team objects are under "workspaces/" in the caller's keys and the bucket's
// alike.
bool isTeamKey(std::string_view key) { return key.starts_with("workspaces/"); }

// The lifetime of a call's links: a team's when any key is a team's.
std::int64_t lifetimeOf(const ServiceConfig& config, const json& gets, const json& puts) {
    for (const auto& key : gets)
        if (key.is_string() && isTeamKey(key.get_ref<const std::string&>())) return config.teamLinkLifetime;
    for (const auto& item : puts)
        if (auto key = item.find("key");
            key != item.end() && key->is_string() && isTeamKey(key->get_ref<const std::string&>()))
            return config.teamLinkLifetime;
    return config.linkLifetime;
}

ServiceResponse links(ServiceServer& server, ServiceCall& call) {
    const json& body = call.object();
    ObjectBroker& store = broker(server);
    const json noKeys = json::array();
    const json& gets = body.contains("get") ? body["get"] : noKeys;
    const json& puts = body.contains("put") ? body["put"] : noKeys;
    if (!gets.is_array() || !puts.is_array() || gets.size() + puts.size() > ServiceLimits::maxKeysPerCall)
        throw ServiceRefusal(400, "bad_request", "A links call takes at most 1000 keys.");
    const std::int64_t lifetime = lifetimeOf(server.config(), gets, puts);
    BucketKeys bucketKeys(server, *call.caller);
    // Written out directly, each link as it is signed: a batch's answer is
    // tens of kilobytes of links. {"key":"link",...} in the order of the keys,
    // every key of a method's list checked for its bucket key before any of
    // them is signed.
    ServiceResponse response;
    response.status = 200;
    std::string& text = response.body;
    auto signAll = [&](const char* method, const std::vector<std::string>& asked, ScopeUse use) {
        const auto keys = inKeyOrder(asked);
        // The bucket keys side by side in one text, reserved whole (one
        // allocation a batch); the views are taken once all are in.
        std::size_t most = 0;
        for (const auto* key : keys) most += key->size() + bucketKeys.mostAdded();
        std::string bucketText;
        bucketText.reserve(most);
        std::vector<std::size_t> ends;
        ends.reserve(keys.size());
        for (const auto* key : keys) {
            bucketKeys.append(bucketText, *key, use);
            ends.push_back(bucketText.size());
        }
        std::vector<std::string_view> inBucket;
        inBucket.reserve(keys.size());
        for (std::size_t i = 0, start = 0; i < ends.size(); start = ends[i++])
            inBucket.push_back(std::string_view(bucketText).substr(start, ends[i] - start));
        text.push_back('{');
        store.presignEach(method, inBucket, lifetime, [&](std::size_t i, std::string_view link) {
            // The first link tells the size of the rest.
            if (i == 0) text.reserve(text.size() + keys.size() * (link.size() + 2 * keys[0]->size() + 8) + 256);
            if (i != 0) text.push_back(',');
            appendJSONString(text, *keys[i]);
            text.push_back(':');
            appendJSONString(text, link);
        });
        text.push_back('}');
    };
    text += "{\"get\":";
    signAll("GET", checkedKeys(gets), ScopeUse::read);
    std::vector<std::string> putKeys;
    std::vector<StoredObjects::Size> sizes;
    for (const auto& item : puts) {
        if (!item.is_object()) throw ServiceRefusal(400, "bad_request", "Each put is an object with a key.");
        putKeys.push_back(checkedKey(member(item, "key")));
        auto size = item.find("size");
        if (size != item.end() && (!size->is_number_integer() || size->get<std::int64_t>() < 0))
            throw ServiceRefusal(400, "bad_request", "size is a byte count.");
        if (size != item.end() && bucketKeys.own(putKeys.back()))
            sizes.push_back({putKeys.back(), size->get<std::int64_t>(), proxyFlag(item)});
    }
    text += ",\"put\":";
    signAll("PUT", putKeys, ScopeUse::write);
    if (!sizes.empty())
        server.database().transaction(
            [&](SQLTransaction& sql) { StoredObjects::record(sql, call.caller->account, sizes); });
    text += ",\"getExpiresIn\":" + std::to_string(lifetime) + "}";
    response.headers.emplace_back("Content-Type", "application/json");
    return response;
}

struct Upload {
    std::string key;  // the bucket's
    std::string storeUploadId;
    std::int64_t parts = 0;
    bool proxy = false;
};

// The caller's upload, or 404 for an unknown one and another account's alike.
Upload ownUpload(ServiceServer& server, const Caller& caller, const std::string& id) {
    auto row = server.database().transaction([&](SQLTransaction& sql) {
        return sql.row("SELECT object_key, store_upload_id, parts, proxy FROM uploads WHERE id = ? AND account_id = ?",
                       {id, caller.account});
    });
    if (!row) throw ServiceRefusal(404, "no_upload", "That upload isn't in progress.");
    return Upload{row->text(0), row->text(1), row->integer(2), row->integer(3) != 0};
}

json partLinks(ServiceServer& server, const Upload& upload, const std::vector<std::int64_t>& numbers) {
    json links = json::object();
    for (auto n : numbers) {
        if (n < 1 || n > upload.parts) continue;
        links[std::to_string(n)] = server.objects()->presign(
            "PUT", upload.key, {{"partNumber", std::to_string(n)}, {"uploadId", upload.storeUploadId}},
            isTeamKey(upload.key) ? server.config().teamLinkLifetime : server.config().linkLifetime);
    }
    return links;
}

ServiceResponse createUpload(ServiceServer& server, ServiceCall& call) {
    const json& body = call.object();
    ObjectBroker& store = broker(server);
    const std::string key = bucketKey(server, *call.caller, checkedKey(member(body, "key")), ScopeUse::write);
    const json& size = member(body, "size");
    const json& parts = member(body, "parts");
    if (!size.is_number_integer() || size.get<std::int64_t>() < 0 || !parts.is_number_integer() ||
        parts.get<std::int64_t>() < 1 || parts.get<std::int64_t>() > ServiceLimits::maxParts)
        throw ServiceRefusal(400, "bad_request", "An upload has a size and 1 to 10000 parts.");
    const std::int64_t count = parts.get<std::int64_t>();
    Upload upload{key, atStore([&] { return store.createMultipartUpload(key); }), count, proxyFlag(body)};
    const std::string id = ServiceSecrets::token();
    server.database().transaction([&](SQLTransaction& sql) {
        sql.execute(
            "INSERT INTO uploads (id, account_id, object_key, store_upload_id, parts, created_at, proxy) VALUES (?, "
            "?, ?, ?, ?, ?, ?)",
            {id, call.caller->account, key, upload.storeUploadId, count, server.now(),
             std::int64_t{upload.proxy ? 1 : 0}});
    });
    std::vector<std::int64_t> first;
    for (std::int64_t n = 1; n <= std::min<std::int64_t>(count, 100); ++n) first.push_back(n);
    return jsonAnswer(200, json{{"uploadId", id}, {"parts", partLinks(server, upload, first)}});
}

// The body's key must be the upload's: a link is never made for another object.
void checkSameKey(ServiceServer& server, const ServiceCall& call, const json& key, const Upload& upload) {
    if (bucketKey(server, *call.caller, checkedKey(key), ScopeUse::write) != upload.key)
        throw ServiceRefusal(400, "wrong_key", "That key isn't the upload's.");
}

ServiceResponse uploadParts(ServiceServer& server, ServiceCall& call) {
    const json& body = call.object();
    broker(server);
    const Upload upload = ownUpload(server, *call.caller, call.parameters.at(0));
    checkSameKey(server, call, member(body, "key"), upload);
    const json& parts = member(body, "parts");
    if (!parts.is_array() || parts.size() > ServiceLimits::maxPartsPerCall)
        throw ServiceRefusal(400, "bad_request", "parts is a list of at most 1000 part numbers.");
    std::vector<std::int64_t> numbers;
    for (const auto& n : parts) {
        if (!n.is_number_integer()) throw ServiceRefusal(400, "bad_request", "Part numbers are integers.");
        numbers.push_back(n.get<std::int64_t>());
    }
    return jsonAnswer(200, json{{"parts", partLinks(server, upload, numbers)}});
}

ServiceResponse completeUpload(ServiceServer& server, ServiceCall& call) {
    const json& body = call.object();
    ObjectBroker& store = broker(server);
    const std::string id = call.parameters.at(0);
    const Upload upload = ownUpload(server, *call.caller, id);
    checkSameKey(server, call, member(body, "key"), upload);
    const json& list = member(body, "parts");
    if (!list.is_array() || list.empty() || list.size() > static_cast<std::size_t>(ServiceLimits::maxParts))
        throw ServiceRefusal(400, "bad_request", "parts lists the uploaded parts.");
    std::vector<CompletedPart> parts;
    for (const auto& part : list) {
        if (!part.is_object()) throw ServiceRefusal(400, "bad_request", "Each part has n and etag.");
        const json& n = member(part, "n");
        const json& etag = member(part, "etag");
        if (!n.is_number_integer() || n.get<std::int64_t>() < 1 || n.get<std::int64_t>() > upload.parts ||
            !etag.is_string() || etag.get<std::string>().size() > 256)
            throw ServiceRefusal(400, "bad_request", "Each part has n and etag.");
        parts.push_back({static_cast<int>(n.get<std::int64_t>()), etag.get<std::string>()});
    }
    atStore([&] { store.completeMultipartUpload(upload.key, upload.storeUploadId, parts); });
    auto size = atStore([&] { return store.headObject(upload.key); });
    const std::string key = checkedKey(member(body, "key"));
    const bool own = BucketKeys(server, *call.caller).own(key);
    server.database().transaction([&](SQLTransaction& sql) {
        sql.execute("DELETE FROM uploads WHERE id = ?", {id});
        if (own && size)
            StoredObjects::record(sql, call.caller->account, {{key, static_cast<std::int64_t>(*size), upload.proxy}});
    });
    return jsonAnswer(200, json{{"size", size.value_or(0)}});
}

ServiceResponse abortUpload(ServiceServer& server, ServiceCall& call) {
    ObjectBroker& store = broker(server);
    const std::string id = call.parameters.at(0);
    const Upload upload = ownUpload(server, *call.caller, id);
    auto key = call.target.value("key");
    if (!key) throw ServiceRefusal(400, "wrong_key", "That key isn't the upload's.");
    checkSameKey(server, call, json(*key), upload);
    atStore([&] { store.abortMultipartUpload(upload.key, upload.storeUploadId); });
    server.database().transaction([&](SQLTransaction& sql) { sql.execute("DELETE FROM uploads WHERE id = ?", {id}); });
    return jsonAnswer(200, json{{"aborted", true}});
}

ServiceResponse deleteObjects(ServiceServer& server, ServiceCall& call) {
    ObjectBroker& store = broker(server);
    auto keys = checkedKeys(member(call.object(), "keys"));
    // Every key is checked before the first goes, so a refusal deletes nothing.
    std::vector<std::string> buckets;
    BucketKeys bucketKeys(server, *call.caller);
    for (const auto& key : keys) buckets.push_back(bucketKeys(key, ScopeUse::write, true));
    json deleted = json::array();
    std::vector<std::string> own;
    // What went is forgotten even when the store fails part way.
    auto forget = [&] {
        if (!own.empty())
            server.database().transaction(
                [&](SQLTransaction& sql) { StoredObjects::forget(sql, call.caller->account, own); });
    };
    try {
        for (std::size_t i = 0; i < keys.size(); ++i) {
            atStore([&] { store.deleteObject(buckets[i]); });
            deleted.push_back(keys[i]);
            if (bucketKeys.own(keys[i])) own.push_back(keys[i]);
        }
    } catch (const ServiceRefusal&) {
        forget();
        throw;
    }
    forget();
    return jsonAnswer(200, json{{"deleted", deleted}});
}

ServiceResponse headObjects(ServiceServer& server, ServiceCall& call) {
    ObjectBroker& store = broker(server);
    auto keys = checkedKeys(member(call.object(), "keys"));
    if (keys.size() > 100) throw ServiceRefusal(400, "bad_request", "A head call takes at most 100 keys.");
    json sizes = json::object();
    BucketKeys bucketKeys(server, *call.caller);
    for (const auto& key : keys) {
        auto size = atStore([&] { return store.headObject(bucketKeys(key, ScopeUse::read)); });
        sizes[key] = size ? json(*size) : json(nullptr);
    }
    return jsonAnswer(200, json{{"sizes", sizes}});
}

}  // namespace

std::string checkedObjectKey(const json& value) { return checkedKey(value); }

std::vector<ServiceRoute> objectRoutes() {
    const auto batch = ServiceLimits::linksBody;
    return {
        {"POST", {"v1", "links"}, true, batch, links, true},
        {"POST", {"v1", "uploads"}, true, ServiceLimits::smallBody, createUpload, true},
        {"POST", {"v1", "uploads", "{}", "parts"}, true, batch, uploadParts, true},
        {"POST", {"v1", "uploads", "{}", "complete"}, true, batch, completeUpload, true},
        {"DELETE", {"v1", "uploads", "{}"}, true, 0, abortUpload, true},
        {"POST", {"v1", "objects", "delete"}, true, batch, deleteObjects, true},
        {"POST", {"v1", "objects", "head"}, true, batch, headObjects, true},
    };
}

}  // namespace tarnu
