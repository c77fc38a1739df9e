#include "ServiceServer/Database/ServiceDatabase.h"

namespace tarnu {

// Append only: a migration that has shipped is never edited, a change is a
// new one. Tokens and device codes are kept only as SHA-256 digests.
const std::vector<Migration>& serviceMigrations() {
    static const std::vector<Migration> migrations{
        {1,
         {
             "CREATE TABLE accounts (id TEXT PRIMARY KEY, email TEXT NOT NULL UNIQUE, name TEXT, photo TEXT, "
             "photo_image TEXT, email_digest TEXT NOT NULL DEFAULT 'mentions', created_at BIGINT NOT NULL)",
             "CREATE TABLE devices (id TEXT PRIMARY KEY, account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE "
             "CASCADE, name TEXT NOT NULL, build BIGINT, created_at BIGINT NOT NULL)",
             "CREATE INDEX devices_by_account ON devices (account_id)",
             "CREATE TABLE sessions (id TEXT PRIMARY KEY, account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE "
             "CASCADE, device_id TEXT NOT NULL REFERENCES devices(id) ON DELETE CASCADE, access_digest TEXT NOT NULL "
             "UNIQUE, access_expires_at BIGINT NOT NULL, refresh_digest TEXT NOT NULL UNIQUE, created_at BIGINT NOT "
             "NULL)",
             "CREATE INDEX sessions_by_device ON sessions (device_id)",
             // Refresh tokens already turned in: presenting one again ends its session.
             "CREATE TABLE spent_refresh_tokens (digest TEXT PRIMARY KEY, session_id TEXT NOT NULL REFERENCES "
             "sessions(id) ON DELETE CASCADE)",
             "CREATE INDEX spent_by_session ON spent_refresh_tokens (session_id)",
             "CREATE TABLE device_codes (device_digest TEXT PRIMARY KEY, user_code TEXT NOT NULL UNIQUE, device_name "
             "TEXT NOT NULL, requested_from TEXT, created_at BIGINT NOT NULL, expires_at BIGINT NOT NULL, "
             "interval_seconds BIGINT NOT NULL, last_poll_at BIGINT NOT NULL, state TEXT NOT NULL, account_id TEXT "
             "REFERENCES accounts(id) ON DELETE CASCADE)",
             "CREATE TABLE vaults (account_id TEXT PRIMARY KEY REFERENCES accounts(id) ON DELETE CASCADE, blob TEXT "
             "NOT NULL, version BIGINT NOT NULL, updated_by TEXT)",
             "CREATE TABLE uploads (id TEXT PRIMARY KEY, account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE "
             "CASCADE, object_key TEXT NOT NULL, store_upload_id TEXT NOT NULL, parts BIGINT NOT NULL, created_at "
             "BIGINT NOT NULL)",
         }},
        // Teams: their signed logs (the team's under log "" and each
        // restricted drive's under its access id), members, wrapped keys,
        // heads, invites and the people waiting for approval. Everything
        // signed is kept as the two base64 texts it arrived as.
        {2,
         {
             "CREATE TABLE identities (account_id TEXT PRIMARY KEY REFERENCES accounts(id) ON DELETE CASCADE, "
             "public_key TEXT NOT NULL, signing_key TEXT, updated_at BIGINT NOT NULL)",
             "CREATE TABLE teams (id TEXT PRIMARY KEY, name TEXT NOT NULL, key_version BIGINT NOT NULL, "
             "rotation_needed BIGINT NOT NULL DEFAULT 0, created_at BIGINT NOT NULL, abandon_entry TEXT, abandon_sig "
             "TEXT, transfer TEXT)",
             "CREATE TABLE team_members (team_id TEXT NOT NULL REFERENCES teams(id) ON DELETE CASCADE, account_id "
             "TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE, role TEXT NOT NULL, joined_at BIGINT NOT NULL, "
             "trusts_service BIGINT NOT NULL DEFAULT 0, PRIMARY KEY (team_id, account_id))",
             "CREATE INDEX team_members_by_account ON team_members (account_id)",
             // The primary key makes an append a conditional write: of two
             // appends at the same position exactly one row lands.
             "CREATE TABLE signed_logs (team_id TEXT NOT NULL REFERENCES teams(id) ON DELETE CASCADE, log_id TEXT "
             "NOT NULL, seq BIGINT NOT NULL, entry TEXT NOT NULL, sig TEXT NOT NULL, hash TEXT NOT NULL, PRIMARY KEY "
             "(team_id, log_id, seq))",
             "CREATE TABLE team_keys (team_id TEXT NOT NULL REFERENCES teams(id) ON DELETE CASCADE, account_id TEXT "
             "NOT NULL, key_version BIGINT NOT NULL, wrapped TEXT NOT NULL, PRIMARY KEY (team_id, account_id, "
             "key_version))",
             "CREATE TABLE team_heads (team_id TEXT NOT NULL REFERENCES teams(id) ON DELETE CASCADE, account_id TEXT "
             "NOT NULL, device TEXT NOT NULL, entry TEXT NOT NULL, sig TEXT NOT NULL, PRIMARY KEY (team_id, "
             "account_id, device))",
             // A key change in progress of a log: what its keyPending entry
             // says, and the copies its maker left for the recipients.
             "CREATE TABLE pending_keys (team_id TEXT NOT NULL REFERENCES teams(id) ON DELETE CASCADE, log_id TEXT "
             "NOT NULL, version BIGINT NOT NULL, hash TEXT NOT NULL, recipients TEXT NOT NULL, pending_id TEXT NOT "
             "NULL, by_account TEXT NOT NULL, at BIGINT NOT NULL, copies TEXT, PRIMARY KEY (team_id, log_id))",
             // Only the SHA-256 of a link's access secret is kept; the invite
             // key never reaches the service.
             "CREATE TABLE team_invites (id TEXT PRIMARY KEY, team_id TEXT NOT NULL REFERENCES teams(id) ON DELETE "
             "CASCADE, invited_by TEXT NOT NULL, email TEXT NOT NULL, role TEXT NOT NULL, kind TEXT NOT NULL, "
             "sealed_keys TEXT, access_hash TEXT, key_version BIGINT, created_at BIGINT NOT NULL, sent_at BIGINT NOT "
             "NULL, expires_at BIGINT NOT NULL, used_by TEXT)",
             "CREATE INDEX team_invites_by_team ON team_invites (team_id)",
             "CREATE TABLE team_waiting (team_id TEXT NOT NULL REFERENCES teams(id) ON DELETE CASCADE, account_id "
             "TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE, invite_id TEXT NOT NULL, email TEXT NOT NULL, "
             "role TEXT NOT NULL, public_key TEXT NOT NULL, signing_key TEXT, code TEXT, accepted_at BIGINT NOT NULL, "
             "PRIMARY KEY (team_id, account_id))",
             // Restricted drives: made by their log's genesis; the people on
             // them follow the log's entries.
             "CREATE TABLE drives (team_id TEXT NOT NULL REFERENCES teams(id) ON DELETE CASCADE, access_id TEXT NOT "
             "NULL, drive_id TEXT NOT NULL, key_version BIGINT NOT NULL, rotation_needed BIGINT NOT NULL DEFAULT 0, "
             "PRIMARY KEY (team_id, access_id))",
             "CREATE TABLE drive_people (team_id TEXT NOT NULL REFERENCES teams(id) ON DELETE CASCADE, access_id TEXT "
             "NOT NULL, account_id TEXT NOT NULL, role TEXT NOT NULL, PRIMARY KEY (team_id, access_id, account_id))",
             "CREATE TABLE drive_keys (team_id TEXT NOT NULL REFERENCES teams(id) ON DELETE CASCADE, access_id TEXT "
             "NOT NULL, account_id TEXT NOT NULL, key_version BIGINT NOT NULL, wrapped TEXT NOT NULL, PRIMARY KEY "
             "(team_id, access_id, account_id, key_version))",
         }},
        // Share links and agent folder scopes.
        {3,
         {
             // access_digest is the SHA-256 the client registers of the link's
             // access secret; the link's key itself never reaches the service.
             "CREATE TABLE shares (id TEXT PRIMARY KEY, account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE "
             "CASCADE, manifest TEXT NOT NULL, access_digest TEXT NOT NULL, password BIGINT NOT NULL, salt TEXT, "
             "iterations BIGINT, created_at BIGINT NOT NULL, expires_at BIGINT, revoked_at BIGINT, download_limit "
             "BIGINT, views BIGINT NOT NULL DEFAULT 0, downloads BIGINT NOT NULL DEFAULT 0, total_bytes BIGINT NOT "
             "NULL, owner_box TEXT NOT NULL)",
             "CREATE INDEX shares_by_account ON shares (account_id, created_at)",
             "CREATE TABLE share_keys (share_id TEXT NOT NULL REFERENCES shares(id) ON DELETE CASCADE, position "
             "BIGINT NOT NULL, object_key TEXT NOT NULL, PRIMARY KEY (share_id, position))",
             // One counted download of one file: the reads of its chunks name it.
             "CREATE TABLE share_tickets (digest TEXT PRIMARY KEY, share_id TEXT NOT NULL REFERENCES shares(id) ON "
             "DELETE CASCADE, position BIGINT NOT NULL, expires_at BIGINT NOT NULL)",
             "CREATE INDEX share_tickets_by_share ON share_tickets (share_id)",
             // Agent folder scopes: what the owner registered, the computer
             // that joined (its keys and proof as it sent them, for the owner
             // to check), the scope keys wrapped for it and the owner's objects
             // it may fetch.
             "CREATE TABLE scopes (id TEXT PRIMARY KEY, account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE "
             "CASCADE, access TEXT NOT NULL, label TEXT NOT NULL, created_at BIGINT NOT NULL, expires_at BIGINT, "
             "revoked_at BIGINT, agent_name TEXT, agent_public_key TEXT, agent_signing_key TEXT, agent_proof TEXT, "
             "agent_joined_at BIGINT)",
             "CREATE INDEX scopes_by_account ON scopes (account_id, created_at)",
             "CREATE TABLE scope_keys (scope_id TEXT NOT NULL REFERENCES scopes(id) ON DELETE CASCADE, key_version "
             "BIGINT NOT NULL, wrapped TEXT NOT NULL, grant_box TEXT NOT NULL, PRIMARY KEY (scope_id, key_version))",
             "CREATE TABLE scope_objects (scope_id TEXT NOT NULL REFERENCES scopes(id) ON DELETE CASCADE, object_key "
             "TEXT NOT NULL, PRIMARY KEY (scope_id, object_key))",
             // A joined computer is a device of the owner's account whose
             // session reaches only its scope.
             "ALTER TABLE devices ADD COLUMN scope_id TEXT REFERENCES scopes(id) ON DELETE CASCADE",
             "ALTER TABLE sessions ADD COLUMN scope_id TEXT REFERENCES scopes(id) ON DELETE CASCADE",
         }},
        {4,
         {
             // A team's collaboration records count up from one number, bumped
             // under the team row's lock, so read marks and orders agree
             // between processes.
             "ALTER TABLE teams ADD COLUMN collab_seq BIGINT NOT NULL DEFAULT 0",
             "CREATE TABLE comments (team_id TEXT NOT NULL REFERENCES teams(id) ON DELETE CASCADE, id TEXT NOT NULL, "
             "drive TEXT NOT NULL, item TEXT NOT NULL, author TEXT NOT NULL, created_at BIGINT NOT NULL, updated_at "
             "BIGINT NOT NULL, deleted BIGINT NOT NULL DEFAULT 0, reply_to TEXT, item_by TEXT, mentions TEXT NOT NULL, "
             "whole_team BIGINT NOT NULL DEFAULT 0, number BIGINT NOT NULL, PRIMARY KEY (team_id, id))",
             "CREATE INDEX comments_by_item ON comments (team_id, drive, item, number)",
             "CREATE TABLE comment_reactions (team_id TEXT NOT NULL, comment_id TEXT NOT NULL, account_id TEXT NOT "
             "NULL, number BIGINT NOT NULL, PRIMARY KEY (team_id, comment_id, account_id), FOREIGN KEY (team_id, "
             "comment_id) REFERENCES comments(team_id, id) ON DELETE CASCADE)",
             "CREATE TABLE comment_reads (team_id TEXT NOT NULL REFERENCES teams(id) ON DELETE CASCADE, account_id "
             "TEXT NOT NULL, drive TEXT NOT NULL, item TEXT NOT NULL, upto BIGINT NOT NULL, PRIMARY KEY (team_id, "
             "account_id, drive, item))",
             "CREATE TABLE notifications (id TEXT PRIMARY KEY, account_id TEXT NOT NULL REFERENCES accounts(id) ON "
             "DELETE CASCADE, team_id TEXT NOT NULL REFERENCES teams(id) ON DELETE CASCADE, kind TEXT NOT NULL, "
             "actor_id TEXT NOT NULL, drive TEXT, item TEXT, comment_id TEXT, created_at BIGINT NOT NULL, number "
             "BIGINT NOT NULL, read_at BIGINT)",
             "CREATE INDEX notifications_by_account ON notifications (account_id, created_at, number)",
             "CREATE TABLE team_events (team_id TEXT NOT NULL REFERENCES teams(id) ON DELETE CASCADE, id BIGINT NOT "
             "NULL, kind TEXT NOT NULL, user_id TEXT NOT NULL, actor_id TEXT, role TEXT, at BIGINT NOT NULL, PRIMARY "
             "KEY (team_id, id))",
         }},
        {5,
         {
             // A team's row names its owner, and its member list comes in
             // the order people joined: without these each was a walk over
             // every member's row (a thousand seeks for a team of 1,000).
             "CREATE INDEX team_members_by_role ON team_members (team_id, role)",
             "CREATE INDEX team_members_by_joining ON team_members (team_id, joined_at, account_id)",
         }},
        // Every renewal adds a spent token. In SQLite a table keyed by its
        // digest alone, rather than a row table with the digest's index
        // beside it, is one tree fewer that each renewal writes a page of.
        {6,
         {},
         {
             "CREATE TABLE spent_refresh_tokens_keyed (digest TEXT PRIMARY KEY, session_id TEXT NOT NULL REFERENCES "
             "sessions(id) ON DELETE CASCADE) WITHOUT ROWID",
             "INSERT INTO spent_refresh_tokens_keyed (digest, session_id) SELECT digest, session_id FROM "
             "spent_refresh_tokens",
             "DROP TABLE spent_refresh_tokens",
             "ALTER TABLE spent_refresh_tokens_keyed RENAME TO spent_refresh_tokens",
             "CREATE INDEX spent_by_session ON spent_refresh_tokens (session_id)",
         }},
        // Tokens issued from here on name their session ("<id>.<secret>"),
        // which is found by its key and holds its tokens' digests in columns
        // no index covers, so a renewal rewrites the session's row and adds
        // one spent entry beside the session's others, not entries in four
        // trees at random places. Sessions from before keep their digests in
        // access_digest and refresh_digest until their next renewal, and
        // their spent tokens stay in spent_refresh_tokens.
        {7,
         {
             "ALTER TABLE sessions ADD COLUMN access_token_digest TEXT",
             "ALTER TABLE sessions ADD COLUMN refresh_token_digest TEXT",
             "CREATE TABLE spent_session_tokens (session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE "
             "CASCADE, digest TEXT NOT NULL, PRIMARY KEY (session_id, digest))",
         },
         {
             "ALTER TABLE sessions ADD COLUMN access_token_digest TEXT",
             "ALTER TABLE sessions ADD COLUMN refresh_token_digest TEXT",
             "CREATE TABLE spent_session_tokens (session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE "
             "CASCADE, digest TEXT NOT NULL, PRIMARY KEY (session_id, digest)) WITHOUT ROWID",
         }},
        // What each account keeps in the store, for the figures its
        // computers show: the size of every object of its own prefix the
        // service handed a link or an upload for (and whether it is an
        // editing proxy), with the account's sums beside its row so a
        // renewal reads them with the account. The digest pass marks the
        // notifications it has mailed and when it last wrote to each account.
        // The prefixes of deleted accounts and teams wait in object_sweeps
        // until the store holds nothing under them.
        {8,
         {
             "CREATE TABLE stored_objects (account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE, "
             "object_key TEXT NOT NULL, size BIGINT NOT NULL, proxy BIGINT NOT NULL DEFAULT 0, PRIMARY KEY "
             "(account_id, object_key))",
             "ALTER TABLE accounts ADD COLUMN used_bytes BIGINT NOT NULL DEFAULT 0",
             "ALTER TABLE accounts ADD COLUMN proxy_bytes BIGINT NOT NULL DEFAULT 0",
             "ALTER TABLE accounts ADD COLUMN digest_at BIGINT",
             "ALTER TABLE uploads ADD COLUMN proxy BIGINT NOT NULL DEFAULT 0",
             "ALTER TABLE notifications ADD COLUMN mailed_at BIGINT",
             "CREATE TABLE object_sweeps (prefix TEXT PRIMARY KEY, since BIGINT NOT NULL)",
         },
         {
             "CREATE TABLE stored_objects (account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE, "
             "object_key TEXT NOT NULL, size BIGINT NOT NULL, proxy BIGINT NOT NULL DEFAULT 0, PRIMARY KEY "
             "(account_id, object_key)) WITHOUT ROWID",
             "ALTER TABLE accounts ADD COLUMN used_bytes BIGINT NOT NULL DEFAULT 0",
             "ALTER TABLE accounts ADD COLUMN proxy_bytes BIGINT NOT NULL DEFAULT 0",
             "ALTER TABLE accounts ADD COLUMN digest_at BIGINT",
             "ALTER TABLE uploads ADD COLUMN proxy BIGINT NOT NULL DEFAULT 0",
             "ALTER TABLE notifications ADD COLUMN mailed_at BIGINT",
             "CREATE TABLE object_sweeps (prefix TEXT PRIMARY KEY, since BIGINT NOT NULL)",
         }},
        // The refresh token the session's current one replaced: a renewal
        // whose answer was lost is retried with it, and is answered with a
        // fresh pair while the one it lost was never presented.
        {9,
         {
             "ALTER TABLE sessions ADD COLUMN previous_refresh_digest TEXT",
         }},
    };
    return migrations;
}

void applyMigrations(ServiceDatabase& database, std::string_view exclusive, SQLDialect dialect) {
    database.transaction([&](SQLTransaction& sql) {
        if (!exclusive.empty()) sql.query(exclusive);
        sql.execute("CREATE TABLE IF NOT EXISTS schema_migrations (version BIGINT PRIMARY KEY, applied_at BIGINT)");
    });
    for (const auto& migration : serviceMigrations()) {
        database.transaction([&](SQLTransaction& sql) {
            if (!exclusive.empty()) sql.query(exclusive);
            if (sql.row("SELECT version FROM schema_migrations WHERE version = ?", {migration.version})) return;
            const bool own = dialect == SQLDialect::sqlite && !migration.sqliteStatements.empty();
            for (auto statement : own ? migration.sqliteStatements : migration.statements) sql.execute(statement);
            sql.execute("INSERT INTO schema_migrations (version, applied_at) VALUES (?, 0)", {migration.version});
        });
    }
}

std::int64_t ServiceDatabase::schemaVersion() {
    return transaction([](SQLTransaction& sql) {
        auto row = sql.row("SELECT MAX(version) FROM schema_migrations");
        return row && !row->isNull(0) ? row->integer(0) : std::int64_t{0};
    });
}

bool SQLRow::isNull(std::size_t column) const {
    return column >= values.size() || std::holds_alternative<std::nullptr_t>(values[column]);
}

std::int64_t SQLRow::integer(std::size_t column) const {
    if (column >= values.size()) throw ServiceDatabaseError(ServiceDatabaseError::Kind::failed, "no such column");
    if (auto* number = std::get_if<std::int64_t>(&values[column])) return *number;
    if (auto* text = std::get_if<std::string>(&values[column])) {
        try {
            std::size_t used = 0;
            long long value = std::stoll(*text, &used);
            if (used == text->size()) return value;
        } catch (const std::exception&) {
        }
    }
    throw ServiceDatabaseError(ServiceDatabaseError::Kind::failed, "a column that should hold a number does not");
}

std::string SQLRow::text(std::size_t column) const { return optionalText(column).value_or(std::string()); }

std::optional<std::string> SQLRow::optionalText(std::size_t column) const {
    if (column >= values.size()) return std::nullopt;
    if (auto* text = std::get_if<std::string>(&values[column])) return *text;
    if (auto* number = std::get_if<std::int64_t>(&values[column])) return std::to_string(*number);
    return std::nullopt;
}

}  // namespace tarnu
