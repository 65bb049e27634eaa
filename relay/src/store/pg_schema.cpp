#include "store/pg_schema.h"

#include <iterator>
#include <optional>

namespace quorvel::relay::store::pg {

namespace {

// Version 1 of the relay database. Once a version has shipped, never edit
// its text; a change is a new step below that brings a database of the
// version before up to the new one.
//
// relay_schema: one row, the schema version.
// accounts: one row per account; `revision` is the roster revision. A roster
//   change locks its account's row (SELECT ... FOR UPDATE), which puts every
//   change of one account, from any relay process, in one order.
// devices: every device ever registered, revoked ones included, so that an
//   id is never given out twice. `seq` records the registration order the
//   roster lists devices in (devices are never deleted).
// mail: one row per waiting message and recipient. Ids come from the
//   identity sequence, which never goes back, as the delivery cursor
//   (mail_after's `after_id`) relies on. `bytes` is the blob's length, kept
//   in a column so that counting never reads the blob.
// mailbox_bytes: the waiting bytes per device, kept by the two triggers in
//   the same transaction as the rows. put_mail locks a recipient's row
//   before it checks the quota and takes an id, so two writers to one
//   mailbox go one after the other: the quota holds, and a mailbox's ids
//   rise in the order its messages commit.
constexpr const char kVersion1[] = R"sql(
CREATE TABLE relay_schema (
  one_row boolean PRIMARY KEY DEFAULT true CHECK (one_row),
  version bigint NOT NULL
);

CREATE TABLE accounts (
  id         text PRIMARY KEY,
  revision   bigint NOT NULL CHECK (revision >= 1),
  created_ms bigint NOT NULL
);

CREATE TABLE devices (
  seq           bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  id            text NOT NULL UNIQUE,
  account       text NOT NULL REFERENCES accounts (id),
  pubkey        bytea NOT NULL,
  admin         boolean NOT NULL,
  registered_ms bigint NOT NULL,
  revoked_ms    bigint
);
CREATE INDEX devices_by_account ON devices (account, seq);

CREATE TABLE mail (
  id          bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  device      text NOT NULL,
  from_device text NOT NULL,
  to_text     text NOT NULL,
  stored_ms   bigint NOT NULL,
  bytes       bigint NOT NULL CHECK (bytes = octet_length(blob)),
  blob        bytea NOT NULL
);
CREATE INDEX mail_by_device ON mail (device, id);
CREATE INDEX mail_by_age ON mail (stored_ms);

CREATE TABLE mailbox_bytes (
  device text PRIMARY KEY,
  bytes  bigint NOT NULL CHECK (bytes >= 0)
);

CREATE FUNCTION relay_mail_counted() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  INSERT INTO mailbox_bytes (device, bytes) VALUES (NEW.device, NEW.bytes)
    ON CONFLICT (device) DO UPDATE SET bytes = mailbox_bytes.bytes + excluded.bytes;
  RETURN NULL;
END $$;
CREATE TRIGGER mail_counted AFTER INSERT ON mail
  FOR EACH ROW EXECUTE FUNCTION relay_mail_counted();

CREATE FUNCTION relay_mail_uncounted() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  UPDATE mailbox_bytes SET bytes = bytes - OLD.bytes WHERE device = OLD.device;
  RETURN NULL;
END $$;
CREATE TRIGGER mail_uncounted AFTER DELETE ON mail
  FOR EACH ROW EXECUTE FUNCTION relay_mail_uncounted();
)sql";

struct SchemaStep {
  int64_t to_version;
  const char* sql;
};

// From an empty database (version 0) up to kSchemaVersion, in order.
constexpr SchemaStep kSteps[] = {
    {1, kVersion1},
};
static_assert(std::size(kSteps) > 0 && kSteps[std::size(kSteps) - 1].to_version == kSchemaVersion);

// The stored version, 0 when there is no relay_schema table yet.
Result<int64_t> read_version(Connection& conn) {
  QV_ASSIGN(Rows table, conn.exec("SELECT to_regclass('relay_schema') IS NOT NULL"));
  QV_ASSIGN(bool exists, table.bool_at(0, 0));
  if (!exists) return int64_t{0};
  QV_ASSIGN(Rows rows, conn.exec("SELECT version FROM relay_schema"));
  if (rows.count() == 0) return int64_t{0};
  return rows.int_at(0, 0);
}

Status bring_schema_up_to_date(Connection& conn) {
  QV_ASSIGN(Transaction tx, Transaction::begin(conn));
  // Held to the end of the transaction: a second process opening the same
  // empty database waits here and then finds the schema made.
  QV_TRY(conn.exec("SELECT pg_advisory_xact_lock($1)", {int8(kSchemaLockKey)}));
  QV_ASSIGN(int64_t version, read_version(conn));
  if (version > kSchemaVersion) {
    // The connection string stays out of the sentence: it may hold a
    // password.
    return fail("The relay's PostgreSQL database has schema version " + std::to_string(version) +
                ", newer than version " + std::to_string(kSchemaVersion) +
                " that this relay knows; it was written by a newer relay, so it is left "
                "untouched.");
  }
  if (version == kSchemaVersion) return tx.commit();
  for (const SchemaStep& step : kSteps) {
    if (step.to_version <= version) continue;
    QV_TRY(conn.exec_script(step.sql));
  }
  QV_TRY(
      conn.exec("INSERT INTO relay_schema (one_row, version) VALUES (true, $1) "
                "ON CONFLICT (one_row) DO UPDATE SET version = excluded.version",
                {int8(kSchemaVersion)}));
  return tx.commit();
}

}  // namespace

Result<Connection> open_relay_database(const std::string& conninfo) {
  QV_ASSIGN(Connection conn, Connection::open(conninfo));
  // A mail is acknowledged to its sender once its commit returns, so the
  // commit must have reached the server's disk: set here for the session
  // rather than trusted to the server's or the role's default.
  QV_TRY(conn.exec("SET synchronous_commit = on"));
  QV_TRY(bring_schema_up_to_date(conn));
  return conn;
}

}  // namespace quorvel::relay::store::pg
