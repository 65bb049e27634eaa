// Golden tests of the board commands as scripts: a space driven through the
// command table one step at a time, each step's answer compared with a fixed
// text. Ids that commands answer are kept under names and written "$name"
// in later arguments and expected answers; times read "<time>" and device
// ids "<device>", so that an answer prints the same on every run. A step
// that expects a refusal also checks that the space's rows, op log
// included, are exactly as before.
#pragma once

#include <map>
#include <memory>
#include <span>
#include <string>

#include "dispatch/args.h"
#include "shell_fixture.h"
#include "support/test_space.h"
#include "sync/supervisor/active_runtime.h"

namespace quorvel::testing {

struct ScriptStep {
  std::string command;
  app_lib::dispatch::Json args;  // "spaceId" is "main" unless given
  std::string expected;          // the masked answer, or "error: " and the text
  std::string keep = "";         // keeps the answered id under this name
};

class BoardScript {
 public:
  explicit BoardScript(ShellApp& app) : app_(app) {}

  // Names an id for the steps that follow.
  void name(const std::string& name, const std::string& id) { ids_[name] = id; }
  const std::string& id(const std::string& name) const { return ids_.at(name); }

  // Runs the steps in order, each under a trace naming it.
  void run(std::span<const ScriptStep> steps);
  // One call, arguments resolved, answer masked.
  std::string call(const std::string& command, const app_lib::dispatch::Json& args);

  // Every row of the main space, read under its database lock.
  Snapshot rows();

 private:
  std::string raw_call(const std::string& command, const app_lib::dispatch::Json& args);
  std::string masked(const std::string& answer) const;
  app_lib::dispatch::Json resolve(const app_lib::dispatch::Json& value) const;
  void mask(app_lib::dispatch::Json& value) const;
  std::string mask_ids(std::string text) const;

  ShellApp& app_;
  std::map<std::string, std::string> ids_;  // name -> id
};


}  // namespace quorvel::testing
