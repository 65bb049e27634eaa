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

// Version 2: what the relay processes sharing the database ("nodes")
// tell each other. All of it but a node's registration is transient:
// written with synchronous commit off, since a row lost to a crash of the
// server costs a reconnect or a "not_online", never stored mail. Times
// are the server's clock (clock_timestamp()), never a node's, so nodes on
// machines whose clocks disagree still agree on who is alive and what has
// expired.
//
// relay_nodes: one row per live node. The identity never gives an id out
//   twice; `beat_at` is the node's last sign of life, and a node whose beat
//   is too old is removed, with what it held, by another node.
// relay_presence: the node and connection each online device is on. A row
//   is written and removed under its account's row lock (accounts), so the
//   presence and roster changes of one account happen in one order. Its
//   node must exist: rows of a node go with it.
// relay_events: the queue from node to node, one row per event for `node`
//   (which need not exist any more: rows for a node that is gone are
//   cleaned up by the next reap). Unlogged: rows live for milliseconds,
//   and writing each blob to the WAL only to delete it at once would cost
//   more than relaying it; a crash of the server empties the table, which
//   costs what a lost row costs. Blobs are sealed, so never compressed. uint64 values (connections, tickets) are
//   stored bit-cast into bigint; fields a kind does not use hold their
//   zero value. `bytes` is the blob's length, so that the take's byte limit
//   never reads blobs. `kind` is the name of the EventKind.
// relay_slots: pairing slots by number, with the opening connection and,
//   once joined, the joining one; both nodes must exist. A slot past
//   `expires_at` is dead and its number may be claimed again. (Version 3
//   adds `opener_device`.)
// relay_session_starts: when each device began a session, for the session
//   rate counted across nodes; rows older than the window are deleted.
// mail: its blobs are sealed and so never compressed (from version 2 on).
constexpr const char kVersion2[] = R"sql(
CREATE TABLE relay_nodes (
  id         bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  started_at timestamptz NOT NULL,
  beat_at    timestamptz NOT NULL
);

CREATE TABLE relay_presence (
  device  text PRIMARY KEY,
  account text NOT NULL,
  node    bigint NOT NULL REFERENCES relay_nodes (id),
  conn    bigint NOT NULL
);
CREATE INDEX relay_presence_by_account ON relay_presence (account);
CREATE INDEX relay_presence_by_node ON relay_presence (node);

CREATE UNLOGGED TABLE relay_events (
  id          bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  node        bigint NOT NULL,
  kind        text NOT NULL,
  from_node   bigint NOT NULL DEFAULT 0,
  from_conn   bigint NOT NULL DEFAULT 0,
  account     text NOT NULL DEFAULT '',
  device      text NOT NULL DEFAULT '',
  from_device text NOT NULL DEFAULT '',
  to_text     text NOT NULL DEFAULT '',
  conn        bigint NOT NULL DEFAULT 0,
  ref         bigint NOT NULL DEFAULT 0,
  flag        boolean NOT NULL DEFAULT false,
  code        text NOT NULL DEFAULT '',
  bytes       bigint NOT NULL DEFAULT 0 CHECK (bytes = octet_length(blob)),
  blob        bytea NOT NULL DEFAULT ''
);
ALTER TABLE relay_events ALTER COLUMN blob SET STORAGE EXTERNAL;
ALTER TABLE mail ALTER COLUMN blob SET STORAGE EXTERNAL;
CREATE INDEX relay_events_by_node ON relay_events (node, id);

CREATE TABLE relay_slots (
  number      bigint PRIMARY KEY,
  opener_node bigint NOT NULL REFERENCES relay_nodes (id),
  opener_conn bigint NOT NULL,
  joiner_node bigint REFERENCES relay_nodes (id),
  joiner_conn bigint,
  expires_at  timestamptz NOT NULL,
  CHECK ((joiner_node IS NULL) = (joiner_conn IS NULL))
);
CREATE INDEX relay_slots_by_opener ON relay_slots (opener_node);
CREATE INDEX relay_slots_by_joiner ON relay_slots (joiner_node);

CREATE TABLE relay_session_starts (
  device text NOT NULL,
  at     timestamptz NOT NULL
);
CREATE INDEX relay_session_starts_by_device ON relay_session_starts (device, at);
CREATE INDEX relay_session_starts_by_age ON relay_session_starts (at);
)sql";

// Version 3: a pairing slot names the device that opened it, so that the
// slots a device has open are counted across nodes (claim_slot).
constexpr const char kVersion3[] = R"sql(
ALTER TABLE relay_slots ADD COLUMN opener_device text NOT NULL DEFAULT '';
CREATE INDEX relay_slots_by_device ON relay_slots (opener_device);
)sql";

struct SchemaStep {
  int64_t to_version;
  const char* sql;
};

// From an empty database (version 0) up to kSchemaVersion, in order.
constexpr SchemaStep kSteps[] = {
    {1, kVersion1},
    {2, kVersion2},
    {3, kVersion3},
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
  if (version == 0) {
    // Tables without the relay's version row belong to another program:
    // the relay's own would clash with them or mix with theirs.
    QV_ASSIGN(Rows tables, conn.exec("SELECT count(*) FROM pg_tables WHERE schemaname = current_schema()"));
    QV_ASSIGN(int64_t count, tables.int_at(0, 0));
    if (count > 0) {
      return fail("The PostgreSQL database's schema holds tables of another program (and no "
                  "relay schema version), so the relay leaves it alone.");
    }
  }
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
  // rather than trusted to the server's or the role's default, and again
  // for every session a reconnection opens.
  QV_TRY(conn.keep_for_session("SET synchronous_commit = on"));
  QV_TRY(bring_schema_up_to_date(conn));
  return conn;
}

}  // namespace quorvel::relay::store::pg
