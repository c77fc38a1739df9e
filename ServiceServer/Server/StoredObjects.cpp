#include "ServiceServer/Server/StoredObjects.h"

#include <stdexcept>

namespace tarnu::StoredObjects {

namespace {

// Takes the account's row for the rest of the transaction (PostgreSQL
// holds the row lock until the commit; SQLite has one writer anyway), so the
// sizes read next are the latest.
bool lockAccount(SQLTransaction& sql, const std::string& account) {
    return sql.execute("UPDATE accounts SET used_bytes = used_bytes WHERE id = ?", {account}) == 1;
}

void addToSums(SQLTransaction& sql, const std::string& account, std::int64_t used, std::int64_t proxy) {
    if (used == 0 && proxy == 0) return;
    sql.execute(
        "UPDATE accounts SET used_bytes = CASE WHEN used_bytes + ? < 0 THEN 0 ELSE used_bytes + ? END, proxy_bytes = "
        "CASE WHEN proxy_bytes + ? < 0 THEN 0 ELSE proxy_bytes + ? END WHERE id = ?",
        {used, used, proxy, proxy, account});
}

}  // namespace

void record(SQLTransaction& sql, const std::string& account, const std::vector<Size>& sizes) {
    if (sizes.empty() || !lockAccount(sql, account)) return;
    std::int64_t used = 0;
    std::int64_t proxy = 0;
    for (const auto& object : sizes) {
        auto old = sql.row("SELECT size, proxy FROM stored_objects WHERE account_id = ? AND object_key = ?",
                           {account, object.key});
        if (old) {
            used -= old->integer(0);
            if (old->integer(1) != 0) proxy -= old->integer(0);
        }
        sql.execute(
            "INSERT INTO stored_objects (account_id, object_key, size, proxy) VALUES (?, ?, ?, ?) ON CONFLICT "
            "(account_id, object_key) DO UPDATE SET size = excluded.size, proxy = excluded.proxy",
            {account, object.key, object.size, std::int64_t{object.proxy ? 1 : 0}});
        used += object.size;
        if (object.proxy) proxy += object.size;
    }
    addToSums(sql, account, used, proxy);
}

void forget(SQLTransaction& sql, const std::string& account, const std::vector<std::string>& keys) {
    if (keys.empty() || !lockAccount(sql, account)) return;
    std::int64_t used = 0;
    std::int64_t proxy = 0;
    for (const auto& key : keys) {
        auto old =
            sql.row("SELECT size, proxy FROM stored_objects WHERE account_id = ? AND object_key = ?", {account, key});
        if (!old) continue;
        sql.execute("DELETE FROM stored_objects WHERE account_id = ? AND object_key = ?", {account, key});
        used -= old->integer(0);
        if (old->integer(1) != 0) proxy -= old->integer(0);
    }
    addToSums(sql, account, used, proxy);
}

std::size_t removeAll(ObjectBroker& store, const std::string& prefix) {
    if (prefix.empty()) throw std::invalid_argument("an empty prefix is the whole bucket");
    constexpr std::size_t page = 1000;
    std::size_t removed = 0;
    // Each listing starts again from the prefix, whose first page is gone
    // by then; a store that keeps listing what it said it deleted is
    // stopped after as many rounds as a million objects take.
    for (int round = 0; round < 1000; ++round) {
        const auto listing = store.list(prefix, "", page);
        for (const auto& [key, size] : listing.objects) {
            store.deleteObject(key);
            ++removed;
        }
        if (!listing.truncated || listing.objects.empty()) break;
    }
    return removed;
}

}  // namespace tarnu::StoredObjects
