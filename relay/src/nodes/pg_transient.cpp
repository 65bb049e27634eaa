#include "nodes/pg_transient.h"

#include <algorithm>

namespace quorvel::relay::nodes::pg {

using store::pg::Connection;
using store::pg::Param;
using store::pg::Rows;
using store::pg::Transaction;

Result<Transaction> begin_transient(Connection& conn) {
  QV_ASSIGN(Transaction tx, Transaction::begin(conn));
  QV_TRY(conn.exec("SET LOCAL synchronous_commit = off"));
  return tx;
}

Param uint64_bits(uint64_t value) { return store::pg::int8(static_cast<int64_t>(value)); }

Result<uint64_t> uint64_at(const Rows& rows, int row, int col) {
  QV_ASSIGN(int64_t bits, rows.int_at(row, col));
  return static_cast<uint64_t>(bits);
}

Param millis(Millis duration) { return store::pg::int8(duration.count()); }

Result<std::vector<NodeId>> nodes_in(const Rows& rows, int col) {
  std::vector<NodeId> nodes;
  nodes.reserve(static_cast<size_t>(rows.count()));
  for (int i = 0; i < rows.count(); ++i) {
    QV_ASSIGN(NodeId node, rows.int_at(i, col));
    nodes.push_back(node);
  }
  return nodes;
}

Status wake(Connection& conn, std::vector<NodeId> nodes) {
  std::sort(nodes.begin(), nodes.end());
  nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
  for (NodeId node : nodes) {
    QV_TRY(conn.exec("SELECT pg_notify($1, '')", {store::pg::text(channel_of(node))}));
  }
  return {};
}

}  // namespace quorvel::relay::nodes::pg
