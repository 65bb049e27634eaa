// quorvel-relay: the relay and account server of quorvel's sync.
//
// One network thread runs the io_context (the server and the hub, with all
// in-memory state); one storage thread owns the database. SIGTERM or SIGINT
// stops gracefully: connections are closed with 1001, then the program
// exits 0.
//
// Exit status: 0 after a stop, 1 when the database, the TLS files or the
// listening socket fail, 2 for bad arguments (the settings file included).
#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include "hub/hub.h"
#include "hub/node_setup.h"
#include "net/descriptors.h"
#include "net/ws_server.h"
#include "settings.h"
#include "store/store.h"

namespace {

namespace asio = boost::asio;
using namespace quorvel;
using namespace quorvel::relay;

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

constexpr std::string_view kUsage =
    "Usage: quorvel-relay --listen HOST:PORT (--db FILE | --pg CONNINFO)\n"
    "                     [--tls-cert PEM --tls-key PEM] [--settings FILE]\n"
    "\n"
    "  --listen HOST:PORT  address to listen on (port 0 picks a free one)\n"
    "  --db FILE           the relay database in SQLite, created when missing\n"
    "  --pg CONNINFO       the relay database in PostgreSQL instead: a libpq\n"
    "                      connection string or URI (several relays may share it)\n"
    "  --tls-cert PEM      certificate chain for wss:// (needs --tls-key)\n"
    "  --tls-key PEM       the certificate's private key\n"
    "  --settings FILE     a JSON object of durations and limits\n"
    "  --help              this text\n"
    "\n"
    "Exactly one of --db and --pg is given.\n"
    "Prints \"quorvel-relay listening on URL\" once the socket is bound.\n"
    "SIGTERM or SIGINT closes every connection and exits.\n";

struct Arguments {
  bool help = false;
  std::string listen;
  std::string db;  // a file, or with `postgres` a connection string
  bool postgres = false;
  std::optional<std::string> tls_cert;
  std::optional<std::string> tls_key;
  std::optional<std::string> settings;
};

// The arguments, or the sentence that says what is wrong with them.
Result<Arguments> parse_arguments(const std::vector<std::string_view>& args) {
  Arguments out;
  bool listen_given = false;
  bool db_given = false;
  bool pg_given = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view flag = args[i];
    if (flag == "--help" || flag == "-h") {
      out.help = true;
      return out;
    }
    std::string* plain = nullptr;
    std::optional<std::string>* optional = nullptr;
    bool* given = nullptr;
    if (flag == "--listen") {
      plain = &out.listen;
      given = &listen_given;
    } else if (flag == "--db") {
      plain = &out.db;
      given = &db_given;
    } else if (flag == "--pg") {
      plain = &out.db;
      given = &pg_given;
    } else if (flag == "--tls-cert") {
      optional = &out.tls_cert;
    } else if (flag == "--tls-key") {
      optional = &out.tls_key;
    } else if (flag == "--settings") {
      optional = &out.settings;
    } else {
      return fail(fmt::format("Unknown argument \"{}\".", flag));
    }
    if (i + 1 >= args.size()) return fail(fmt::format("The option {} needs a value.", flag));
    const std::string value(args[++i]);
    if (value.empty()) return fail(fmt::format("The option {} needs a value.", flag));
    const bool repeated = given != nullptr ? *given : optional->has_value();
    if (repeated) return fail(fmt::format("The option {} is given twice.", flag));
    if (plain != nullptr) {
      *plain = value;
      *given = true;
    } else {
      *optional = value;
    }
  }
  if (!listen_given) return fail("The option --listen HOST:PORT is required.");
  if (db_given == pg_given) {
    return fail("Exactly one of the options --db FILE and --pg CONNINFO is required.");
  }
  out.postgres = pg_given;
  if (out.tls_cert.has_value() != out.tls_key.has_value()) {
    return fail("The options --tls-cert and --tls-key go together.");
  }
  return out;
}

int complain(int status, const std::string& sentence) {
  std::fprintf(stderr, "quorvel-relay: %s\n", sentence.c_str());
  if (status == kExitUsage) std::fprintf(stderr, "See quorvel-relay --help.\n");
  return status;
}

// Runs the io_context until it has nothing left. A handler that throws is
// logged and the loop goes on: one connection's fault never ends the others.
void run_network(asio::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "quorvel-relay: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "quorvel-relay: an unknown exception\n");
    }
  }
}

// A node id of its own and the listener on its channel (blocking calls,
// made before the network runs).
Result<NodeSetup> join_nodes(const std::string& conninfo, const Settings& settings, asio::thread_pool& pool) {
  NodeSetup setup;
  // A transaction stalled for the dead limit is a node that would be taken
  // for dead anyway.
  QV_ASSIGN(setup.nodes, nodes::open_postgres_nodes(conninfo, settings.node_dead));
  QV_ASSIGN(setup.self, setup.nodes.register_node());
  QV_ASSIGN(nodes::Listener listener, nodes::Listener::open(conninfo, setup.self));
  setup.listener = std::make_unique<nodes::Listener>(std::move(listener));
  setup.pool = &pool;
  setup.conninfo = conninfo;
  return setup;
}

int run(const Arguments& args) {
  Settings settings;
  if (args.settings) {
    auto read = read_settings_file(*args.settings);
    if (!read) return complain(kExitUsage, read.error().message);
    settings = *read;
  }
  auto listen = net::parse_listen_address(args.listen);
  if (!listen) return complain(kExitUsage, listen.error().message);

  // Each connection holds a descriptor: raised before the first is taken,
  // and said, since it bounds how many devices the relay serves at once.
  std::fprintf(stderr, "quorvel-relay: %s\n", net::describe(net::raise_descriptor_limit()).c_str());

  auto store =
      args.postgres ? store::open_postgres_store(args.db) : store::open_sqlite_store(args.db);
  if (!store) {
    // A connection string may hold a password: it stays out of the output.
    const std::string which = args.postgres ? "PostgreSQL database" : "database " + args.db;
    return complain(kExitFailure,
                    fmt::format("The {} could not be opened: {}", which, store.error().message));
  }

  asio::io_context io(1);
  net::ServerOptions options{*listen, std::nullopt, settings};
  if (args.tls_cert) options.tls = net::TlsFiles{*args.tls_cert, *args.tls_key};
  auto server = net::WsServer::open(io, std::move(options));
  if (!server) return complain(kExitFailure, server.error().message);

  // On PostgreSQL the relay is one node of several: it takes a node id of
  // its own and listens for the others' events. The node functions have a
  // thread and a connection of their own, so that mail traffic never
  // delays presence and relaying between nodes.
  asio::thread_pool node_pool(1);
  std::optional<NodeSetup> node;
  if (args.postgres) {
    auto joined = join_nodes(args.db, settings, node_pool);
    if (!joined) {
      return complain(kExitFailure,
                      fmt::format("The relay could not join the other nodes: {}", joined.error().message));
    }
    node = std::move(*joined);
  }

  asio::thread_pool storage(1);
  {
    Hub hub(io.get_executor(), storage, std::move(*store), settings, (*server)->links(), std::move(node));
    hub.start();
    (*server)->serve(hub);

    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code& ec, int) {
      if (ec) return;
      // A second signal ends the program at once.
      boost::system::error_code ignored;
      signals.clear(ignored);
      (*server)->stop();
    });

    std::printf("quorvel-relay listening on %s\n", (*server)->local_url().c_str());
    std::fflush(stdout);

    run_network(io);
    // Writes the hub handed to the storage and node threads without
    // awaiting them (forgetting delivered mail, purging old mail, telling
    // other nodes) use the hub's store and node functions: they finish
    // before the hub goes.
    storage.join();
    node_pool.join();
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A peer that goes away mid-write must not kill the process.
  std::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string_view> raw(argv + 1, argv + argc);
  auto args = parse_arguments(raw);
  if (!args) return complain(kExitUsage, args.error().message);
  if (args->help) {
    std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
    return 0;
  }
  return run(*args);
}
