#pragma once

// What the service knows of the objects accounts keep in the store: the
// sizes behind each account's "usedBytes" and "proxyBytes", and the sweep
// that empties a prefix when what owned it is deleted.
//
// The service never sees an upload land (a link goes straight to the
// store), so an object counts from the moment it is handed a link or an
// upload completes, at the size the caller declared or the store reports,
// and stops counting when it is deleted through the service. A key written
// again counts once, at its latest size.

#include <cstdint>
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

// Deletes every object under `prefix` (which must not be empty), a page at
// a time: the number deleted. Throws when the store fails.
std::size_t removeAll(ObjectBroker& store, const std::string& prefix);

}  // namespace tarnu::StoredObjects
