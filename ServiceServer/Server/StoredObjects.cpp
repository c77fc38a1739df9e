/*
 * Keeps one row per stored object and, on the account's row, running sums of those rows, so a
 * total is read without adding the objects up. Recording and forgetting take the same course: lock
 * the account, gather the difference between old and new rows, then apply it in one update.
 * Emptying a prefix is a separate path through the object_sweeps table: a mark is written in the
 * caller's transaction, and a later sweep deletes from the store and drops the mark.
 */
#include "ServiceServer/Server/StoredObjects.h"

#include <algorithm>
#include <stdexcept>

namespace tarnu::StoredObjects {

namespace {

// Takes the account's row for the rest of the transaction (PostgreSQL
// holds the row lock until the commit; SQLite has one writer anyway), so the
// sizes read next are the latest.
bool lockAccount(SQLTransaction& sql, const std::string& account) {
    // The assignment changes no value; it is the write that takes the lock. A count other than 1
    // means there is no such account, and the callers then return without touching a row.
    return sql.execute("UPDATE accounts SET used_bytes = used_bytes WHERE id = ?", {account}) == 1;
}

void addToSums(SQLTransaction& sql, const std::string& account, std::int64_t used, std::int64_t proxy) {
    if (used == 0 && proxy == 0) return;
    // Each sum stops at 0: with used_bytes 100 and a change of -150 the row gets 0, not -50. Each
    // change is passed twice, once for the test and once for the result.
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
        // The old size goes out before the new one comes in: 100 replaced by 70 adds -30. A key
        // listed twice in one call still counts once, since the second pass reads the row the
        // first one wrote.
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
        // A key without a row, or one listed a second time, changes no sum.
        if (!old) continue;
        sql.execute("DELETE FROM stored_objects WHERE account_id = ? AND object_key = ?", {account, key});
        used -= old->integer(0);
        if (old->integer(1) != 0) proxy -= old->integer(0);
    }
    addToSums(sql, account, used, proxy);
}

void sweepLater(SQLTransaction& sql, const std::string& prefix, std::int64_t now) {
    // The bucket's root is every account's and team's.
    if (prefix.empty() || prefix.back() != '/') throw std::invalid_argument("not a prefix of one owner");
    sql.execute("INSERT INTO object_sweeps (prefix, since) VALUES (?, ?) ON CONFLICT (prefix) DO NOTHING",
                {prefix, now});
}

bool sweep(ServiceDatabase& database, ObjectBroker& store, std::size_t most,
           const std::optional<std::vector<std::string>>& only) {
    constexpr std::size_t page = 1000;
    try {
        std::vector<std::string> marked;
        if (only) {
            marked = *only;
        } else {
            for (const auto& row : database.reading([](SQLTransaction& sql) {
                     return sql.query("SELECT prefix FROM object_sweeps ORDER BY since, prefix");
                 }))
                marked.push_back(row.text(0));
        }
        std::size_t removed = 0;
        for (const auto& prefix : marked) {
            if (prefix.empty() || prefix.back() != '/') continue;
            std::string first;
            while (true) {
                // The budget spans all prefixes. With `most` at 2000, two pages of 1000 use it up
                // and the next turn returns false before listing, so the mark stays even if
                // nothing is left under the prefix.
                if (removed >= most) return false;
                // Each listing starts again from the prefix, whose first
                // page is gone by then: one that still begins where the last
                // did is a store that does not delete, left for later.
                const auto listing = store.list(prefix, "", std::min(page, most - removed));
                if (!listing.objects.empty()) {
                    if (listing.objects.front().first == first) return false;
                    first = listing.objects.front().first;
                }
                for (const auto& [key, size] : listing.objects) {
                    store.deleteObject(key);
                    ++removed;
                }
                if (listing.objects.empty() && listing.groups.empty()) break;
            }
            // Each mark goes in its own transaction, so a failure at a later prefix does not bring
            // back the marks of those already emptied.
            database.transaction(
                [&](SQLTransaction& sql) { sql.execute("DELETE FROM object_sweeps WHERE prefix = ?", {prefix}); });
        }
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace tarnu::StoredObjects
