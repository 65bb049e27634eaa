/*
 * Joins the rows of the four areas into one table on first use, then looks up each invoked name in
 * it and runs the row's entry. A Main row is answered before `dispatch` returns; a Task or Pool
 * row becomes a detached coroutine that owns its arguments and reply. On both paths a
 * std::exception from the entry becomes an error result, so the reply still gets an answer.
 */
#include "dispatch/dispatcher.h"

#include <exception>
#include <iostream>
#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "base/bug.h"

namespace quorvel::app_lib::dispatch {
namespace {

// A broken invariant inside one command answers that command with the
// invariant's text and is reported on standard error; the application goes on.
CommandResult contain_bug(std::string_view name, const std::exception& error) {
  std::cerr << "BUG in command " << name << ": " << error.what() << std::endl;
  return fail(error.what());
}

CommandResult run_main(const CommandRow& row, App& app, const Json& args) {
  try {
    return row.main(app, Args(row.name, args));
  } catch (const std::exception& error) {
    return contain_bug(row.name, error);
  }
}

boost::asio::awaitable<void> run_task(const CommandRow* row, App* app, Json args, ReplyFn reply) {
  // Replaced on both paths below. Declared here so that the reply can follow the try block, where
  // an exception it throws is not taken for the command's and answered twice.
  CommandResult result = fail("");
  try {
    result = co_await row->task(*app, Args(row->name, args));
  } catch (const std::exception& error) {
    result = contain_bug(row->name, error);
  }
  reply(std::move(result));
}

struct Table {
  std::vector<CommandRow> rows;
  std::unordered_map<std::string_view, const CommandRow*> by_name;
};

const Table& table() {
  static const Table built = [] {
    Table t;
    for (auto part : {notebook_rows(), space_and_sync_rows(), backup_rows(), shell_rows()}) {
      t.rows.insert(t.rows.end(), part.begin(), part.end());
    }
    // Pointers into rows are taken only once it is full, since growth would move the rows.
    for (const CommandRow& row : t.rows) {
      // A Pool row with only task set gives false == false twice and passes; a Main row with only
      // task set fails the first test.
      bool entry_matches = (row.runs == Runs::Main) == (row.main != nullptr) &&
                           (row.runs == Runs::Main) == (row.task == nullptr);
      if (!entry_matches || !t.by_name.emplace(row.name, &row).second) {
        raise_bug(fmt::format("command table row {} is malformed or repeated (必是 bug)", row.name));
      }
    }
    return t;
  }();
  return built;
}

}  // namespace

const std::vector<CommandRow>& all_commands() { return table().rows; }

const CommandRow* find_command(std::string_view name) {
  const auto& by_name = table().by_name;
  auto found = by_name.find(name);
  return found == by_name.end() ? nullptr : found->second;
}

std::string unknown_command_text(std::string_view name) {
  return fmt::format("Command {} not found", name);
}

bool dispatch(App& app, std::string_view name, Json args, ReplyFn reply) {
  const CommandRow* row = find_command(name);
  if (row == nullptr) return false;
  if (row->runs == Runs::Main) {
    reply(run_main(*row, app, args));
    return true;
  }
  boost::asio::co_spawn(app.runtime.async, run_task(row, &app, std::move(args), std::move(reply)),
                        boost::asio::detached);
  return true;
}

}  // namespace quorvel::app_lib::dispatch
