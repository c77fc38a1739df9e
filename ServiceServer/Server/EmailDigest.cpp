#include "ServiceServer/Server/EmailDigest.h"

#include <string>
#include <vector>

#include "ServiceServer/Server/ServiceServer.h"

namespace tarnu::EmailDigest {

namespace {

// The notification kinds each choice mails about.
constexpr std::string_view aimedAtYou = "n.kind IN ('mention', 'reply', 'team')";

std::string dueCondition() {
    return "n.account_id = a.id AND n.read_at IS NULL AND n.mailed_at IS NULL AND n.created_at <= ? AND "
           "(a.email_digest = 'all' OR " +
           std::string(aimedAtYou) + ")";
}

MailMessage messageFor(const std::string& to, std::int64_t count) {
    const std::string things = count == 1 ? "1 unread notification" : std::to_string(count) + " unread notifications";
    return MailMessage{
        to, "Unread in Tarnu",
        "You have " + things +
            " in your Tarnu teams.\r\n\r\nOpen Tarnu to read them.\r\n\r\nYou get this e-mail because you chose to "
            "be told when something is unread. Change it in Tarnu's Settings, under Notifications.\r\n"};
}

}  // namespace

std::size_t sendDue(ServiceServer& server) {
    const auto& mail = server.config().mail;
    if (!mail) return 0;
    const std::int64_t now = server.now();
    const std::int64_t createdBy = now - unreadFor;
    const std::int64_t lastBy = now - atMostEvery;
    struct Due {
        std::string account;
        std::string email;
        std::optional<std::int64_t> last;
    };
    const auto due = server.database().reading([&](SQLTransaction& sql) {
        std::vector<Due> out;
        for (const auto& row : sql.query("SELECT a.id, a.email, a.digest_at FROM accounts a WHERE a.email_digest <> "
                                         "'off' AND (a.digest_at IS NULL OR a.digest_at <= ?) AND EXISTS (SELECT 1 "
                                         "FROM notifications n WHERE " +
                                             dueCondition() + ") ORDER BY a.id",
                                         {lastBy, createdBy}))
            out.push_back({row.text(0), row.text(1), row.isNull(2) ? std::nullopt : std::optional(row.integer(2))});
        return out;
    });
    std::size_t sent = 0;
    for (const auto& each : due) {
        // Claimed by the write that moves its time on, so of two processes
        // one mails it; the notifications it tells of are marked in the same
        // transaction.
        struct NothingDue {};
        std::int64_t count = 0;
        try {
            count = server.database().transaction([&](SQLTransaction& sql) -> std::int64_t {
                if (sql.execute("UPDATE accounts SET digest_at = ? WHERE id = ? AND email_digest <> 'off' AND "
                                "(digest_at IS NULL OR digest_at <= ?)",
                                {now, each.account, lastBy}) != 1)
                    throw NothingDue{};
                const std::int64_t marked = sql.execute(
                    "UPDATE notifications SET mailed_at = ? WHERE id IN (SELECT n.id FROM notifications "
                    "n JOIN accounts a ON a.id = n.account_id WHERE a.id = ? AND " +
                        dueCondition() + ")",
                    {now, each.account, createdBy});
                // Read in the meantime: the hour is not spent.
                if (marked == 0) throw NothingDue{};
                return marked;
            });
        } catch (const NothingDue&) {
            continue;
        }
        try {
            mail(messageFor(each.email, count));
            ++sent;
        } catch (const std::exception&) {
            // Given back for the next pass.
            server.database().transaction([&](SQLTransaction& sql) {
                sql.execute("UPDATE notifications SET mailed_at = NULL WHERE account_id = ? AND mailed_at = ?",
                            {each.account, now});
                sql.execute("UPDATE accounts SET digest_at = ? WHERE id = ? AND digest_at = ?",
                            {each.last ? SQLValue(*each.last) : SQLValue(nullptr), each.account, now});
            });
        }
    }
    return sent;
}

}  // namespace tarnu::EmailDigest
