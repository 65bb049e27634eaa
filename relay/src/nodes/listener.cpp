#include "nodes/listener.h"

#include <string>

#include "store/pg_connection.h"

namespace quorvel::relay::nodes {

using store::pg::one_line;

Result<Listener> Listener::open(const std::string& conninfo, NodeId node) {
  Listener listener;
  listener.conn_.reset(PQconnectdb(conninfo.c_str()));
  PGconn* conn = listener.conn_.get();
  if (conn == nullptr) return fail("libpq could not allocate a PostgreSQL connection.");
  // The connection string stays out of the sentences: it may hold a
  // password.
  if (PQstatus(conn) != CONNECTION_OK) {
    return fail(
        "The relay could not connect to its PostgreSQL database to listen for its "
        "node's wake-ups: " +
        one_line(PQerrorMessage(conn)));
  }
  // The name is made of a number here, but an identifier goes into SQL
  // quoted all the same.
  const std::string channel = channel_of(node);
  char* quoted = PQescapeIdentifier(conn, channel.c_str(), channel.size());
  if (quoted == nullptr) {
    return fail("libpq could not quote the channel name of the relay node's wake-ups: " +
                one_line(PQerrorMessage(conn)));
  }
  const std::string sql = std::string("LISTEN ") + quoted;
  PQfreemem(quoted);
  PGresult* result = PQexec(conn, sql.c_str());
  const bool listening = result != nullptr && PQresultStatus(result) == PGRES_COMMAND_OK;
  std::string message =
      listening ? ""
                : one_line(result != nullptr ? PQresultErrorMessage(result) : PQerrorMessage(conn));
  PQclear(result);
  if (!listening) {
    return fail(
        "The relay's PostgreSQL database refused to let it listen for its node's "
        "wake-ups: " +
        message);
  }
  return listener;
}

int Listener::socket() const { return PQsocket(conn_.get()); }

Result<bool> Listener::drain() {
  PGconn* conn = conn_.get();
  // libpq keeps its socket non-blocking, so reading what has arrived
  // never waits for more.
  if (PQstatus(conn) == CONNECTION_BAD || PQconsumeInput(conn) == 0) {
    return fail("The relay's PostgreSQL connection for its node's wake-ups has broken: " +
                one_line(PQerrorMessage(conn)));
  }
  bool woken = false;
  while (PGnotify* notification = PQnotifies(conn)) {
    woken = true;
    PQfreemem(notification);
  }
  return woken;
}

}  // namespace quorvel::relay::nodes
