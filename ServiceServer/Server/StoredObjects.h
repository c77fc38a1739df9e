#pragma once

// What the service knows of the objects accounts keep in the store: the
// sizes behind each account's "usedBytes" and "proxyBytes", and the sweep
// that empties a prefix when what owned it is deleted (marked in the
// deletion's own transaction, so a crash or a failing store leaves the mark
// for the next sweep rather than objects nobody would remove).
//
// The service never sees an upload land (a link goes straight to the
// store), so an object counts from the moment it is handed a link or an
// upload completes, at the size the caller declared or the store reports,
// and stops counting when it is deleted through the service. A key written
// again counts once, at its latest size.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ServiceServer/Database/ServiceDatabase.h"
#include "ServiceServer/Server/ObjectBroker.h"

namespace tarnu::StoredObjects {

struct Size {
    std::string key;  // as the account names it, in its own prefix
    std::int64_t size = 0;
    bool proxy = false;  // an editing proxy's
};

// Records the sizes and brings the account's sums up to date, in the
// caller's transaction. Two calls for one account at once are serialised on
// the account's row, so neither loses the other's change.
void record(SQLTransaction& sql, const std::string& account, const std::vector<Size>& sizes);
// Forgets the keys, as `record` does.
void forget(SQLTransaction& sql, const std::string& account, const std::vector<std::string>& keys);

// Marks `prefix` ("accounts/<id>/", "workspaces/<id>/"; never empty) to be
// emptied, in the caller's transaction.
void sweepLater(SQLTransaction& sql, const std::string& prefix, std::int64_t now);
// Deletes the objects under the marked prefixes (or under `only` of them),
// at most `most` of them in all, and unmarks each prefix the store then
// holds nothing under. Whether every prefix swept is empty. A store that
// fails ends the call and leaves the rest; it throws nothing. Several
// processes may sweep at once (a delete of an object gone already succeeds).
bool sweep(ServiceDatabase& database, ObjectBroker& store, std::size_t most,
           const std::optional<std::vector<std::string>>& only = std::nullopt);
// What a deletion's answer sweeps before it goes: a few pages, well inside a
// client's patience.
constexpr std::size_t sweptInline = 2000;

}  // namespace tarnu::StoredObjects
