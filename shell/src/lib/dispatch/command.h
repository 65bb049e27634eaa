// One row of the command table: the name a page invokes, where the command
// runs, and its entry, which reads the arguments in the table's order and
// calls the command's body. A failed read answers the page before the body
// runs, so an argument error never changes data.
//
// Rows are constants; safe from any thread.
#pragma once

#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app.h"
#include "dispatch/args.h"

namespace quorvel::app_lib::dispatch {

using CommandResult = Result<Json>;

// Main: on the main thread while it is dispatched, one at a time.
// Task: a task on the shared asynchronous run time.
// Pool: a task whose file work goes to the blocking worker pool.
enum class Runs { Main, Task, Pool };

using MainEntry = CommandResult (*)(App&, const Args&);
using TaskEntry = boost::asio::awaitable<CommandResult> (*)(App&, const Args&);

struct CommandRow {
  std::string_view name;
  Runs runs;
  MainEntry main = nullptr;  // set exactly when runs is Main
  TaskEntry task = nullptr;  // set exactly when runs is Task or Pool
};

// The rows of each area; the dispatcher joins them into one table.
std::span<const CommandRow> notebook_rows();
std::span<const CommandRow> space_and_sync_rows();
std::span<const CommandRow> backup_rows();
std::span<const CommandRow> shell_rows();

}  // namespace quorvel::app_lib::dispatch

// QV_ASSIGN for the entries of task commands, which are coroutines.
#define QV_CO_ASSIGN_IMPL(tmp, decl, expr) \
  auto tmp = (expr);                       \
  if (!tmp.ok()) co_return tmp.error();    \
  decl = std::move(tmp).value()
#define QV_CO_ASSIGN(decl, expr) QV_CO_ASSIGN_IMPL(QV_CONCAT(qv_co_assign_, __LINE__), decl, expr)
